# The reader of Windows library files (resources, exports, imports) and of the
# descriptor resource. Standard library only, so it builds for every target.
add_library(velltrace_pe STATIC ${CMAKE_CURRENT_LIST_DIR}/pe_resources.cpp)
target_include_directories(velltrace_pe PUBLIC ${PROJECT_SOURCE_DIR})
