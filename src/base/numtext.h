// Number texts shared by the program's file writers.
//
// Thread-safety: pure.
#pragma once

#include <string>

namespace core::numtext {

// The shortest text that reads back as exactly `value`, laid out
// positionally when the decimal exponent is from -4 to 15
// (37.5, 25.0, 0.0001, -0.0), else scientific with a sign and at least two
// exponent digits (1e-05, 1.5e+16). Non-finite values give "inf", "-inf", "nan".
std::string shortest_repr(double value);

// printf's "%.<precision>g": correctly rounded to `precision` significant digits,
// trailing zeros dropped ("9.806649999999999", "1e-05", "1e+16", "-0").
// Non-finite values give "inf", "-inf" and "nan" (whatever NaN's sign bit).
std::string printf_g(double value, int precision);

// printf's "%.<decimals>f": fixed point, exactly `decimals` digits after the
// point, correctly rounded from the exact binary value with ties to even
// (0.125 -> "0.12", 0.375 -> "0.38", -0.001 -> "-0.00"), never an exponent.
// Non-finite values as printf_g.
std::string printf_f(double value, int decimals);

// `value` rounded to `decimals` places after the point, correctly rounded from
// its exact binary value with ties to even: the double nearest printf_f's text
// (13.888889f -> 13.89, -0.004 -> -0.0). Non-finite values come back unchanged.
double round_decimals(double value, int decimals);

}  // namespace core::numtext
