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
