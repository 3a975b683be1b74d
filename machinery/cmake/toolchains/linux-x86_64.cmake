# Linux x86-64, against the oldest glibc the library runs on.
include("${CMAKE_CURRENT_LIST_DIR}/../platform_floors.cmake")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(EXTLIB_ZIG_TARGET x86_64-linux-gnu.${EXTLIB_GLIBC_FLOOR})
include("${CMAKE_CURRENT_LIST_DIR}/../zig.cmake")
