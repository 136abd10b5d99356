# What the Linux cross toolchains share (included by linux-aarch64.cmake,
# linux-armhf.cmake and linux-i686.cmake, which set linux_triple, the
# compiler's target, and linux_qemu, the emulator that runs its programs, or
# none where the build machine runs them itself).
set(CMAKE_SYSTEM_NAME Linux)
if(linux_triple)
  set(CMAKE_C_COMPILER ${linux_triple}-gcc)
  set(CMAKE_CXX_COMPILER ${linux_triple}-g++)
  set(CMAKE_FIND_ROOT_PATH /usr/${linux_triple})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()
# qemu-user, started by CTest for each test program, and by the tests for
# each run of the tool (tests/support/test_support.cc), since nothing here needs the
# kernel's binfmt_misc to know the target's programs.
if(linux_qemu)
  find_program(QEMU_USER_PROGRAM NAMES ${linux_qemu})
  if(QEMU_USER_PROGRAM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_USER_PROGRAM})
  endif()
endif()
