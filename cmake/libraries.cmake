# What the program's libraries share, and the link tables of the programs that
# exercise them. Each library's source list stands in a CMakeLists.txt beside its
# sources; src/CMakeLists.txt names them in the order of their layers.

# The operating system being built for, as the source lists name it.
if(WIN32)
  set(KORVO_OS WINDOWS)
elseif(APPLE)
  set(KORVO_OS MACOS)
else()
  set(KORVO_OS LINUX)
endif()

# The headers that most of the program's code includes, compiled once and used by
# every library (a precompiled header is only used with the compiler flags it was
# made with, so all libraries share these settings).
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/korvo_pch.cpp"
  CONTENT "// The translation unit that compiles the libraries' shared precompiled headers.\n")
add_library(korvo_pch OBJECT "${CMAKE_BINARY_DIR}/korvo_pch.cpp")
target_link_libraries(korvo_pch PRIVATE Threads::Threads nlohmann_json::nlohmann_json)
target_precompile_headers(korvo_pch PRIVATE
  <nlohmann/json.hpp> <filesystem> <string> <vector> <map> <functional> <mutex> <optional>)

# korvo_library(<name> <source>...)
# One of the program's static libraries, with warnings, the include root src/
# (headers are named from there: "core/shell/fileio.h", "platform/file/file.h") and the
# shared precompiled headers.
function(korvo_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_precompile_headers(${name} REUSE_FROM korvo_pch)
endfunction()

# korvo_os_sources(<library> [POSIX <source>...] [LINUX <source>...]
#                  [MACOS <source>...] [WINDOWS <source>...])
# Adds the sources of the operating system being built for: one file per system
# for each facility (`<name>_posix.cpp` for Linux and macOS, `<name>_linux.cpp`,
# `<name>_windows.cpp`, ...), chosen here rather than by #if around whole files.
function(korvo_os_sources library)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "POSIX;LINUX;MACOS;WINDOWS")
  set(sources ${arg_${KORVO_OS}})
  if(NOT KORVO_OS STREQUAL "WINDOWS")
    list(APPEND sources ${arg_POSIX})
  endif()
  target_sources(${library} PRIVATE ${sources})
endfunction()

# korvo_links(<program> [<library>...])
# An entry of a link table: the libraries that one test, helper program,
# benchmark or fuzzer links besides what every program of its kind links (the
# library it exercises brings the layers below it). korvo_link_listed(<target>
# <program>) applies the entry and stops the configuration when there is none, so
# that no program links more than it needs by default.
macro(korvo_links program)
  set(KORVO_LINKS_${program} ${ARGN})
  list(APPEND KORVO_LINKED_PROGRAMS ${program})
endmacro()

function(korvo_link_listed target program)
  if(NOT program IN_LIST KORVO_LINKED_PROGRAMS)
    message(FATAL_ERROR "${program}: add korvo_links(${program} <libraries>) to the link table "
                        "in ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt")
  endif()
  if(KORVO_LINKS_${program})
    target_link_libraries(${target} PRIVATE ${KORVO_LINKS_${program}})
  endif()
endfunction()
