// Number texts shared by the program's file writers.
//
// Thread-safety: pure.
#pragma once

#include <string>

namespace core::numtext {

// The shortest text that reads back as exactly `value`, in the classic
// "repr" layout: positional when the decimal exponent is from -5 to 15
// (37.5, 25.0, 0.0001, -0.0), else scientific with a sign and at least two
// exponent digits (1e-05, 1.5e+16). Non-finite values give "inf", "-inf", "nan".
std::string shortest_repr(double value);

}  // namespace core::numtext
