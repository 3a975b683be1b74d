# Windows x86-64 against the Universal CRT; tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(EXTLIB_ZIG_TARGET x86_64-windows-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix wine)
include("${CMAKE_CURRENT_LIST_DIR}/../zig.cmake")
# A DLL that keeps its debug information in a PDB is linked as tightly as a
# stripped one (zig/relink.py says why Zig alone does not).
set(CMAKE_CXX_LINKER_LAUNCHER python3 "${CMAKE_CURRENT_LIST_DIR}/../zig/relink.py" windows)
set(CMAKE_C_LINKER_LAUNCHER ${CMAKE_CXX_LINKER_LAUNCHER})
