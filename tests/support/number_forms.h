// Numbers as a page's script writes them into a bridge call, and the text that
// the program's record files and answers keep for each: an integer stays an
// integer, whatever its size, with the digits it came with; any other number
// takes the shortest form that reads back as the same double.
#pragma once

namespace korvo_test {

struct NumberForm {
  const char* sent;
  const char* kept;
};

inline constexpr NumberForm NUMBER_FORMS[] = {
    {"18446744073709551616", "18446744073709551616"},  // 2**64, written exactly
    {"18446744073709552000", "18446744073709552000"},  // 2**64 as JSON.stringify writes it
    {"-9223372036854775809", "-9223372036854775809"},  // one below the 64-bit integers
    {"123456789012345678901234567890", "123456789012345678901234567890"},
    {"18446744073709551615", "18446744073709551615"},
    {"-9223372036854775808", "-9223372036854775808"},
    {"1e21", "1e+21"},
    {"18446744073709551616.0", "1.8446744073709552e+19"},
    {"5.0", "5.0"},
};

}  // namespace korvo_test
