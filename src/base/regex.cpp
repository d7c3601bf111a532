#include "base/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "base/utf8.h"

namespace core::regex {
namespace {

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

std::string error_text(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  return n > 0 ? std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n))
               : "PCRE2 error " + std::to_string(code);
}

// Length in bytes of the UTF-8 sequence that starts at `i`, 1 for an invalid byte.
std::size_t char_length(std::string_view s, std::size_t i) {
  const std::size_t n = utf8::decode_at(s, i).length;
  return n == 0 ? 1 : n;
}

// `s` with every byte that is not part of well-formed UTF-8 replaced by U+0001:
// same length, so offsets into it are offsets into `s`, and each such byte
// becomes a character that is no word character, no white space and no line
// break, which is how an undecodable byte behaves in decoded text.
std::string searchable_copy(std::string_view s) {
  std::string out(s);
  for (std::size_t i = 0; i < out.size();) {
    const std::size_t n = utf8::decode_at(out, i).length;
    if (n == 0) {
      out[i] = '\x01';
      ++i;
    } else {
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string_view Match::group(int n) const {
  if (n < 0 || n >= groups_) return {};
  const std::size_t b = ovector_[2 * n], e = ovector_[2 * n + 1];
  if (b == PCRE2_UNSET || e < b) return {};
  return subject_.substr(b, e - b);
}

Regex::Regex(std::string_view pattern, Mode mode, std::optional<Anchor> anchor) : anchor_(anchor) {
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> cc(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  if (!cc) throw std::bad_alloc();
  pcre2_set_newline(cc.get(), PCRE2_NEWLINE_LF);
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (mode == Mode::MultiLine) options |= PCRE2_MULTILINE;
  if (anchor_) options |= PCRE2_USE_OFFSET_LIMIT;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &error, &offset, cc.get());
  if (code == nullptr)
    throw std::invalid_argument("pattern does not compile at offset " + std::to_string(offset) +
                                ": " + error_text(error));
  code_ = code;
  jit_ = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  pcre2_match_context* mc = pcre2_match_context_create(nullptr);
  if (mc == nullptr) {
    pcre2_code_free(code);
    throw std::bad_alloc();
  }
  // The program's patterns are linear in their subject; the default limits are
  // meant for patterns that are not, and would stop a scan of a large log.
  pcre2_set_match_limit(mc, UINT32_MAX);
  pcre2_set_heap_limit(mc, UINT32_MAX);
  match_context_ = mc;
}

Regex::~Regex() {
  pcre2_match_context_free(static_cast<pcre2_match_context*>(match_context_));
  pcre2_code_free(as_code(code_));
}

int Regex::match(std::string_view subject, std::size_t offset, unsigned options, void* match_data,
                 void* match_context) const {
  auto* md = static_cast<pcre2_match_data*>(match_data);
  auto* mc = static_cast<pcre2_match_context*>(match_context ? match_context : match_context_);
  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = pcre2_match(as_code(code_), text, subject.size(), offset, options, md, mc);
  if (rc < 0 && rc != PCRE2_ERROR_NOMATCH && jit_) {
    // The JIT's own stack ran out: the interpreter keeps its frames on the heap.
    rc = pcre2_match(as_code(code_), text, subject.size(), offset, options | PCRE2_NO_JIT, md, mc);
  }
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  if (rc < 0) throw std::runtime_error("pattern search failed: " + error_text(rc));
  return rc == 0 ? static_cast<int>(pcre2_get_ovector_count(md)) : rc;
}

void Regex::for_each(std::string_view subject, const std::function<bool(const Match&)>& on_match,
                     bool subject_is_utf8) const {
  MatchData md(pcre2_match_data_create_from_pattern(as_code(code_), nullptr));
  if (!md) throw std::bad_alloc();
  std::string scratch;
  std::string_view searched = subject;
  if (!subject_is_utf8 && !utf8::is_valid(subject)) {
    scratch = searchable_copy(subject);
    searched = scratch;
  }
  // With an anchor byte, only the stretch just before each occurrence of it can
  // hold the start of a match: search there alone, with the start limited to
  // the occurrence (an offset limit), instead of trying every position.
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> windowed(
      nullptr, &pcre2_match_context_free);
  if (anchor_) {
    windowed.reset(pcre2_match_context_copy(static_cast<pcre2_match_context*>(match_context_)));
    if (!windowed) throw std::bad_alloc();
  }
  std::size_t offset = 0;  // no match may start before this
  std::size_t next_anchor_from = 0;
  while (offset <= subject.size()) {
    int groups;
    if (anchor_) {
      const std::size_t at = searched.find(anchor_->byte, next_anchor_from);
      if (at == std::string_view::npos) return;
      if (anchor_->may_match_at != nullptr && !anchor_->may_match_at(searched, at)) {
        next_anchor_from = at + 1;
        continue;
      }
      std::size_t start =
          at > anchor_->max_lead ? std::max(offset, at - anchor_->max_lead) : offset;
      while (start < at && (static_cast<unsigned char>(searched[start]) & 0xC0) == 0x80) ++start;
      pcre2_set_offset_limit(windowed.get(), at);
      groups = match(searched, start, 0, md.get(), windowed.get());
      if (groups == 0) {
        next_anchor_from = at + 1;
        continue;
      }
    } else {
      groups = match(searched, offset, 0, md.get(), nullptr);
      if (groups == 0) return;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    const Match m(subject, ov, groups);
    if (!on_match(m)) return;
    if (m.end() > m.begin()) {
      offset = m.end();
    } else {
      if (m.end() >= subject.size()) return;
      offset = m.end() + char_length(subject, m.end());
    }
    next_anchor_from = offset;
  }
}

std::string Regex::replace_all(
    std::string_view subject,
    const std::function<void(const Match&, std::string&)>& replace) const {
  std::string out;
  std::size_t copied = 0;
  bool any = false;
  for_each(subject, [&](const Match& m) {
    if (!any) {
      out.reserve(subject.size());
      any = true;
    }
    out.append(subject.substr(copied, m.begin() - copied));
    replace(m, out);
    copied = m.end();
    return true;
  });
  if (!any) return std::string(subject);
  out.append(subject.substr(copied));
  return out;
}

bool Regex::matches_at_start(std::string_view subject) const {
  MatchData md(pcre2_match_data_create_from_pattern(as_code(code_), nullptr));
  if (!md) throw std::bad_alloc();
  if (!utf8::is_valid(subject))
    return match(searchable_copy(subject), 0, PCRE2_ANCHORED, md.get(), nullptr) > 0;
  return match(subject, 0, PCRE2_ANCHORED, md.get(), nullptr) > 0;
}

}  // namespace core::regex
