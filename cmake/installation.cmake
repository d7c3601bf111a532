# Lays the installation's data files beside the executable in the build tree.
file(MAKE_DIRECTORY "${KORVO_INSTALL_LAYOUT}")
file(WRITE "${KORVO_INSTALL_LAYOUT}/VERSION" "${KORVO_VERSION}\n")
# The window icon (Linux and macOS).
configure_file("${CMAKE_SOURCE_DIR}/packaging/icons/dovrel.png"
  "${KORVO_INSTALL_LAYOUT}/packaging/icons/dovrel.png" COPYONLY)


# The CA certificate bundle: the only trust store of the program's HTTPS
# connections. Copied from the distribution's bundle; the program refuses to
# start without it.
set(KORVO_CA_BUNDLE_SOURCE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle installed as the program's CA certificates")
if(NOT EXISTS "${KORVO_CA_BUNDLE_SOURCE}")
  message(FATAL_ERROR "CA bundle ${KORVO_CA_BUNDLE_SOURCE} not found (package ca-certificates)")
endif()
configure_file("${KORVO_CA_BUNDLE_SOURCE}" "${KORVO_INSTALL_LAYOUT}/cacert.pem" COPYONLY)

# The build environment fixed into the installation (BUILD_ENV: dev, stage or
# prod). Empty in development builds: then there is no BUILD_ENV file and the
# program takes DOVREL_ENV, else "dev".
set(KORVO_BUILD_ENV "" CACHE STRING "Build environment written to the installation's BUILD_ENV file (empty: no file)")
if(KORVO_BUILD_ENV AND NOT KORVO_BUILD_ENV MATCHES "^(dev|stage|prod)$")
  message(FATAL_ERROR "KORVO_BUILD_ENV is '${KORVO_BUILD_ENV}', expected one of dev/stage/prod")
endif()
if(KORVO_BUILD_ENV)
  file(WRITE "${KORVO_INSTALL_LAYOUT}/BUILD_ENV" "${KORVO_BUILD_ENV}\n")
else()
  file(REMOVE "${KORVO_INSTALL_LAYOUT}/BUILD_ENV")
endif()

# The web page the main window shows (ui/dist, index.html at its top). It is built
# elsewhere; without one the stand-in page of packaging/standin-ui is installed.
set(KORVO_UI_DIR "" CACHE PATH "Folder of the built UI bundle (empty: the stand-in page)")
file(REMOVE_RECURSE "${KORVO_INSTALL_LAYOUT}/ui/dist")
if(KORVO_UI_DIR)
  if(NOT EXISTS "${KORVO_UI_DIR}/index.html")
    message(FATAL_ERROR "KORVO_UI_DIR ${KORVO_UI_DIR} holds no index.html")
  endif()
  file(COPY "${KORVO_UI_DIR}/" DESTINATION "${KORVO_INSTALL_LAYOUT}/ui/dist")
  file(GLOB_RECURSE _ui_files "${KORVO_UI_DIR}/*")
else()
  message(STATUS "No UI bundle given (KORVO_UI_DIR): installing the stand-in page")
  file(GLOB_RECURSE _ui_files "${CMAKE_SOURCE_DIR}/packaging/standin-ui/*")
  configure_file("${CMAKE_SOURCE_DIR}/packaging/standin-ui/index.html"
    "${KORVO_INSTALL_LAYOUT}/ui/dist/index.html" @ONLY)
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_ui_files})

# `cmake --install`: the installation folder "Dovrel" under the prefix, laid out
# as in the build tree. Its name matters: an update archive holds a folder of the
# installation folder's name, which replaces it.
set(KORVO_INSTALL_FOLDER "Dovrel")
install(TARGETS Dovrel RUNTIME DESTINATION "${KORVO_INSTALL_FOLDER}" COMPONENT program)
install(TARGETS korvo_page_module LIBRARY DESTINATION "${KORVO_INSTALL_FOLDER}/page-module" COMPONENT program)
install(FILES "${KORVO_INSTALL_LAYOUT}/VERSION" "${KORVO_INSTALL_LAYOUT}/cacert.pem"
  DESTINATION "${KORVO_INSTALL_FOLDER}" COMPONENT program)
if(KORVO_BUILD_ENV)
  install(FILES "${KORVO_INSTALL_LAYOUT}/BUILD_ENV" DESTINATION "${KORVO_INSTALL_FOLDER}" COMPONENT program)
endif()
install(FILES "${CMAKE_SOURCE_DIR}/packaging/icons/dovrel.png"
  DESTINATION "${KORVO_INSTALL_FOLDER}/packaging/icons" COMPONENT program)
install(DIRECTORY "${KORVO_INSTALL_LAYOUT}/ui/dist/"
  DESTINATION "${KORVO_INSTALL_FOLDER}/ui/dist" COMPONENT program)
# Only the .deb holds the component "desktop": it registers the program with the
# desktop (the menu entry that hands signinwithapple:// and korvo:// links to
# /opt/Dovrel/Dovrel, and its icon), gives it a command and carries the files
# Debian asks of every package.
install(FILES "${CMAKE_SOURCE_DIR}/packaging/linux/dovrel.desktop"
  DESTINATION /usr/share/applications COMPONENT desktop EXCLUDE_FROM_ALL)
install(FILES "${CMAKE_SOURCE_DIR}/packaging/icons/dovrel.png"
  DESTINATION /usr/share/pixmaps COMPONENT desktop EXCLUDE_FROM_ALL)
# The icon in the theme folder of its size, where the desktop looks first.
file(READ "${CMAKE_SOURCE_DIR}/packaging/icons/dovrel.png" _icon_header LIMIT 24 HEX)
string(SUBSTRING "${_icon_header}" 32 8 _icon_width_hex)
string(SUBSTRING "${_icon_header}" 40 8 _icon_height_hex)
math(EXPR _icon_width "0x${_icon_width_hex}")
math(EXPR _icon_height "0x${_icon_height_hex}")
if(NOT _icon_width EQUAL _icon_height)
  message(FATAL_ERROR "packaging/icons/dovrel.png is ${_icon_width}x${_icon_height}: a theme icon must be square")
endif()
install(FILES "${CMAKE_SOURCE_DIR}/packaging/icons/dovrel.png"
  DESTINATION "/usr/share/icons/hicolor/${_icon_width}x${_icon_height}/apps" COMPONENT desktop EXCLUDE_FROM_ALL)
# The command: /usr/bin/dovrel, a link to the program (which finds its folder
# through the link).
set(KORVO_PACKAGE_FILES "${CMAKE_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${KORVO_PACKAGE_FILES}")
file(CREATE_LINK "/opt/${KORVO_INSTALL_FOLDER}/Dovrel" "${KORVO_PACKAGE_FILES}/dovrel" SYMBOLIC)
install(FILES "${KORVO_PACKAGE_FILES}/dovrel" DESTINATION /usr/bin COMPONENT desktop EXCLUDE_FROM_ALL)
# What Debian asks of every package: the command's manual page, the copyright
# file, the changelog (both compressed at the highest level, without a time
# stamp), and the one lintian tag the folder in /opt earns, with its reason.
foreach(_doc changelog dovrel.1)
  execute_process(COMMAND gzip -9n --stdout "${CMAKE_SOURCE_DIR}/packaging/linux/${_doc}"
    OUTPUT_FILE "${KORVO_PACKAGE_FILES}/${_doc}.gz" RESULT_VARIABLE _gzip_status)
  if(NOT _gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip of packaging/linux/${_doc} failed: ${_gzip_status}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/packaging/linux/${_doc}")
endforeach()
install(FILES "${KORVO_PACKAGE_FILES}/dovrel.1.gz" DESTINATION /usr/share/man/man1 COMPONENT desktop EXCLUDE_FROM_ALL)
install(FILES "${CMAKE_SOURCE_DIR}/packaging/linux/copyright" "${KORVO_PACKAGE_FILES}/changelog.gz"
  DESTINATION /usr/share/doc/korvo-desktop COMPONENT desktop EXCLUDE_FROM_ALL)
install(FILES "${CMAKE_SOURCE_DIR}/packaging/linux/lintian-overrides"
  DESTINATION /usr/share/lintian/overrides RENAME korvo-desktop COMPONENT desktop EXCLUDE_FROM_ALL)

# CPack: the Linux update archive (TGZ, the folder "Dovrel" at its top) and the
# .deb (the same folder under /opt, with the desktop entry).
set(CPACK_PACKAGE_NAME "korvo-desktop")
set(CPACK_PACKAGE_VENDOR "KORVO")
set(CPACK_PACKAGE_VERSION "${KORVO_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "KORVO Desktop: dashcam footage, telemetry and uploads")
set(CPACK_PACKAGE_FILE_NAME "Dovrel-${KORVO_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_COMPONENTS_ALL program desktop)
# The extended description (CPack would escape the apostrophes of a description
# file as XML).
file(READ "${CMAKE_SOURCE_DIR}/packaging/linux/description" CPACK_PACKAGE_DESCRIPTION)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/packaging/linux/description")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "KORVO Desktop team <desktop@korvo.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The program is stripped in the .deb; its symbols go to the -dbgsym package
# beside it (korvo-desktop-dbgsym_<version>_<arch>.ddeb, the file under
# /usr/lib/debug/.build-id that the program's debug link names).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_SOURCE_DIR}/packaging/cpack_generators.cmake")
include(CPack)
