// Facts about the running process on Windows: its environment through
// GetEnvironmentVariableW, its executable through GetModuleFileNameW and its
// first argument through CommandLineToArgvW.
#include <windows.h>
#include <shellapi.h>

#include <vector>

#include "platform/process/process.h"
#include "platform/windows/wide.h"

namespace platform::process {

std::optional<std::string> env(const std::string& name) {
  const std::optional<std::wstring> name16 = windows::widen(name);
  if (!name16 || name16->empty()) return std::nullopt;
  std::vector<wchar_t> value(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(name16->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Zero is both "not set" and "set to the empty text".
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) return windows::narrow(std::wstring_view(value.data(), n));
    value.resize(n);  // n is the size needed, with the terminating zero
  }
}

// Windows has no account database entry that the placement rules read: the
// home comes from USERPROFILE (or HOMEDRIVE and HOMEPATH) alone.
std::optional<std::string> account_home() { return std::nullopt; }

HostFacts current_host() { return HostFacts{platform::current_os(), &env, &account_home}; }

std::filesystem::path executable_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) return {};  // the longest path Windows has
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> argv0() {
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args == nullptr) return std::nullopt;
  std::optional<std::string> first;
  if (count > 0 && args[0][0] != L'\0') first = windows::narrow(args[0]);
  ::LocalFree(args);
  return first;
}

// The names Windows itself gives the processor architecture (the values of its
// PROCESSOR_ARCHITECTURE variable) for the machine, not for this process, so
// that an x64 build under emulation on ARM64 still says "ARM64".
std::string machine_type() {
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "AMD64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "ARM64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    case PROCESSOR_ARCHITECTURE_ARM:
      return "ARM";
    case PROCESSOR_ARCHITECTURE_IA64:
      return "IA64";
    default:
      return {};
  }
}

std::optional<std::filesystem::path> onefile_unpack_dir() { return std::nullopt; }

void keep_freed_memory() {}

}  // namespace platform::process
