# Cross-compiles the Linux program for 32-bit ARM (ARMv7, hard float) with
# Debian's g++-arm-linux-gnueabihf; its tests run under qemu-user
# (qemu-user-static).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(linux_triple arm-linux-gnueabihf)
set(linux_qemu qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
