# Windows x86-64 against the Universal CRT; tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(EXTLIB_ZIG_TARGET x86_64-windows-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix wine)
include("${CMAKE_CURRENT_LIST_DIR}/../zig.cmake")
