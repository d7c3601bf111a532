// Redaction on arbitrary bytes: never throws, agrees with a plain left-to-right
// search of the same two patterns (no shortcuts), masking twice changes
// nothing more than masking once, and the test for a text that needs no
// masking agrees with redaction.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/logsafe.h"
#include "base/regex.h"

namespace {

constexpr std::string_view SECRETS =
    "access_token|id_token|refresh_token|resetPassCode|oid|code|otp|hotp|password";

// The names with the two letters PCRE2 does not pair with "i" in caseless mode.
std::string names() {
  std::string out;
  for (const char c : SECRETS) out += c == 'i' ? std::string("[i\\x{131}\\x{130}]") : std::string(1, c);
  return out;
}

// The program's white space, not PCRE2's \s.
const std::string SPACE = "[" + std::string(core::regex::SPACE_CHARS) + "]";

std::string reference_redact(std::string_view text) {
  static const core::regex::Regex url("(?i)\\b(" + names() + ")=[^&#'\"" +
                                      std::string(core::regex::SPACE_CHARS) + "]+");
  static const core::regex::Regex map("(?i)(['\"](?:" + names() + ")['\"]" + SPACE + "*:" + SPACE +
                                      "*)(['\"]).*?\\2");
  const std::string step1 = url.replace_all(
      text,
      [](const core::regex::Match& m, std::string& out) { out.append(m.group(1)).append("=***"); });
  return map.replace_all(step1, [](const core::regex::Match& m, std::string& out) {
    out.append(m.group(1)).append(m.group(2)).append("***").append(m.group(2));
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string once = core::logsafe::redact(text);
  if (once != reference_redact(text)) std::abort();
  if (core::logsafe::internal::is_redacted(text) != (once == text)) std::abort();
  if (core::logsafe::internal::is_redacted(once) != true) std::abort();
  if (core::logsafe::redact(once) != once) std::abort();
  return 0;
}
