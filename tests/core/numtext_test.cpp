/*
 * Checks the shortest decimal text that reads back as the same double, including the signed zero,
 * both ends of the range, infinities and NaN. The rows pin where exponent form begins: 0.0001
 * stays plain but 1e-05 does not, and 1e16 becomes "1e+16" while 9999999999999998.0 stays plain.
 */
#include "core/numtext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct Case {
  double value;
  const char* text;
};

TEST(NumText, ShortestRepr) {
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

}  // namespace
