# The oldest system each deliverable runs on, set here and nowhere else.
# The toolchain files build for it, the Windows link writes it into the DLL's
# header (extlib.cmake), the players' README states it (release/package.cmake),
# and the verifier, to which verifier_expectations.json hands it, fails a file
# that needs a newer system. The `floors` test checks that README.md and
# docs/ state the same. Raising one drops the players of the older systems.
#
# glibc 2.34   the oldest glibc whose libc.so.6 holds the threads API too, so
#              the library needs no libpthread.so.0
# macOS 11.0   the first macOS for Apple silicon: every such Mac runs it
# Windows 10.0 the oldest Windows with the Universal CRT built in
set(EXTLIB_GLIBC_FLOOR 2.34)
set(EXTLIB_MACOS_FLOOR 11.0)
set(EXTLIB_WINDOWS_FLOOR 10.0)

# What the players' README says each library runs on: the floor, and the
# systems that meet it (which a raised floor changes too).
set(EXTLIB_FLOOR_TEXT_linux-x86_64
    "x86-64 Linux with glibc ${EXTLIB_GLIBC_FLOOR} or later (Debian 12, Ubuntu 22.04, Fedora 35, RHEL 9 and later)")
string(REGEX REPLACE "\\..*" "" _extlib_major "${EXTLIB_MACOS_FLOOR}")
set(EXTLIB_FLOOR_TEXT_macos-arm64 "macOS ${_extlib_major} (Big Sur) or later on Apple silicon")
string(REGEX REPLACE "\\..*" "" _extlib_major "${EXTLIB_WINDOWS_FLOOR}")
set(EXTLIB_FLOOR_TEXT_windows-x86_64 "64-bit Windows ${_extlib_major} or later")
