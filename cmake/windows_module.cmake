# Makes the effect's module the library the host loads on Windows: Mirevo.aex
# with the descriptor resource and the manifest, exporting only MainEntry under
# its plain name, and carrying its C and C++ runtimes inside so that it needs
# nothing but the system's libraries. Elsewhere the module stays as it is.

function(velltrace_package_module target)
  if(NOT WIN32)
    return()
  endif()
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME Mirevo SUFFIX ".aex")
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/shell/dll_main.cpp
                                   $<TARGET_OBJECTS:velltrace_resources>)
  # The definition file lists the exports; nothing else is exported even if
  # some object marks more.
  # No time stamp, so that the same sources give the same file; the shipped
  # builds drop the symbols that static runtimes bring along.
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++
                      ${VELLTRACE_MODULE_DEFINITION} -Wl,--exclude-all-symbols
                      -Wl,--no-insert-timestamp $<$<CONFIG:Release,MinSizeRel>:-s>)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${VELLTRACE_MODULE_DEFINITION})
  add_dependencies(${target} velltrace_descriptor_files velltrace_resources)
endfunction()
