# Packages the plug-in for users: the Windows build installs Mirevo.aex and a
# short text on where the host looks for plug-ins, side by side at the prefix.
if(WIN32 AND TARGET Mirevo)
  install(TARGETS Mirevo LIBRARY DESTINATION . RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/Mirevo-install.txt DESTINATION .)
endif()

if(WIN32)
  return()
endif()

# The Linux install: the renderer, the effect module and the descriptor where
# the renderer looks for them relative to itself, so that the tree can sit
# under any prefix (a package's /usr, a studio's /opt/velltrace, a shared
# file system for the farm). The folders are fixed, not GNUInstallDirs', whose
# lib/<multiarch> under /usr would move the module away from where the
# renderer looks.
set(VELLTRACE_INSTALL_BIN_DIR bin)
set(VELLTRACE_INSTALL_MODULE_DIR lib/velltrace)
set(VELLTRACE_INSTALL_DATA_DIR share/velltrace)
set(VELLTRACE_INSTALL_DOC_DIR share/doc/velltrace)

# The host learns the layout from here, relative to the executable's folder.
file(RELATIVE_PATH _vt_to_module /${VELLTRACE_INSTALL_BIN_DIR} /${VELLTRACE_INSTALL_MODULE_DIR})
file(RELATIVE_PATH _vt_to_data /${VELLTRACE_INSTALL_BIN_DIR} /${VELLTRACE_INSTALL_DATA_DIR})
target_compile_definitions(velltrace_host PRIVATE VELLTRACE_INSTALLED_MODULE_DIR="${_vt_to_module}"
                                                  VELLTRACE_INSTALLED_DATA_DIR="${_vt_to_data}")
if(TARGET velltrace_media)
  target_compile_definitions(velltrace_media PRIVATE VELLTRACE_INSTALLED_DATA_DIR="${_vt_to_data}")
endif()

if(NOT TARGET velltrace)
  return()
endif()

install(TARGETS velltrace RUNTIME DESTINATION ${VELLTRACE_INSTALL_BIN_DIR})
install(TARGETS Mirevo LIBRARY DESTINATION ${VELLTRACE_INSTALL_MODULE_DIR})
install(FILES ${VELLTRACE_DESCRIPTOR_BIN} DESTINATION ${VELLTRACE_INSTALL_DATA_DIR})
# The colour config for machines without one of their own.
install(FILES ${PROJECT_SOURCE_DIR}/share/colour/config.ocio
        DESTINATION ${VELLTRACE_INSTALL_DATA_DIR}/colour)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${VELLTRACE_INSTALL_DOC_DIR})
# The manual page and the shell completions, where man, bash-completion and
# zsh look for them.
install(FILES ${PROJECT_BINARY_DIR}/cli/velltrace.1 DESTINATION share/man/man1)
install(FILES ${PROJECT_BINARY_DIR}/cli/velltrace.bash
        DESTINATION share/bash-completion/completions RENAME velltrace)
install(FILES ${PROJECT_BINARY_DIR}/cli/_velltrace DESTINATION share/zsh/vendor-completions)
# The README's picture, at the same path relative to it.
install(FILES ${PROJECT_SOURCE_DIR}/docs/contact_sheet.png
        DESTINATION ${VELLTRACE_INSTALL_DOC_DIR}/docs)

# `cpack -G DEB` in the build folder: a Debian package whose dependencies are
# found by dpkg-shlibdeps from the libraries the renderer links.
set(VELLTRACE_PACKAGE_CONTACT "Velltrace developers" CACHE STRING
    "The Debian package's maintainer, \"Name <address>\"")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velltrace)
set(CPACK_PACKAGE_VENDOR "Velltrace developers")
set(CPACK_PACKAGE_CONTACT "${VELLTRACE_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Motion-blur effect and its command-line renderer")
set(CPACK_PACKAGE_DESCRIPTION
    "velltrace renders layers through the Mirevo motion-blur effect in its own host, \
the way the compositing host drives it, to image sequences and movies, locally or on \
a Slurm cluster.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
