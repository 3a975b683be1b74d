# Building guest programs: big-endian MIPS o32 executables for velkor-host's
# guest mode, compiled for the guest CPU (not by the toolchain that builds
# the host) and linked by lld.
#
#   include(guest/guest_program.cmake)
#   extlib_add_guest_program(my_program SOURCES my_program.c LIBRARY extlib)
#
# builds my_program.elf in the current binary directory, with guest/'s entry
# point and linker script. LIBRARY is an extension library target
# (extlib_add_library) whose generated extlib_imports.h the program
# includes. COMPILER is clang (the default: clang of cmake/llvm.cmake's
# version, -march=ARCH) or gcc (Debian's gcc-mips-linux-gnu, -march=vr4300,
# the guest's own CPU); ARCH is clang's instruction set: mips3 (the
# default), mips2 or mips1.
# INCLUDE_DIRECTORIES adds header folders, COMPILE_OPTIONS further compiler
# options (-DNAME=VALUE, say).
#
# clang's MIPS III code passes 64-bit integers to a function in FPRs and
# returns them through memory, not in pairs of words as the o32 convention
# (and the exports) have them: extlib_imports.h refuses such a call under
# clang for MIPS III, saying so. GCC's code, and clang's for MIPS II, pass
# them as o32 does.
#
# Sets EXTLIB_GUEST_TOOLS_FOUND (clang and lld; EXTLIB_GUEST_GCC_FOUND for
# GCC) in the including scope; without them there are no guest programs.

set(EXTLIB_GUEST_DIR "${CMAKE_CURRENT_LIST_DIR}")
find_program(EXTLIB_GUEST_CC NAMES clang-${EXTLIB_LLVM_MAJOR} DOC "clang with the MIPS target, for guest programs")
find_program(EXTLIB_GUEST_GCC NAMES mips-linux-gnu-gcc DOC "GCC for big-endian MIPS, for guest programs")
find_program(EXTLIB_GUEST_LD NAMES ld.lld-${EXTLIB_LLVM_MAJOR} DOC "lld, for linking guest programs")
if(EXTLIB_GUEST_CC AND EXTLIB_GUEST_LD)
  set(EXTLIB_GUEST_TOOLS_FOUND TRUE)
else()
  set(EXTLIB_GUEST_TOOLS_FOUND FALSE)
endif()
if(EXTLIB_GUEST_GCC AND EXTLIB_GUEST_LD)
  set(EXTLIB_GUEST_GCC_FOUND TRUE)
else()
  set(EXTLIB_GUEST_GCC_FOUND FALSE)
endif()

# The compile command of guest code for COMPILER (clang or gcc) and ARCH,
# warnings as errors: a call whose argument converts to another kind of
# value (a fraction to an int, a pointer to an integer or back, a text,
# which is const, to a buffer) does not compile.
function(extlib_guest_compile_command out compiler arch)
  # __FILE__ (a failed check's message) relative to the source tree.
  set(common -ffreestanding -O2 -Wall -Wextra -Wfloat-conversion -Wwrite-strings -Werror
             "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=" "-I${EXTLIB_GUEST_DIR}")
  if(compiler STREQUAL "clang")
    if(NOT EXTLIB_GUEST_TOOLS_FOUND)
      message(FATAL_ERROR "extlib_add_guest_program: clang-${EXTLIB_LLVM_MAJOR} and "
                          "ld.lld-${EXTLIB_LLVM_MAJOR} are needed (Debian packages "
                          "clang-${EXTLIB_LLVM_MAJOR} and lld-${EXTLIB_LLVM_MAJOR})")
    endif()
    set(command "${EXTLIB_GUEST_CC}" --target=mips-unknown-none-elf -march=${arch} -mabi=32
                -mno-abicalls -fno-pic -nostdlibinc ${common})
  elseif(compiler STREQUAL "gcc")
    if(NOT EXTLIB_GUEST_GCC_FOUND)
      message(FATAL_ERROR "extlib_add_guest_program: COMPILER gcc needs mips-linux-gnu-gcc and "
                          "ld.lld-${EXTLIB_LLVM_MAJOR} (Debian packages gcc-mips-linux-gnu and "
                          "lld-${EXTLIB_LLVM_MAJOR})")
    endif()
    set(command "${EXTLIB_GUEST_GCC}" -march=vr4300 -mabi=32 -mfp32 -G0 -mno-abicalls -fno-pic
                ${common})
  else()
    message(FATAL_ERROR "extlib_add_guest_program: COMPILER is clang or gcc, not ${compiler}")
  endif()
  set(${out} ${command} PARENT_SCOPE)
endfunction()

function(extlib_add_guest_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "ARCH;COMPILER;LIBRARY"
                        "SOURCES;INCLUDE_DIRECTORIES;COMPILE_OPTIONS")
  if(NOT arg_COMPILER)
    set(arg_COMPILER clang)
  endif()
  if(NOT arg_ARCH)
    set(arg_ARCH mips3)
  elseif(arg_COMPILER STREQUAL "gcc")
    message(FATAL_ERROR "extlib_add_guest_program: ARCH is clang's; GCC builds for the vr4300")
  endif()
  extlib_guest_compile_command(command ${arg_COMPILER} ${arg_ARCH})
  set(depends "")
  if(arg_LIBRARY)
    get_target_property(imports ${arg_LIBRARY} EXTLIB_IMPORTS_HEADER)
    if(NOT imports)
      message(FATAL_ERROR "extlib_add_guest_program: ${arg_LIBRARY} is not an extension library "
                          "(extlib_add_library)")
    endif()
    get_filename_component(imports_dir "${imports}" DIRECTORY)
    list(APPEND command "-I${imports_dir}")
    list(APPEND depends "${imports}")
  endif()
  foreach(dir IN LISTS arg_INCLUDE_DIRECTORIES)
    list(APPEND command "-I${dir}")
  endforeach()
  list(APPEND command ${arg_COMPILE_OPTIONS})

  set(objects "")
  foreach(source IN LISTS arg_SOURCES ITEMS "${EXTLIB_GUEST_DIR}/guest_start.c")
    get_filename_component(source "${source}" ABSOLUTE)
    get_filename_component(stem "${source}" NAME_WE)
    set(object "${CMAKE_CURRENT_BINARY_DIR}/${name}.dir/${stem}.o")
    add_custom_command(OUTPUT "${object}"
      COMMAND ${command} -MD -MF "${object}.d" -c "${source}" -o "${object}"
      DEPENDS "${source}" ${depends} DEPFILE "${object}.d"
      COMMENT "Compiling guest code ${stem}.c for ${name} (${arg_COMPILER}, ${arg_ARCH})" VERBATIM)
    list(APPEND objects "${object}")
  endforeach()

  set(program "${CMAKE_CURRENT_BINARY_DIR}/${name}.elf")
  add_custom_command(OUTPUT "${program}"
    COMMAND "${EXTLIB_GUEST_LD}" -T "${EXTLIB_GUEST_DIR}/guest.ld" -o "${program}" ${objects}
    DEPENDS ${objects} "${EXTLIB_GUEST_DIR}/guest.ld"
    COMMENT "Linking guest program ${name}.elf" VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${program}")
endfunction()
