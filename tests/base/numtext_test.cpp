/*
 * Compares the text forms of doubles with literal strings, and rounded doubles with expected
 * values. The cases sit where the result changes form: exponent limits, ties, signed zero,
 * infinity and NaN. The two tests share no state.
 */
#include "base/numtext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct Case {
  double value;
  const char* text;
};

TEST(NumText, ShortestRepr) {
  // Plain notation holds from 0.0001 to just below 1e16, so 9999999999999998.0 stays plain while
  // 1e16 becomes 1e+16.
  const Case cases[] = {
      {37.5, "37.5"},     {25.0, "25.0"},        {0.0001, "0.0001"},  {1e-05, "1e-05"},
      {1.5e16, "1.5e+16"}, {-0.0, "-0.0"},       {0.0, "0.0"},        {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"}, {0.1, "0.1"},       {5.0, "5.0"},
      {123456.789, "123456.789"}, {-2.5e-7, "-2.5e-07"}, {1e100, "1e+100"},
      {0.30000000000000004, "0.30000000000000004"}, {1e22, "1e+22"},
      {5e-324, "5e-324"},  {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const Case& c : cases) EXPECT_EQ(core::numtext::shortest_repr(c.value), c.text) << c.text;
}

TEST(NumText, PrintfFormsAndRounding) {
  using core::numtext::printf_f;
  using core::numtext::printf_g;
  using core::numtext::round_decimals;
  EXPECT_EQ(printf_g(9.80665, 16), "9.806649999999999");
  EXPECT_EQ(printf_g(1e16, 16), "1e+16");
  EXPECT_EQ(printf_g(-0.0, 16), "-0");
  EXPECT_EQ(printf_g(-std::nan(""), 16), "nan");
  EXPECT_EQ(printf_f(0.125, 2), "0.12");
  EXPECT_EQ(printf_f(-0.001, 2), "-0.00");
  EXPECT_EQ(printf_f(-std::numeric_limits<double>::infinity(), 2), "-inf");
  // 309 integer digits, the point and two decimals make 312 characters.
  EXPECT_EQ(printf_f(1.7976931348623157e308, 2).size(), 312u);
  // 0.125 and 0.375 are exact ties and go to the even digit; 2.675 is stored slightly below its
  // tie, hence 2.67.
  const struct {
    double value, rounded;
  } cases[] = {{0.125, 0.12}, {0.375, 0.38}, {2.675, 2.67}, {13.888889f, 13.89}, {-0.004, -0.0}, {1e300, 1e300}};
  for (const auto& c : cases) EXPECT_EQ(round_decimals(c.value, 2), c.rounded) << c.value;
  // -0.0 == 0.0 holds, so the loop above cannot notice a lost sign.
  EXPECT_TRUE(std::signbit(round_decimals(-0.004, 2)));
  EXPECT_TRUE(std::isnan(round_decimals(std::nan(""), 2)));
}

}  // namespace
