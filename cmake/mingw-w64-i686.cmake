# Cross-compiles the 32-bit Windows program with Debian's MinGW-w64, for
# 32-bit Windows and the DOS hosts that still run there, from Windows XP on.
# Wine runs it when it has its 32-bit part (wine32).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
# posix for the tests (GoogleTest needs its threads), win32 for the program
# that ships: the posix model links winpthread, which needs Vista.
set(ADDON_TOGGLE_MINGW_THREADS posix CACHE STRING "MinGW-w64 thread model: posix or win32")
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-${ADDON_TOGGLE_MINGW_THREADS})
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-${ADDON_TOGGLE_MINGW_THREADS})
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(WINE_PROGRAM NAMES wine)
if(WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_PROGRAM})
endif()
# The header says the oldest Windows the program runs on: XP
# (5.1), which loads no program that asks for a later version.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--major-os-version,5,--minor-os-version,1,\
--major-subsystem-version,5,--minor-subsystem-version,1")
