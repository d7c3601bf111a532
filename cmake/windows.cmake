# The Windows cross build (cmake/mingw-w64.cmake, run by scripts/test-windows):
# the platform layer's Windows back ends and the core code above them that needs
# no outside library, with their tests, run under Wine. protobuf, libcurl,
# OpenSSL, PCRE2, ICU, libsecret and WebKit have no Windows build here, so the
# code that needs them (and the web-view host, which needs WebView2) stays in
# the Linux build.
find_package(Threads REQUIRED)

# nlohmann's JSON is header-only: the cross build reads the distribution's copy,
# through a folder that holds nothing else, so that no other header of this
# machine's /usr/include can reach a Windows translation unit.
set(KORVO_HOST_HEADERS "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${KORVO_HOST_HEADERS}")
file(CREATE_LINK /usr/include/nlohmann "${KORVO_HOST_HEADERS}/nlohmann" SYMBOLIC)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE "${KORVO_HOST_HEADERS}")
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

include(cmake/libraries.cmake)

# Windows 10 and later: the handle-list and GetIfTable2 calls need Vista's API
# level at least.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

add_subdirectory(src/base)
add_subdirectory(src/platform)
add_subdirectory(src/core/shell)
add_subdirectory(src/core/storage)
add_subdirectory(src/core/signin)
add_subdirectory(src/core/updater)

# GoogleTest from the sources that the libgtest-dev package installs, built for
# the target.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)

enable_testing()
include(tests/windows.cmake)
