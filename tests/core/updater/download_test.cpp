#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/shell/digest.h"
#include "core/net/https_client.h"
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
using namespace std::chrono_literals;

namespace {

// Bytes of an artifact: every value, over and over.
std::string artifact_bytes(std::size_t n, char salt = 0) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(salt)) & 0xff);
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

struct Progress {
  std::int64_t done, total;
  std::uintmax_t part_size;  // the ".part" file's size when the call came
};

class Download : public ::testing::Test {
 protected:
  static constexpr const char* NAME = "Dovrel-2.0.0.tar.gz";

  std::string url(const std::string& name = NAME) const { return channel_.base_url() + "/releases/" + name; }
  std::string target(const std::string& name = NAME) const { return UpdateChannel::target("releases/" + name); }
  fs::path folder() const { return home_.data_dir() / "updates"; }
  fs::path final_file() const { return folder() / NAME; }
  fs::path part() const { return folder() / (std::string(NAME) + ".part"); }
  void serve(const TlsServer::Reply& reply) { channel_.server().set_route(target(), reply); }

  // Downloads with short time limits; the text of the error it throws.
  template <class Error = UpdateError>
  std::string failure(std::string_view sha256, std::int64_t size,
                      updater::internal::DownloadLimits limits = {5s, 5s}) {
    return korvo_test::error_text<Error>([&] { updater::internal::download(url(), sha256, size, {}, limits); });
  }

  korvo_test::TempHome home_;
  UpdateChannel channel_;
};

TEST_F(Download, VerifiedBodyBecomesTheFinalFileWithProgressAfterEveryBlock) {
  const std::string bytes = artifact_bytes(5 * 1024 * 1024 / 2 + 3);
  serve(korvo_test::ok(bytes));
  std::vector<Progress> calls;
  const mode_t old_mask = ::umask(022);
  const fs::path got = updater::download(url(), core::digest::sha256_hex(bytes), static_cast<std::int64_t>(bytes.size()),
                                         [&](std::int64_t done, std::int64_t total) {
                                           calls.push_back({done, total, fs::file_size(part())});
                                         });
  ::umask(old_mask);
  EXPECT_EQ(got, final_file());
  EXPECT_EQ(read_file(got), bytes);
  EXPECT_EQ(korvo_test::mode_of(got), 0600u);
  EXPECT_EQ(korvo_test::entry_names(folder()), std::vector<std::string>{NAME});

  ASSERT_GE(calls.size(), 3u) << "blocks are at most 1 MiB";
  std::int64_t before = 0;
  for (const auto& c : calls) {
    EXPECT_GT(c.done, before);
    EXPECT_LE(c.done - before, 1024 * 1024);
    EXPECT_EQ(c.total, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(c.part_size, static_cast<std::uintmax_t>(c.done)) << "each block is written before it is reported";
    before = c.done;
  }
  EXPECT_EQ(calls.back().done, static_cast<std::int64_t>(bytes.size()));

  const auto requests = channel_.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("User-Agent"), "Dovrel");
  EXPECT_FALSE(requests[0].has_header("Range"));
  EXPECT_NE(home_.diag_log().find("  [updater] downloaded Dovrel-2.0.0.tar.gz (" + std::to_string(bytes.size()) +
                                  " bytes, hash verified)\n"),
            std::string::npos)
      << home_.diag_log();
}

TEST_F(Download, ExpectedHashMatchesInEitherLetterCase) {
  const std::string bytes = artifact_bytes(1000);
  serve(korvo_test::ok(bytes));
  EXPECT_EQ(read_file(updater::download(url(), upper(core::digest::sha256_hex(bytes)), 1000)), bytes);
}

TEST_F(Download, BodyWithoutContentLengthIsProvedByReading) {
  const std::string bytes = artifact_bytes(70000);
  serve(korvo_test::raw_answer({}, {Step::send(bytes)}));
  EXPECT_EQ(read_file(updater::download(url(), core::digest::sha256_hex(bytes), 70000)), bytes);
}

struct Refusal {
  std::string name;
  TlsServer::Reply reply;
  std::string sha256;
  std::int64_t size;
  std::string error;
};

TEST_F(Download, EveryFailedCheckLeavesNoPartialFileAndTheEarlierArtifact) {
  const std::string bytes = artifact_bytes(300000);
  const std::string sha = core::digest::sha256_hex(bytes);
  std::string tampered = bytes;
  tampered[150000] ^= 1;
  const std::string tampered_sha = core::digest::sha256_hex(tampered);
  const std::vector<Refusal> cases = {
      {"digest_differs", korvo_test::ok(tampered), upper(sha), 300000,
       "SHA-256 mismatch: expected " + upper(sha) + ", got " + tampered_sha},
      {"one_byte_longer_without_length", korvo_test::raw_answer({}, {Step::send(bytes + "x")}), sha, 300000,
       "artifact exceeded its signed size"},
      {"ends_early_without_length", korvo_test::raw_answer({}, {Step::send(bytes.substr(0, 299999))}), sha, 300000,
       "artifact ended at 299999 bytes, expected signed size 300000"},
      {"content_length_above_size", korvo_test::ok(bytes + "x"), sha, 300000,
       "artifact Content-Length 300001 does not match signed size 300000"},
      {"content_length_with_sign_and_zeros", korvo_test::raw_answer({"Content-Length: +000300"}, {Step::send("x")}), sha,
       300000, "artifact Content-Length 300 does not match signed size 300000"},
      {"http_error_status", TlsServer::Reply::answer(404, "Not Found"), sha, 300000, "HTTP Error 404: Not Found"},
      {"idle_connection", korvo_test::raw_answer({}, {Step::send("abc"), Step::sleep(2s)}), sha, 300000,
       "timed out: nothing received for 300 ms"},
  };
  write_file(final_file(), "the earlier release");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(part(), "left by an interrupted run");
    serve(c.reply);
    EXPECT_EQ(failure<std::exception>(c.sha256, c.size, {5s, 300ms}), c.error);
    EXPECT_EQ(korvo_test::entry_names(folder()), std::vector<std::string>{NAME});
    EXPECT_EQ(read_file(final_file()), "the earlier release");
  }
  EXPECT_EQ(home_.diag_log(), "") << "a failed download writes no log line";
}

TEST_F(Download, ContentLengthThatIsNoNumberEndsWithTheClientsError) {
  // The HTTPS client refuses a Content-Length that is empty or not a number
  // before the answer reaches the download; nothing is left either way.
  for (const std::string header : {"Content-Length: 12ab", "Content-Length:", "Content-Length: -5"}) {
    SCOPED_TRACE(header);
    write_file(part(), "left by an interrupted run");
    serve(korvo_test::raw_answer({header}, {Step::send("x")}));
    const std::string error = failure<core::https_client::Error>(std::string(64, '0'), 10);
    EXPECT_NE(error.find("Content-Length"), std::string::npos) << error;
    EXPECT_TRUE(korvo_test::entry_names(folder()).empty());
  }
}

TEST_F(Download, SignedSizeOutsideTheRangeFailsBeforeAnyRequest) {
  for (std::int64_t size : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{2147483649}, INT64_MIN}) {
    SCOPED_TRACE(size);
    write_file(part(), "left by an interrupted run");
    EXPECT_EQ(failure(std::string(64, '0'), size), "artifact has an invalid signed size");
    EXPECT_EQ(read_file(part()), "left by an interrupted run") << "no file is touched";
  }
  EXPECT_TRUE(channel_.server().requests().empty());

  // The largest size passes the check and is refused only by the answer's length.
  serve(korvo_test::ok("abc"));
  EXPECT_EQ(failure(std::string(64, '0'), 2147483648),
            "artifact Content-Length 3 does not match signed size 2147483648");
}

TEST_F(Download, FileNameIsThePathsLastSegmentAsItStands) {
  const std::string bytes = artifact_bytes(10);
  const std::string sha = core::digest::sha256_hex(bytes);
  channel_.server().set_reply(korvo_test::ok(bytes));
  struct Case {
    std::string url_tail, name;
  };
  const std::vector<Case> cases = {
      {"/r/Dovrel%202.tar.gz?X-Amz-Signature=abc/def&x=1", "Dovrel%202.tar.gz"},
      {"/r/a.b?", "a.b"},
      {"/r/..a", "..a"},
      {"/r/with\\backslash", "with\\backslash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url_tail);
    EXPECT_EQ(updater::download(channel_.base_url() + c.url_tail, sha, 10), folder() / c.name);
  }
}

TEST_F(Download, UrlThatNamesNoFileIsRefusedBeforeAnyRequest) {
  channel_.server().set_reply(korvo_test::ok("x"));
  for (const std::string tail : {"/r/", "/r/.", "/r/..", "/r/?name=x.tar.gz", "/r/..?x", "/r/.?a/b"}) {
    SCOPED_TRACE(tail);
    EXPECT_THROW(updater::download(channel_.base_url() + tail, std::string(64, '0'), 1), UpdateError);
  }
  EXPECT_TRUE(channel_.server().requests().empty());
  EXPECT_FALSE(fs::exists(home_.data_dir() / "updates"));
}

TEST_F(Download, PartialFileOfAnEarlierRunIsOverwrittenFromTheStart) {
  const std::string bytes = artifact_bytes(100);
  write_file(part(), std::string(5000, 'z'));
  fs::permissions(part(), fs::perms::owner_read | fs::perms::owner_write);
  serve(korvo_test::ok(bytes));
  EXPECT_EQ(read_file(updater::download(url(), core::digest::sha256_hex(bytes), 100)), bytes);
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(Download, WhatStandsAtThePartialNameFailsWithTheFileSystemsError) {
  const std::string bytes = artifact_bytes(100);
  const std::string sha = core::digest::sha256_hex(bytes);
  serve(korvo_test::ok(bytes));
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::errc error;
  };
  const std::vector<Case> cases = {
      {"pipe_without_reader", [&] { ASSERT_EQ(::mkfifo(part().c_str(), 0600), 0); }, std::errc::no_such_device_or_address},
      {"folder", [&] { fs::create_directories(part()); }, std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(folder());
    c.plant();
    try {
      updater::download(url(), sha, 100);
      ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::make_error_code(c.error)) << e.what();
    }
    EXPECT_FALSE(fs::exists(final_file()));
    fs::remove_all(part());
  }
}

TEST_F(Download, AnErrorOfTheProgressCallbackAbortsTheDownload) {
  const std::string bytes = artifact_bytes(100);
  serve(korvo_test::ok(bytes));
  EXPECT_THROW(updater::download(url(), core::digest::sha256_hex(bytes), 100,
                                 [](std::int64_t, std::int64_t) { throw std::runtime_error("window closed"); }),
               std::runtime_error);
  EXPECT_TRUE(korvo_test::entry_names(folder()).empty());
}

TEST_F(Download, DefaultLimitsAreTheLongOnes) {
  const updater::internal::DownloadLimits limits;
  EXPECT_EQ(limits.total, 14400s);
  EXPECT_EQ(limits.idle, 60s);
}

}  // namespace
