# Cross build for 64-bit Windows with Debian's mingw-w64. The posix flavour of
# the compilers is used because the host's thread pool needs std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_vt_mingw x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${_vt_mingw}-gcc-posix ${_vt_mingw}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_vt_mingw}-g++-posix ${_vt_mingw}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${_vt_mingw}-windres windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${_vt_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything we build for Windows carries its C++ runtime inside, so that it
# needs only the system's libraries at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Programs built for Windows run under wine when driven from the build tree.
find_program(VELLTRACE_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VELLTRACE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELLTRACE_WINE})
endif()
