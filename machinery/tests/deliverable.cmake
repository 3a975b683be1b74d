# The deliverable as the host's loader will see it, read from the file,
# against what the build expects of it (one file, for every caller of the
# verifier): its name, version, exports and platform floors. It names none
# of the build machine's folders.
set(build_paths "\"${PROJECT_SOURCE_DIR}\", \"${CMAKE_BINARY_DIR}\"")
if(EXTLIB_ZIG_CACHE_DIR)
  string(APPEND build_paths ", \"${EXTLIB_ZIG_CACHE_DIR}\"")
endif()
set(EXTLIB_VERIFIER_EXPECTATIONS "${CMAKE_BINARY_DIR}/verifier_expectations.json")
file(GENERATE OUTPUT "${EXTLIB_VERIFIER_EXPECTATIONS}" CONTENT "{
  \"platform\": \"${EXTLIB_PLATFORM}\",
  \"name\": \"${PROJECT_NAME}\",
  \"version\": \"${PROJECT_VERSION}\",
  \"description\": \"${PROJECT_DESCRIPTION}\",
  \"author\": \"${EXTLIB_AUTHOR}\",
  \"copyright\": \"${EXTLIB_COPYRIGHT}\",
  \"homepage\": \"${PROJECT_HOMEPAGE_URL}\",
  \"exports\": \"$<TARGET_PROPERTY:extlib,EXTLIB_EXPORTS_JSON>\",
  \"build_paths\": [${build_paths}],
  \"floors\": {\"glibc\": \"${EXTLIB_GLIBC_FLOOR}\", \"macos\": \"${EXTLIB_MACOS_FLOOR}\", \"windows\": \"${EXTLIB_WINDOWS_FLOOR}\"}
}
")
add_test(NAME verify_binaries
  COMMAND "${Python3_EXECUTABLE}" "${EXTLIB_MACHINERY_DIR}/tools/verify_binaries.py"
          --expect "${EXTLIB_VERIFIER_EXPECTATIONS}" "$<TARGET_FILE:extlib>")
if(EXTLIB_BUILD_TESTS)
  # The verifier seen to fail on exports that differ from the marks.
  add_subdirectory("${EXTLIB_MACHINERY_DIR}/tests/verifier" tests/verifier)
endif()
# Its debug symbols, beside it, resolve an address in native_lib_test.
extlib_debug_symbols(extlib_symbols extlib)
add_test(NAME symbols
  COMMAND "${Python3_EXECUTABLE}" "${EXTLIB_MACHINERY_DIR}/tests/symbols_test.py"
          --platform ${EXTLIB_PLATFORM} --source "${PROJECT_SOURCE_DIR}/src/extlib/lib_main.cpp"
          "$<TARGET_FILE:extlib>" "${extlib_symbols}")
if(EXTLIB_PLATFORM STREQUAL "linux-x86_64")
  # The VS Code launch configuration, driven as VS Code drives gdb.
  add_test(NAME launch_config
    COMMAND "${Python3_EXECUTABLE}" "${EXTLIB_MACHINERY_DIR}/tests/launch_config_test.py"
            --workspace "${PROJECT_SOURCE_DIR}")
endif()
# The archives CPack makes from it.
add_test(NAME package
  COMMAND "${Python3_EXECUTABLE}" "${EXTLIB_MACHINERY_DIR}/tests/package_test.py"
          --cpack "${CMAKE_CPACK_COMMAND}" --build "${PROJECT_BINARY_DIR}"
          --version ${PROJECT_VERSION} --platform ${EXTLIB_PLATFORM}
          --guest-header "${EXTLIB_MACHINERY_DIR}/guest/extlib_guest.h"
          "--metadata=${PROJECT_DESCRIPTION}" "--metadata=${EXTLIB_AUTHOR}"
          "--metadata=${EXTLIB_COPYRIGHT}"
          "$<TARGET_FILE:extlib>" "${extlib_symbols}")
