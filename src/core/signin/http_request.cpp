// The relay's reading of an HTTP/1 request: a pure function from the bytes a
// client has sent to what they call for, and the small text readers it shares
// with the relay's client.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <system_error>

#include "core/signin/oauth_bridge.h"
#include "core/signin/internal.h"
#include "base/ascii.h"

namespace core::oauth_bridge::internal {

// The result is a view into s, so it lives no longer than the text behind it. Blank or empty input
// gives an empty view.
std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Reads a whole text as a signed decimal, or gives nullopt when any other character is left over.
// Numbers too large for long long are clamped to its limits rather than refused, so callers can
// still compare them with a maximum.
std::optional<long long> parse_decimal(std::string_view text) {
  // std::from_chars accepts a minus but no plus, so one plus is removed by hand; a second one is
  // refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Must come before the range test: on overflow from_chars still moves past all the digits, so
  // twenty nines reach the clamp while the same digits followed by "x" are refused here.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range)
    return text.front() == '-' ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Splits at runs of spaces and tabs, so repeated blanks give no empty words. The words are views
// into line.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

namespace {

using core::ascii::equals_ignoring_case;

// The parsed head of one request.
struct RequestHead {
  std::string_view method;
  std::optional<std::string_view> content_length;  // the first "Content-Length" value
};

enum class HeadProblem { kNone, kMalformed, kUnsupportedVersion };

// Parses the request line and header block (lines end in LF, optionally CR LF).
HeadProblem parse_head(std::string_view head, RequestHead& out) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t end = head.find('\n', pos);
    // A last line without LF runs to the end of the text, and pos then passes the end and stops
    // the loop.
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Input of nothing but blank lines, such as "\r\n\r\n", ends here; lines.front() below relies on
  // it.
  if (lines.empty()) return HeadProblem::kMalformed;

  const std::vector<std::string_view> words = words_of(lines.front());
  if (words.size() != 3) return HeadProblem::kMalformed;
  const std::string_view version = words[2];
  if (!version.starts_with("HTTP/")) return HeadProblem::kMalformed;
  const std::string_view number = version.substr(5);
  const std::size_t dot = number.find('.');
  if (dot == std::string_view::npos) return HeadProblem::kMalformed;
  const auto major = parse_decimal(number.substr(0, dot));
  const auto minor = parse_decimal(number.substr(dot + 1));
  // parse_decimal lets a plus through, so "HTTP/+1.1" has to be caught in the text itself.
  // Indexing dot + 1 is in range because an empty minor part has already failed as nullopt.
  if (!major || !minor || *major < 0 || *minor < 0 || number.front() == '+' || number[dot + 1] == '+')
    return HeadProblem::kMalformed;
  // Any minor version of 1 passes; "HTTP/2.0" is unsupported, while "HTTP/0.9" counts as
  // malformed.
  if (*major != 1) return *major > 1 ? HeadProblem::kUnsupportedVersion : HeadProblem::kMalformed;
  out.method = words[0];

  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;  // folded continuation
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return HeadProblem::kMalformed;
    // The first Content-Length wins, and later ones are ignored.
    if (!out.content_length && equals_ignoring_case(trim_blanks(line.substr(0, colon)), "Content-Length"))
      out.content_length = trim_blanks(line.substr(colon + 1));
  }
  return HeadProblem::kNone;
}

}  // namespace

// Returns the offset just past the first blank line, or npos when there is none yet. For
// "A\r\nB\r\n\r\n" the LF at 5 is followed by CR LF, giving 8. The search sees no LF before from,
// so a caller that resumes must start no later than the LF ending the last header line.
std::size_t head_end(std::string_view data, std::size_t from) {
  for (std::size_t nl = data.find('\n', from); nl != std::string_view::npos; nl = data.find('\n', nl + 1)) {
    if (nl + 1 < data.size() && data[nl + 1] == '\n') return nl + 2;
    if (nl + 2 < data.size() && data[nl + 1] == '\r' && data[nl + 2] == '\n') return nl + 3;
  }
  return std::string_view::npos;
}

namespace {

RelayRequest with_verdict(RelayVerdict verdict) {
  RelayRequest request;
  request.verdict = verdict;
  return request;
}

}  // namespace

// Judges the bytes received so far and keeps nothing between calls, so after kNeedMoreBytes the
// caller must pass the earlier bytes again together with the new ones. The checks run from head
// size to syntax, method, declared length and finally body, and the first that fails sets the
// verdict.
RelayRequest parse_relay_request(std::string_view bytes, const RelayLimits& limits) {
  const std::size_t body_start = head_end(bytes);
  // Without a blank line, exactly max_head_bytes still asks for more; one byte over is refused,
  // which bounds how long an unfinished head can grow.
  if (body_start == std::string_view::npos)
    return with_verdict(bytes.size() > limits.max_head_bytes ? RelayVerdict::kHeadTooLarge
                                                             : RelayVerdict::kNeedMoreBytes);
  if (body_start > limits.max_head_bytes) return with_verdict(RelayVerdict::kHeadTooLarge);

  RequestHead head;
  switch (parse_head(bytes.substr(0, body_start), head)) {
    case HeadProblem::kMalformed:
      return with_verdict(RelayVerdict::kBadRequest);
    case HeadProblem::kUnsupportedVersion:
      return with_verdict(RelayVerdict::kVersionNotSupported);
    case HeadProblem::kNone:
      break;
  }
  RelayRequest request;
  // Filled in before the method check, so the later verdicts carry these values too.
  request.method = head.method;
  request.content_length = head.content_length;
  if (head.method != "POST") {
    request.verdict = RelayVerdict::kNotImplemented;
    return request;
  }

  // A POST without Content-Length is dispatched with an empty body.
  long long length = 0;
  if (head.content_length) {
    const auto parsed = parse_decimal(*head.content_length);
    if (!parsed || *parsed < 0) {
      request.verdict = RelayVerdict::kDrop;
      return request;
    }
    length = *parsed;
  }
  // Tested before the body has arrived, so an oversized request is refused on its declared length
  // alone. The cast keeps the value because negatives were dropped above.
  if (static_cast<unsigned long long>(length) > limits.max_body_bytes) {
    request.verdict = RelayVerdict::kContentTooLarge;
    return request;
  }
  const auto body_length = static_cast<std::size_t>(length);
  const std::size_t received = bytes.size() - body_start;
  if (received < body_length) {
    request.verdict = RelayVerdict::kNeedMoreBytes;
    // With a declared length of 20 and 12 body bytes received, 8 are missing.
    request.missing_bytes = body_length - received;
    return request;
  }
  request.verdict = RelayVerdict::kDispatch;
  // Bytes beyond the declared length are left out of the body.
  request.body = bytes.substr(body_start, body_length);
  return request;
}

}  // namespace core::oauth_bridge::internal
