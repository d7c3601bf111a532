// The Windows road of applying an update, run for real: PowerShell and the
// installer are Windows programs (apply_windows_tool, copied under their
// names) that record how they were started and answer as each case says. The
// paths hold blanks, single quotes, an ampersand and letters that no single
// ANSI code page holds, so that any re-parsing of the command line or lossy
// conversion of a path shows (libstdc++ writes a path's narrow text as UTF-8 on
// Windows too).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/updater/apply.h"
#include "base/utf8.h"
#include "platform/process/process.h"
#include "support/publisher_check.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
namespace updater = core::updater;
using namespace std::chrono_literals;
using core::utf8::to_path;

using korvo_test::publisher_check::PIN;
using korvo_test::publisher_check::REFUSAL_TAIL;
using korvo_test::publisher_check::message_of;

void set_env(const wchar_t* name, const std::wstring& value) { ASSERT_EQ(_wputenv_s(name, value.c_str()), 0); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One call recorded by a stand-in: its process id, its file name, its arguments.
struct Call {
  DWORD pid = 0;
  std::string program;
  std::vector<std::string> args;
};

// A private folder with the stand-ins: "powershell.exe" first on the search
// path, the installed program, and the installer under a hostile name.
class WinRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = fs::temp_directory_path() / ("korvo-apply-" + std::to_string(::GetCurrentProcessId()) + "-" + info->name());
    fs::remove_all(dir);
    exe = dir / to_path("Program Files") / to_path("KORVO's Desktop") / "Dovrel.exe";
    installer = dir / to_path("Downloads & Co") / to_path("KORVO Setup 'v2' \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xCE\xA9.exe");
    log = dir / "calls.log";
    started = dir / "installer-started";

    const fs::path tool = platform::process::executable_path().parent_path() / "apply_windows_tool.exe";
    fs::create_directories(dir / "bin");
    fs::copy_file(tool, dir / "bin" / "powershell.exe");
    fs::create_directories(installer.parent_path());
    fs::copy_file(tool, installer);
    write_file(exe, "installed");
    write_file(log, "");
    old_path = _wgetenv(L"PATH") != nullptr ? _wgetenv(L"PATH") : L"";
    set_env(L"PATH", (dir / "bin").wstring() + L";" + old_path);
    set_env(L"STAND_IN_LOG", log.wstring());
    set_env(L"STAND_IN_DIR", dir.wstring());
    set_env(L"STAND_IN_INSTALLER_WAIT", L"0");
    host.platform_key = "win";
    host.executable = exe;
    host.publisher_eku = PIN;
  }

  void TearDown() override {
    set_env(L"PATH", old_path);
    // A detached installer may still be on its way out.
    korvo_test::wait_until(
        [&] {
          std::error_code ignored;
          fs::remove_all(dir, ignored);
          return !fs::exists(dir);
        },
        5s);
  }

  void powershell_answer(const fs::path& program, const std::string& answer) {
    write_file(dir / (L"ps-" + program.filename().wstring()), answer);
  }

  std::vector<Call> calls() const {
    std::vector<Call> out;
    std::istringstream text(read_file(log));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) {
      if (!line.empty()) {
        lines.push_back(line);
        continue;
      }
      if (lines.size() >= 2)
        out.push_back({static_cast<DWORD>(std::stoul(lines[0])), lines[1], {lines.begin() + 2, lines.end()}});
      lines.clear();
    }
    return out;
  }

  // The installer's record once it has written it; nothing after `wait`.
  std::optional<std::string> installer_record(std::chrono::milliseconds wait = 20s) const {
    return korvo_test::wait_for_value(
        [&]() -> std::optional<std::string> {
          if (fs::exists(started)) return read_file(started);
          return std::nullopt;
        },
        wait);
  }

  std::vector<std::string> powershell_args(const fs::path& program) const {
    return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
            updater::internal::win_signature_command(program)};
  }

  fs::path dir, exe, installer, log, started;
  std::wstring old_path;
  updater::internal::ApplyHost host;
};

TEST_F(WinRoad, WithoutAPinTheInstallerStartsDetachedWithItsArgumentsWhole) {
  host.publisher_eku = "";
  // The installer takes its time: the road must not wait for it.
  set_env(L"STAND_IN_INSTALLER_WAIT", L"3000");
  const auto start = std::chrono::steady_clock::now();
  updater::internal::apply_win(installer, host);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms) << "the installer is not waited for";
  EXPECT_FALSE(fs::exists(started));

  const std::optional<std::string> record = installer_record();
  ASSERT_TRUE(record.has_value()) << "the installer never ran";
  EXPECT_EQ(*record, "console: none\n/SILENT\n/NORESTART\n");
  const std::vector<Call> all = calls();
  ASSERT_EQ(all.size(), 1u) << "no PowerShell without a pin";
  EXPECT_EQ(all[0].program, installer.filename().string());
  EXPECT_EQ(all[0].args, (std::vector<std::string>{"/SILENT", "/NORESTART"}));
  EXPECT_FALSE(updater::internal::is_vemla_signed_win(installer, host));
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(WinRoad, ThePublisherCheckFollowsTheInstalledProgramsSignature) {
  for (const auto& c : korvo_test::publisher_check::cases()) {
    SCOPED_TRACE(c.name);
    fs::remove(started);
    write_file(log, "");
    for (const fs::path& program : {exe, installer}) fs::remove(dir / (L"ps-" + program.filename().wstring()));
    if (c.installed) powershell_answer(exe, *c.installed);
    if (c.installer) powershell_answer(installer, *c.installer);

    const std::string error = message_of([&] { updater::internal::apply_win(installer, host); });
    if (c.started) {
      EXPECT_EQ(error, "(no error)");
      EXPECT_EQ(installer_record(), "console: none\n/SILENT\n/NORESTART\n");
    } else {
      EXPECT_EQ(error, installer.filename().string() + REFUSAL_TAIL);
      EXPECT_FALSE(installer_record(300ms).has_value()) << "a refused installer never starts";
    }
    std::vector<Call> all = calls();
    if (c.started) {
      ASSERT_FALSE(all.empty());
      EXPECT_EQ(all.back().program, installer.filename().string());
      all.pop_back();
    }
    ASSERT_EQ(all.size(), c.powershell_runs);
    // The installed program is asked first, then the installer, each by its
    // literal path in one argument.
    EXPECT_EQ(all[0].program, "powershell.exe");
    EXPECT_EQ(all[0].args, powershell_args(exe));
    if (c.powershell_runs == 2) EXPECT_EQ(all[1].args, powershell_args(installer));
  }
}

TEST_F(WinRoad, AHangingPowerShellIsKilledAtItsTimeOutAndCountsAsNoAnswer) {
  powershell_answer(exe, "hang\n");
  // Long enough for a Windows process to start under Wine on a busy machine
  // (it must reach the point where it records its call and hangs).
  host.signature_timeout = 3s;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(message_of([&] { updater::internal::apply_win(installer, host); }),
            installer.filename().string() + REFUSAL_TAIL);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 20s);
  EXPECT_FALSE(installer_record(300ms).has_value());

  const std::vector<Call> all = calls();
  ASSERT_EQ(all.size(), 2u) << "the installed program's query hung, then the installer was asked";
  // The hanging PowerShell is gone, not left behind.
  HANDLE hung = ::OpenProcess(SYNCHRONIZE, FALSE, all[0].pid);
  if (hung != nullptr) {
    EXPECT_EQ(::WaitForSingleObject(hung, 5000), WAIT_OBJECT_0) << "PowerShell still runs";
    ::CloseHandle(hung);
  }
}

TEST_F(WinRoad, TheSignatureQueryTakesTheAnswerOfTheLiteralPath) {
  const std::string answer = "{\"Status\":\"Valid\",\"Subject\":\"CN=V\",\"Ekus\":[\"1.2.3\"]}";
  powershell_answer(installer, "exit 0\n" + answer);
  EXPECT_EQ(updater::internal::win_signature(installer, 20s), updater::Json::parse(answer));
  EXPECT_EQ(updater::internal::win_signature(exe, 20s), std::nullopt) << "no answer: exit 1";
  const std::vector<Call> all = calls();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].args, powershell_args(installer));
  EXPECT_NE(all[0].args.back().find("-LiteralPath '" + installer.parent_path().string() + "\\KORVO Setup ''v2'' "),
            std::string::npos)
      << all[0].args.back();
}

TEST_F(WinRoad, AnInstallerThatCannotStartRaisesTheSystemsError) {
  host.publisher_eku = "";
  const fs::path missing = dir / "Setup-missing.exe";
  EXPECT_THROW(updater::internal::apply_win(missing, host), std::system_error);
  const fs::path not_a_program = dir / "Setup-text.exe";
  write_file(not_a_program, "this is not a program");
  EXPECT_THROW(updater::internal::apply_win(not_a_program, host), std::system_error);
  EXPECT_TRUE(calls().empty());
}

}  // namespace
