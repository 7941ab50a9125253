# Packages the plug-in for users: the Windows build installs Mirevo.aex and a
# short text on where the host looks for plug-ins, side by side at the prefix.
if(WIN32 AND TARGET Mirevo)
  install(TARGETS Mirevo LIBRARY DESTINATION . RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/Mirevo-install.txt DESTINATION .)
endif()
