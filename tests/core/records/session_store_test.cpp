// The session vault against the real Secret Service of the test environment (a
// throwaway gnome-keyring on a private session bus), the legacy file's migration
// on real files, and "no acceptable store" in a second process on a bus without a
// Secret Service.
#include "core/records/session_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <functional>
#include <sstream>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json_text.h"
#include "testing/platform/credentials/fixed_facility.h"
#include "support/files.h"
#include "support/child_process.h"
#include "support/forked.h"
#include "support/own_vault_entry.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using korvo_test::read_file;
using korvo_test::write_file;
namespace ss = core::session_store;
using platform::credentials::Facility;
using platform::credentials::Store;
using platform::credentials::StoreKind;
using ss::Json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string text(const std::optional<Json>& v) { return v ? core::json_text::to_line(*v) : "nothing"; }

// Every file under `root` whose bytes contain `needle`.
std::vector<fs::path> files_containing(const fs::path& root, const std::string& needle) {
  std::vector<fs::path> hits;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && read_file(entry.path()).find(needle) != std::string::npos)
      hits.push_back(entry.path());
  return hits;
}

// Reports whether a file was opened or read while it was watched.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~OpenWatch() { ::close(fd_); }
  bool touched() const {
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (ssize_t off = 0; off < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + off);
        if (event->mask & (IN_OPEN | IN_ACCESS)) return true;  // IN_IGNORED etc. come unasked
        off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return false;
  }

 private:
  int fd_;
};

using korvo_test::in_test_environment;
using korvo_test::OwnEntryFacility;
using korvo_test::OwnEntryStore;

class SessionVault : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_test_environment()) GTEST_SKIP() << "needs scripts/with-test-env (a throwaway keyring)";
    ss::use_facility(std::make_shared<OwnEntryFacility>());
    vault_ = std::make_shared<OwnEntryStore>(platform::credentials::make_secret_service_store());
    ASSERT_EQ(ss::internal::_secure_backend()->kind(), StoreKind::kSecretServiceLibsecret)
        << "run inside scripts/with-test-env";
    fs::create_directories(home_.data_dir());
  }
  void TearDown() override {
    if (!vault_) return;
    try {
      vault_->delete_secret(ss::SERVICE, ss::ACCOUNT);
    } catch (const platform::credentials::VaultError&) {
    }
    ss::use_facility(nullptr);
  }

  std::optional<std::string> entry() { return vault_->get_secret(ss::SERVICE, ss::ACCOUNT); }
  void put_entry(const std::string& secret) { vault_->set_secret(ss::SERVICE, ss::ACCOUNT, secret); }
  fs::path legacy() const { return home_.data_dir() / "session.json"; }

  korvo_test::TempHome home_;
  std::shared_ptr<Store> vault_;
};

TEST_F(SessionVault, SaveLoadClearThroughTheSecretService) {
  const Json session = Json::parse(
      R"({"access_token": "tok-7f3a9", "user": {"name": "Ren\u00e9", "id": 42}, "exp": 5.0})");
  ss::save_session(session);
  EXPECT_EQ(entry(), R"({"access_token": "tok-7f3a9", "user": {"name": "Ren\u00e9", "id": 42}, "exp": 5.0})");
  EXPECT_EQ(text(ss::load_session()), core::json_text::to_line(session));
  EXPECT_THAT(files_containing(home_.path(), "tok-7f3a9"), ::testing::IsEmpty());

  ss::save_session(Json{{"access_token", "second"}});
  EXPECT_EQ(text(ss::load_session()), R"({"access_token": "second"})");

  ss::clear_session();
  EXPECT_EQ(entry(), std::nullopt);
  EXPECT_EQ(text(ss::load_session()), "nothing");
  ss::clear_session();  // nothing stored: still quiet
}

TEST_F(SessionVault, WhatTheEntryHoldsDecidesTheLoad) {
  struct Case {
    std::string secret;
    const char* loaded;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {"[1, 2]", "nothing"},
      {"", "nothing"},
      {"\"text\"", "nothing"},
      {"null", "nothing"},
      {"{\"a\": 1", "nothing"},
  };
  for (const Case& c : cases) {
    put_entry(c.secret);
    write_file(legacy(), R"({"from": "legacy"})");
    EXPECT_EQ(text(ss::load_session()), c.loaded) << c.secret;
    EXPECT_EQ(entry(), c.secret) << "the entry stays as it was";
    EXPECT_FALSE(fs::exists(legacy())) << "a legacy file goes, unread";
  }

  // A value that is not an object is stored all the same and then loads as nothing.
  ss::save_session(Json::array({1, "a"}));
  EXPECT_EQ(entry(), R"([1, "a"])");
  EXPECT_EQ(text(ss::load_session()), "nothing");
}

// A name in the session that is not UTF-8 is kept byte for byte.
TEST_F(SessionVault, TextThatIsNotUtf8IsKeptByteForByte) {
  ss::save_session(Json{{"user", "al\xE9x"}});
  EXPECT_EQ(entry(), R"({"user": "al\udce9x"})");
  EXPECT_EQ(ss::load_session(), Json({{"user", "al\xE9x"}}));
}

TEST_F(SessionVault, LegacyFileIsMigratedOnceThenRemoved) {
  write_file(legacy(), "{\"refresh_token\":\"legacy-5ecret\",\"n\":5.0,\"who\":\"Zo\xC3\xAB\"}\n");
  EXPECT_EQ(text(ss::load_session()), R"({"refresh_token": "legacy-5ecret", "n": 5.0, "who": "Zo\u00eb"})");
  EXPECT_EQ(entry(), R"({"refresh_token": "legacy-5ecret", "n": 5.0, "who": "Zo\u00eb"})")
      << "stored in the secret's own form, not as the file had it";
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_THAT(files_containing(home_.path(), "legacy-5ecret"), ::testing::IsEmpty());
  EXPECT_EQ(text(ss::load_session()), R"({"refresh_token": "legacy-5ecret", "n": 5.0, "who": "Zo\u00eb"})");
}

TEST_F(SessionVault, LegacyFilesThatHoldNoSessionAreRemovedAndGiveNothing) {
  const std::string contents[] = {"", "not json", "[1]", "null", "\xEF\xBB\xBF{\"a\": 1}", "{\"a\": \"\xC3\x28\"}"};
  for (const std::string& content : contents) {
    write_file(legacy(), content);
    EXPECT_EQ(text(ss::load_session()), "nothing") << content;
    EXPECT_FALSE(fs::exists(legacy()));
    EXPECT_EQ(entry(), std::nullopt);
  }

  // A pipe of that name neither blocks the load nor survives it.
  ASSERT_EQ(::mkfifo(legacy().c_str(), 0600), 0);
  EXPECT_EQ(text(ss::load_session()), "nothing");
  EXPECT_FALSE(fs::exists(fs::symlink_status(legacy())));

  // A folder of that name is left alone.
  fs::create_directory(legacy());
  EXPECT_EQ(text(ss::load_session()), "nothing");
  ss::save_session(Json::object());
  EXPECT_TRUE(fs::is_directory(legacy()));
}

TEST_F(SessionVault, LegacyLinkIsRemovedAndItsTargetNeverRead) {
  korvo_test::TempDir elsewhere;
  const fs::path target = elsewhere / "real-session.json";
  write_file(target, R"({"access_token": "linked-secret"})");
  fs::create_symlink(target, legacy());
  {
    OpenWatch watch(target);
    EXPECT_EQ(text(ss::load_session()), "nothing");
    EXPECT_FALSE(watch.touched()) << "the link's target was opened";
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(legacy())));
  EXPECT_EQ(read_file(target), R"({"access_token": "linked-secret"})");
  EXPECT_EQ(entry(), std::nullopt);

  // A link to nothing counts as no file: left for the next save or clear.
  fs::create_symlink(elsewhere / "missing.json", legacy());
  EXPECT_EQ(text(ss::load_session()), "nothing");
  EXPECT_TRUE(fs::is_symlink(legacy()));
  ss::clear_session();
  EXPECT_FALSE(fs::exists(fs::symlink_status(legacy())));
}

TEST_F(SessionVault, EntryWinsOverLegacyFileWhichGoesUnread) {
  put_entry("[]");
  write_file(legacy(), R"({"access_token": "stale"})");
  {
    OpenWatch watch(legacy());
    EXPECT_EQ(text(ss::load_session()), "nothing");
    EXPECT_FALSE(watch.touched());
  }
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_EQ(entry(), "[]");

  write_file(legacy(), R"({"access_token": "stale"})");
  ss::save_session(Json{{"k", 1}});
  EXPECT_FALSE(fs::exists(legacy()));
  write_file(legacy(), R"({"access_token": "stale"})");
  ss::clear_session();
  EXPECT_FALSE(fs::exists(legacy()));
}

// The entry under the build's own service name, as other Secret Service clients
// see it.
TEST(SessionVaultEntry, FoundUnderTheServiceNameAndAccount) {
  if (!in_test_environment()) GTEST_SKIP() << "needs scripts/with-test-env (a throwaway keyring)";
  korvo_test::TempHome home;
  ss::use_facility(nullptr);
  ss::save_session(Json{{"probe", "entry-form"}});
  const std::vector<std::string> lookup{"lookup", "service", std::string(ss::SERVICE), "username", "session"};
  const korvo_test::RunResult found = korvo_test::run_process("/usr/bin/secret-tool", lookup);
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.output, "{\"probe\": \"entry-form\"}\n");
  ss::clear_session();
  EXPECT_NE(korvo_test::run_process("/usr/bin/secret-tool", lookup).status, 0);
}

// Without a home folder there is no data folder: the session calls fail their
// caller (the page sees a failed call) rather than guess a place.
TEST(SessionVaultNoHome, DataFolderFailureReachesTheCaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without an account entry";
  const int rc = korvo_test::run_forked([] {
    constexpr unsigned NO_SUCH_USER = 54321;  // no entry in the account database
    if (!korvo_test::drop_root(NO_SUCH_USER)) return 2;
    ::unsetenv("HOME");
    int thrown = 0;
    for (const auto& call : std::initializer_list<std::function<void()>>{
             [] { ss::load_session(); }, [] { ss::save_session(Json::object()); }, [] { ss::clear_session(); }}) {
      try {
        call();
      } catch (const std::runtime_error&) {
        ++thrown;
      }
    }
    return thrown == 3 ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
}

// A session bus of our own, with or without a throwaway Secret Service
// (gnome-keyring, its keyring in a folder of the bus's own) on it. The bus
// daemon can be frozen (SIGSTOP): it still takes connections, as the system
// does for it, but answers nothing, not even the connection's handshake.
class PrivateSessionBus {
 public:
  enum class SecretService { kNone, kGnomeKeyring };

  explicit PrivateSessionBus(SecretService service = SecretService::kNone) {
    write_file(dir_ / "bus.conf",
          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
          "<busconfig><type>session</type><listen>unix:dir=" + dir_.path().string() + "</listen>"
          "<auth>EXTERNAL</auth><policy context=\"default\">"
          "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
          "<allow own=\"*\"/></policy></busconfig>\n");
    daemon_ = std::make_unique<korvo_test::ChildProcess>(
        "/usr/bin/dbus-daemon", std::vector<std::string>{"--nofork", "--print-address=1",
                                                         "--config-file=" + (dir_ / "bus.conf").string()});
    // Its warnings share the pipe; the address is the line that names a socket.
    while (auto line = daemon_->read_line()) {
      if (line->rfind("unix:", 0) == 0) {
        address_ = *line;
        break;
      }
    }
    if (service == SecretService::kGnomeKeyring && !address_.empty()) start_keyring();
  }
  ~PrivateSessionBus() { thaw(); }

  const std::string& address() const { return address_; }
  // Whether a Secret Service owns its name on this bus.
  bool has_secret_service() const {
    const korvo_test::RunResult owner = korvo_test::run_process(
        "/usr/bin/dbus-send", {"--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                               "string:org.freedesktop.secrets"});
    return owner.output.find("boolean true") != std::string::npos;
  }
  void freeze() { ::kill(daemon_->pid(), SIGSTOP); }
  void thaw() { ::kill(daemon_->pid(), SIGCONT); }

 private:
  void start_keyring() {
    fs::create_directories(dir_ / "keyring/data");
    fs::create_directories(dir_ / "keyring/run");
    fs::permissions(dir_ / "keyring/run", fs::perms::owner_all);
    write_file(dir_ / "keyring/password", "throwaway");
    korvo_test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address_);
    korvo_test::ScopedEnv display("DISPLAY", std::nullopt);
    korvo_test::ScopedEnv data("XDG_DATA_HOME", (dir_ / "keyring/data").string());
    korvo_test::ScopedEnv run("XDG_RUNTIME_DIR", (dir_ / "keyring/run").string());
    keyring_ = std::make_unique<korvo_test::ChildProcess>(
        "/bin/sh", std::vector<std::string>{
                       "-c", "exec gnome-keyring-daemon --foreground --unlock --components=secrets <\"$0\"",
                       (dir_ / "keyring/password").string()});
    korvo_test::wait_until([&] { return has_secret_service(); }, 30s);
  }

  korvo_test::TempDir dir_;
  std::unique_ptr<korvo_test::ChildProcess> daemon_;
  std::unique_ptr<korvo_test::ChildProcess> keyring_;
  std::string address_;
};

// Runs the operations in session_store_tool with the given home and session bus.
std::vector<std::string> run_tool(const korvo_test::TempHome& home, const std::string& bus,
                                  const std::vector<std::string>& ops) {
  korvo_test::ScopedEnv home_env("HOME", home.path().string());
  korvo_test::ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", bus);
  const korvo_test::RunResult run = korvo_test::run_process(korvo_test::bin_dir() / "session_store_tool", ops);
  EXPECT_EQ(run.status, 0) << run.output;
  std::vector<std::string> lines;
  std::istringstream in(run.output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SessionVaultWithoutStore, NothingIsStoredOrReadAndTheLegacyFileGoes) {
  korvo_test::TempHome home;
  fs::create_directories(home.data_dir());
  PrivateSessionBus bus;
  ASSERT_THAT(bus.address(), ::testing::StartsWith("unix:"));

  write_file(home.data_dir() / "session.json", R"({"access_token": "plain-legacy"})");
  EXPECT_EQ(run_tool(home, bus.address(),
                     {"store", "load", "save:{\"access_token\": \"no-store-tok\"}", "load", "clear", "load"}),
            (std::vector<std::string>{"none", "nothing", "nothing", "nothing"}));
  EXPECT_FALSE(fs::exists(home.data_dir() / "session.json"));
  EXPECT_THAT(files_containing(home.path(), "no-store-tok"), ::testing::IsEmpty());
  EXPECT_THAT(files_containing(home.path(), "plain-legacy"), ::testing::IsEmpty());

  // No bus at all answering at the address.
  write_file(home.data_dir() / "session.json", R"({"access_token": "plain-legacy"})");
  const std::string nowhere = "unix:path=" + (home.path() / "no-bus-here").string();
  EXPECT_EQ(run_tool(home, nowhere, {"store", "save:{}", "load"}),
            (std::vector<std::string>{"none", "nothing"}));
  EXPECT_FALSE(fs::exists(home.data_dir() / "session.json"));

  // The same tool on the test environment's bus does find the Secret Service.
  const char* test_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(test_bus, nullptr) << "run inside scripts/with-test-env";
  EXPECT_EQ(run_tool(home, test_bus, {"store"}),
            (std::vector<std::string>{std::to_string(static_cast<int>(StoreKind::kSecretServiceLibsecret))}));
}

// The tool's next line of its own, past the log lines it also prints.
std::optional<std::string> next_result(korvo_test::ChildProcess& tool) {
  for (;;) {
    std::optional<std::string> line = tool.read_line(20s);
    if (!line || !line->starts_with(ss::LOG_TAG)) return line;
  }
}

// The attack: the session bus is frozen (its daemon stopped with SIGSTOP). The
// bus still takes connections but answers nothing, not even the handshake, and
// no call of the bus library has a time-out there. In a process that was already
// connected (and used the Secret Service a moment before), every operation
// still answers within the vault's wait, as with an unreachable vault, logs
// that it went on without the vault, and the process ends at once.
TEST(SessionVaultFrozenBus, AConnectedProcessAnswersEveryCallWithinTheWait) {
  PrivateSessionBus bus(PrivateSessionBus::SecretService::kGnomeKeyring);
  ASSERT_TRUE(bus.has_secret_service()) << "gnome-keyring did not come up on the private bus";
  korvo_test::TempHome home;
  const fs::path go = home.path() / "go";
  korvo_test::ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  korvo_test::ScopedEnv display("DISPLAY", std::nullopt);
  korvo_test::ChildProcess tool(korvo_test::bin_dir() / "session_store_tool",
                                {"save:{\"access_token\": \"before-freeze\"}", "load", "await:" + go.string(), "time",
                                 "load", "save:{\"access_token\": \"frozen\"}", "clear"});
  ASSERT_EQ(next_result(tool), R"({"access_token": "before-freeze"})") << "the vault worked before the freeze";

  bus.freeze();
  write_file(go, "");
  EXPECT_EQ(next_result(tool), "nothing");
  long worst_ms = 0;
  for (const char* op : {"load_session", "save_session", "clear_session"}) {
    const std::optional<std::string> took = next_result(tool);
    ASSERT_THAT(took, ::testing::Optional(::testing::StartsWith("took "))) << op;
    const long ms = std::stol(took->substr(5));
    worst_ms = std::max(worst_ms, ms);
    EXPECT_LE(ms, std::chrono::milliseconds(ss::VAULT_ANSWER_WAIT).count() + 1000) << op;
    EXPECT_THAT(home.diag_log(), HasSubstr("  [session_store] credential vault did not answer within 3 s; " +
                                           std::string(op) + " went on without it\n"));
  }
  EXPECT_EQ(tool.wait_for(5s), 0) << "the process did not end while the vault's thread was stuck";
  std::cout << "worst answer of a connected process with a frozen bus: " << worst_ms << " ms\n";
  EXPECT_THAT(files_containing(home.path(), "frozen"), ::testing::IsEmpty());
}

// The same attack on a process that starts while the bus is frozen: its first
// vault call would wait in the bus's handshake for ever.
TEST(SessionVaultFrozenBus, ANewProcessAnswersEveryCallWithinTheWaitAndEnds) {
  PrivateSessionBus bus;
  korvo_test::TempHome home;
  fs::create_directories(home.data_dir());
  write_file(home.data_dir() / "session.json", R"({"access_token": "legacy-during-freeze"})");
  bus.freeze();
  korvo_test::ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  korvo_test::ChildProcess tool(korvo_test::bin_dir() / "session_store_tool",
                                {"time", "load", "save:{\"access_token\": \"frozen\"}", "clear"});
  EXPECT_EQ(next_result(tool), "nothing");
  long worst_ms = 0;
  for (int op = 0; op < 3; ++op) {
    const std::optional<std::string> took = next_result(tool);
    ASSERT_THAT(took, ::testing::Optional(::testing::StartsWith("took "))) << op;
    const long ms = std::stol(took->substr(5));
    worst_ms = std::max(worst_ms, ms);
    EXPECT_LE(ms, std::chrono::milliseconds(ss::VAULT_ANSWER_WAIT).count() + 1000) << op;
  }
  EXPECT_EQ(tool.wait_for(5s), 0) << "the process did not end while the vault's thread was stuck";
  std::cout << "worst answer of a new process with a frozen bus: " << worst_ms << " ms\n";
  // An unreachable vault: the legacy file goes unread, nothing is written anywhere.
  EXPECT_FALSE(fs::exists(home.data_dir() / "session.json"));
  EXPECT_THAT(files_containing(home.path(), "frozen"), ::testing::IsEmpty());
}

// A store whose calls hold at a gate while it is closed, as a vault that has
// stopped answering would, and that records the calls it got.
class GatedStore final : public Store {
 public:
  StoreKind kind() const override { return StoreKind::kSecretServiceLibsecret; }
  std::optional<std::string> get_secret(std::string_view, std::string_view) override {
    std::unique_lock<std::mutex> hold = pass("get");
    return entry_;
  }
  void set_secret(std::string_view, std::string_view, std::string_view secret) override {
    std::unique_lock<std::mutex> hold = pass("set " + std::string(secret));
    entry_ = secret;
  }
  void delete_secret(std::string_view, std::string_view) override {
    std::unique_lock<std::mutex> hold = pass("delete");
    if (!entry_) throw platform::credentials::NotFound("no entry");
    entry_.reset();
  }

  void set_open(bool open) {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = open;
    changed_.notify_all();
  }
  // The calls so far, once `count` have come (or after 10 s).
  std::vector<std::string> calls(std::size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, 10s, [&] { return calls_.size() >= count; });
    return calls_;
  }
  std::optional<std::string> entry() {
    std::lock_guard<std::mutex> hold(lock_);
    return entry_;
  }

 private:
  // Waits at the gate, records the call and answers the store's lock, under
  // which the call then does its work.
  std::unique_lock<std::mutex> pass(std::string call) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return open_; });
    calls_.push_back(std::move(call));
    changed_.notify_all();
    return hold;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = true;
  std::vector<std::string> calls_;
  std::optional<std::string> entry_;
};

// While the vault does not answer, every call goes on after the wait; once it
// answers again, what was asked is carried out in order, so that the vault
// ends with the latest request: the save that was under way lands, the read
// and the save that a clear replaced before they started are skipped, the
// clear runs last.
TEST(SessionVaultUnanswered, CallsGoOnAfterTheWaitAndTheVaultEndsWithTheLatestRequest) {
  korvo_test::TempHome home;
  fs::create_directories(home.data_dir());
  const auto store = std::make_shared<GatedStore>();
  ss::use_facility(std::make_shared<platform::credentials::FixedFacility>(store));
  store->set_open(false);

  const auto timed = [](const std::function<void()>& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - start;
  };
  const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(ss::VAULT_ANSWER_WAIT);
  for (const auto& took : {timed([] { ss::save_session(Json{{"a", 1}}); }),
                           timed([] { EXPECT_EQ(ss::load_session(), std::nullopt); }),
                           timed([] { ss::save_session(Json{{"b", 2}}); }), timed([] { ss::clear_session(); })}) {
    EXPECT_GE(took, wait - 100ms);
    EXPECT_LE(took, wait + 1s);
  }
  const std::string log = home.diag_log();
  for (const char* op : {"save_session", "load_session", "clear_session"})
    EXPECT_THAT(log, HasSubstr("[session_store] credential vault did not answer within 3 s; " + std::string(op) +
                               " went on without it"));

  store->set_open(true);
  EXPECT_EQ(store->calls(2), (std::vector<std::string>{R"(set {"a": 1})", "delete"}));
  EXPECT_EQ(store->entry(), std::nullopt);

  // Answering again, the vault serves the next calls at once.
  EXPECT_LT(timed([] { ss::save_session(Json{{"c", 3}}); }), 1s);
  EXPECT_EQ(text(ss::load_session()), R"({"c": 3})");
  ss::use_facility(nullptr);
}

// A process returns from main while a save waits behind a vault call that has
// not answered (session_store_tool's pending-at-exit). The vault answers only
// after exit() has destroyed the program's statics, the system facility's
// among them: the save still lands in the store it was asked for, and the
// vault's thread uses nothing that the end of the process destroyed (the
// sanitized build reports any such use and fails the tool).
TEST(SessionVaultUnanswered, ASaveLeftPendingWhenMainReturnsReachesItsStore) {
  korvo_test::TempHome home;
  fs::create_directories(home.data_dir());
  std::vector<std::string> lines =
      run_tool(home, "unix:path=" + (home.path() / "no-bus-here").string(), {"pending-at-exit"});
  std::erase_if(lines, [](const std::string& line) { return line.starts_with(ss::LOG_TAG); });
  EXPECT_EQ(lines, (std::vector<std::string>{"nothing", R"(the pending save reached its store: {"pending": true})"}));
}

}  // namespace
