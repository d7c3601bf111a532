// The module's tagged writer of the diagnostic log and the form its lines give an
// error.
#include "core/shell/diag_log.h"
#include "core/signin/oauth_bridge.h"
#include "base/quote.h"

namespace core::oauth_bridge {

namespace {

constexpr std::string_view LOG_TAG = "[oauth_bridge] ";

}  // namespace

void _log(std::string_view msg) { diag_log::write_tagged(LOG_TAG, msg); }

std::string _describe_error(const std::exception& error) { return quote::described_error(error); }

}  // namespace core::oauth_bridge
