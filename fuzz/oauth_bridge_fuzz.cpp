// Callback input from outside the program: a relay request as raw bytes from a
// client, and a callback URL through normalisation and the parameter scan.
// Checks: nothing crashes or hangs; a verdict on the first bytes of a request is
// the verdict on all of it; smaller limits change a verdict only into 413 or 431;
// a dispatched body is the announced number of bytes right after the head;
// normalising valid UTF-8 gives valid UTF-8; every parameter value is a
// substring of the URL it came from; the log's form of a URL, as received and
// normalised, shows no secret value but "***", and a URL without secrets or
// escapes is shown as it is.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/logsafe.h"
#include "core/signin/oauth_bridge.h"
#include "base/utf8.h"

namespace ob = core::oauth_bridge;
using ob::internal::parse_relay_request;
using ob::internal::RelayLimits;
using ob::internal::RelayRequest;
using ob::internal::RelayVerdict;

namespace {

bool same(const RelayRequest& a, const RelayRequest& b) {
  return a.verdict == b.verdict && a.method == b.method && a.content_length == b.content_length &&
         a.body == b.body && a.missing_bytes == b.missing_bytes;
}

void check_request(std::string_view input) {
  const RelayRequest whole = parse_relay_request(input);

  // The relay parses after every read: what the first bytes decide must hold for all.
  const std::size_t n = input.size();
  const std::size_t splits[] = {n / 2, n > 0 ? n - 1 : 0, n > 0 ? static_cast<unsigned char>(input.front()) % n : 0};
  for (const std::size_t split : splits) {
    const RelayRequest first = parse_relay_request(input.substr(0, split));
    if (first.verdict != RelayVerdict::kNeedMoreBytes && !same(first, whole)) std::abort();
  }

  const RelayRequest small = parse_relay_request(input, RelayLimits{.max_head_bytes = 64, .max_body_bytes = 16});
  if (!same(small, whole) && small.verdict != RelayVerdict::kHeadTooLarge &&
      small.verdict != RelayVerdict::kContentTooLarge)
    std::abort();

  if (whole.verdict == RelayVerdict::kDispatch) {
    const char* const end = input.data() + input.size();
    if (whole.method != "POST" || whole.body.data() < input.data() || whole.body.data() + whole.body.size() > end)
      std::abort();
    const std::string_view head = input.substr(0, static_cast<std::size_t>(whole.body.data() - input.data()));
    if (!head.ends_with("\n\n") && !head.ends_with("\n\r\n")) std::abort();
    // An accepted length is digits with at most a sign, nothing else.
    const long long announced =
        whole.content_length ? std::strtoll(std::string(*whole.content_length).c_str(), nullptr, 10) : 0;
    if (announced < 0 || static_cast<unsigned long long>(announced) != whole.body.size()) std::abort();
  }
}

// Every secret value that `shown` holds in its own structure is "***". Once
// percent escapes are decoded, masks can meet in a value of a parameter that
// the decoding made: such a value may hold several masks, and nothing else.
void check_masked(const std::string& shown, bool decoded = false) {
  for (const auto& [begin, end] : core::logsafe::url_secret_values(shown)) {
    const std::string_view value = std::string_view(shown).substr(begin, end - begin);
    if (value == "***") continue;
    if (!decoded || value.empty() || value.size() % 3 != 0 || value.find_first_not_of('*') != std::string_view::npos)
      std::abort();
  }
}

void check_url(const std::string& input) {
  const std::string shown = ob::loggable_url(input);
  check_masked(shown);
  check_masked(ob::normalize_percent_encoding(shown), true);
  if (input.find('%') == std::string::npos && core::logsafe::url_secret_values(input).empty() && shown != input)
    std::abort();

  const std::string normalized = ob::normalize_percent_encoding(input);
  if (core::utf8::is_valid(input) && !core::utf8::is_valid(normalized)) std::abort();
  if (const auto params = ob::extract_redirect_params(input)) {
    for (const auto& [name, value] : params->items())
      if (value.get<std::string>().empty() || input.find(value.get<std::string>()) == std::string::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check_request(input);
  check_url(input);
  return 0;
}
