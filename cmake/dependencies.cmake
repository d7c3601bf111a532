# Every outside library comes from the distribution's packages.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Protobuf REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
# 2.40: script messages with a reply, which carry the answers of page calls.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1>=2.40)
# The host's module in the web processes.
pkg_check_modules(WEBKIT_PAGE REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1>=2.40)
# A second Ed25519 implementation to check ours against: tests, benchmarks and
# fuzzers only, never the program.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Tests close the program's windows the way a window manager does (Xlib, part of
# the GTK development packages).
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)

if(NOT KORVO_BUILD_FUZZ)
  find_package(GTest REQUIRED)
  if(KORVO_BUILD_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endif()
