# Linux arm64: not a deliverable. Runs the library's code and its tests under
# qemu-user, as the nearest stand-in for the macOS arm64 build; against the
# Linux deliverable's glibc.
include("${CMAKE_CURRENT_LIST_DIR}/../platform_floors.cmake")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(EXTLIB_ZIG_TARGET aarch64-linux-gnu.${EXTLIB_GLIBC_FLOOR})
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/aarch64-linux-gnu)
include("${CMAKE_CURRENT_LIST_DIR}/../zig.cmake")
