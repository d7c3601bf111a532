# Lays the installation's data files beside the executable in the build tree.
file(MAKE_DIRECTORY "${KORVO_INSTALL_LAYOUT}")
file(WRITE "${KORVO_INSTALL_LAYOUT}/VERSION" "${KORVO_VERSION}\n")
# The window icon (Linux and macOS).
configure_file("${CMAKE_SOURCE_DIR}/packaging/icons/dovrel.png"
  "${KORVO_INSTALL_LAYOUT}/packaging/icons/dovrel.png" COPYONLY)
