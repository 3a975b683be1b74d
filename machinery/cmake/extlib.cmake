# How every extension library in this tree is built: the deliverable and the
# test-only libraries share these flags, so what the tests load is built the
# way the deliverable is.

# The warnings this tree's own C++ is built with (MSVC keeps its defaults).
add_library(extlib_warnings INTERFACE)
target_compile_options(extlib_warnings INTERFACE $<$<NOT:$<CXX_COMPILER_ID:MSVC>>:-Wall -Wextra>)

# Writes `content` to `path` only when it differs from what is there, so
# that a generated file that did not change rebuilds nothing.
function(extlib_write_if_changed path content)
  set(old "")
  if(EXISTS "${path}")
    file(READ "${path}" old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${path}" "${content}")
  endif()
endfunction()

# C++23 where the compiler has it, else the project's standard (C++20, which
# extlib_headers requires of every compiler with cxx_std_20): ptr_to_string
# sizes a long text's string without filling it first
# (std::string::resize_and_overwrite) only from C++23 on.
function(extlib_use_newest_standard target)
  set_target_properties(${target} PROPERTIES CXX_STANDARD 23 CXX_STANDARD_REQUIRED OFF)
endfunction()

# Compile options for code that runs inside someone else's process: nothing
# exported but what EXTLIB_EXPORT marks, position-independent, hardened, and
# with debug information where the release keeps it beside the library
# (release/debug_symbols.cmake).
function(extlib_apply_compile_flags target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  extlib_use_newest_standard(${target})
  target_link_libraries(${target} PRIVATE extlib_headers extlib_warnings)
  if(MSVC)
    set_target_properties(${target} PROPERTIES
      MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
    return()
  endif()
  target_compile_options(${target} PRIVATE -fstack-protector-strong)
  if(EXTLIB_ZIG)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-g>)
  endif()
endfunction()

# Link options for a loadable library: the C++ runtime linked in, and the
# platform's hardening.
function(extlib_apply_link_flags target)
  if(MSVC)
    return()
  endif()
  if(EXTLIB_ZIG)
    extlib_keep_debug_info_beside(${target})
  else()
    # Release builds of a system compiler ship without debug information.
    target_link_options(${target} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
  endif()
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    target_link_options(${target} PRIVATE
      -static -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
    # The Windows floor (platform_floors.cmake), as the Universal CRT the DLL
    # imports: the header's operating-system and subsystem versions say it
    # (the linker's default is 6.0, Windows Vista).
    string(REPLACE "." ";" floor "${EXTLIB_WINDOWS_FLOOR}")
    list(GET floor 0 major)
    list(GET floor 1 minor)
    target_link_options(${target} PRIVATE -Wl,--subsystem,windows
      -Wl,--major-subsystem-version,${major} -Wl,--minor-subsystem-version,${minor})
    if(EXTLIB_ZIG)
      target_sources(${target} PRIVATE "${EXTLIB_MACHINERY_DIR}/cmake/zig/free_c_locale.cpp")
    endif()
  elseif(APPLE)
    target_link_options(${target} PRIVATE -Wl,-dead_strip)
  else()
    target_link_options(${target} PRIVATE
      -Wl,--as-needed -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack
      "-Wl,--version-script=${EXTLIB_MACHINERY_DIR}/cmake/exports.map")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${EXTLIB_MACHINERY_DIR}/cmake/exports.map")
    if(NOT EXTLIB_SANITIZERS)
      # A sanitized library leaves the sanitizer runtime to the program that
      # loads it; any other unresolved symbol is an error.
      target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
    if(EXTLIB_ZIG)
      target_sources(${target} PRIVATE "${EXTLIB_MACHINERY_DIR}/cmake/zig/dso_finalize.c")
    endif()
    if(NOT EXTLIB_ZIG)
      # The system's C++ runtime, linked in, its symbols kept out of the
      # dynamic symbol table. (Zig always links its own libc++ in, hidden.)
      target_link_options(${target} PRIVATE
        -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL)
      target_sources(${target} PRIVATE "${EXTLIB_MACHINERY_DIR}/cmake/libstdcxx/free_eh_pool.cpp")
    endif()
  endif()
endfunction()

# extlib_add_objects(<name> <sources>...): extension library code compiled
# once, as an OBJECT library that any number of libraries link
# (extlib_add_library's OBJECTS), so that an error in it shows once. Its
# twin <name>_described is the same code compiled to describe its exports
# (include/extlib/internal/export_description.h): with
# EXTLIB_DESCRIBE_EXPORTS and debug information, which names parameters
# (DWARF, also where the platform's default is CodeView), without the
# warnings <name> has shown, and only once <name> has compiled: each source
# through a wrapper that includes it, whose compile waits for <name>'s
# objects (the file <name>'s property EXTLIB_COMPILED_STAMP names, which
# other compiles of the same sources can wait for too).
function(extlib_add_objects name)
  add_library(${name} OBJECT ${ARGN})
  extlib_apply_compile_flags(${name})
  if(MSVC)
    return()  # extension libraries are built by GCC or clang only
  endif()
  set(folder "${CMAKE_CURRENT_BINARY_DIR}/${name}_described")
  set(compiled "${folder}/compiled.stamp")
  add_custom_command(OUTPUT "${compiled}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${compiled}"
    DEPENDS ${name} "$<TARGET_OBJECTS:${name}>" VERBATIM)
  set(wrappers "")
  foreach(source IN LISTS ARGN)
    get_filename_component(source "${source}" ABSOLUTE)
    get_filename_component(file_name "${source}" NAME)
    string(MD5 tag "${source}")
    string(SUBSTRING "${tag}" 0 8 tag)
    set(wrapper "${folder}/${tag}_${file_name}")
    file(CONFIGURE OUTPUT "${wrapper}" CONTENT "#include \"${source}\"\n")
    set_source_files_properties("${wrapper}" PROPERTIES OBJECT_DEPENDS "${compiled}")
    list(APPEND wrappers "${wrapper}")
  endforeach()
  set_target_properties(${name} PROPERTIES EXTLIB_COMPILED_STAMP "${compiled}")
  add_library(${name}_described OBJECT ${wrappers})
  target_link_libraries(${name}_described PRIVATE extlib_headers)
  extlib_use_newest_standard(${name}_described)
  target_compile_definitions(${name}_described PRIVATE EXTLIB_DESCRIBE_EXPORTS)
  # With the stack protector whatever the library's own flags: the
  # description says which exports need its check, which the verifier then
  # requires of the library (an export with a local string or array does).
  target_compile_options(${name}_described PRIVATE -g $<$<PLATFORM_ID:Windows>:-gdwarf-4> -w
                         -fstack-protector-strong)
endfunction()

# extlib_add_library(<target> <file base name> [OBJECTS <object library>...]
#                    [SOURCES <source>...] [DESTINATION <dir>]):
# a loadable extension library named lib<base>.so / lib<base>.dll /
# lib<base>.dylib, of the code of the OBJECT libraries (extlib_add_objects)
# and of the sources (compiled for it alone, as <target>_objects), placed in
# <dir> (default: a folder of its own, named after the target, in the
# current binary directory) beside its export description: <dir>/
# extlib_exports.json (for velkor-host and the verifier) and <dir>/
# extlib_imports.h (for guest code), which tools/describe_exports.py writes
# from the described objects. The target's properties EXTLIB_EXPORTS_JSON
# and EXTLIB_IMPORTS_HEADER name the two files.
function(extlib_add_library target base_name)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "DESTINATION" "OBJECTS;SOURCES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "extlib_add_library: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_DESTINATION)
    set(arg_DESTINATION "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  endif()
  set(objects ${arg_OBJECTS})
  if(arg_SOURCES)
    extlib_add_objects(${target}_objects ${arg_SOURCES})
    list(APPEND objects ${target}_objects)
  endif()
  add_library(${target} SHARED)
  target_link_libraries(${target} PRIVATE ${objects})
  set_target_properties(${target} PROPERTIES PREFIX "lib" OUTPUT_NAME "${base_name}")
  extlib_apply_compile_flags(${target})
  extlib_apply_link_flags(${target})
  extlib_place_in(${target} "${arg_DESTINATION}")
  if(MSVC)
    return()
  endif()

  set(json "${arg_DESTINATION}/extlib_exports.json")
  set(header "${arg_DESTINATION}/extlib_imports.h")
  set(described_targets "")
  set(described_objects "")
  foreach(library IN LISTS objects)
    list(APPEND described_targets ${library}_described)
    list(APPEND described_objects "$<TARGET_OBJECTS:${library}_described>")
  endforeach()
  add_custom_command(OUTPUT "${json}" "${header}"
    COMMAND "${Python3_EXECUTABLE}" "${EXTLIB_MACHINERY_DIR}/tools/describe_exports.py"
            --library "$<TARGET_FILE_NAME:${target}>" --json "${json}" --header "${header}"
            ${described_objects}
    DEPENDS ${described_targets} ${described_objects} "${EXTLIB_MACHINERY_DIR}/tools/describe_exports.py"
            "${EXTLIB_MACHINERY_DIR}/tools/llvm_tools.py"
    COMMENT "Describing the exports of ${target}"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${target}_description ALL DEPENDS "${json}" "${header}")
  set_target_properties(${target} PROPERTIES EXTLIB_EXPORTS_JSON "${json}"
                                             EXTLIB_IMPORTS_HEADER "${header}")
endfunction()

# Puts a library's file (only the loadable file, not import libraries) into
# `dir`. On macOS its install name becomes the file's absolute path there.
function(extlib_place_in target dir)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${dir}"
    RUNTIME_OUTPUT_DIRECTORY "${dir}"
    INSTALL_NAME_DIR "${dir}"
    BUILD_WITH_INSTALL_NAME_DIR ON)
  foreach(config ${CMAKE_CONFIGURATION_TYPES})
    string(TOUPPER ${config} config)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY_${config} "${dir}"
      RUNTIME_OUTPUT_DIRECTORY_${config} "${dir}")
  endforeach()
endfunction()

# Removes from <dir> the files of a library not named lib<base>: what an
# earlier name of the library left there (each one is named), so that the
# folder holds the one library its tools look for.
function(extlib_remove_other_libraries dir base)
  file(GLOB found LIST_DIRECTORIES true "${dir}/lib*")
  foreach(path IN LISTS found)
    get_filename_component(name "${path}" NAME)
    if(NOT name MATCHES "^lib${base}\\.")
      message(STATUS "Removing ${path}: left by another name of the library")
      file(REMOVE_RECURSE "${path}")
    endif()
  endforeach()
endfunction()
