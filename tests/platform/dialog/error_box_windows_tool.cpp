// The start-up's error box in a Windows process, looked at as a user's desktop
// shows it and dismissed by pressing its button. The main thread shows the box
// as the start-up's _fatal_dialog does, with the text of the environment
// variable KORVO_TEST_BOX_TEXT (UTF-8); a second thread waits up to 30 s for a
// dialog with the start-up's error title, notes what it shows and presses its
// OK button. Once the box has returned the tool prints, one fact a line:
//   owner none|<handle>     the box's owner window
//   icon <id>               the system icon shown (its IDI_ number, 0 for
//                           another image), for each icon
//   button <id> <caption>   each push button
//   text <text>             the message, as one line (line feeds as \n)
//   pressed                 the OK button was pressed
//   dismissed               the call that showed the box has returned
// Without a box, or without an OK button in it, the second thread prints "no
// box" and the box (if any) stays until the test's time-out ends the tool.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/dialog/dialog.h"
#include "platform/process/process.h"
#include "platform/windows/wide.h"
#include "startup_sequence.h"
#include "support/wait.h"

namespace {

std::string window_text(HWND window) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return platform::windows::narrow(text);
}

std::string class_name(HWND window) {
  wchar_t name[64] = {};
  ::GetClassNameW(window, name, 64);
  return platform::windows::narrow(name);
}

std::string one_line(std::string text) {
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
    text.replace(at, 1, "\\n");
  return text;
}

std::vector<HWND> children(HWND window) {
  std::vector<HWND> found;
  ::EnumChildWindows(
      window,
      [](HWND child, LPARAM into) {
        reinterpret_cast<std::vector<HWND>*>(into)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Which system icon `icon` shows: its image (colour and mask bits) compared with
// each IDI_ icon's. 0 when none matches.
int system_icon_of(HICON icon) {
  const auto bits_of = [](HICON of) {
    std::vector<unsigned char> bits;
    ICONINFO info{};
    if (!::GetIconInfo(of, &info)) return bits;
    for (HBITMAP bitmap : {info.hbmColor, info.hbmMask}) {
      if (bitmap == nullptr) continue;
      BITMAP shape{};
      ::GetObjectW(bitmap, sizeof shape, &shape);
      const std::size_t size = static_cast<std::size_t>(shape.bmWidthBytes) * static_cast<std::size_t>(shape.bmHeight);
      const std::size_t at = bits.size();
      bits.resize(at + size);
      ::GetBitmapBits(bitmap, static_cast<LONG>(size), bits.data() + at);
      ::DeleteObject(bitmap);
    }
    return bits;
  };
  const std::vector<unsigned char> shown = bits_of(icon);
  if (shown.empty()) return 0;
  for (const LPCWSTR id : {IDI_HAND, IDI_QUESTION, IDI_EXCLAMATION, IDI_ASTERISK, IDI_APPLICATION})
    if (bits_of(::LoadIconW(nullptr, id)) == shown) return static_cast<int>(reinterpret_cast<ULONG_PTR>(id));
  return 0;
}

// The facts of the box, once it has been found and pressed.
std::string probe() {
  const std::wstring title = *platform::windows::widen(startup::FATAL_DIALOG_TITLE);
  HWND box = nullptr;
  korvo_test::wait_until([&] { return (box = ::FindWindowW(L"#32770", title.c_str())) != nullptr; },
                         std::chrono::seconds(30));
  if (box == nullptr) return "no box\n";
  const HWND owner = ::GetWindow(box, GW_OWNER);
  std::string facts =
      owner == nullptr ? "owner none\n" : "owner " + std::to_string(reinterpret_cast<ULONG_PTR>(owner)) + "\n";
  HWND ok = nullptr;
  for (HWND child : children(box)) {
    if ((::GetWindowLongW(child, GWL_STYLE) & WS_VISIBLE) == 0) continue;
    const std::string kind = class_name(child);
    if (kind == "Button") {
      const int id = ::GetDlgCtrlID(child);
      facts += "button " + std::to_string(id) + " " + window_text(child) + "\n";
      if (id == IDOK) ok = child;
    } else if (kind == "Static" && (::GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
      const auto icon = reinterpret_cast<HICON>(::SendMessageW(child, STM_GETICON, 0, 0));
      if (icon != nullptr) facts += "icon " + std::to_string(system_icon_of(icon)) + "\n";
    } else if (kind == "Static" && !window_text(child).empty()) {
      facts += "text " + one_line(window_text(child)) + "\n";
    }
  }
  if (ok == nullptr) return "no box\n";
  ::SendMessageW(ok, BM_CLICK, 0, 0);
  return facts + "pressed\n";
}

}  // namespace

int main() {
  // The facts go out as they are, without CR before each line feed.
  _setmode(_fileno(stdout), _O_BINARY);
  std::string facts;
  std::thread looking([&] { facts = probe(); });
  platform::dialog::show_error_box(startup::FATAL_DIALOG_TITLE,
                                   platform::process::env("KORVO_TEST_BOX_TEXT").value_or(""));
  looking.join();
  std::fputs((facts + "dismissed\n").c_str(), stdout);
  return 0;
}
