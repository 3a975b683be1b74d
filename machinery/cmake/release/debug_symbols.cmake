# Release builds with Zig ship stripped files and keep their debug
# information beside them, for reading a crash from a player's machine:
#   Linux    lib<name>.so.debug: the DWARF, which the library names in its
#            .gnu_debuglink; both carry the same GNU build-id
#   Windows  lib<name>.pdb, written by the linker; the DLL's debug directory
#            names it by file name alone (Zig links with /PDBALTPATH)
#   macOS    lib<name>.dylib.dSYM, which dsymutil makes from the debug map of
#            the unstripped link; the same UUID is in both
# Debuggers and llvm-symbolizer find each beside its library.

# The LLVM tools used here are found by cmake/llvm.cmake.

# extlib_keep_debug_info_beside(<target>): for a library whose code has debug
# information (extlib_apply_compile_flags). A test-only dylib whose target
# property EXTLIB_KEEP_LOCAL_SYMBOLS is true keeps its local symbols (the
# verifier must fail it).
function(extlib_keep_debug_info_beside target)
  if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
    return()
  endif()
  set(file "$<TARGET_FILE:${target}>")
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    if(NOT EXTLIB_LLVM_OBJCOPY)
      message(FATAL_ERROR "llvm-objcopy not found (machinery/tools/setup-debian.sh installs "
                          "llvm-${EXTLIB_LLVM_MAJOR})")
    endif()
    target_link_options(${target} PRIVATE -Wl,--build-id=sha1)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${EXTLIB_LLVM_OBJCOPY}" --only-keep-debug "${file}" "${file}.debug"
      COMMAND "${EXTLIB_LLVM_OBJCOPY}" --strip-all "--add-gnu-debuglink=${file}.debug" "${file}"
      COMMENT "Moving the debug information of $<TARGET_FILE_NAME:${target}> into its .debug file"
      VERBATIM)
  elseif(APPLE)
    if(NOT EXTLIB_DSYMUTIL OR NOT EXTLIB_LLVM_STRIP)
      message(FATAL_ERROR "dsymutil or llvm-strip not found (machinery/tools/setup-debian.sh installs "
                          "llvm-${EXTLIB_LLVM_MAJOR})")
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${CMAKE_COMMAND}" -E rm -rf "${file}.dSYM"
      COMMAND "${EXTLIB_DSYMUTIL}" "${file}" -o "${file}.dSYM"
      COMMAND "${EXTLIB_LLVM_STRIP}" "$<IF:$<BOOL:$<TARGET_PROPERTY:EXTLIB_KEEP_LOCAL_SYMBOLS>>,,-x>"
              -S "${file}"
      COMMENT "Making the dSYM of $<TARGET_FILE_NAME:${target}>, then stripping it"
      COMMAND_EXPAND_LISTS VERBATIM)
  endif()
  # Windows: the linker writes the PDB beside the DLL whenever it does not strip.
endfunction()

# extlib_debug_symbols(<out> <target>): the path of a library's symbol file
# (on macOS its dSYM folder), as a generator expression.
function(extlib_debug_symbols out target)
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    set(${out} "$<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_PREFIX:${target}>$<TARGET_FILE_BASE_NAME:${target}>.pdb" PARENT_SCOPE)
  elseif(APPLE)
    set(${out} "$<TARGET_FILE:${target}>.dSYM" PARENT_SCOPE)
  else()
    set(${out} "$<TARGET_FILE:${target}>.debug" PARENT_SCOPE)
  endif()
endfunction()
