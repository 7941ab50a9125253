# The effect: a static library that the tests link, and the loadable module
# the host opens, which exports MainEntry and nothing else.
set(VELLTRACE_EFFECT_SOURCES
  ${PROJECT_SOURCE_DIR}/shell/about.cpp
  ${PROJECT_SOURCE_DIR}/shell/commands.cpp
  ${PROJECT_SOURCE_DIR}/shell/main_entry.cpp
  ${PROJECT_SOURCE_DIR}/params/params.cpp
  ${PROJECT_SOURCE_DIR}/render/driver.cpp
  ${PROJECT_SOURCE_DIR}/render/plan.cpp
)

add_library(velltrace_effect STATIC ${VELLTRACE_EFFECT_SOURCES})
target_include_directories(velltrace_effect PUBLIC ${PROJECT_SOURCE_DIR})
set_target_properties(velltrace_effect PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
)

# The module is built from the library's own objects, so that nothing the
# linker would drop from an archive is lost.
add_library(Mirevo MODULE $<TARGET_OBJECTS:velltrace_effect>)
include(${PROJECT_SOURCE_DIR}/cmake/windows_module.cmake)
velltrace_package_module(Mirevo)
set_target_properties(Mirevo PROPERTIES
  PREFIX ""
  OUTPUT_NAME Mirevo
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LINKER_LANGUAGE CXX
)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(_vt_effect_map ${PROJECT_SOURCE_DIR}/shell/mirevo.map)
  target_link_options(Mirevo PRIVATE -Wl,--version-script=${_vt_effect_map})
  set_property(TARGET Mirevo APPEND PROPERTY LINK_DEPENDS ${_vt_effect_map})
endif()
