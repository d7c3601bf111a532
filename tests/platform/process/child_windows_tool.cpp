// A child for the tests of starting programs on Windows. By its first argument:
//   --hang           sleeps for a minute (a child that has to be killed);
//   --write <path>   waits two seconds, writes "detached child" to standard
//                    output, then "done" to <path> (a detached child that
//                    outlives the call that started it);
//   --stderr <text>  writes <text> to standard error and exits with status 5;
//   anything else    prints "started" and then the arguments as Windows split
//                    them (CommandLineToArgvW), in UTF-8, each followed by a
//                    zero byte, on standard output, and exits with status 7.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;  // with the terminating zero
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return 2;
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (argc == 2 && mode == L"--hang") {
    ::Sleep(60 * 1000);
    return 0;
  }
  if (argc == 3 && mode == L"--write") {
    ::Sleep(2000);  // still at work when the call that started it has returned
    std::fputs("detached child", stdout);
    std::fflush(stdout);
    FILE* f = _wfopen(argv[2], L"wb");
    if (f == nullptr) return 3;
    std::fputs("done", f);
    std::fclose(f);
    return 0;
  }
  if (argc == 3 && mode == L"--stderr") {
    const std::string text = utf8(argv[2]);
    std::fwrite(text.data(), 1, text.size() - 1, stderr);
    return 5;
  }
  std::string out = "started";
  out.push_back('\0');
  for (int i = 1; i < argc; ++i) out += utf8(argv[i]);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 7;
}
