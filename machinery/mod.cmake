# The machinery's entry, which a mod's CMakeLists.txt includes after its
# project(): the build of extension libraries, the host stand-in and guest
# programs, then extlib_add_mod(), which makes the mod's library and its
# tests. Nothing here names a file or an export of the mod.

set(EXTLIB_MACHINERY_DIR "${CMAKE_CURRENT_LIST_DIR}")

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release)
endif()

# The library's author and copyright line, where the mod leaves them empty.
if(NOT EXTLIB_AUTHOR)
  set(EXTLIB_AUTHOR "The ${PROJECT_NAME} authors")
endif()
if(NOT EXTLIB_COPYRIGHT)
  set(EXTLIB_COPYRIGHT "Copyright ${EXTLIB_AUTHOR}")
endif()

# Where the deliverable lands: dist/<EXTLIB_PLATFORM>/ when EXTLIB_PLATFORM
# is set (the cross presets do), else the build tree.
set(EXTLIB_PLATFORM "" CACHE STRING "Deliverable folder under dist/, e.g. linux-x86_64")
set(EXTLIB_DIST_ROOT "${PROJECT_SOURCE_DIR}/dist" CACHE PATH "Where the deliverables' folders go")
option(EXTLIB_BUILD_TESTS "Build the mod's tests (tests/mod/) and the deliverable's verification" ON)
option(EXTLIB_SELF_CHECK "Build the machinery's own tests, on a sample library of its own" OFF)
option(EXTLIB_BUILD_FUZZER "Build the libFuzzer fuzzers (needs clang and EXTLIB_SANITIZERS)" OFF)
# The template itself (not a mod made from it), whose deliverables carry
# the sample's exports: its self-check tests them there too.
if(EXISTS "${PROJECT_SOURCE_DIR}/copier.yml")
  set(EXTLIB_TEMPLATE ON)
else()
  set(EXTLIB_TEMPLATE OFF)
endif()

# Python runs the build's own tools (tools/) and the tests.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

include("${EXTLIB_MACHINERY_DIR}/cmake/platform_floors.cmake")
include("${EXTLIB_MACHINERY_DIR}/cmake/llvm.cmake")
include("${EXTLIB_MACHINERY_DIR}/cmake/extlib.cmake")
include("${EXTLIB_MACHINERY_DIR}/cmake/guest_mode.cmake")
include("${EXTLIB_MACHINERY_DIR}/cmake/sanitizers.cmake")
include("${EXTLIB_MACHINERY_DIR}/cmake/verification.cmake")
include("${EXTLIB_MACHINERY_DIR}/cmake/release/version.cmake")
include("${EXTLIB_MACHINERY_DIR}/cmake/release/debug_symbols.cmake")

# (In the top directory's own scope: ctest reads its tests from there.)
if(EXTLIB_PLATFORM OR EXTLIB_BUILD_TESTS OR EXTLIB_SELF_CHECK OR EXTLIB_BUILD_FUZZER)
  enable_testing()
endif()

# extlib_wine_fixture(<var>): where tests run under Wine (the Windows build
# here), every test of the preset shares one prefix, build/<preset>/
# wineprefix, and one wineserver, which the test wine_prefix
# (tests/wine_prefix.sh) makes before any other starts; adds that test once
# and sets <var> to its fixture's name (else to nothing).
function(extlib_wine_fixture out)
  set(${out} "" PARENT_SCOPE)
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows" AND CMAKE_CROSSCOMPILING)
    if(NOT TEST wine_prefix)
      add_test(NAME wine_prefix COMMAND sh "${EXTLIB_MACHINERY_DIR}/tests/wine_prefix.sh"
                                        "${CMAKE_BINARY_DIR}/wineprefix")
      set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine)
    endif()
    set(${out} wine PARENT_SCOPE)
  endif()
endfunction()

# The guest register record and the guest call helpers: header-only.
# An export's source needs C++20 (std::bit_cast, std::type_identity_t).
add_library(extlib_headers INTERFACE)
target_compile_features(extlib_headers INTERFACE cxx_std_20)
target_include_directories(extlib_headers INTERFACE
  "${PROJECT_SOURCE_DIR}/offline_build" "${PROJECT_SOURCE_DIR}/include")

# extlib_add_mod(SOURCES <folder> TESTS <folder>): the mod's library, the
# target `extlib`, of every .cpp under SOURCES, as the deliverable of the
# cross presets in dist/<platform>/ (which then holds no library of another
# name), and a test of each .c file in TESTS: a guest program, run against
# the library as the test mod_<file name>.
function(extlib_add_mod)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "SOURCES;TESTS" "")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCES OR NOT arg_TESTS)
    message(FATAL_ERROR "extlib_add_mod: usage: extlib_add_mod(SOURCES <folder> TESTS <folder>)")
  endif()
  get_filename_component(sources "${arg_SOURCES}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
  get_filename_component(tests "${arg_TESTS}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")

  # The library's code: every .cpp under SOURCES.
  file(GLOB_RECURSE mod_sources CONFIGURE_DEPENDS "${sources}/*.cpp")
  if(NOT mod_sources)
    message(FATAL_ERROR "extlib_add_mod: ${sources} holds no .cpp file: the library needs "
                        "at least the one that writes EXTLIB_EXPORT_API_VERSION")
  endif()
  if(EXTLIB_PLATFORM)
    set(destination DESTINATION "${EXTLIB_DIST_ROOT}/${EXTLIB_PLATFORM}")
    extlib_remove_other_libraries("${EXTLIB_DIST_ROOT}/${EXTLIB_PLATFORM}" ${PROJECT_NAME})
  endif()
  extlib_add_library(extlib ${PROJECT_NAME} SOURCES ${mod_sources} ${destination})
  extlib_set_file_version(extlib)
  if(EXTLIB_PLATFORM)
    include("${EXTLIB_MACHINERY_DIR}/cmake/release/package.cmake")
  endif()

  # The host stand-in: loads a library and calls one export, or runs a guest
  # program that calls exports.
  add_subdirectory("${EXTLIB_MACHINERY_DIR}/host" host)
  if(EXTLIB_GUEST_RUNS)
    include("${EXTLIB_MACHINERY_DIR}/guest/guest_program.cmake")
    if(NOT EXTLIB_GUEST_TOOLS_FOUND)
      message(STATUS "No guest programs: they need clang-${EXTLIB_LLVM_MAJOR} and ld.lld-${EXTLIB_LLVM_MAJOR}")
    endif()
  endif()

  if(EXTLIB_BUILD_TESTS)
    # The deliverable as the host's loader will see it.
    if(EXTLIB_PLATFORM)
      extlib_verifier_expectations(extlib "${CMAKE_BINARY_DIR}/verifier_expectations.json")
      extlib_add_verify_test(verify_binaries extlib "${CMAKE_BINARY_DIR}/verifier_expectations.json")
    endif()
    if(EXTLIB_GUEST_RUNS AND EXTLIB_GUEST_TOOLS_FOUND)
      set(EXTLIB_MOD_TESTS_DIR "${tests}")
      add_subdirectory("${EXTLIB_MACHINERY_DIR}/mod_tests" mod_tests)
    endif()
  endif()
  if(EXTLIB_SELF_CHECK OR EXTLIB_BUILD_FUZZER)
    add_subdirectory("${EXTLIB_MACHINERY_DIR}/tests" tests)
  endif()
endfunction()
