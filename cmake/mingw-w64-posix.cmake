# Cross-builds the engine for 64-bit Windows with Debian's mingw-w64, posix
# thread model (the win32 model has no std::mutex). Use with
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-posix.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUARNEL_MINGW_ROOT /usr/x86_64-w64-mingw32 CACHE PATH "The mingw-w64 sysroot")

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries and headers come from the sysroot only; programs (cmake's own
# helpers) from the build machine.
set(CMAKE_FIND_ROOT_PATH "${QUARNEL_MINGW_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One .exe with nothing beside it: the C and C++ runtimes and winpthreads
# linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Wide-character Win32 entry points, Windows 7's API level at least, and
# 64-bit file offsets and sizes in the C runtime's types.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 _FILE_OFFSET_BITS=64)

# Test binaries run under Wine on the build machine.
find_program(QUARNEL_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(QUARNEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QUARNEL_WINE}")
endif()
