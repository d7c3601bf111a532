# Makes the Debian package of a build tree into a fresh folder:
#   cmake -D CPACK=<cpack> -D CONFIG=<build>/CPackConfig.cmake -D OUTPUT=<folder> -P make_deb.cmake
file(REMOVE_RECURSE "${OUTPUT}")
file(MAKE_DIRECTORY "${OUTPUT}")
execute_process(COMMAND "${CPACK}" -G DEB --config "${CONFIG}" -B "${OUTPUT}"
  WORKING_DIRECTORY "${OUTPUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack -G DEB failed: ${status}")
endif()
