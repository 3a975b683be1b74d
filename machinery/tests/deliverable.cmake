# The self-check's tests of what the cross presets ship (included by
# tests/CMakeLists.txt where EXTLIB_PLATFORM is set).

# The debug symbols beside a library resolve an address in its export: the
# sample's, and in the template the deliverable's.
extlib_debug_symbols(sample_symbols extlib_sample)
extlib_debug_symbols(extlib_symbols extlib)
add_test(NAME symbols
  COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/symbols_test.py"
          --platform ${EXTLIB_PLATFORM} --function native_lib_test
          --source "${CMAKE_CURRENT_SOURCE_DIR}/libs/sample.cpp"
          "$<TARGET_FILE:extlib_sample>" "${sample_symbols}")
if(EXTLIB_TEMPLATE)
  add_test(NAME symbols_deliverable
    COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/symbols_test.py"
            --platform ${EXTLIB_PLATFORM} --function native_lib_test
            --source "${PROJECT_SOURCE_DIR}/src/extlib"
            "$<TARGET_FILE:extlib>" "${extlib_symbols}")
endif()

# The archives CPack makes of the deliverable.
add_test(NAME package
  COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/package_test.py"
          --cpack "${CMAKE_CPACK_COMMAND}" --build "${PROJECT_BINARY_DIR}"
          --version ${PROJECT_VERSION} --platform ${EXTLIB_PLATFORM}
          --guest-header "${EXTLIB_MACHINERY_DIR}/guest/extlib_guest.h"
          "--metadata=${PROJECT_DESCRIPTION}" "--metadata=${EXTLIB_AUTHOR}"
          "--metadata=${EXTLIB_COPYRIGHT}"
          "$<TARGET_FILE:extlib>" "${extlib_symbols}")

if(EXTLIB_PLATFORM STREQUAL "linux-x86_64" AND EXTLIB_GUEST_MODE AND EXTLIB_GUEST_TOOLS_FOUND)
  # The VS Code launch configurations, driven as VS Code drives gdb, with the
  # debug preset's velkor-host (machinery/self-check.sh builds it) on the
  # sample and typed libraries and guest programs of tests/guest/.
  add_test(NAME launch_config
    COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/launch_config_test.py"
            --workspace "${PROJECT_SOURCE_DIR}" --library "$<TARGET_FILE:extlib_sample>"
            --source "${CMAKE_CURRENT_SOURCE_DIR}/libs/sample.cpp"
            --typed-library "$<TARGET_FILE:typed_exports>"
            --writing-program "${CMAKE_CURRENT_BINARY_DIR}/guest/guest_greet_mips3.elf"
            --faulting-program "${CMAKE_CURRENT_BINARY_DIR}/guest/guest_fault_13.elf")
endif()
