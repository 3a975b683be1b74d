# Linux x86-64, against glibc 2.34: the oldest glibc whose libc.so.6 holds
# the threads API too, so the library needs no libpthread.so.0.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(EXTLIB_ZIG_TARGET x86_64-linux-gnu.2.34)
include("${CMAKE_CURRENT_LIST_DIR}/../zig.cmake")
