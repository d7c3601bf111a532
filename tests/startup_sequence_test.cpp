// The start-up sequence: the command-line classification as a table, the first
// log line and the error reports, then every road of a launch on real Dovrel
// processes (an installation of the test's own, a temporary home, the test
// display), each test in a network namespace of its own so that the machine-wide
// single-instance lock is this test's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/signin/oauth_bridge.h"
#include "base/quote.h"
#include "core/shell/single_instance.h"
#include "platform/loopback/loopback.h"
#include "platform/process/process.h"
#include "startup_sequence.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/hostile_archives.h"
#include "support/private_network.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "support/tls_server.h"
#include "support/update_channel.h"
#include "support/wait.h"
#include "support/x11_windows.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using startup::PendingCallback;

// ---------------------------------------------------------------------------
// The command-line classification

struct ClassificationCase {
  // Printed through SCOPED_TRACE, so a failing row is named by its description and not by its
  // index.
  const char* what;
  std::vector<std::string> args;
  // An empty optional is an expectation too: it says that this classifier must find nothing. The
  // four are filled independently, so one command line can carry an update file and callbacks at
  // once.
  std::optional<std::string> update;
  std::optional<PendingCallback> apple;
  std::optional<PendingCallback> google;
  std::optional<PendingCallback> reset;
};

// For links whose two forms are equal: those that hold nothing to decode, and Apple callbacks,
// which are passed on undecoded ("%2541" stays "%2541").
PendingCallback same(const std::string& url) { return {url, url}; }

// The classifiers look only at the argument list, so the kinds are checked without a process, a
// display or a lock. The launch tests further down settle which kind wins when one line holds
// several.
TEST(Classification, EveryKindByTheFirstArgumentThatMatches) {
  const std::string apple = "signinwithapple://callback?code=c1&state=s1";
  const std::string google = "korvo://app-open?access_token=t1";
  // What tells a reset link from a Google callback is "oid=" somewhere in the normalised link; the
  // prefix is the same for both. That is also why "#android=1" makes a reset link in the table.
  const std::string reset = "korvo://app-open#oid=42&resetPassCode=99";
  // The encoding rows pin the number of decoding rounds at three. "oid%25253D7" becomes
  // "oid%253D7", "oid%3D7" and then "oid=7", a reset link. With one more level, three rounds end
  // at "oid%3D7"; there is no "oid=" in that, so the link counts as a Google callback. In the last
  // row each undecodable escape turns into U+FFFD (EF BF BD), while the raw byte FF passes through
  // unchanged.
  const ClassificationCase cases[] = {
      {"no arguments", {}, {}, {}, {}, {}},
      {"an ordinary argument", {"--verbose", "file.txt"}, {}, {}, {}, {}},
      {"the update switch with its file", {"--apply-update", "/tmp/u.tar.gz"}, "/tmp/u.tar.gz", {}, {}, {}},
      {"the update switch takes any next argument", {"--apply-update", apple, google}, apple, same(apple), same(google), {}},
      {"the update switch takes another switch", {"--apply-update", "--apply-update", "x"}, "--apply-update", {}, {}, {}},
      {"the update switch last is ignored", {apple, "--apply-update"}, {}, same(apple), {}, {}},
      {"the switch joined by = is not the switch", {"--apply-update=/tmp/u.tar.gz"}, {}, {}, {}, {}},
      {"the first update switch counts, also when last-but-one", {"a", "--apply-update", "b", "--apply-update", "c"}, "b", {}, {}, {}},
      {"Apple callback kept as it came, encoding included",
       {"signinwithapple://x?code=%2541"}, {}, same("signinwithapple://x?code=%2541"), {}, {}},
      {"the first Apple callback counts", {apple, "signinwithapple://second"}, {}, same(apple), {}, {}},
      {"Apple and Google on one line: both found", {google, apple}, {}, same(apple), same(google), {}},
      {"Google callback is normalised", {"korvo://app-open?state=a%2520b"}, {}, {},
       PendingCallback{"korvo://app-open?state=a b", "korvo://app-open?state=a%2520b"}, {}},
      {"a password-reset link", {reset}, {}, {}, {}, same(reset)},
      {"Google and reset on one line", {reset, google}, {}, {}, same(google), same(reset)},
      {"a parameter ending in oid makes a reset link", {"korvo://app-open#android=1&code=2"}, {}, {}, {},
       same("korvo://app-open#android=1&code=2")},
      {"oid= encoded once", {"korvo://app-open#oid%3D7"}, {}, {}, {}, PendingCallback{"korvo://app-open#oid=7", "korvo://app-open#oid%3D7"}},
      {"oid= encoded twice", {"korvo://app-open#oid%253D7"}, {}, {}, {},
       PendingCallback{"korvo://app-open#oid=7", "korvo://app-open#oid%253D7"}},
      {"oid= encoded three times", {"korvo://app-open#oid%25253D7"}, {}, {}, {},
       PendingCallback{"korvo://app-open#oid=7", "korvo://app-open#oid%25253D7"}},
      {"oid= encoded four times is a Google callback", {"korvo://app-open#oid%2525253D7"}, {}, {},
       PendingCallback{"korvo://app-open#oid%3D7", "korvo://app-open#oid%2525253D7"}, {}},
      {"upper-case schemes are no callbacks", {"SIGNINWITHAPPLE://x", "Korvo://app-open#oid=1", "KORVO://APP-OPEN"}, {}, {}, {}, {}},
      {"the prefix must start the argument", {" signinwithapple://x", "xkorvo://app-open"}, {}, {}, {}, {}},
      {"app-open prefix alone", {"korvo://app-open"}, {}, {}, same("korvo://app-open"), {}},
      {"the first Google and the first reset link", {"korvo://app-open?a=1", reset, "korvo://app-open?a=2", "korvo://app-open#oid=2"},
       {}, {}, same("korvo://app-open?a=1"), same(reset)},
      {"bytes that are not UTF-8 never fail", {"korvo://app-open?x=%FF%FE\xff"}, {}, {},
       PendingCallback{"korvo://app-open?x=\xEF\xBF\xBD\xEF\xBF\xBD\xff", "korvo://app-open?x=%FF%FE\xff"}, {}},
  };
  // All four classifiers run on every row, so a row also proves that the kinds it leaves empty do
  // not claim its arguments.
  for (const ClassificationCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(startup::_pending_apply_update_path(c.args), c.update);
    EXPECT_EQ(startup::_pending_apple_callback_url(c.args), c.apple);
    EXPECT_EQ(startup::_pending_google_callback_url(c.args), c.google);
    EXPECT_EQ(startup::_pending_reset_password_url(c.args), c.reset);
  }
}

TEST(Classification, DebugModeOnlyForExactlyOne) {
  // The match is on the whole string: surrounding blanks, "01" and "true" leave the mode off. The
  // nullopt row stands for a variable that is not set, as distinct from one set to the empty
  // string.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"1", true}, {"0", false}, {"true", false}, {"1 ", false}, {" 1", false}, {"", false}, {"01", false},
  };
  for (const auto& [value, on] : cases) EXPECT_EQ(startup::internal::debug_from(value), on) << value.value_or("(unset)");
}

// ---------------------------------------------------------------------------
// The first line and the error reports

TEST(StartLine, QuotesEveryArgumentAndMasksSecrets) {
  // One argument for each quoting rule: a plain path, a single quote, a backslash, a control
  // character, both kinds of quote, and a link with secret parameters.
  const std::string line = startup::internal::start_line(
      {"/opt/Dovrel/Dovrel", "it's", "a\\b", "tab\there", "both'\"", "korvo://app-open#oid=42&resetPassCode=99&username=ann"});
  // Single quotes are the default. An argument holding only a single quote is put in double
  // quotes; one holding both kinds goes back to single quotes with the inner single quote escaped.
  // A backslash is doubled and a tab is written as \t. In the link only oid and resetPassCode are
  // masked, username stays readable.
  const std::string expected_list =
      "start argv=['/opt/Dovrel/Dovrel', \"it's\", 'a\\\\b', 'tab\\there', 'both\\'\"', "
      "'korvo://app-open#oid=***&resetPassCode=***&username=ann'] ";
  // Fatal on purpose: were the line shorter than the expected list, the substr below would throw
  // instead of reporting a readable mismatch.
  ASSERT_EQ(line.substr(0, expected_list.size()), expected_list);
  const std::string rest = line.substr(expected_list.size());
  // "<compiler>=<version> platform=<system description> frozen=True"
  const std::size_t equals = rest.find('=');
  // The first "=" has to come before " platform=". If the compiler item were absent, the first "="
  // found would be the one inside " platform=" itself, which lies behind platform_at, and the
  // comparison would fail.
  const std::size_t platform_at = rest.find(" platform=");
  ASSERT_NE(equals, std::string::npos);
  ASSERT_NE(platform_at, std::string::npos);
  EXPECT_LT(equals, platform_at);
  // Compares everything from " platform=" to the end, so nothing may follow "frozen=True".
  EXPECT_EQ(rest.substr(platform_at), " platform=" + platform::process::platform_description() + " frozen=True");
  EXPECT_EQ(platform::process::platform_description().rfind("Linux-", 0), 0u);
}

// An empty vector must still give a well-formed line with an empty list; the code cannot count on
// a program name being there.
TEST(StartLine, EmptyArgumentVector) {
  EXPECT_EQ(startup::internal::start_line({}).rfind("start argv=[] ", 0), 0u);
}

namespace probe {
// A type in a nested namespace, derived from a standard exception: the report has to give the full
// name of the type actually thrown, not that of its base class.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
}  // namespace probe

TEST(ErrorReports, NameTheKindAndTheMessage) {
  EXPECT_EQ(startup::internal::failure_report(std::runtime_error("no port file")), "std::runtime_error: no port file");
  // The line feed in the message is kept as it is. In the log such a report covers several lines,
  // which log_messages() joins again.
  EXPECT_EQ(startup::internal::failure_report(probe::UpdateError("line one\nline two")),
            "(anonymous namespace)::probe::UpdateError: line one\nline two");
}

// ---------------------------------------------------------------------------
// Real launches

// The messages of the diagnostic log's lines, without their time stamps; a
// continuation line (no stamp) joins the message before it with a line feed.
std::vector<std::string> log_messages(const std::string& text) {
  // Lines that come before the first stamped one have no message to join and are dropped.
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without its line feed, as when the log is read in the middle of a write, is
    // still taken. at then becomes size + 1 and ends the loop; a text that does end in a line feed
    // adds no empty message.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // A stamp such as "2024-01-31T12:34:56" has 19 characters and is followed by two blanks, so
    // the message starts at index 21. The length is tested first because the index accesses after
    // it need those characters. Only the marks at 4, 10, 19 and 20 are looked at, not the digits.
    const bool stamped = line.size() >= 21 && line[4] == '-' && line[10] == 'T' && line.compare(19, 2, "  ") == 0;
    if (stamped) {
      out.push_back(line.substr(21));
    } else if (!out.empty()) {
      // This keeps a multi-line report in one element, so tests can compare log.back() with a
      // whole failure report.
      out.back() += "\n" + line;
    }
  }
  return out;
}

// Counts messages, not occurrences: a message that holds the part twice adds one.
std::size_t count_with(const std::vector<std::string>& messages, const std::string& part) {
  std::size_t n = 0;
  for (const std::string& m : messages) n += m.find(part) != std::string::npos;
  return n;
}

// The script of a test page: `scenario` runs once the bridge is ready, with
// `api` the bridge object and say(text) logging "PAGE <text>".
std::string test_page(const std::string& scenario) {
  // The bridge may be ready before this script runs or only later, so both roads lead to start():
  // directly, or through the event, which is taken once. say() goes through the bridge into the
  // diagnostic log, and that is how the tests, which are in another process, learn what the page
  // did. "PAGE ready" is written before the scenario runs.
  return "<!doctype html><html><head><meta charset='utf-8'><title>test page</title></head><body>"
         "<p>test page</p><script>\n"
         "function say(text) { return window.dovrel.api.log_diag('PAGE ' + text); }\n"
         "function start() { const api = window.dovrel.api; say('ready');\n" +
         scenario +
         "\n}\n"
         "if (window.dovrel && window.dovrel.ready) start(); else addEventListener('dovrelready', start, {once: true});\n"
         "</script></body></html>";
}

// Gives every test its own copy of the installation, because several tests replace its files or
// let an update swap the folder. The program is started from exe_, its windows are looked up by
// that path, and everything else is read from the diagnostic log in the temporary home.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Returns an error text, empty on success. The fatal check ends SetUp, and the framework then
    // skips the test body, so no launch competes for the lock in the machine's own network.
    const std::string network = korvo_test::enter_private_network();
    ASSERT_EQ(network, "") << "cannot give the test a network of its own";
    // An installation of the test's own: the built program and its data files.
    const fs::path built = korvo_test::install_dir();
    fs::create_directories(root_ / "packaging/icons");
    fs::create_directories(root_ / "ui/dist");
    fs::copy_file(built / "Dovrel", exe_);
    fs::copy_file(built / "VERSION", root_ / "VERSION");
    fs::copy_file(built / "cacert.pem", root_ / "cacert.pem");
    fs::copy_file(built / "packaging/icons/dovrel.png", root_ / "packaging/icons/dovrel.png");
    // An empty scenario: the page only reports that it is ready. Tests that need more overwrite
    // the page before they start the program.
    set_page("");
  }

  // Writes into the installation, so it has to come before the launch that is to load the page; a
  // page already loaded does not change.
  void set_page(const std::string& scenario) { korvo_test::write_file(root_ / "ui/dist/index.html", test_page(scenario)); }

  // Reads the log afresh on every call. A vector taken earlier does not see later lines, so tests
  // fetch it again after each step.
  std::vector<std::string> messages() const { return log_messages(home_.diag_log()); }

  // Waits until a log message contains `part` `count` times.
  bool wait_for_log(const std::string& part, std::size_t count = 1, std::chrono::milliseconds limit = 120s) const {
    // The count runs from the beginning of the log, not from the moment of the call. Waiting for a
    // line that an earlier launch has already written needs a higher count or a removed log.
    return korvo_test::wait_until([&] { return count_with(messages(), part) >= count; }, limit);
  }

  // Returns without waiting, for launches that go on running. The caller holds the process handle
  // and passes it to close_and_wait().
  std::unique_ptr<korvo_test::ChildProcess> start(const std::vector<std::string>& args = {}) {
    return std::make_unique<korvo_test::ChildProcess>(exe_, args);
  }

  // Waits for the end and yields status and output, so it suits launches that finish by
  // themselves: relays, duplicates, refused updates and failures. A launch that opens its window
  // and stays would block here.
  korvo_test::RunResult run(const std::vector<std::string>& args) { return korvo_test::run_process(exe_, args); }

  // A running instance whose page has loaded and reported that it is ready.
  std::unique_ptr<korvo_test::ChildProcess> start_instance() {
    auto instance = start();
    // Both lines are awaited because one comes from the page and the other from the host, and
    // their order is not fixed. Tests take messages().size() afterwards and index from there; a
    // line arriving late would shift those indices. The checks are not fatal, since ASSERT cannot
    // be used in a function that returns a value.
    EXPECT_TRUE(wait_for_log("PAGE ready")) << home_.diag_log();
    EXPECT_TRUE(wait_for_log("page loaded: ")) << home_.diag_log();
    return instance;
  }

  // Closes the program's windows as a user would and waits for the end.
  std::optional<int> close_and_wait(korvo_test::ChildProcess& process) {
    // At least one window must have been found, otherwise the wait below would only run into its
    // limit. Callers compare the result with optional(0), so a process that has not ended fails
    // just like a wrong status.
    EXPECT_GE(korvo_test::close_windows(exe_), 1);
    return process.wait_for(60s);
  }

  // The installation as it stands with another VERSION and page, packed as the
  // update archive is: the installation folder's name at its top.
  fs::path pack_build(const std::string& version, const std::string& scenario) {
    const fs::path next = dir_.path() / "next";
    // Clears what an earlier call left, so the copy below starts from an empty folder.
    fs::remove_all(next);
    fs::create_directories(next);
    // Copies root_ as it is at this moment. Whatever the new build needs as well, such as another
    // program file or CA bundle, has to be in place before pack_build() is called.
    fs::copy(root_, next / "Dovrel", fs::copy_options::recursive);
    korvo_test::write_file(next / "Dovrel/VERSION", version + "\n");
    korvo_test::write_file(next / "Dovrel/ui/dist/index.html", test_page(scenario));
    const fs::path archive = dir_.path() / ("Dovrel-" + version + ".tar.gz");
    // With -C the member names start at "Dovrel" and not at the temporary folder's path. The
    // unpacked copy in "next" is left behind, which is why a later check of the folder's entries
    // lists it.
    const korvo_test::RunResult packed =
        korvo_test::run_process("/bin/tar", {"-czf", archive.string(), "-C", next.string(), "Dovrel"});
    EXPECT_EQ(packed.status, 0) << packed.output;
    return archive;
  }

  // Waits until `title` is the program's one shown window.
  bool wait_for_only_window(const std::string& title, std::chrono::milliseconds limit = 120s) const {
    // Compares the complete list of titles, so a second visible window keeps the wait going just
    // as a wrong title does.
    return korvo_test::wait_until(
        [&] { return korvo_test::shown_window_titles(exe_) == std::vector<std::string>{title}; }, limit);
  }

  // The build that an update started is no child of the test: once its window
  // shows, close it as a user would and wait for its last log line.
  void close_relaunched_build() {
    // The result is not looked at here: if no window appeared, close_windows() below finds none
    // and that check reports it.
    korvo_test::wait_until([&] { return !korvo_test::shown_window_titles(exe_).empty(); }, 60s);
    EXPECT_GE(korvo_test::close_windows(exe_), 1);
    // Satisfied by the first such line anywhere in the log, so this helper fits only where no
    // earlier instance has ended its event loop there. Being fatal inside a helper, it leaves the
    // helper, not the calling test.
    ASSERT_TRUE(wait_for_log("event loop exited cleanly")) << home_.diag_log();
  }

  korvo_test::TempHome home_;
  // The update check of every running instance finds no server at once.
  korvo_test::ScopedEnv update_url_{"DOVREL_UPDATE_URL", "https://127.0.0.1:9"};
  // The order of these three members matters: members are initialised in the order of declaration,
  // and root_ is built from dir_, exe_ from root_.
  korvo_test::TempDir dir_;
  fs::path root_ = dir_.path() / "Dovrel";
  fs::path exe_ = root_ / "Dovrel";
};

// The messages up to the first that begins with `prefix` must begin with the
// given prefixes, in this order.
void expect_prefixes(const std::vector<std::string>& messages, const std::vector<std::string>& prefixes) {
  // Fatal because the loop indexes messages by the position of each prefix; a shorter log would be
  // read past its end. Messages after the listed ones are not looked at.
  ASSERT_GE(messages.size(), prefixes.size());
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    EXPECT_EQ(messages[i].rfind(prefixes[i], 0), 0u) << "message " << i << ": " << messages[i];
  }
}

TEST_F(Launch, NormalRunEndsCleanlyWhileAnUploadIsUnderWay) {
  // An upload to a server that stops reading the body: still under way when
  // the window closes.
  korvo_test::TestCa ca("Upload CA");
  // Replaces the installation's CA bundle with the test's authority, so that the program accepts
  // the certificate the local server presents. It must happen before the launch.
  ca.write_cert(root_ / "cacert.pem");
  korvo_test::TlsServer server(ca.issue({"127.0.0.1"}), false);
  korvo_test::TlsServer::Reply reply;
  // The file below is 4 MiB and the server stops reading after 64 KiB, so the request stays open
  // for as long as the test needs it.
  reply.stall_after_bytes = 64 * 1024;
  server.set_reply(reply);
  const fs::path file = home_.data_dir() / "upload_staging/minute.sei";
  fs::create_directories(file.parent_path());
  korvo_test::write_file(file, std::string(4 * 1024 * 1024, 'x'));
  // dump() turns the path and the address into quoted, escaped JSON strings, which are valid
  // JavaScript literals as well. The scenario logs a line if the upload ever ends, and the test
  // later checks that this line is absent.
  set_page("api.upload_file_bytes(" + nlohmann::json(file.string()).dump() + ", " +
           nlohmann::json(server.url("/bucket/minute.sei?X-Amz-Signature=s")).dump() +
           ", 100).then(r => say('upload ended ' + JSON.stringify(r)));");

  auto instance = start();
  ASSERT_TRUE(wait_for_log("PAGE ready")) << home_.diag_log();
  // Body bytes at the server prove that the transfer is running, not merely requested. Closing the
  // window earlier would test an ordinary exit.
  korvo_test::wait_until([&] { return server.live_body_bytes() > 0; }, 60s);
  ASSERT_GT(server.live_body_bytes(), 0u) << "the upload did not start";
  EXPECT_EQ(korvo_test::shown_window_titles(exe_).size(), 1u);

  EXPECT_EQ(close_and_wait(*instance), std::optional<int>(0));
  const std::vector<std::string> log = messages();
  expect_prefixes(log, {"start argv=['" + exe_.string() + "'] ",
                        "mime types before pin: ",
                        "[oauth_bridge] callback relay listening on 127.0.0.1:",
                        "ui bundle: " + (root_ / "ui/dist/index.html").string() + " exists=True"});
  // Gives the index of the first message with this prefix, or log.size() if there is none. As a
  // missing line yields the largest value, each "less than" below also proves that its left-hand
  // line exists.
  const auto find = [&](const std::string& prefix) {
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].rfind(prefix, 0) == 0) return i;
    }
    return log.size();
  };
  EXPECT_LT(find("ui bundle: "), find("window created; starting event loop"));
  EXPECT_LT(find("window created; starting event loop"), find("page loaded: http://127.0.0.1:"));
  EXPECT_LT(find("page loaded: "), log.size());
  EXPECT_EQ(log.back(), "event loop exited cleanly");
  // The page would have logged this had the upload come to an end before the exit, whether with
  // success or with an error.
  EXPECT_EQ(count_with(log, "PAGE upload ended"), 0u) << "the upload was waited for";
  EXPECT_EQ(count_with(log, "no bundled VERSION file"), 0u);
}

TEST_F(Launch, OutputToAPipeWhoseReaderHasGoneEndsNothing) {
  // The relay's line goes to standard output, whose reader ended at once.
  korvo_test::ChildProcess shell("/bin/bash", {"-c", "set -o pipefail; \"$0\" | true; echo \"status ${PIPESTATUS[0]}\"",
                                               exe_.string()});
  ASSERT_TRUE(wait_for_log("PAGE ready")) << home_.diag_log();
  ASSERT_TRUE(wait_for_log("page loaded: ")) << home_.diag_log();
  EXPECT_GE(korvo_test::close_windows(exe_), 1);
  // The shell prints the program's own status, taken from the first place of the pipeline. Had the
  // broken pipe's signal ended the program, the line would read "status 141", that is 128 + 13.
  EXPECT_EQ(shell.read_line(), std::optional<std::string>("status 0"));
  EXPECT_EQ(messages().back(), "event loop exited cleanly");
}

TEST_F(Launch, ALogThatIsAPipeDoesNotHoldTheLaunchUp) {
  fs::create_directories(home_.data_dir());
  // Opening a pipe for writing normally blocks until a reader opens it, and nobody reads this one.
  // A log opened that way would hold the launch for good, which the time limit below would show.
  ASSERT_EQ(::mkfifo((home_.data_dir() / "startup.log").c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  // A callback launch is used because it ends by itself without opening a window, so the elapsed
  // time covers the whole run.
  const korvo_test::RunResult relay = run({"signinwithapple://callback?state=s"});
  EXPECT_EQ(relay.status, 0) << relay.output;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(Launch, WhiteSpaceVersionSkipsTheUpdateCheckAndTheWindowOpens) {
  // The file exists but holds no version once blanks are stripped. It has to be treated like a
  // missing file: one line in the log, no update check, and the start goes on.
  korvo_test::write_file(root_ / "VERSION", " \n\t\n");
  auto instance = start_instance();
  EXPECT_EQ(close_and_wait(*instance), std::optional<int>(0));
  const std::vector<std::string> log = messages();
  EXPECT_EQ(count_with(log, "no bundled VERSION file \u2014 skipping update check"), 1u);
  EXPECT_EQ(log.back(), "event loop exited cleanly");
}

TEST_F(Launch, DuplicateLaunchLeavesTheRunningInstanceAlone) {
  auto instance = start_instance();
  // Marks where the running instance's lines end; whatever the duplicate writes comes from this
  // index on.
  const std::size_t before = messages().size();

  const korvo_test::RunResult duplicate = run({});
  EXPECT_EQ(duplicate.status, 0) << duplicate.output;
  const std::vector<std::string> log = messages();
  // Exactly two new messages: the duplicate's start line and its reason for leaving. The count
  // also shows that the running instance logged nothing about it.
  ASSERT_EQ(log.size(), before + 2) << home_.diag_log();
  EXPECT_EQ(log[before].rfind("start argv=['" + exe_.string() + "'] ", 0), 0u);
  EXPECT_EQ(log[before + 1], "another instance is already running \u2014 duplicate launch, exiting");
  EXPECT_FALSE(instance->exited());
  EXPECT_EQ(korvo_test::shown_window_titles(exe_).size(), 1u);
  EXPECT_EQ(close_and_wait(*instance), std::optional<int>(0));
}

struct SignInCase {
  const char* kind;
  // The name of the bridge method, pasted into the page's script as "api.<name>(…)".
  const char* page_call;
  std::string url;
  // The complete expected message, with the secret masked and the state in the form this kind of
  // callback is passed on.
  std::string forwarding_line;
};

// Both links carry the same state, "st%2541". Apple's is passed on untouched, Google's is decoded
// in rounds to "st%41" and then "stA". The two rows therefore show the difference in treatment as
// well as the masking of code and access_token.
std::vector<SignInCase> sign_in_cases() {
  return {
      {"Apple", "open_apple_signin", "signinwithapple://callback?code=abc&state=st%2541",
       "forwarding signinwithapple:// callback to running instance: signinwithapple://callback?code=***&state=st%2541"},
      {"Google", "open_google_signin", "korvo://app-open?access_token=tok&state=st%2541",
       "forwarding korvo://app-open (Google sign-in) callback to running instance: "
       "korvo://app-open?access_token=***&state=stA"},
  };
}

TEST_F(Launch, SignInCallbacksReachTheRunningInstancesWait) {
  for (const SignInCase& c : sign_in_cases()) {
    SCOPED_TRACE(c.kind);
    set_page(std::string("api.") + c.page_call +
             "('https://example.invalid/auth', 60).then(r => say('signed in ' + r.ok + ' state=' + r.params.state));");
    auto instance = start_instance();
    // The browser line shows that the page's sign-in call has reached the host, so the callback
    // sent next meets a sign-in under way.
    ASSERT_TRUE(wait_for_log("opening system browser for")) << home_.diag_log();
    const std::size_t before = messages().size();

    // The switch in front shows that a callback is found behind other arguments too.
    const korvo_test::RunResult relay = run({"--verbose", c.url});
    EXPECT_EQ(relay.status, 0) << relay.output;
    // kind is a plain character pointer, so it is compared through std::string; comparing two
    // pointers would compare addresses. The page reports the state it received, which proves that
    // the link went through the relay and not only into the log.
    ASSERT_TRUE(wait_for_log("PAGE signed in true state=" +
                             std::string(c.kind == std::string("Apple") ? "st%2541" : "stA")))
        << home_.diag_log();
    const std::vector<std::string> log = messages();
    EXPECT_EQ(log.at(before).rfind("start argv=", 0), 0u);
    EXPECT_EQ(log.at(before + 1), c.forwarding_line);
    EXPECT_EQ(count_with(log, "duplicate launch"), 0u) << "a relay launch never tries the lock";
    EXPECT_EQ(close_and_wait(*instance), std::optional<int>(0));
    // Both rounds share one home. Without removing the log, the next round's waits for "PAGE
    // ready" and the browser line would be met at once by this round's lines.
    fs::remove(home_.data_dir() / "startup.log");
  }
}

TEST_F(Launch, SignInCallbackWithoutAnInstanceIsLost) {
  for (const SignInCase& c : sign_in_cases()) {
    SCOPED_TRACE(c.kind);
    fs::remove(home_.data_dir() / "startup.log");
    const auto started = std::chrono::steady_clock::now();
    const korvo_test::RunResult relay = run({c.url});
    EXPECT_EQ(relay.status, 0) << relay.output;
    // With nobody listening, the relay must give up quickly instead of waiting for an instance to
    // appear.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const std::vector<std::string> log = messages();
    // The same two lines as with a running instance: the forwarding line is written whether or not
    // anyone takes the callback, and the status is 0 either way. Nothing is kept for a later
    // start.
    ASSERT_EQ(log.size(), 2u) << home_.diag_log();
    EXPECT_EQ(log[0].rfind("start argv=", 0), 0u);
    EXPECT_EQ(log[1], c.forwarding_line);
    EXPECT_TRUE(korvo_test::shown_window_titles(exe_).empty());
  }
}

TEST_F(Launch, AppleWinsOverGoogleAndGoogleOverAResetLink) {
  // In both rows the losing link stands first on the command line, so the result can only come
  // from the order of the kinds and not from the order of the arguments.
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"korvo://app-open?state=g", "signinwithapple://a?state=a"},
       "forwarding signinwithapple:// callback to running instance: signinwithapple://a?state=a"},
      {{"korvo://app-open#oid=1&username=r", "korvo://app-open?state=g"},
       "forwarding korvo://app-open (Google sign-in) callback to running instance: korvo://app-open?state=g"},
  };
  for (const auto& c : cases) {
    fs::remove(home_.data_dir() / "startup.log");
    const korvo_test::RunResult relay = run(c.args);
    EXPECT_EQ(relay.status, 0) << relay.output;
    const std::vector<std::string> log = messages();
    // Two messages in all: the start line and one forwarding line. The losing link is dropped, not
    // sent as a second callback.
    ASSERT_EQ(log.size(), 2u) << home_.diag_log();
    EXPECT_EQ(log[1], c.line);
  }
}

// Encoded once: %3D is "=" and %26 is "&", so it decodes to
// "#oid=42&resetPassCode=99&username=ann". Neither the reset marker nor the parameter boundaries
// can be seen before normalisation.
constexpr const char* RESET_LINK = "korvo://app-open#oid%3D42%26resetPassCode%3D99%26username%3Dann";
constexpr const char* RESET_LINE_TAIL = "korvo://app-open#oid=***&resetPassCode=***&username=ann";

TEST_F(Launch, ResetLinkAsTheFirstLaunchIsDeliveredBeforeTheWindow) {
  // Without a version the update check would say that it is skipped; a reset
  // launch skips it without a word.
  fs::remove(root_ / "VERSION");
  // The page asks with a wait of zero, so it gets the link only if it was delivered before the
  // page made the call.
  set_page("api.wait_for_reset_password_callback(0).then(r => say('reset ' + r.ok + ' ' + r.params.username));");
  auto instance = start({RESET_LINK});
  ASSERT_TRUE(wait_for_log("PAGE reset true ann")) << home_.diag_log();
  const std::vector<std::string> log = messages();
  EXPECT_EQ(count_with(log, std::string("pre-delivering korvo://app-open (reset-password) callback from this launch: ") +
                                RESET_LINE_TAIL),
            1u);
  // The file was removed above, so an ordinary launch would log "no bundled VERSION file". No
  // message naming VERSION means that the step was not even entered.
  EXPECT_EQ(count_with(log, "VERSION"), 0u);
  EXPECT_EQ(close_and_wait(*instance), std::optional<int>(0));
}

TEST_F(Launch, ResetLinkOfADuplicateIsForwarded) {
  set_page("api.wait_for_reset_password_callback(60).then(r => say('reset ' + r.ok + ' ' + r.params.username));");
  auto instance = start_instance();
  const std::size_t before = messages().size();
  const korvo_test::RunResult duplicate = run({RESET_LINK});
  EXPECT_EQ(duplicate.status, 0) << duplicate.output;
  ASSERT_TRUE(wait_for_log("PAGE reset true ann")) << home_.diag_log();
  const std::vector<std::string> log = messages();
  // Unlike a sign-in callback, a reset link does not turn the launch into a mere relay: the launch
  // first tries the lock, finds it taken, and only then forwards. Hence the duplicate line before
  // the forwarding line.
  EXPECT_EQ(log.at(before + 1), "another instance is already running \u2014 duplicate launch, exiting");
  EXPECT_EQ(log.at(before + 2),
            std::string("forwarding korvo://app-open (reset-password) callback to running instance: ") + RESET_LINE_TAIL);
  EXPECT_EQ(close_and_wait(*instance), std::optional<int>(0));
}

TEST_F(Launch, SecretValuesHoldingEncodedSeparatorsNeverReachTheLogOnTheSecondLaunchRoad) {
  // Each secret value is a head and a tail around an encoded separator or
  // blank that normalisation decodes; neither half may be logged, by the
  // forwarding launch or by the running instance that routes the link.
  const std::vector<std::string> encodings = {"%26", "%2526", "%23", "%2523", "%20"};
  struct Case {
    std::string link;
    std::vector<std::string> secrets;  // the halves of every secret value
    std::string delivered;             // the running instance's delivery line
  };
  std::vector<Case> cases;
  for (std::size_t i = 0; i < encodings.size(); ++i) {
    const std::string n = std::to_string(i);
    const std::string& e = encodings[i];
    // With the first encoding the link holds "oid=OidHead0%26OidTail0". Decoded before masking, it
    // reads "oid=OidHead0&OidTail0", and a mask that stops at "&" would leave OidTail0 in the log.
    // The index in every half keeps the values of different cases apart.
    cases.push_back({"korvo://app-open#oid=OidHead" + n + e + "OidTail" + n + "&resetPassCode=CodeHead" + n + e +
                         "CodeTail" + n + "&username=ann",
                     {"OidHead" + n, "OidTail" + n, "CodeHead" + n, "CodeTail" + n},
                     "[oauth_bridge] delivered reset-password callback: "
                     "'korvo://app-open#oid=***&resetPassCode=***&username=ann'"});
    // The same for Google's parameters. No "oid=" occurs in this link, so it goes to the Google
    // slot. Its state carries the index and stays readable, which makes each delivery line unique.
    cases.push_back({"korvo://app-open?code=GoogleHead" + n + e + "GoogleTail" + n + "&id_token=TokenHead" + n + e +
                         "TokenTail" + n + "&state=st" + n,
                     {"GoogleHead" + n, "GoogleTail" + n, "TokenHead" + n, "TokenTail" + n},
                     "[oauth_bridge] delivered Google callback: 'korvo://app-open?code=***&id_token=***&state=st" + n +
                         "'"});
  }
  auto instance = start_instance();
  // The reset cases share one and the same delivery line, since everything that differs is masked.
  // Counting deliveries for each text makes the fifth reset link wait for the fifth such line
  // instead of being satisfied by the first.
  std::map<std::string, std::size_t> delivered;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const korvo_test::RunResult launch = run({c.link});
    EXPECT_EQ(launch.status, 0) << launch.output;
    // Routed as before: the reset links to the reset slot, the others to Google's.
    ASSERT_TRUE(wait_for_log(c.delivered, ++delivered[c.delivered])) << home_.diag_log();
  }
  EXPECT_EQ(close_and_wait(*instance), std::optional<int>(0));
  // Read after the instance has ended, so the search covers the lines of all launches and
  // everything the running instance wrote up to its exit.
  const std::string log = home_.diag_log();
  for (const Case& c : cases) {
    for (const std::string& secret : c.secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }
}

constexpr const char* REFUSAL = "KORVO Desktop is already running. Quit it, then run the update again.";

TEST_F(Launch, ManualUpdateIsRefusedWhileAnInstanceRuns) {
  auto instance = start_instance();
  const std::size_t before = messages().size();
  // The named archive does not exist. Getting the refusal, and not "Update file not found", shows
  // that the lock is tried before the file is looked at.
  const korvo_test::RunResult update = run({"--apply-update", (dir_.path() / "new.tar.gz").string()});
  EXPECT_EQ(update.status, 1);
  EXPECT_EQ(update.output, std::string(REFUSAL) + "\n");
  const std::vector<std::string> log = messages();
  ASSERT_EQ(log.size(), before + 2) << home_.diag_log();
  EXPECT_EQ(log[before + 1], std::string("--apply-update refused: ") + REFUSAL);
  EXPECT_FALSE(instance->exited());
  EXPECT_EQ(close_and_wait(*instance), std::optional<int>(0));
}

TEST_F(Launch, ManualUpdateFailureIsReported) {
  const struct {
    std::string file;
    std::string message;
    // Archives that pass the checks of existence and file type get as far as the "applying update"
    // line and are refused while their members are examined. The first two cases fail before that
    // and print nothing beforehand.
    std::string printed = "";  // the updater's own lines before the failure
  } cases[] = {
      {(dir_.path() / "missing.tar.gz").string(), "Update file not found: " + (dir_.path() / "missing.tar.gz").string()},
      {(dir_.path() / "update.zip").string(), "update.zip is not a Linux update (expected a .tar.gz file)"},
      // By hand, as root: a device node and a setuid helper are refused, not installed.
      {(dir_.path() / "archives/device.tar.gz").string(),
       "device.tar.gz holds a character device, which is not installed: Dovrel/null",
       "[updater] applying update from " + (dir_.path() / "archives/device.tar.gz").string() + "\n"},
      {(dir_.path() / "archives/setuid.tar.gz").string(), "setuid.tar.gz holds a setuid or setgid member: Dovrel/helper",
       "[updater] applying update from " + (dir_.path() / "archives/setuid.tar.gz").string() + "\n"},
  };
  korvo_test::write_file(dir_.path() / "update.zip", "zip");
  korvo_test::hostile_archives(root_, dir_.path() / "archives");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The callback behind the update file must be ignored: an update launch forwards nothing, as
    // the count below confirms.
    const korvo_test::RunResult update = run({"--apply-update", c.file, "signinwithapple://ignored"});
    EXPECT_EQ(update.status, 1);
    EXPECT_EQ(update.output, c.printed + "Update failed: " + c.message + "\n");
    const std::vector<std::string> log = messages();
    EXPECT_EQ(log.back(), "--apply-update FAILED: UpdateError(" + core::quote::quoted(c.message) + ")");
    EXPECT_EQ(count_with(log, "forwarding"), 0u);
    // The exact list of entries shows that a refused update leaves no staging folder or half-made
    // installation beside the real one.
    EXPECT_EQ(korvo_test::entry_names(dir_.path()), (std::vector<std::string>{"Dovrel", "archives", "update.zip"}));
  }
  EXPECT_TRUE(korvo_test::shown_window_titles(exe_).empty());
}

TEST_F(Launch, ManualUpdateReplacesTheInstallationAndStartsTheNewBuild) {
  const fs::path archive = pack_build("9.9.9", "say('new build');");
  const korvo_test::RunResult update = run({"--apply-update", archive.string()});
  EXPECT_EQ(update.status, 0) << update.output;
  ASSERT_TRUE(wait_for_log("PAGE new build")) << home_.diag_log();
  EXPECT_EQ(korvo_test::read_file(root_ / "VERSION"), "9.9.9\n");
  const std::vector<std::string> log = messages();
  EXPECT_EQ(count_with(log, "applying update from " + archive.string()), 1u) << home_.diag_log();
  // The pattern closes the list right after the program's path, so the update launch's own start
  // line, which goes on with "--apply-update", does not match. One match means that the new build
  // was started once and without arguments.
  EXPECT_EQ(count_with(log, "start argv=['" + exe_.string() + "'] "), 1u) << "the new build starts as a first instance";
  close_relaunched_build();
}

TEST_F(Launch, OfferedUpdateTakesOverUnderItsProgressWindowAndTheNextLaunchIsCurrent) {
  // The build that trusts the tests' update-channel key, in place of the plain
  // one, and a channel whose authority the installation's CA bundle names.
  fs::copy_file(korvo_test::bin_dir() / "test_channel/Dovrel", exe_, fs::copy_options::overwrite_existing);
  korvo_test::UpdateChannel channel;
  // Has to come before pack_build(), like the program file above: the new build is a copy of this
  // installation and must also reach and trust the channel when it makes its own check.
  fs::copy_file(channel.ca_bundle(), root_ / "cacert.pem", fs::copy_options::overwrite_existing);
  std::string installed = korvo_test::read_file(root_ / "VERSION");
  while (!installed.empty() && std::isspace(static_cast<unsigned char>(installed.back()))) installed.pop_back();
  // The offer counts as an update only if its version differs from the installed one; otherwise
  // the test would wait for a progress window that does not come.
  ASSERT_NE(installed, "9.9.9");

  const fs::path archive = pack_build("9.9.9", "say('new build');");
  const std::string name = archive.filename().string();
  const std::string bytes = korvo_test::read_file(archive);
  channel.publish(korvo_test::UpdateChannel::manifest_for(1, "9.9.9", name, bytes));
  // The second half of the artifact waits until the progress window has been seen.
  const std::size_t half = bytes.size() / 2;
  // The full length is announced but only the first half is sent until release() is called. The
  // download therefore cannot finish, and the progress window cannot vanish, before the test has
  // seen it.
  channel.server().set_route(
      korvo_test::UpdateChannel::target(name),
      korvo_test::raw_answer({"Content-Length: " + std::to_string(bytes.size())},
                             {korvo_test::TlsServer::Step::send(bytes.substr(0, half)),
                              korvo_test::TlsServer::Step::await_release(),
                              korvo_test::TlsServer::Step::send(bytes.substr(half))}));

  auto first = start();
  // The progress window is the one shown; the main window waits hidden.
  EXPECT_TRUE(wait_for_only_window("Updating KORVO Desktop")) << home_.diag_log();
  channel.server().release();
  // The first build ends once it has handed over; the swap puts the new build in
  // its place and starts it.
  EXPECT_EQ(first->wait_for(120s), std::optional<int>(0)) << home_.diag_log();
  ASSERT_TRUE(wait_for_log("PAGE new build")) << home_.diag_log();
  EXPECT_EQ(korvo_test::read_file(root_ / "VERSION"), "9.9.9\n");
  // Only the installation, the packed archive and the folder it was packed from are left: the swap
  // has cleared away the old build and anything it unpacked beside it.
  EXPECT_EQ(korvo_test::entry_names(dir_.path()), (std::vector<std::string>{"Dovrel", name, "next"}));
  // The main window of the new build names its version.
  const std::string new_title = "KORVO Desktop 9.9.9 \u2014 DEV";
  EXPECT_TRUE(wait_for_only_window(new_title)) << testing::PrintToString(korvo_test::shown_window_titles(exe_));
  close_relaunched_build();

  const std::vector<std::string> log = messages();
  const fs::path artifact = home_.data_dir() / "updates" / name;
  // The first message from `from` on that begins with `prefix`.
  const auto find = [&](const std::string& prefix, std::size_t from = 0) {
    // Each search starts where the previous one ended. A missing line gives log.size(), and every
    // search from there gives log.size() again, so the single check of the last index proves that
    // all the lines exist and stand in this order.
    for (std::size_t i = from; i < log.size(); ++i) {
      if (log[i].rfind(prefix, 0) == 0) return i;
    }
    return log.size();
  };
  // The first build's lines, in order, then the new build's from its first line.
  const std::size_t available = find("[updater] update available: v" + installed + " -> v9.9.9");
  const std::size_t downloaded =
      find("[updater] downloaded " + name + " (" + std::to_string(bytes.size()) + " bytes, hash verified)", available);
  const std::size_t applying = find("[updater] applying update from " + artifact.string(), downloaded);
  const std::size_t handing = find("[updater] handing off to swap script:\n", applying);
  const std::size_t second_start = find("start argv=['" + exe_.string() + "'] ", handing);
  const std::size_t current = find("[updater] v9.9.9 is current", second_start);
  EXPECT_LT(current, log.size()) << home_.diag_log();
  // The first build handed over without starting its event loop, so this line comes from the new
  // build alone.
  EXPECT_EQ(count_with(log, "window created; starting event loop"), 1u) << "only the new build ran the normal road";
  EXPECT_EQ(count_with(log, "FAILED"), 0u) << home_.diag_log();
  // The new build found its own version in the record and deleted it.
  EXPECT_FALSE(fs::exists(home_.data_dir() / "last_update.json"));

  // The next launch asks the channel again and is current.
  auto next = start();
  // The log already holds the page line of the relaunched build, so the second one is awaited.
  ASSERT_TRUE(wait_for_log("PAGE new build", 2)) << home_.diag_log();
  EXPECT_TRUE(wait_for_only_window(new_title)) << testing::PrintToString(korvo_test::shown_window_titles(exe_));
  EXPECT_EQ(close_and_wait(*next), std::optional<int>(0));
  const std::vector<std::string> after = messages();
  EXPECT_EQ(count_with(after, "[updater] v9.9.9 is current"), 2u) << home_.diag_log();
  EXPECT_EQ(count_with(after, "[updater] update available"), 1u);
  EXPECT_EQ(after.back(), "event loop exited cleanly");
  // Counts the requests for the archive over both checks. One request means that the current build
  // asked for the manifest again but downloaded nothing.
  std::size_t artifact_requests = 0;
  for (const auto& request : channel.server().requests()) artifact_requests += request.target.find(name) != std::string::npos;
  EXPECT_EQ(artifact_requests, 1u);
}

// Signed, offered archives that must never be installed (the shared table of
// hostile archives, one case per test), each through the real start-up road:
// the installed build goes on in its main window, the log names the cause, and
// nothing of the archive stays or lands outside. A retry at the next start
// costs nothing more.
class HostileOffer : public Launch, public ::testing::WithParamInterface<std::string> {};

TEST_P(HostileOffer, LeavesTheInstalledBuildRunningAndNamesTheCause) {
  fs::copy_file(korvo_test::bin_dir() / "test_channel/Dovrel", exe_, fs::copy_options::overwrite_existing);
  korvo_test::UpdateChannel channel;
  fs::copy_file(channel.ca_bundle(), root_ / "cacert.pem", fs::copy_options::overwrite_existing);
  const std::string installed = korvo_test::read_file(root_ / "VERSION");
  const fs::path next = dir_.path() / "next";
  fs::create_directories(next);
  // Taken after the program and the CA bundle have been replaced, so the archives are made from a
  // build that differs from the installed one only in its version.
  fs::copy(root_, next / "Dovrel", fs::copy_options::recursive);
  korvo_test::write_file(next / "Dovrel/VERSION", "9.9.9\n");
  const fs::path out = dir_.path() / "archives";
  const auto archives = korvo_test::hostile_archives(next / "Dovrel", out);
  const auto archive = std::find_if(archives.begin(), archives.end(), [](const auto& a) { return a.what == GetParam(); });
  // Ties the parameter list at the end to the shared table: a name that is not in the table stops
  // the test here instead of dereferencing the end iterator.
  ASSERT_NE(archive, archives.end());
  const std::string name = archive->path.filename().string();
  const std::string bytes = korvo_test::read_file(archive->path);
  // The manifest is made from the very bytes that are served, so the refusal has to come from the
  // archive's contents and not from a damaged download.
  channel.publish(korvo_test::UpdateChannel::manifest_for(1, "9.9.9", name, bytes));
  channel.server().set_route(korvo_test::UpdateChannel::target(name), korvo_test::ok(bytes));
  // Recorded once everything is set up, as the state that both attempts must leave unchanged.
  const auto entries = korvo_test::entry_names(dir_.path());
  const std::string failed =
      "[updater] update FAILED, launching installed version: UpdateError(" + core::quote::quoted(archive->cause) + ")";
  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto app = start();
    // The second attempt waits for the second failure line: a refused offer is tried again at the
    // next start and must fail for the same cause.
    EXPECT_TRUE(wait_for_log(failed, attempt)) << home_.diag_log();
    // The installed build's main window alone, then closed by the user.
    std::vector<std::string> titles;
    korvo_test::wait_until(
        [&] {
          titles = korvo_test::shown_window_titles(exe_);
          // The progress window may still be showing when the failure is logged, so its title is
          // passed over until a single other window is left.
          return titles.size() == 1 && titles[0] != "Updating KORVO Desktop";
        },
        120s);
    EXPECT_EQ(titles.size(), 1u) << testing::PrintToString(titles);
    EXPECT_EQ(close_and_wait(*app), std::optional<int>(0));
    EXPECT_EQ(korvo_test::read_file(root_ / "VERSION"), installed);
    EXPECT_EQ(korvo_test::entry_names(dir_.path()), entries) << "no staging folder stays";
    for (const auto& p : korvo_test::hostile_targets(out, dir_.path())) {
      std::error_code ec;
      // symlink_status() looks at the entry itself, so a link whose target is missing counts as
      // present too; a plain exists() would follow it and report nothing.
      EXPECT_FALSE(fs::exists(fs::symlink_status(p, ec))) << p;
    }
  }
  EXPECT_EQ(count_with(messages(), "handing off"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Archives, HostileOffer,
                         ::testing::Values("no-program", "fifo", "device", "setuid", "link-leaving",
                                           "hard-link-outside", "dotdot", "absolute", "top-link"),
                         [](const auto& info) {
                           std::string name = info.param;
                           // Names of parameterised tests may hold only letters, digits and
                           // underscores, so "link-leaving" is listed as "link_leaving".
                           // GetParam() still gives the original spelling.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_F(Launch, AnotherProgramOnTheLockPortMakesEveryLaunchADuplicate) {
  // Another program listens on the lock's port (closed when the test ends).
  const auto other_program = platform::loopback::Listener::bind_exclusive(core::single_instance::internal::LOCK_PORT);
  // The port must really be held by the test, or the launch below would become a first instance
  // and open its window.
  ASSERT_TRUE(other_program.has_value());
  const korvo_test::RunResult plain = run({});
  EXPECT_EQ(plain.status, 0) << plain.output;
  EXPECT_EQ(messages().back(), "another instance is already running \u2014 duplicate launch, exiting");
  // Again the file does not exist; the refusal depends on the port alone, whoever holds it.
  const korvo_test::RunResult update = run({"--apply-update", "x.tar.gz"});
  EXPECT_EQ(update.status, 1);
  EXPECT_EQ(update.output, std::string(REFUSAL) + "\n");
  EXPECT_TRUE(korvo_test::shown_window_titles(exe_).empty());
}

TEST_F(Launch, FailureInTheGuardedBlockIsLoggedWithItsReport) {
  // The relay cannot write its port file: a folder stands in its place.
  fs::create_directories(home_.data_dir() / "apple_callback.port");
  const korvo_test::RunResult failed = run({});
  EXPECT_EQ(failed.status, 1) << failed.output;
  const std::vector<std::string> log = messages();
  ASSERT_FALSE(log.empty());
  const std::string& last = log.back();
  EXPECT_EQ(last.rfind("STARTUP FAILED:\n", 0), 0u) << last;
  // The report must name the path that failed, so that the cause can be found from the log alone.
  EXPECT_NE(last.find("apple_callback.port"), std::string::npos) << last;
  EXPECT_NE(last.find(": "), std::string::npos) << "names the error's kind: " << last;
  EXPECT_EQ(count_with(log, "window created"), 0u);
  // The report also reaches standard error.
  EXPECT_NE(failed.output.find(last.substr(std::string("STARTUP FAILED:\n").size())), std::string::npos) << failed.output;
}

TEST_F(Launch, NoDisplayFailsTheGuardedBlock) {
  // An empty optional removes the variable for the launch; it is put back at the end of the test.
  korvo_test::ScopedEnv no_display("DISPLAY", std::nullopt);
  const korvo_test::RunResult failed = run({});
  EXPECT_EQ(failed.status, 1) << failed.output;
  const std::vector<std::string> log = messages();
  ASSERT_GE(log.size(), 2u);
  // The heading and the report form one message because the report's line carries no time stamp
  // and is joined by log_messages().
  EXPECT_EQ(log.back().rfind("STARTUP FAILED:\nplatform::webview::WebviewError: ", 0), 0u) << log.back();
}

TEST_F(Launch, ModuleSetUpFailureEndsWithoutALogLine) {
  // Whatever stands at the bundle's name, the start ends at once: a pipe or a
  // folder is no bundle, and nothing waits for a pipe's writer.
  const fs::path bundle = root_ / "cacert.pem";
  struct Case {
    std::string name;
    // Puts the bundle into the state under test. The fatal check in the pipe's case leaves only
    // this function, not the test.
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove(bundle); }},
      {"empty", [&] { korvo_test::write_file(bundle, ""); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(bundle.c_str(), 0644), 0); }},
      {"a folder", [&] { fs::create_directory(bundle); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes a folder or a pipe left by the case before; each plant() relies on nothing
    // standing at that name.
    fs::remove_all(bundle);
    c.plant();
    auto process = start();
    // Reads up to the end of the output with a limit, so a start that hangs on the pipe shows up
    // as a failure instead of blocking the test run.
    const std::string output = process->read_all(60s);
    EXPECT_EQ(process->wait_for(60s), std::optional<int>(1)) << output;
    EXPECT_NE(output.find("cacert.pem"), std::string::npos) << output;
    // The bundle is needed before the first log line is written, so the cause appears only in the
    // process output, checked above.
    EXPECT_EQ(home_.diag_log(), "");
  }
}

}  // namespace
