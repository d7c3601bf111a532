# Lays the installation's data files beside the executable in the build tree.
file(MAKE_DIRECTORY "${KORVO_INSTALL_LAYOUT}")
file(WRITE "${KORVO_INSTALL_LAYOUT}/VERSION" "${KORVO_VERSION}\n")
