// What the updater's source files share and nothing else uses: the type and
// range checks of the manifest's and the state file's numbers.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/updater/updater.h"

namespace core::updater::internal {

// `value` when it is a JSON integer (a boolean is not one) from 1 to the
// largest signed 64-bit value; nothing otherwise (2.5, 0, -3, "7", true, and
// integers beyond the signed 64-bit range).
std::optional<std::int64_t> positive_integer(const Json& value);

// Whether `name` is one of the build environments "dev", "stage", "prod".
bool is_build_environment(std::string_view name);

}  // namespace core::updater::internal
