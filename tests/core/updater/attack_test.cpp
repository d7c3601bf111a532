// Attacks on the update channel, each test named after what it stands for: a
// server (or someone between it and the program) that serves old, mixed,
// endless, slow, lying or tampered answers. Every one must end without an
// offer or without a finished artifact, leaving the installed build alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/shell/digest.h"
#include "core/net/https_client.h"
#include "base/quote.h"
#include "core/updater/updater.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/update_channel.h"

namespace fs = std::filesystem;
namespace updater = core::updater;
using korvo_test::read_file;
using korvo_test::TlsServer;
using korvo_test::UpdateChannel;
using korvo_test::write_file;
using Step = TlsServer::Step;
using updater::UpdateError;
using updater::UpdateOffer;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view INVALID_LINE =
    "  [updater] update manifest signature INVALID — refusing (possible tampered/unsigned manifest)\n";
constexpr std::string_view FETCH_FAILED_LINE = "  [updater] update manifest signature could not be fetched/decoded (";

std::string release_bytes(std::size_t n, char release) {
  std::string out(n, release);
  for (std::size_t i = 0; i < n; i += 97) out[i] = static_cast<char>(i);
  return out;
}

class Attack : public ::testing::Test {
 protected:
  std::optional<UpdateOffer> check() { return updater::internal::check("1.0.0", channel_.public_key()); }

  // Publishes a release of `bytes` under sequence `sequence` and serves its artifact.
  std::string publish_release(std::int64_t sequence, const std::string& version, const std::string& bytes) {
    const std::string file = "releases/Dovrel-" + version + ".tar.gz";
    const std::string manifest = UpdateChannel::manifest_for(sequence, version, file, bytes);
    channel_.publish(manifest);
    channel_.server().set_route(UpdateChannel::target(file), korvo_test::ok(bytes));
    return manifest;
  }

  fs::path updates() const { return home_.data_dir() / "updates"; }
  std::string logged() const { return home_.diag_log(); }

  korvo_test::TempHome home_;
  UpdateChannel channel_;
};

TEST_F(Attack, ReplayedOlderManifest) {
  const std::string old_manifest = publish_release(4, "1.5.0", release_bytes(100, 'a'));
  ASSERT_TRUE(check());
  publish_release(5, "2.0.0", release_bytes(100, 'b'));
  ASSERT_TRUE(check());

  // The signed release 1.5.0 of sequence 4 is still a valid signature.
  channel_.publish(old_manifest);
  EXPECT_FALSE(check());
  EXPECT_NE(logged().find("  [updater] update manifest sequence 4 is older than accepted sequence 5 for dev — "
                          "refusing replay\n"),
            std::string::npos)
      << logged();
  EXPECT_EQ(read_file(home_.data_dir() / "update_state.json"), R"({"dev": 5})");
}

TEST_F(Attack, MixAndMatchManifestOfOneReleaseWithAnotherReleasesArtifact) {
  const std::string release_a = release_bytes(4000, 'a');
  const std::string release_b = release_bytes(4000, 'b');
  publish_release(7, "2.0.0", release_a);
  const auto offer = check();
  ASSERT_TRUE(offer);
  // The file the offer names now holds the other release.
  channel_.server().set_route(UpdateChannel::target("releases/Dovrel-2.0.0.tar.gz"), korvo_test::ok(release_b));
  EXPECT_EQ(korvo_test::error_text<UpdateError>([&] { updater::download(offer->url, offer->sha256, offer->size); }),
            "SHA-256 mismatch: expected " + offer->sha256 + ", got " + core::digest::sha256_hex(release_b));
  EXPECT_TRUE(korvo_test::entry_names(updates()).empty());
}

TEST_F(Attack, EndlessManifest) {
  channel_.server().set_route(UpdateChannel::target("dovrel-manifest.json"),
                              korvo_test::raw_answer({}, {Step::send_filler(std::uint64_t{1} << 40)}));
  EXPECT_EQ(korvo_test::error_text<UpdateError>([&] { check(); }), "update fetch exceeded its 1048576-byte limit");
}

TEST_F(Attack, EndlessSignature) {
  publish_release(3, "2.0.0", release_bytes(10, 'a'));
  channel_.server().set_route(UpdateChannel::target("dovrel-manifest.json.sig"),
                              korvo_test::raw_answer({}, {Step::send_filler(std::uint64_t{1} << 40)}));
  EXPECT_FALSE(check());
  EXPECT_NE(logged().find(std::string(FETCH_FAILED_LINE) +
                          "core::updater::UpdateError('update fetch exceeded its 1024-byte limit')) — treating as no "
                          "update\n"),
            std::string::npos)
      << logged();
}

TEST_F(Attack, EndlessArtifact) {
  channel_.server().set_route(UpdateChannel::target("a.bin"),
                              korvo_test::raw_answer({}, {Step::send_filler(std::uint64_t{1} << 40)}));
  EXPECT_EQ(korvo_test::error_text<UpdateError>([&] { updater::download(channel_.base_url() + "/a.bin", std::string(64, '0'), 3000000); }),
            "artifact exceeded its signed size");
  EXPECT_TRUE(korvo_test::entry_names(updates()).empty());
}

// A drip ends at the deadline: with the deadline's own error when a read brings
// data past it, or with the client's time-out when the wait for the next byte
// was cut to what was left of the time.
void expect_ended_at_the_deadline(const std::function<void()>& action, std::string_view deadline_text,
                                  std::chrono::milliseconds deadline) {
  const auto start = std::chrono::steady_clock::now();
  try {
    action();
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.what(), deadline_text);
  } catch (const core::https_client::Error& e) {
    EXPECT_EQ(e.kind(), core::https_client::Error::Kind::kTimeout) << e.what();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, deadline - 50ms);
  EXPECT_LT(took, deadline + 800ms);
}

std::vector<Step> drip(int bytes, std::chrono::milliseconds gap) {
  std::vector<Step> steps;
  for (int i = 0; i < bytes; ++i) {
    steps.push_back(Step::sleep(gap));
    steps.push_back(Step::send(" "));
  }
  return steps;
}

TEST_F(Attack, SlowDripManifestUnderTheIdleTimeOutPastTheBudget) {
  // A byte every 150 ms never trips the 2 s idle time-out; the budget ends it.
  channel_.server().set_route(UpdateChannel::target("dovrel-manifest.json"), korvo_test::raw_answer({}, drip(40, 150ms)));
  expect_ended_at_the_deadline([&] { check(); }, "update fetch exceeded its total deadline", 2000ms);
}

TEST_F(Attack, SlowDripArtifactUnderTheIdleTimeOutPastTheDeadline) {
  channel_.server().set_route(UpdateChannel::target("a.bin"), korvo_test::raw_answer({}, drip(40, 50ms)));
  expect_ended_at_the_deadline(
      [&] {
        updater::internal::download(channel_.base_url() + "/a.bin", std::string(64, '0'), 40, {}, {600ms, 400ms});
      },
      "artifact download exceeded its total deadline", 600ms);
  EXPECT_TRUE(korvo_test::entry_names(updates()).empty());
}

// Bytes that move without delivering the body: chunk extensions, a trailer,
// one TLS record in 1-byte pieces, each a byte every 150 ms for 15 s.
TEST_F(Attack, TrickleWithoutBodyBytesPastTheCheckBudget) {
  for (const auto& trickle : korvo_test::body_trickles("", 150ms, 100)) {
    SCOPED_TRACE(trickle.name);
    channel_.server().set_route(UpdateChannel::target("dovrel-manifest.json"),
                                korvo_test::raw_answer(trickle.headers, trickle.body));
    expect_ended_at_the_deadline([&] { check(); }, "update fetch exceeded its total deadline", 2000ms);
  }
}

TEST_F(Attack, TrickleWithoutBodyBytesPastTheDownloadDeadline) {
  for (const auto& trickle : korvo_test::body_trickles("", 150ms, 100)) {
    SCOPED_TRACE(trickle.name);
    channel_.server().set_route(UpdateChannel::target("a.bin"), korvo_test::raw_answer(trickle.headers, trickle.body));
    // The idle time-out is far away: only the total deadline can end it.
    expect_ended_at_the_deadline(
        [&] {
          updater::internal::download(channel_.base_url() + "/a.bin", std::string(64, '0'), 100, {}, {1500ms, 60s});
        },
        "artifact download exceeded its total deadline", 1500ms);
    EXPECT_TRUE(korvo_test::entry_names(updates()).empty());
  }
}

TEST_F(Attack, HeadInATlsRecordOfOneBytePiecesPastTheDeadlines) {
  TlsServer::Reply reply;
  reply.script = {Step::send_record_in_pieces("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 150ms)};
  channel_.server().set_route(UpdateChannel::target("dovrel-manifest.json"), reply);
  expect_ended_at_the_deadline([&] { check(); }, "update fetch exceeded its total deadline", 2000ms);
  channel_.server().set_route(UpdateChannel::target("a.bin"), reply);
  expect_ended_at_the_deadline(
      [&] { updater::internal::download(channel_.base_url() + "/a.bin", std::string(64, '0'), 100, {}, {1500ms, 60s}); },
      "artifact download exceeded its total deadline", 1500ms);
}

TEST_F(Attack, NulInTheSignedArtifactNameIsRefusedBeforeAnyRequest) {
  // The name cut at the NUL is an artifact finished earlier: it stays.
  const std::string bytes = release_bytes(100, 'a');
  const std::string file = std::string("releases/Dovrel-2.0.0.tar.gz\0", 29) + ".other";
  channel_.publish(UpdateChannel::manifest_for(12, "2.0.0", file, bytes));
  write_file(updates() / "Dovrel-2.0.0.tar.gz", "an earlier finished artifact");
  const auto offer = check();
  ASSERT_TRUE(offer);
  const std::size_t requests = channel_.server().requests().size();
  EXPECT_EQ(korvo_test::error_text<UpdateError>([&] { updater::download(offer->url, offer->sha256, offer->size); }),
            "artifact URL holds a NUL character: " + core::quote::quoted(offer->url));
  EXPECT_EQ(channel_.server().requests().size(), requests) << "no request for the artifact";
  EXPECT_EQ(read_file(updates() / "Dovrel-2.0.0.tar.gz"), "an earlier finished artifact");
  EXPECT_EQ(korvo_test::entry_names(updates()), std::vector<std::string>{"Dovrel-2.0.0.tar.gz"});
}

TEST_F(Attack, ContentLengthThatLiesUpOrDown) {
  const std::string bytes = release_bytes(1000, 'a');
  for (const std::string length : {"1001", "999", "1000000000000000000000"}) {
    SCOPED_TRACE(length);
    channel_.server().set_route(UpdateChannel::target("a.bin"),
                                korvo_test::raw_answer({"Content-Length: " + length}, {Step::send(bytes)}));
    EXPECT_EQ(korvo_test::error_text<UpdateError>(
                  [&] { updater::download(channel_.base_url() + "/a.bin", core::digest::sha256_hex(bytes), 1000); }),
              "artifact Content-Length " + length + " does not match signed size 1000");
    EXPECT_TRUE(korvo_test::entry_names(updates()).empty());
  }
}

TEST_F(Attack, ContentLengthOfTheSignedSizeOverALongerBody) {
  // The answer's framing ends the body at its Content-Length: the bytes after
  // it are no part of the artifact, which is proved by its digest.
  const std::string bytes = release_bytes(1000, 'a');
  channel_.server().set_route(UpdateChannel::target("a.bin"),
                              korvo_test::raw_answer({"Content-Length: 1000"}, {Step::send(bytes + "extra bytes")}));
  const fs::path got = updater::download(channel_.base_url() + "/a.bin", core::digest::sha256_hex(bytes), 1000);
  EXPECT_EQ(read_file(got), bytes);
}

TEST_F(Attack, BodyLongerThanTheSignedSize) {
  const std::string bytes = release_bytes(3 * 1024 * 1024, 'a');
  channel_.server().set_route(UpdateChannel::target("a.bin"), korvo_test::raw_answer({}, {Step::send(bytes)}));
  std::int64_t last_done = 0;
  EXPECT_EQ(korvo_test::error_text<UpdateError>([&] {
              updater::download(channel_.base_url() + "/a.bin", core::digest::sha256_hex(bytes.substr(0, 2000000)),
                                2000000, [&](std::int64_t done, std::int64_t) { last_done = done; });
            }),
            "artifact exceeded its signed size");
  EXPECT_LE(last_done, 2000000) << "nothing beyond the signed size is written";
  EXPECT_TRUE(korvo_test::entry_names(updates()).empty());
}

TEST_F(Attack, BodyShorterThanTheSignedSize) {
  const std::string bytes = release_bytes(1000, 'a');
  channel_.server().set_route(UpdateChannel::target("a.bin"), korvo_test::raw_answer({}, {Step::send(bytes)}));
  EXPECT_EQ(korvo_test::error_text<UpdateError>(
                [&] { updater::download(channel_.base_url() + "/a.bin", core::digest::sha256_hex(bytes + "z"), 1001); }),
            "artifact ended at 1000 bytes, expected signed size 1001");
  EXPECT_TRUE(korvo_test::entry_names(updates()).empty());
}

TEST_F(Attack, TamperedArtifactBytes) {
  const std::string bytes = release_bytes(5000, 'a');
  std::string tampered = bytes;
  tampered[4321] = static_cast<char>(tampered[4321] ^ 0x20);
  channel_.server().set_route(UpdateChannel::target("a.bin"), korvo_test::ok(tampered));
  write_file(updates() / "a.bin", "the installed release's artifact");
  EXPECT_EQ(korvo_test::error_text<UpdateError>(
                [&] { updater::download(channel_.base_url() + "/a.bin", core::digest::sha256_hex(bytes), 5000); }),
            "SHA-256 mismatch: expected " + core::digest::sha256_hex(bytes) + ", got " +
                core::digest::sha256_hex(tampered));
  EXPECT_EQ(read_file(updates() / "a.bin"), "the installed release's artifact");
  EXPECT_EQ(korvo_test::entry_names(updates()), std::vector<std::string>{"a.bin"});
}

TEST_F(Attack, TamperedManifestByOneBlank) {
  const std::string manifest = publish_release(3, "2.0.0", release_bytes(10, 'a'));
  std::string tampered = manifest;
  tampered.insert(tampered.find(':') + 1, " ");
  channel_.publish(tampered, UpdateChannel::base64(channel_.sign(manifest)));
  EXPECT_FALSE(check());
  EXPECT_NE(logged().find(INVALID_LINE), std::string::npos) << logged();
  EXPECT_FALSE(fs::exists(home_.data_dir() / "update_state.json"));
}

TEST_F(Attack, ManifestSignedByAnotherKey) {
  const std::string manifest = publish_release(3, "2.0.0", release_bytes(10, 'a'));
  std::string other_key = channel_.public_key();
  other_key[0] = static_cast<char>(other_key[0] ^ 1);
  EXPECT_FALSE(updater::internal::check("1.0.0", other_key));
  EXPECT_NE(logged().find(INVALID_LINE), std::string::npos) << logged();
}

TEST_F(Attack, SymbolicLinkPlantedAtThePartialName) {
  const std::string bytes = release_bytes(100, 'a');
  channel_.server().set_route(UpdateChannel::target("a.bin"), korvo_test::ok(bytes));
  const fs::path victim = home_.path() / "victim.txt";
  write_file(victim, "must stay untouched");
  fs::create_directories(updates());
  fs::create_symlink(victim, updates() / "a.bin.part");
  try {
    updater::download(channel_.base_url() + "/a.bin", core::digest::sha256_hex(bytes), 100);
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels) << e.what();
  }
  EXPECT_EQ(read_file(victim), "must stay untouched");
  EXPECT_TRUE(korvo_test::entry_names(updates()).empty()) << "the link itself is removed, not its target";
}

TEST_F(Attack, RedirectToHttpForTheManifest) {
  channel_.server().set_route(UpdateChannel::target("dovrel-manifest.json"),
                              TlsServer::Reply::answer(302, "Found", "", {"Location: http://127.0.0.1:9/m.json"}));
  const std::string error = korvo_test::error_text<core::https_client::Error>([&] { check(); });
  EXPECT_NE(error.find("refused to follow a redirect to http://127.0.0.1:9/m.json"), std::string::npos) << error;
}

TEST_F(Attack, RedirectToHttpForTheArtifact) {
  channel_.server().set_route(UpdateChannel::target("a.bin"),
                              TlsServer::Reply::answer(301, "Moved", "", {"Location: http://127.0.0.1:9/a.bin"}));
  const std::string error = korvo_test::error_text<core::https_client::Error>(
      [&] { updater::download(channel_.base_url() + "/a.bin", std::string(64, '0'), 10); });
  EXPECT_NE(error.find("only https addresses are followed"), std::string::npos) << error;
  EXPECT_TRUE(korvo_test::entry_names(updates()).empty());
}

TEST_F(Attack, UrlSafeBase64Signature) {
  // Signatures until one holds a character that the URL-safe alphabet writes differently.
  std::string manifest;
  std::string signature;
  for (int sequence = 1;; ++sequence) {
    manifest = UpdateChannel::manifest_for(sequence, "2.0.0", "a.bin", "x");
    signature = UpdateChannel::base64(channel_.sign(manifest));
    if (signature.find_first_of("+/") != std::string::npos) break;
  }
  for (char& c : signature) c = c == '+' ? '-' : c == '/' ? '_' : c;
  channel_.publish(manifest, signature);
  EXPECT_FALSE(check());
  EXPECT_NE(logged().find(FETCH_FAILED_LINE), std::string::npos) << logged();
  EXPECT_FALSE(fs::exists(home_.data_dir() / "update_state.json"));
}

TEST_F(Attack, SignatureSplitOverTwoLines) {
  const std::string manifest = UpdateChannel::manifest_for(1, "2.0.0", "a.bin", "x");
  const std::string signature = UpdateChannel::base64(channel_.sign(manifest));
  channel_.publish(manifest, signature.substr(0, 64) + "\n" + signature.substr(64) + "\n");
  EXPECT_FALSE(check());
  EXPECT_NE(logged().find(FETCH_FAILED_LINE), std::string::npos) << logged();
}

TEST_F(Attack, WholeRoadFromCheckToVerifiedArtifact) {
  // The counterpart of the attacks: an honest channel yields the artifact.
  const std::string bytes = release_bytes(2 * 1024 * 1024 + 17, 'r');
  publish_release(11, "3.1.0", bytes);
  const auto offer = check();
  ASSERT_TRUE(offer);
  const fs::path got = updater::download(offer->url, offer->sha256, offer->size);
  EXPECT_EQ(got, updates() / "Dovrel-3.1.0.tar.gz");
  EXPECT_EQ(read_file(got), bytes);
}

}  // namespace
