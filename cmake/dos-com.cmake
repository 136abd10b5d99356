# Builds ADDONTGL.COM, the MS-DOS program, with the host's g++ in its -m16 mode
# (32-bit code with 16-bit defaults, so a 386 or later) and a flat .COM image
# laid out by dos/com.ld. Needs g++-multilib for the 32-bit headers.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMAKE_CXX_COMPILER g++)
# The test programs CMake builds to check the compiler cannot be linked as a
# .COM; compiling them is check enough.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# -fno-gnu-unique: ld resolves some references to a "unique" inline variable
# (IoStatus) to address 0 when it writes a flat binary.
set(CMAKE_CXX_FLAGS_INIT
    "-m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -fno-pic -fno-pie \
-fno-stack-protector -fno-asynchronous-unwind-tables -fno-threadsafe-statics -fno-gnu-unique \
-fno-tree-loop-distribute-patterns -ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostdlib -static -no-pie -Wl,--gc-sections")
set(ADDON_TOGGLE_DOS ON CACHE BOOL "Build the MS-DOS program ADDONTGL.COM and nothing else")
