#include "core/shell/text.h"

#include "base/utf8.h"
#include "base/ascii.h"
#include "platform/letter_case/letter_case.h"

namespace core::text {

char ascii_lower(char c) { return core::ascii::lower(c); }

std::string ascii_lower(std::string_view text) { return core::ascii::lower(text); }

namespace {

// `text` with each well-formed run mapped by `map` and every byte that is not
// part of one kept as it is.
template <typename Map>
std::string map_well_formed(std::string_view text, const Map& map) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t valid = core::utf8::valid_prefix_length(text);
    if (valid == 0) {
      out += text.front();
      text.remove_prefix(1);
      continue;
    }
    map(text.substr(0, valid), out);
    text.remove_prefix(valid);
  }
  return out;
}

}  // namespace

std::string upper_case(std::string_view text) {
  return map_well_formed(text, [](std::string_view run, std::string& out) {
    out += platform::letter_case::upper(run);
  });
}

std::string lower_case(std::string_view text) {
  return map_well_formed(text, [](std::string_view run, std::string& out) {
    // In well-formed text the lead byte 0xC4 starts a character, so this finds
    // whole characters only.
    static constexpr std::string_view DOTTED_CAPITAL_I = "\xC4\xB0";
    for (std::size_t at; (at = run.find(DOTTED_CAPITAL_I)) != std::string_view::npos;) {
      out += platform::letter_case::lower(run.substr(0, at));
      out += "i\xCC\x87";
      run.remove_prefix(at + DOTTED_CAPITAL_I.size());
    }
    out += platform::letter_case::lower(run);
  });
}

}  // namespace core::text
