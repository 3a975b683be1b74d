# The README's worked example of a typed export: its code, with the
# includes of the library's own source and a velkor_api_version, built as
# the deliverable is (never into dist/) and called with the README's command
# line by readme_example_test.py. Without the example in the README (a mod
# that rewrote it), there is nothing to test.

set(_library_source "${PROJECT_SOURCE_DIR}/src/extlib/lib_main.cpp")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_library_source}")
extlib_readme_block(_example "Add this to the end of `src/extlib/lib_main.cpp`:" cpp)
if(NOT _example)
  message(STATUS "README.md has no typed export example; not testing it")
  return()
endif()

# Not the library's code itself: after following the README it holds the
# example already.
file(STRINGS "${_library_source}" _includes REGEX "^#include ")
list(JOIN _includes "\n" _includes)
set(_content "${_includes}\n\nEXTLIB_EXPORT_API_VERSION;\n\n${_example}")

set(_source "${CMAKE_CURRENT_BINARY_DIR}/readme_example.cpp")
extlib_write_if_changed("${_source}" "${_content}")

# The README's command line that calls it, and what that prints (empty
# when the README shows none: the test then says so).
extlib_readme_block(_command "call it as the guest would:" sh)
extlib_readme_block(_printed "which prints on standard error" "")
set(_command_file "${CMAKE_CURRENT_BINARY_DIR}/readme_example_command.txt")
set(_printed_file "${CMAKE_CURRENT_BINARY_DIR}/readme_example_printed.txt")
extlib_write_if_changed("${_command_file}" "${_command}")
extlib_write_if_changed("${_printed_file}" "${_printed}")

extlib_add_library(readme_example readme_example SOURCES "${_source}")
extlib_target_path(_readme_example_path "$<TARGET_FILE:readme_example>")
extlib_add_test(readme_example "${Python3_EXECUTABLE}"
  "${CMAKE_CURRENT_SOURCE_DIR}/readme_example_test.py"
  --command "${_command_file}" --printed "${_printed_file}"
  --host "$<TARGET_FILE:velkor-host>" --library "${_readme_example_path}"
  "--emulator=${emulator}")
