# Building guest programs: big-endian MIPS o32 executables for velkor-host's
# guest mode, compiled by clang and linked by lld for the guest CPU (not by
# the toolchain that builds the host).
#
#   include(guest/guest_program.cmake)
#   velkor_add_guest_program(my_program SOURCES my_program.c)
#
# builds my_program.elf in the current binary directory, with guest/'s entry
# point and linker script. ARCH is the instruction set (mips3, the default,
# or mips2, mips1); INCLUDE_DIRECTORIES adds header folders, COMPILE_OPTIONS
# further compiler options (-DNAME=VALUE, say).
#
# clang's MIPS III code for the o32 ABI passes 64-bit integer arguments in
# FPRs and returns a 64-bit integer through memory, which is not the o32
# convention (pairs of argument words, r2:r3) that the library's exports
# follow. Build code that passes or returns 64-bit integers across an import
# for MIPS II, or pass them as two 32-bit halves. Sets
# VELKOR_GUEST_TOOLS_FOUND in the including scope; without the tools there
# are no guest programs to build.

set(VELKOR_GUEST_DIR "${CMAKE_CURRENT_LIST_DIR}")
find_program(VELKOR_GUEST_CC NAMES clang-19 DOC "clang with the MIPS target, for guest programs")
find_program(VELKOR_GUEST_LD NAMES ld.lld-19 DOC "lld, for linking guest programs")
if(VELKOR_GUEST_CC AND VELKOR_GUEST_LD)
  set(VELKOR_GUEST_TOOLS_FOUND TRUE)
else()
  set(VELKOR_GUEST_TOOLS_FOUND FALSE)
endif()

function(velkor_add_guest_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "ARCH" "SOURCES;INCLUDE_DIRECTORIES;COMPILE_OPTIONS")
  if(NOT VELKOR_GUEST_TOOLS_FOUND)
    message(FATAL_ERROR "velkor_add_guest_program: clang-19 and ld.lld-19 are needed "
                        "(Debian packages clang-19 and lld-19)")
  endif()
  if(NOT arg_ARCH)
    set(arg_ARCH mips3)
  endif()
  set(flags --target=mips-unknown-none-elf -march=${arg_ARCH} -mabi=32 -mno-abicalls -fno-pic
            -ffreestanding -nostdlibinc -O2 -Wall -Wextra -Werror -I${VELKOR_GUEST_DIR})
  foreach(dir IN LISTS arg_INCLUDE_DIRECTORIES)
    list(APPEND flags -I${dir})
  endforeach()
  list(APPEND flags ${arg_COMPILE_OPTIONS})

  set(objects "")
  foreach(source IN LISTS arg_SOURCES ITEMS "${VELKOR_GUEST_DIR}/guest_start.c")
    get_filename_component(source "${source}" ABSOLUTE)
    get_filename_component(stem "${source}" NAME_WE)
    set(object "${CMAKE_CURRENT_BINARY_DIR}/${name}.dir/${stem}.o")
    add_custom_command(OUTPUT "${object}"
      COMMAND "${VELKOR_GUEST_CC}" ${flags} -MD -MF "${object}.d" -c "${source}" -o "${object}"
      DEPENDS "${source}" DEPFILE "${object}.d"
      COMMENT "Compiling guest code ${stem}.c for ${name} (${arg_ARCH})" VERBATIM)
    list(APPEND objects "${object}")
  endforeach()

  set(program "${CMAKE_CURRENT_BINARY_DIR}/${name}.elf")
  add_custom_command(OUTPUT "${program}"
    COMMAND "${VELKOR_GUEST_LD}" -T "${VELKOR_GUEST_DIR}/guest.ld" -o "${program}" ${objects}
    DEPENDS ${objects} "${VELKOR_GUEST_DIR}/guest.ld"
    COMMENT "Linking guest program ${name}.elf" VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${program}")
endfunction()
