# The reader of Windows library files (resources, exports, imports) and the
# decoder of the descriptor resource found in them. Standard library only, so
# it builds for every target.
add_library(velltrace_pe STATIC ${CMAKE_CURRENT_LIST_DIR}/pe_image.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/descriptor.cpp)
target_include_directories(velltrace_pe PUBLIC ${PROJECT_SOURCE_DIR})
