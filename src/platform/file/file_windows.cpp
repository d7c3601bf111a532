// The Windows back end of platform/file/file.h, so far what the Windows build
// uses: write_file (the relay's port file). Paths reach the W calls as UTF-16.
#include <windows.h>

#include <algorithm>

#include "platform/file/file.h"
#include "platform/windows/wide.h"

namespace platform::file {

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes,
                           std::filesystem::perms) noexcept {
  // OPEN_ALWAYS and a cut to the start keep an existing file's attributes, as
  // a truncating open does elsewhere.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return windows::last_error();
  std::error_code error;
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    error = std::make_error_code(std::errc::invalid_argument);
  } else if (!::SetEndOfFile(h)) {
    error = windows::last_error();
  }
  while (!error && !bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
      error = windows::last_error();
      break;
    }
    bytes.remove_prefix(written);
  }
  if (!::CloseHandle(h) && !error) error = windows::last_error();
  return error;
}

}  // namespace platform::file
