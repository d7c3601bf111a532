// The names of C++ types as the source writes them, for log lines and error
// reports: the one copy for every layer (the quoted form of an error, the
// script bridge's error reports).
//
// Thread-safety: pure; every function may run on several threads at once.
#pragma once

#include <string>
#include <typeinfo>

namespace core {

// The type's name as written in C++ ("core::updater::UpdateError"), or the
// compiler's internal name when it cannot be demangled.
std::string demangled_type_name(const std::type_info& type);

}  // namespace core
