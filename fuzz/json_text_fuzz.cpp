// Any text the parser accepts must write back (when it has a JSON text at all) in
// a form that parses to the same text again, in both the one-line and the
// indented form, and must be pure ASCII.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace jt = core::json_text;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  jt::Json value;
  try {
    value = jt::parse(input);
  } catch (const jt::ParseError&) {
    return 0;
  }
  std::string line;
  try {
    line = jt::to_line(value);
  } catch (const jt::UnwritableValue&) {
    return 0;
  }
  for (const char c : line)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) std::abort();
  if (jt::to_line(jt::parse(line)) != line) std::abort();
  if (jt::to_line(jt::parse(jt::to_indented(value))) != line) std::abort();
  return 0;
}
