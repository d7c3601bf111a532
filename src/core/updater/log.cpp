// The updater's tagged writer of the diagnostic log.
#include "core/shell/diag_log.h"
#include "core/updater/updater.h"

namespace core::updater {

namespace {

constexpr std::string_view LOG_TAG = "[updater] ";

}  // namespace

void _log(std::string_view msg) { diag_log::write_tagged(LOG_TAG, msg); }

}  // namespace core::updater
