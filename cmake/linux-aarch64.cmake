# Cross-compiles the Linux program for 64-bit ARM with Debian's
# g++-aarch64-linux-gnu; its tests run under qemu-user (qemu-user-static).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(linux_triple aarch64-linux-gnu)
set(linux_qemu qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
