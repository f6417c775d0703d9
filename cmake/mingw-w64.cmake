# Cross-compiling the Windows programs on Linux with MinGW-w64 (posix threads,
# static executables). VESK_WINDOWS_DEPS names the prefix that
# scripts/windows-deps.sh filled with the libraries built for Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VESK_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VESK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VESK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VESK_MINGW_TRIPLE}-windres)

if(NOT VESK_WINDOWS_DEPS AND DEFINED ENV{VESK_WINDOWS_DEPS})
  set(VESK_WINDOWS_DEPS "$ENV{VESK_WINDOWS_DEPS}")
endif()
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESK_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${VESK_MINGW_TRIPLE} ${VESK_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .dll.a)

# No MinGW runtime DLLs need to lie beside the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test discovery and ctest run the programs under wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# The static zlib, not its import library.
set(ZLIB_LIBRARY /usr/${VESK_MINGW_TRIPLE}/lib/libz.a CACHE FILEPATH "")
set(ZLIB_INCLUDE_DIR /usr/${VESK_MINGW_TRIPLE}/include CACHE PATH "")
