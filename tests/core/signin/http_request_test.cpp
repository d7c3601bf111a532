// The relay's request parser on its own: what each byte sequence calls for, and
// that a request arriving in pieces ends the same way as the whole request.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/signin/oauth_bridge.h"
#include "base/quote.h"

namespace {

using core::oauth_bridge::internal::parse_relay_request;
using core::oauth_bridge::internal::RelayLimits;
using core::oauth_bridge::internal::RelayRequest;
using V = core::oauth_bridge::internal::RelayVerdict;

// The text is what the tests compare, so each verdict needs a string of its own: two verdicts
// sharing one would pass for each other. The verdicts that are answered go by their HTTP status
// code.
std::string verdict_name(V verdict) {
  switch (verdict) {
    case V::kNeedMoreBytes:
      return "need more bytes";
    case V::kDispatch:
      return "dispatch";
    case V::kDrop:
      return "drop";
    case V::kBadRequest:
      return "400";
    case V::kContentTooLarge:
      return "413";
    case V::kHeadTooLarge:
      return "431";
    case V::kNotImplemented:
      return "501";
    case V::kVersionNotSupported:
      return "505";
  }
  // Reached only by a value that matches no case above; without this return such a value would run
  // off the end of the function, which is undefined behaviour.
  return "?";
}

// The whole result as one line, so that a mismatch shows every field.
std::string describe(V verdict, std::string_view method, std::optional<std::string_view> content_length,
                     std::string_view body, std::size_t missing) {
  // A missing header prints the bare word absent while a present one is quoted, so a POST without
  // Content-Length and one with an empty Content-Length give different lines.
  return verdict_name(verdict) + "; method " + core::quote::quoted(method) + "; length " +
         (content_length ? core::quote::quoted(*content_length) : "absent") + "; body " +
         core::quote::quoted(body) + "; missing " + std::to_string(missing);
}

std::string describe(const RelayRequest& r) {
  return describe(r.verdict, r.method, r.content_length, r.body, r.missing_bytes);
}

// Cases fill this in braces, in member order, and may stop early. The defaults are still compared:
// a case that gives only kBadRequest also demands an empty method, no length, an empty body and
// zero missing bytes.
struct Expected {
  V verdict;
  std::string method = "";
  // The header's value as text, not as a number, so "+3", "-0" and a value too long for an integer
  // can be checked as they were sent. nullopt means no such header; an empty string means a header
  // without a value.
  std::optional<std::string> content_length = std::nullopt;
  // Holds no more than the announced length: "abcEXTRA" after a length of 3 gives "abc". It stays
  // empty while bytes are still missing, even if part of the body is there.
  std::string body = "";
  // Announced length minus the body bytes already present: 10 announced and "abc" received leaves
  // 7. It is 0 while the head is unfinished, since no length is settled yet.
  std::size_t missing = 0;
};

std::string describe(const Expected& e) {
  // The optional string converts to an optional view of the same characters. The views point into
  // e, which outlives this call, so nothing dangles.
  return describe(e.verdict, e.method, e.content_length, e.body, e.missing);
}

struct Case {
  std::string name;
  // Built from literals, which end at their first NUL byte; a case that needs a NUL inside must
  // construct the string with an explicit length.
  std::string bytes;
  Expected expected;
  // Left out, this takes the defaults of RelayLimits itself, which DefaultLimitsAreTheRelays ties
  // to the relay's constants.
  RelayLimits limits = {};
};

// A POST whose head ends after the given headers.
std::string post_head(const std::string& headers) { return "POST / HTTP/1.1\r\n" + headers + "\r\n"; }

std::vector<Case> cases_with_the_relays_limits() {
  // Longer than the 65536-byte head limit by itself, so both oversized heads exceed it whatever
  // the lines around the filler add.
  const std::string filler(70000, 'f');
  return {
      // Whole requests.
      {"POST with CR LF", post_head("Host: 127.0.0.1\r\nContent-Length: 5\r\n") + "hello",
       {V::kDispatch, "POST", "5", "hello"}},
      {"bare line feeds, HTTP/1.0, lower-case header name", "POST /x HTTP/1.0\ncontent-length: 3\n\nabc",
       {V::kDispatch, "POST", "3", "abc"}},
      {"blanks around the header name and value", post_head("Content-Length :\t 3 \r\n") + "abc",
       {V::kDispatch, "POST", "3", "abc"}},
      {"any path and query, runs of blanks in the request line", "POST  /deep/path?q=1\t HTTP/1.1\r\n\r\n",
       {V::kDispatch, "POST", std::nullopt, ""}},
      {"the first Content-Length counts", post_head("Content-Length: 2\r\nContent-Length: 4\r\n") + "abcd",
       {V::kDispatch, "POST", "2", "ab"}},
      {"bytes after the announced body are not part of it", post_head("Content-Length: 3\r\n") + "abcEXTRA",
       {V::kDispatch, "POST", "3", "abc"}},
      {"no Content-Length: an empty body", post_head("Host: x\r\n") + "ignored",
       {V::kDispatch, "POST", std::nullopt, ""}},
      {"Content-Length 0", post_head("Content-Length: 0\r\n"), {V::kDispatch, "POST", "0", ""}},
      {"a plus sign before the length", post_head("Content-Length: +3\r\n") + "abc",
       {V::kDispatch, "POST", "+3", "abc"}},
      {"minus zero", post_head("Content-Length: -0\r\n"), {V::kDispatch, "POST", "-0", ""}},
      {"a folded line is no header of its own",
       post_head("X-A: 1\r\n  Content-Length: 9\r\nContent-Length: 1\r\n") + "z", {V::kDispatch, "POST", "1", "z"}},
      {"a CR that begins a header line does not end the head", "POST / HTTP/1.1\r\n\rContent-Length: 2\r\n\r\nab",
       {V::kDispatch, "POST", "2", "ab"}},
      {"bytes that are not UTF-8 pass as they are", post_head("Content-Length: 2\r\n") + "\xff\xfe",
       {V::kDispatch, "POST", "2", "\xff\xfe"}},
      {"a body at the limit", post_head("Content-Length: 65536\r\n") + std::string(65536, 'b'),
       {V::kDispatch, "POST", "65536", std::string(65536, 'b')}},

      // Not yet decided.
      {"nothing yet", "", {V::kNeedMoreBytes}},
      {"head cut off", "POST / HTTP/1.1\r\nContent-Le", {V::kNeedMoreBytes}},
      {"head without its empty line", "POST / HTTP/1.1\r\n", {V::kNeedMoreBytes}},
      {"head ending in CR LF then CR", "POST / HTTP/1.1\r\n\r", {V::kNeedMoreBytes}},
      {"body shorter than announced", post_head("Content-Length: 10\r\n") + "abc",
       {V::kNeedMoreBytes, "POST", "10", "", 7}},
      {"all of a body at the limit still to come", post_head("Content-Length: 65536\r\n"),
       {V::kNeedMoreBytes, "POST", "65536", "", 65536}},
      {"an unfinished head at the limit", std::string(65536, 'h'), {V::kNeedMoreBytes}},

      // Dropped without an answer.
      {"non-numeric length", post_head("Content-Length: ten\r\n") + "signinwithapple://cb",
       {V::kDrop, "POST", "ten"}},
      {"empty length", post_head("Content-Length:\r\n"), {V::kDrop, "POST", ""}},
      {"negative length", post_head("Content-Length: -5\r\n") + "abcde", {V::kDrop, "POST", "-5"}},
      {"two numbers", post_head("Content-Length: 1 2\r\n") + "ab", {V::kDrop, "POST", "1 2"}},
      {"hexadecimal length", post_head("Content-Length: 0x10\r\n"), {V::kDrop, "POST", "0x10"}},
      {"a doubled plus sign", post_head("Content-Length: ++3\r\n") + "abc", {V::kDrop, "POST", "++3"}},

      // Answered.
      {"length above the limit", post_head("Content-Length: 65537\r\n"),
       {V::kContentTooLarge, "POST", "65537"}},
      {"length beyond any integer", post_head("Content-Length: 99999999999999999999999\r\n"),
       {V::kContentTooLarge, "POST", "99999999999999999999999"}},
      {"GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {V::kNotImplemented, "GET"}},
      {"HEAD", "HEAD / HTTP/1.1\r\n\r\n", {V::kNotImplemented, "HEAD"}},
      {"lower-case post", "post / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", {V::kNotImplemented, "post", "3"}},
      {"the method counts before the length", "PUT / HTTP/1.1\r\nContent-Length: ten\r\n\r\n",
       {V::kNotImplemented, "PUT", "ten"}},
      {"one word", "HELLO\r\n\r\n", {V::kBadRequest}},
      {"two words", "POST /\r\n\r\n", {V::kBadRequest}},
      {"four words", "POST / HTTP/1.1 x\r\n\r\n", {V::kBadRequest}},
      {"another protocol", "POST / FTP/1.1\r\n\r\n", {V::kBadRequest}},
      {"version without a dot", "POST / HTTP/11\r\n\r\n", {V::kBadRequest}},
      {"HTTP/0.9", "POST / HTTP/0.9\r\n\r\n", {V::kBadRequest}},
      {"signed major version", "POST / HTTP/+1.1\r\n\r\n", {V::kBadRequest}},
      {"signed minor version", "POST / HTTP/1.+1\r\n\r\n", {V::kBadRequest}},
      {"negative minor version", "POST / HTTP/1.-1\r\n\r\n", {V::kBadRequest}},
      {"minor version not a number", "POST / HTTP/1.x\r\n\r\n", {V::kBadRequest}},
      {"header line without a colon", post_head("nonsense\r\n"), {V::kBadRequest}},
      {"header line without a name", post_head(": value\r\n"), {V::kBadRequest}},
      {"a malformed header counts before the length", post_head("Content-Length: ten\r\nbroken\r\n"),
       {V::kBadRequest}},
      {"empty lines only", "\r\n\r\nPOST / HTTP/1.1\r\n\r\n", {V::kBadRequest}},
      {"HTTP/2.0", "POST / HTTP/2.0\r\nContent-Length: 0\r\n\r\n", {V::kVersionNotSupported}},
      {"HTTP/10.1", "POST / HTTP/10.1\r\n\r\n", {V::kVersionNotSupported}},
      {"the version counts before the method", "GET / HTTP/2.0\r\n\r\n", {V::kVersionNotSupported}},
      {"oversized head", post_head("X-Filler: " + filler + "\r\n"), {V::kHeadTooLarge}},
      {"oversized head still without its end", "POST / HTTP/1.1\r\nX-Filler: " + filler, {V::kHeadTooLarge}},
      {"an unfinished head one byte above the limit", std::string(65537, 'h'), {V::kHeadTooLarge}},
  };
}

// The edges of the limits, with limits small enough to try every split of them.
std::vector<Case> cases_with_small_limits() {
  const RelayLimits limits{.max_head_bytes = 48, .max_body_bytes = 8};
  // Request line (17 bytes) and "Content-Length: n" (19 bytes with its line end)
  // leave 12 bytes for a filler line and the empty line at a 48-byte head.
  const std::string head_at_limit = post_head("Content-Length: 8\r\nX: 12345\r\n");
  // One more digit in the filler line makes the head 17 + 19 + 11 + 2 = 49 bytes, the smallest
  // that must be refused.
  const std::string head_above_limit = post_head("Content-Length: 8\r\nX: 123456\r\n");
  // The unfinished heads swap the final line feed for an x: the sizes stay 48 and 49 bytes but the
  // empty line never comes. In the last case 16 bytes follow a length of 3, and it still
  // dispatches, because the body limit applies to the announced length and not to what has
  // arrived.
  return {
      {"head at the limit", head_at_limit + "12345678", {V::kDispatch, "POST", "8", "12345678"}, limits},
      {"head one byte above the limit", head_above_limit + "12345678", {V::kHeadTooLarge}, limits},
      {"unfinished head at the limit", head_at_limit.substr(0, 47) + "x", {V::kNeedMoreBytes}, limits},
      {"unfinished head above the limit", head_above_limit.substr(0, 48) + "x", {V::kHeadTooLarge}, limits},
      {"body one byte above the limit", post_head("Content-Length: 9\r\n") + "123456789",
       {V::kContentTooLarge, "POST", "9"}, limits},
      {"body under the limit with bytes after it", post_head("Content-Length: 3\r\n") + "abcdefghijklmnop",
       {V::kDispatch, "POST", "3", "abc"}, limits},
  };
}

std::vector<Case> all_cases() {
  std::vector<Case> cases = cases_with_the_relays_limits();
  // The loop keeps the returned temporary vector alive until it ends, so its elements can be moved
  // out rather than copied.
  for (Case& c : cases_with_small_limits()) cases.push_back(std::move(c));
  return cases;
}

TEST(RelayRequestParser, EachByteSequenceGetsItsVerdict) {
  // A second copy of the limits in cases_with_small_limits; change both together, or the size
  // check below no longer vouches for those cases.
  const RelayLimits small{.max_head_bytes = 48, .max_body_bytes = 8};
  // Stops the test if post_head's request line changes length, since the cases at and above the
  // limit would then no longer sit on the edge.
  ASSERT_EQ(post_head("Content-Length: 8\r\nX: 12345\r\n").size(), small.max_head_bytes);
  for (const Case& c : all_cases()) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one mismatch does not hide the results of the cases after it.
    EXPECT_EQ(describe(parse_relay_request(c.bytes, c.limits)), describe(c.expected));
  }
}

// The case tables spell the limits out as 65536 and 65537, so changing the constants means
// changing those inputs too.
TEST(RelayRequestParser, DefaultLimitsAreTheRelays) {
  EXPECT_EQ(RelayLimits{}.max_head_bytes, core::oauth_bridge::RELAY_MAX_HEAD_BYTES);
  EXPECT_EQ(RelayLimits{}.max_body_bytes, core::oauth_bridge::RELAY_MAX_BODY_BYTES);
}

// The handler parses what it has after every read and acts on the first verdict
// that is not "need more bytes". Fed in two pieces at any position, every input
// must end exactly as when it arrives whole: no early answer or drop from a
// piece that is only the beginning of something else.
TEST(RelayRequestParser, ARequestInTwoPiecesEndsAsTheWholeOne) {
  for (const Case& c : all_cases()) {
    // The large inputs have their small-limit counterparts; every split of them
    // would only repeat those at great cost.
    if (c.bytes.size() > 4096) continue;
    SCOPED_TRACE(c.name);
    // This may itself be "need more bytes", as for a cut-off head; then no shorter beginning may
    // reach a verdict either.
    const std::string whole = describe(parse_relay_request(c.bytes, c.limits));
    // Both ends are included: split 0 parses an empty first piece, and the last split parses the
    // whole input as the first piece.
    for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
      // A beginning may decide early only if every field already matches. With length 3 and
      // "abcEXTRA", the piece ending after "abc" dispatches the same body as the whole. If it
      // wants more, the full input is parsed again from its first byte, as the parser gets no
      // state from the earlier call.
      const RelayRequest first = parse_relay_request(std::string_view(c.bytes).substr(0, split), c.limits);
      const std::string ended =
          first.verdict != V::kNeedMoreBytes ? describe(first) : describe(parse_relay_request(c.bytes, c.limits));
      // ASSERT leaves the whole test at the first bad split, since its neighbours would often fail
      // for the same reason; the trace gives the case and this message the position.
      ASSERT_EQ(ended, whole) << "split after " << split << " bytes";
    }
  }
}

}  // namespace
