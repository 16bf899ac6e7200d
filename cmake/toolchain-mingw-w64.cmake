# Cross compilation for 64-bit Windows with Debian's mingw-w64 (g++ 12, POSIX thread model, so
# std::thread and std::jthread work). Libraries are looked up only under VORTA_WIN_PREFIX, the
# library cache scripts/build-windows.sh fills; never under the host's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VORTA_WIN_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VORTA_WIN_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORTA_WIN_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VORTA_WIN_TRIPLE}-windres)
set(CMAKE_AR ${VORTA_WIN_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VORTA_WIN_TRIPLE}-ranlib CACHE FILEPATH "")

# try_compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORTA_WIN_PREFIX)
if(NOT VORTA_WIN_PREFIX)
  message(FATAL_ERROR "set VORTA_WIN_PREFIX to the library cache prefix (scripts/build-windows.sh does)")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${VORTA_WIN_TRIPLE} ${VORTA_WIN_PREFIX})
set(CMAKE_PREFIX_PATH ${VORTA_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# pkg-config answers from the prefix only.
set(ENV{PKG_CONFIG_LIBDIR} ${VORTA_WIN_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained executable: the C and C++ runtimes and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The shipped build is optimised like most Windows software (-O2); -O3 only makes the cross
# build slower.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
