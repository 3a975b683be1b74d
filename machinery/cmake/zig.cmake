# Cross compilation with Zig's bundled clang, shared by every toolchain file
# in toolchains/. A toolchain file sets CMAKE_SYSTEM_NAME,
# CMAKE_SYSTEM_PROCESSOR and EXTLIB_ZIG_TARGET, then includes this file.
#
# A `zig` on PATH is used when it is the pinned version; otherwise the one
# tools/install-zig.sh (run by tools/setup-debian.sh) puts into .toolchain/.

# The one pinned Zig version (tools/install-zig.sh reads it here). 0.15 is the
# first release whose static libc++, libunwind and compiler-rt stay out of a
# shared library's exports.
set(EXTLIB_ZIG_VERSION 0.15.2)

get_filename_component(_extlib_root "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(_extlib_zig_home "${_extlib_root}/.toolchain/zig-${EXTLIB_ZIG_VERSION}")

if(NOT EXTLIB_ZIG)
  find_program(_extlib_zig_on_path zig NO_CACHE)
  if(_extlib_zig_on_path)
    execute_process(COMMAND "${_extlib_zig_on_path}" version
                    OUTPUT_VARIABLE _extlib_zig_version OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(_extlib_zig_on_path AND _extlib_zig_version STREQUAL EXTLIB_ZIG_VERSION)
    set(EXTLIB_ZIG "${_extlib_zig_on_path}")
  else()
    set(EXTLIB_ZIG "${_extlib_zig_home}/ziglang/zig")
    if(NOT EXISTS "${EXTLIB_ZIG}")
      message(FATAL_ERROR "Zig ${EXTLIB_ZIG_VERSION} is not installed: run machinery/tools/install-zig.sh "
                          "(machinery/tools/setup-debian.sh runs it), or put zig ${EXTLIB_ZIG_VERSION} on PATH.")
    endif()
  endif()
endif()
# Cached so that try_compile projects, which rerun this file, reuse it.
set(EXTLIB_ZIG "${EXTLIB_ZIG}" CACHE FILEPATH "The zig executable" FORCE)

# `zig ar` and `zig ranlib` as single programs, which CMake needs.
foreach(_tool ar ranlib)
  set(_wrapper "${_extlib_zig_home}/bin/zig-${_tool}")
  if(NOT EXISTS "${_wrapper}")
    file(WRITE "${_wrapper}" "#!/bin/sh\nexec \"${EXTLIB_ZIG}\" ${_tool} \"$@\"\n")
    file(CHMOD "${_wrapper}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()

set(CMAKE_C_COMPILER "${EXTLIB_ZIG}" cc -target ${EXTLIB_ZIG_TARGET})
set(CMAKE_CXX_COMPILER "${EXTLIB_ZIG}" c++ -target ${EXTLIB_ZIG_TARGET})
set(CMAKE_AR "${_extlib_zig_home}/bin/zig-ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${_extlib_zig_home}/bin/zig-ranlib" CACHE FILEPATH "" FORCE)

# Only the target's own libraries and headers, never the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Zig's cache, where it builds the runtime libraries it links in: a folder of
# the build machine that no deliverable may name (the verifier checks).
execute_process(COMMAND "${EXTLIB_ZIG}" env OUTPUT_VARIABLE _extlib_zig_env)
string(REGEX MATCH "global_cache_dir\"? *[=:] *\"([^\"]+)\"" _extlib_zig_match "${_extlib_zig_env}")
set(EXTLIB_ZIG_CACHE_DIR "${CMAKE_MATCH_1}")
