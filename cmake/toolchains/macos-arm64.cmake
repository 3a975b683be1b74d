# macOS arm64 (Apple silicon). Built here, but nothing here can run it.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(EXTLIB_ZIG_TARGET aarch64-macos)
include("${CMAKE_CURRENT_LIST_DIR}/../zig.cmake")
# Zig's Mach-O linker cannot keep its own symbols out of the exports: link
# dynamic libraries with LLVM's ld64.lld (Debian: lld-19) instead.
set(CMAKE_CXX_LINKER_LAUNCHER python3 "${CMAKE_CURRENT_LIST_DIR}/../zig/macos_link.py")
set(CMAKE_C_LINKER_LAUNCHER ${CMAKE_CXX_LINKER_LAUNCHER})
