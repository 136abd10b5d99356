# Cross-compiles the Windows program with Debian's MinGW-w64
# and runs its tests under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
# posix for the tests (GoogleTest needs its threads), win32 for the program
# that ships: the posix model links winpthread, which needs Vista.
set(ADDON_TOGGLE_MINGW_THREADS posix CACHE STRING "MinGW-w64 thread model: posix or win32")
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-${ADDON_TOGGLE_MINGW_THREADS})
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-${ADDON_TOGGLE_MINGW_THREADS})
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(WINE_PROGRAM NAMES wine64 wine REQUIRED)
# Through a wrapper that starts a test program again when wine failed to start
# it, and only then (see the script).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/run-under-wine ${WINE_PROGRAM})
# The header says the oldest Windows the program runs on: XP x64 and Server 2003
# (5.2), which loads no program that asks for a later version.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--major-os-version,5,--minor-os-version,2,\
--major-subsystem-version,5,--minor-subsystem-version,2")
