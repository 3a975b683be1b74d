# How every extension library in this tree is built: the deliverable and the
# test-only libraries share these flags, so what the tests load is built the
# way the deliverable is.

# C++23 where the compiler has it, else the project's standard (C++20, which
# extlib_headers requires of every compiler with cxx_std_20): ptr_to_string
# sizes a long text's string without filling it first
# (std::string::resize_and_overwrite) only from C++23 on.
function(extlib_use_newest_standard target)
  set_target_properties(${target} PROPERTIES CXX_STANDARD 23 CXX_STANDARD_REQUIRED OFF)
endfunction()

# Compile and link options for code that runs inside someone else's process:
# nothing exported but what EXTLIB_EXPORT marks, the C++ runtime linked in,
# and the platform's hardening.
function(extlib_apply_shared_flags target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  extlib_use_newest_standard(${target})
  if(MSVC)
    set_target_properties(${target} PROPERTIES
      MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -fstack-protector-strong)
  if(EXTLIB_ZIG)
    extlib_keep_debug_info_beside(${target})
  else()
    # Release builds of a system compiler ship without debug information.
    target_link_options(${target} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
  endif()
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    target_link_options(${target} PRIVATE
      -static -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
    # Windows 10 or later, as the Universal CRT the DLL imports: the header's
    # operating-system and subsystem versions say 10.0 (the linker's default
    # is 6.0, Windows Vista).
    target_link_options(${target} PRIVATE
      -Wl,--subsystem,windows -Wl,--major-subsystem-version,10 -Wl,--minor-subsystem-version,0)
    if(EXTLIB_ZIG)
      target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/zig/free_c_locale.cpp")
    endif()
  elseif(APPLE)
    target_link_options(${target} PRIVATE -Wl,-dead_strip)
  else()
    target_link_options(${target} PRIVATE
      -Wl,--as-needed -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack
      "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/exports.map")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/exports.map")
    if(NOT EXTLIB_SANITIZERS)
      # A sanitized library leaves the sanitizer runtime to the program that
      # loads it; any other unresolved symbol is an error.
      target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
    if(EXTLIB_ZIG)
      target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/zig/dso_finalize.c")
    endif()
    if(NOT EXTLIB_ZIG)
      # The system's C++ runtime, linked in, its symbols kept out of the
      # dynamic symbol table. (Zig always links its own libc++ in, hidden.)
      target_link_options(${target} PRIVATE
        -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL)
      target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/libstdcxx/free_eh_pool.cpp")
    endif()
  endif()
endfunction()

# extlib_add_library(<target> <file base name> <sources>...): a loadable
# extension library named lib<base>.so / lib<base>.dll / lib<base>.dylib.
function(extlib_add_library target base_name)
  add_library(${target} SHARED ${ARGN})
  target_link_libraries(${target} PRIVATE extlib_headers)
  set_target_properties(${target} PROPERTIES PREFIX "lib" OUTPUT_NAME "${base_name}")
  extlib_apply_shared_flags(${target})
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
