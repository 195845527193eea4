# Cross-building for 64-bit Windows with Debian's mingw-w64 (the POSIX thread model, which
# std::thread and std::mutex need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
# The libraries built for it (scripts/windows-deps.sh), each in a folder of its own; kept in the
# cache, so that a build that configures again by itself still finds them.
if(DEFINED ENV{QV_WINDOWS_DEPS})
  set(QV_WINDOWS_DEPS "$ENV{QV_WINDOWS_DEPS}" CACHE STRING "Folders of the Windows libraries" FORCE)
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${QV_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# OpenSSL is built as static libraries; this makes FindOpenSSL add the system libraries they need.
set(OPENSSL_USE_STATIC_LIBS TRUE)
