# The Windows test list (the cross build, cmake/windows.cmake): each
# `*_windows_test.cpp` is one GoogleTest program run under Wine as one ctest
# entry; each `*_windows_tool.cpp` a helper program that the tests start as a
# second Windows process, found beside the test program. The Linux build leaves
# these files out (tests/CMakeLists.txt).
set(KORVO_WINDOWS_TEST_BIN "${CMAKE_BINARY_DIR}/tests/bin")

# Each entry: the source under tests/ and the libraries it links (separated by
# ","). A test's name is its path with "/" as "_" (as in the Linux build), a
# helper's its file name.
set(KORVO_WINDOWS_TOOLS
  "core/updater/apply_windows_tool.cpp|shell32"
  "platform/process/child_windows_tool.cpp|shell32"
  "core/shell/lock_windows_tool.cpp|korvo_shell"
  "platform/loopback/forward_windows_tool.cpp|korvo_platform")
set(KORVO_WINDOWS_TESTS
  "platform/credentials/credentials_windows_test.cpp|korvo_desktop"
  "platform/loopback/loopback_windows_test.cpp|korvo_platform"
  "platform/node/node_windows_test.cpp|korvo_platform"
  "platform/process/process_windows_test.cpp|korvo_platform"
  "platform/registry/registry_windows_test.cpp|korvo_platform"
  "platform/system/system_windows_test.cpp|korvo_platform"
  "core/shell/paths_windows_test.cpp|korvo_shell"
  "core/shell/text_windows_test.cpp|korvo_shell"
  "core/storage/drives_windows_test.cpp|korvo_storage"
  "core/updater/apply_windows_test.cpp|korvo_updater"
  "core/shell/single_instance_windows_test.cpp|korvo_shell")

function(korvo_windows_program entry kind)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 source)
  list(GET fields 1 libraries)
  string(REPLACE "," ";" libraries "${libraries}")
  if(kind STREQUAL "test")
    string(REGEX REPLACE "\\.cpp$" "" name "${source}")
    string(REPLACE "/" "_" name "${name}")
  else()
    get_filename_component(name "${source}" NAME_WE)
  endif()
  add_executable(${name} "${CMAKE_CURRENT_LIST_DIR}/${source}")
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_LIST_DIR}" "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PRIVATE ${libraries} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${KORVO_WINDOWS_TEST_BIN}")
  if(kind STREQUAL "test")
    target_link_libraries(${name} PRIVATE gtest_main)
    add_dependencies(${name} korvo_windows_tools)
    # Under Wine a program's helper processes (the console host of a child, the
    # prefix's services) may keep its output open for a while after it ended:
    # the output goes to a file that the runner then shows, so that the runner
    # never waits on a pipe that such a process holds.
    set(turns)
    if(name STREQUAL "core_shell_single_instance_windows_test")
      # It binds the program's lock port, which is the machine's (127.0.0.1:47311,
      # and Wine's sockets live in its server, outside any network of the test's
      # own): test commands running at once take turns here.
      set(turns flock /tmp/korvo-test-lock-port.lock)
    endif()
    add_test(NAME ${name}
      COMMAND ${turns} sh -c "\"$0\" \"$1\" >\"$2\" 2>&1; status=$?; cat \"$2\"; exit $status"
              "${CMAKE_CROSSCOMPILING_EMULATOR}" "$<TARGET_FILE:${name}>"
              "${CMAKE_CURRENT_BINARY_DIR}/${name}.log")
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# The sign-in callback relay: a relay in the test program answering the
# program's own forward (the Linux helper's source) from a second process.
list(APPEND KORVO_WINDOWS_TOOLS "core/signin/oauth_forward_tool.cpp|korvo_signin")
list(APPEND KORVO_WINDOWS_TESTS "core/signin/oauth_bridge_relay_windows_test.cpp|korvo_signin")

# The error box: shown by one process, found by its title and pressed by a
# second one; user32 needs a display (scripts/test-windows gives it one).
list(APPEND KORVO_WINDOWS_TOOLS "platform/dialog/error_box_windows_tool.cpp|korvo_platform,gdi32")
list(APPEND KORVO_WINDOWS_TESTS "platform/dialog/dialog_windows_test.cpp|korvo_platform")

add_custom_target(korvo_windows_tools)
foreach(entry IN LISTS KORVO_WINDOWS_TOOLS)
  korvo_windows_program("${entry}" tool)
  string(REGEX REPLACE "\\|.*" "" source "${entry}")
  get_filename_component(name "${source}" NAME_WE)
  add_dependencies(korvo_windows_tools ${name})
endforeach()
foreach(entry IN LISTS KORVO_WINDOWS_TESTS)
  korvo_windows_program("${entry}" test)
endforeach()
# Binds the program's fixed lock port (127.0.0.1:47311).
set_tests_properties(core_shell_single_instance_windows_test PROPERTIES RESOURCE_LOCK korvo_lock_port)
