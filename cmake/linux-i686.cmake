# Builds the Linux program for 32-bit PCs with the host's g++ -m32
# (g++-12-multilib). An x86-64 kernel runs such programs itself, so the tests
# run natively, on the kernel's real 32-bit system call interface.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -march=i686")
set(CMAKE_CXX_FLAGS_INIT "-m32 -march=i686")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
