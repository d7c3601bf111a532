// Any text the parser accepts must write back (when it has a JSON text at all) in
// a form that parses to the same text again, in both the one-line and the
// indented form, and must be pure ASCII. The same holds for the lossless form of
// bytes that are not UTF-8, and any input taken as bytes must come back exactly.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_text.h"

namespace {

namespace jt = core::json_text;

void check_ascii(const std::string& text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) std::abort();
}

// Parses `input` under `lone`, writes it under `invalid` and checks both forms.
void check_round_trip(std::string_view input, jt::LoneSurrogates lone, jt::InvalidUtf8 invalid) {
  jt::Json value;
  try {
    value = jt::parse(input, lone);
  } catch (const jt::ParseError&) {
    return;
  }
  std::string line;
  try {
    line = jt::to_line(value, invalid);
  } catch (const jt::UnwritableValue&) {
    return;
  }
  check_ascii(line);
  if (jt::to_line(jt::parse(line, lone), invalid) != line) std::abort();
  if (jt::to_line(jt::parse(jt::to_indented(value, "\n", 2, invalid), lone), invalid) != line) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_round_trip(input, jt::LoneSurrogates::kRefuse, jt::InvalidUtf8::kRefuse);
  check_round_trip(input, jt::LoneSurrogates::kByteEscapes, jt::InvalidUtf8::kByteEscapes);
  try {
    jt::parse(input, jt::LoneSurrogates::kReplace);
  } catch (const jt::ParseError&) {
  }

  const std::string bytes_text = jt::to_line(jt::Json(std::string(input)), jt::InvalidUtf8::kByteEscapes);
  check_ascii(bytes_text);
  if (jt::parse(bytes_text, jt::LoneSurrogates::kByteEscapes) != std::string(input)) std::abort();
  return 0;
}
