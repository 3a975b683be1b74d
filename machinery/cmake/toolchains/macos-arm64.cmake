# macOS arm64 (Apple silicon). Its tests run the dylib's code under an arm64
# emulator (tests/macos/).
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
# Built for the oldest macOS the library runs on, in the target (Zig
# overrides -mmacosx-version-min), not for Zig's default, 13.0.
include("${CMAKE_CURRENT_LIST_DIR}/../platform_floors.cmake")
set(EXTLIB_ZIG_TARGET aarch64-macos.${EXTLIB_MACOS_FLOOR})
include("${CMAKE_CURRENT_LIST_DIR}/../zig.cmake")
# Zig's Mach-O linker cannot keep its own symbols out of the exports: link
# dynamic libraries with LLVM's ld64.lld (Debian's lld, of cmake/llvm.cmake's
# version) instead.
set(CMAKE_CXX_LINKER_LAUNCHER python3 "${CMAKE_CURRENT_LIST_DIR}/../zig/relink.py" macos)
set(CMAKE_C_LINKER_LAUNCHER ${CMAKE_CXX_LINKER_LAUNCHER})
