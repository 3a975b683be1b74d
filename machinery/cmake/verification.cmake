# What the verifier (tools/verify_binaries.py) expects of a built library,
# read from its file as the host's loader will see it: its name, version,
# metadata, exports (those its export description lists) and platform
# floors, and none of the build machine's folders named in it.

# <text> as a JSON string, quoted and escaped, in <out>.
function(extlib_json_quote out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# extlib_verifier_expectations(<target> <path>): writes the expectations of
# the library <target> (extlib_add_library) to <path>.
function(extlib_verifier_expectations target path)
  get_target_property(value_name ${target} OUTPUT_NAME)
  get_target_property(value_exports ${target} EXTLIB_EXPORTS_JSON)
  set(value_platform "${EXTLIB_PLATFORM}")
  set(value_version "${PROJECT_VERSION}")
  set(value_description "${PROJECT_DESCRIPTION}")
  set(value_author "${EXTLIB_AUTHOR}")
  set(value_copyright "${EXTLIB_COPYRIGHT}")
  set(value_homepage "${PROJECT_HOMEPAGE_URL}")
  set(json "{}")
  foreach(key platform name version description author copyright homepage exports)
    extlib_json_quote(quoted "${value_${key}}")
    string(JSON json SET "${json}" ${key} "${quoted}")
  endforeach()
  string(JSON json SET "${json}" build_paths "[]")
  set(index 0)
  foreach(folder IN ITEMS "${PROJECT_SOURCE_DIR}" "${CMAKE_BINARY_DIR}" ${EXTLIB_ZIG_CACHE_DIR})
    extlib_json_quote(quoted "${folder}")
    string(JSON json SET "${json}" build_paths ${index} "${quoted}")
    math(EXPR index "${index} + 1")
  endforeach()
  string(JSON json SET "${json}" floors "{}")
  foreach(system glibc macos windows)
    string(TOUPPER ${system} upper)
    extlib_json_quote(quoted "${EXTLIB_${upper}_FLOOR}")
    string(JSON json SET "${json}" floors ${system} "${quoted}")
  endforeach()
  extlib_write_if_changed("${path}" "${json}\n")
endfunction()

# extlib_add_verify_test(<test> <target> <expectations>): the test <test>,
# the verifier run on <target>'s file against <expectations>.
function(extlib_add_verify_test test target expectations)
  add_test(NAME ${test}
    COMMAND "${Python3_EXECUTABLE}" "${EXTLIB_MACHINERY_DIR}/tools/verify_binaries.py"
            --expect "${expectations}" "$<TARGET_FILE:${target}>")
endfunction()
