# Reliability: allocation failure inside an export, and exceptions leaving
# one. Included by tests/CMakeLists.txt; runs natively, under Wine and qemu.

# extlib_failing_allocator (tests/CMakeLists.txt): the sample's exports with
# an operator new that fails on demand.
extlib_target_path(failing_allocator_path "$<TARGET_FILE:extlib_failing_allocator>")

add_executable(fault_test fault_test.cpp)
target_link_libraries(fault_test PRIVATE extlib_library_test_support)
add_dependencies(fault_test extlib_failing_allocator)
extlib_add_test(fault fault_test "${failing_allocator_path}")

# What a host sees when an exception leaves an export: exception_host
# (host/CMakeLists.txt), built by the library's own compiler and by another
# one.
if(TARGET exception_host)
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
    # Its malloc is the process's, the library's included (see exception_host.cpp).
    set_target_properties(exception_host PROPERTIES ENABLE_EXPORTS ON)
  endif()

  # The other compiler, with its own C++ runtime: for the Zig builds the
  # platform's GNU compiler (Debian: g++, g++-mingw-w64-x86-64,
  # g++-aarch64-linux-gnu), for a GNU build clang.
  if(EXTLIB_ZIG AND CMAKE_SYSTEM_NAME STREQUAL "Windows")
    set(other_cxx_names x86_64-w64-mingw32-g++)
    set(other_cxx_flags -static)
  elseif(EXTLIB_ZIG AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(other_cxx_names aarch64-linux-gnu-g++)
  elseif(EXTLIB_ZIG)
    set(other_cxx_names g++)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(other_cxx_names clang++ clang++-14)
  endif()
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
    set(other_cxx_flags -rdynamic -ldl)
  endif()
  find_program(EXTLIB_OTHER_CXX NAMES ${other_cxx_names} DOC "A second C++ compiler, for the exception_escape test")
  if(EXTLIB_ZIG AND NOT EXTLIB_OTHER_CXX)
    message(FATAL_ERROR "exception_escape needs ${other_cxx_names} (machinery/tools/setup-debian.sh installs it)")
  endif()

  extlib_target_path(same_host_path "$<TARGET_FILE:exception_host>")
  set(escape_hosts --host "same=${same_host_path}")
  if(EXTLIB_OTHER_CXX)
    set(other_host "${CMAKE_CURRENT_BINARY_DIR}/other_compiler/exception_host${CMAKE_EXECUTABLE_SUFFIX}")
    # The include directories are exception_host's own, its libraries' included.
    add_custom_command(OUTPUT "${other_host}"
      COMMAND "${EXTLIB_OTHER_CXX}" -std=c++20 -O2
              "-I$<JOIN:$<TARGET_PROPERTY:exception_host,INCLUDE_DIRECTORIES>,;-I>"
              "${CMAKE_CURRENT_SOURCE_DIR}/exception_host.cpp" "${EXTLIB_MACHINERY_DIR}/host/guest_memory.cpp"
              "${EXTLIB_MACHINERY_DIR}/host/extension_library.cpp"
              -o "${other_host}" ${other_cxx_flags}
      DEPENDS exception_host.cpp "${EXTLIB_MACHINERY_DIR}/host/guest_memory.cpp"
              "${EXTLIB_MACHINERY_DIR}/host/guest_memory.h" "${EXTLIB_MACHINERY_DIR}/host/extension_library.cpp"
              "${EXTLIB_MACHINERY_DIR}/host/extension_library.h" "${EXTLIB_MACHINERY_DIR}/host/host_error.h"
              support/guest_test_helpers.h
      COMMENT "Building exception_host with ${EXTLIB_OTHER_CXX}"
      VERBATIM COMMAND_EXPAND_LISTS)
    add_custom_target(exception_host_other ALL DEPENDS "${other_host}")
    extlib_target_path(other_host_path "${other_host}")
    list(APPEND escape_hosts --host "other=${other_host_path}")
  endif()

  if(EXTLIB_ZIG)
    set(escape_runtime libc++)
  else()
    set(escape_runtime libstdc++)
  endif()
  extlib_add_test(exception_escape "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/exception_escape_test.py"
    --platform "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" --runtime ${escape_runtime}
    --library "sample library=${sample_path}" --library "failing-allocator test library=${failing_allocator_path}"
    "--emulator=${emulator}" ${escape_hosts})
endif()

# A library's code under load, and unloaded and reloaded: the sample's, and
# in the template the deliverable's.
add_executable(load_test load_test.cpp)
target_link_libraries(load_test PRIVATE extlib_library_test_support $<$<PLATFORM_ID:Windows>:psapi>)
extlib_add_test(load load_test "${sample_path}")
set(load_tests load)
if(EXTLIB_TEMPLATE)
  extlib_add_test(load_deliverable load_test "${deliverable_path}")
  list(APPEND load_tests load_deliverable)
endif()
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # glibc keeps a few freed blocks of each size in a per-thread cache, which
  # its heap figures count as in use; without it they count only what is.
  set_tests_properties(${load_tests} PROPERTIES ENVIRONMENT GLIBC_TUNABLES=glibc.malloc.tcache_count=0)
endif()
