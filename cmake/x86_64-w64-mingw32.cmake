# Cross build for win32-x64 with Debian's mingw-w64 (posix threads, so that
# std::thread works). Libraries come from the toolchain's root (zlib from
# libz-mingw-w64-dev) and from ZELTAMEND_WIN32_PREFIX, where
# scripts/win32-deps.sh installs liblzma, libxxhash and libdivsufsort.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_DLLTOOL x86_64-w64-mingw32-dlltool)
set(CMAKE_AR x86_64-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib CACHE FILEPATH "")
if(NOT ZELTAMEND_WIN32_PREFIX AND DEFINED ENV{ZELTAMEND_WIN32_PREFIX})
  set(ZELTAMEND_WIN32_PREFIX $ENV{ZELTAMEND_WIN32_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${ZELTAMEND_WIN32_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
