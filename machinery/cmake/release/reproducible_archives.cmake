# Run by CPack once it has made the archives (CPACK_POST_BUILD_SCRIPTS):
# rewrites each so that one commit always gives the same bytes
# (tools/reproducible_zip.py), and with them the same SHA256SUMS.
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  execute_process(
    COMMAND "${CPACK_EXTLIB_PYTHON}" "${CPACK_EXTLIB_MACHINERY_DIR}/tools/reproducible_zip.py"
            --source "${CPACK_EXTLIB_SOURCE_DIR}" "${archive}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Could not make ${archive} reproducible")
  endif()
endforeach()
