# Guest mode (--guest) runs guest programs on Unicorn, the release that
# machinery/tools/requirements.txt pins, from PyPI's wheel for the target,
# and reads them with a loader of our own. Unicorn is a library of the
# platform velkor-host runs on:
# - Linux x86-64 (Zig or the system compiler) and, natively on a Mac or a
#   Windows machine (the host presets): the unicorn package that pip
#   installs into .toolchain/python (Debian's 2.0.1 cannot run MIPS64 code);
# - Windows x86-64 built here (Zig; run under Wine): the win_amd64 wheel's
#   DLL, which machinery/tools/setup-debian.sh unpacks into
#   .toolchain/unicorn-win_amd64.
# The macOS dylib built here has no velkor-host that runs: its mod tests run
# the program in the build machine's velkor-host, each export call on the
# dylib's own code under the arm64 emulator (machinery/tests/macos/).
# Elsewhere velkor-host says it has no guest mode.
set(EXTLIB_GUEST_MODE OFF)
set(_extlib_unicorn "")
if(CMAKE_SYSTEM_NAME STREQUAL "Windows" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  if(CMAKE_HOST_SYSTEM_NAME STREQUAL "Windows")
    # MSVC (host-msvc) links the wheel's own static library, built by MSVC.
    set(_extlib_unicorn "${PROJECT_SOURCE_DIR}/.toolchain/python/unicorn")
    set(EXTLIB_UNICORN_LINK "${_extlib_unicorn}/lib/unicorn.lib")
  else()
    # Zig links the DLL through the import library setup-debian.sh makes.
    set(_extlib_unicorn "${PROJECT_SOURCE_DIR}/.toolchain/unicorn-win_amd64/unicorn")
    set(EXTLIB_UNICORN_LINK "${_extlib_unicorn}/lib/libunicorn.dll.a")
  endif()
  set(EXTLIB_UNICORN_RUNTIME "${_extlib_unicorn}/lib/unicorn.dll")
elseif(CMAKE_SYSTEM_NAME STREQUAL CMAKE_HOST_SYSTEM_NAME AND
       CMAKE_SYSTEM_PROCESSOR STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  set(_extlib_unicorn "${PROJECT_SOURCE_DIR}/.toolchain/python/unicorn")
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    set(EXTLIB_UNICORN_LINK "${_extlib_unicorn}/lib/libunicorn.so.2")
  elseif(CMAKE_SYSTEM_NAME STREQUAL "Darwin" AND CMAKE_SYSTEM_PROCESSOR STREQUAL "arm64")
    set(EXTLIB_UNICORN_LINK "${_extlib_unicorn}/lib/libunicorn.2.dylib")
  else()
    set(_extlib_unicorn "")
  endif()
  set(EXTLIB_UNICORN_RUNTIME "${EXTLIB_UNICORN_LINK}")
endif()
if(_extlib_unicorn)
  set(EXTLIB_UNICORN_INCLUDE "${_extlib_unicorn}/include")
  if(EXISTS "${EXTLIB_UNICORN_INCLUDE}/unicorn/unicorn.h" AND EXISTS "${EXTLIB_UNICORN_LINK}" AND
     EXISTS "${EXTLIB_UNICORN_RUNTIME}")
    set(EXTLIB_GUEST_MODE ON)
  else()
    message(STATUS "velkor-host without guest mode: it needs machinery/tools/setup-debian.sh's unicorn "
                   "(${EXTLIB_UNICORN_RUNTIME}; natively: pip install --target .toolchain/python "
                   "-r machinery/tools/requirements.txt)")
  endif()
endif()

# Where this preset's guest programs run (EXTLIB_GUEST_RUNS): in its own
# velkor-host (guest mode), or for the macOS dylib built on Linux x86-64
# (EXTLIB_GUEST_EMULATED) in the build machine's velkor-host, built for it
# (host/CMakeLists.txt), each export call on the dylib's own code under the
# arm64 emulator (--test-only-library-server).
set(EXTLIB_GUEST_EMULATED OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Darwin" AND CMAKE_CROSSCOMPILING AND
   CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(EXTLIB_GUEST_EMULATED ON)
endif()
if(EXTLIB_GUEST_MODE OR EXTLIB_GUEST_EMULATED)
  set(EXTLIB_GUEST_RUNS ON)
else()
  set(EXTLIB_GUEST_RUNS OFF)
endif()
