# Guest mode (--guest) runs guest programs on Unicorn, from PyPI's unicorn
# package in .toolchain/python (Debian's 2.0.1 cannot run MIPS64 code), and
# reads them with a loader of our own. Unicorn is a library of the build
# machine, so guest mode is built where the target is the build machine:
# Linux x86-64, by Zig or by the system compiler. Elsewhere velkor-host says
# it has no guest mode.
set(EXTLIB_GUEST_MODE OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux" AND
   CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$" AND
   CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(EXTLIB_UNICORN "${PROJECT_SOURCE_DIR}/.toolchain/python/unicorn")
  if(EXISTS "${EXTLIB_UNICORN}/include/unicorn/unicorn.h" AND
     EXISTS "${EXTLIB_UNICORN}/lib/libunicorn.so.2")
    set(EXTLIB_GUEST_MODE ON)
  else()
    message(STATUS "velkor-host without guest mode: it needs machinery/tools/setup-debian.sh's unicorn "
                   "(in ${EXTLIB_UNICORN})")
  endif()
endif()
