# macOS arm64 (Apple silicon). Built here, but nothing here can run it.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(EXTLIB_ZIG_TARGET aarch64-macos)
include("${CMAKE_CURRENT_LIST_DIR}/../zig.cmake")
