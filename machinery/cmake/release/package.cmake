# The archives a mod author publishes, per platform, made by CPack
# (`cpack --preset PLATFORM`; tools/package.sh makes all three and
# SHA256SUMS) in dist/packages/:
#   lib<name>-<version>-<platform>.zip          the library, README.txt for players, and
#                                               the headers the mod's guest code includes
#                                               (extlib_imports.h, extlib_guest.h)
#   lib<name>-<version>-<platform>-symbols.zip  its debug symbols
# The library in the archive is the file in dist/<platform>/, unchanged.

set(EXTLIB_LIBRARY_NAME "lib${PROJECT_NAME}")
get_target_property(_extlib_base extlib OUTPUT_NAME)
set(EXTLIB_FILE_NAME "lib${_extlib_base}${CMAKE_SHARED_LIBRARY_SUFFIX}")
# The oldest system the deliverable loads on (platform_floors.cmake).
set(EXTLIB_FLOOR "${EXTLIB_FLOOR_TEXT_${EXTLIB_PLATFORM}}")
if(NOT EXTLIB_FLOOR)
  message(FATAL_ERROR "No stated floor for the platform ${EXTLIB_PLATFORM}")
endif()
set(EXTLIB_HOMEPAGE_LINE "")
if(PROJECT_HOMEPAGE_URL)
  set(EXTLIB_HOMEPAGE_LINE "\n${PROJECT_HOMEPAGE_URL}")
endif()
configure_file("${EXTLIB_MACHINERY_DIR}/cmake/release/player_readme.txt.in"
               "${CMAKE_BINARY_DIR}/package/README.txt" @ONLY)

install(PROGRAMS "$<TARGET_FILE:extlib>" DESTINATION . COMPONENT library)
install(FILES "${CMAKE_BINARY_DIR}/package/README.txt" DESTINATION . COMPONENT library)
get_target_property(_extlib_imports extlib EXTLIB_IMPORTS_HEADER)
install(FILES "${_extlib_imports}" "${EXTLIB_MACHINERY_DIR}/guest/extlib_guest.h"
        DESTINATION . COMPONENT library)
extlib_debug_symbols(_extlib_symbols extlib)
if(APPLE)
  install(DIRECTORY "${_extlib_symbols}" DESTINATION . COMPONENT symbols)
else()
  install(FILES "${_extlib_symbols}" DESTINATION . COMPONENT symbols)
endif()

set(CPACK_PACKAGE_NAME "${EXTLIB_LIBRARY_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_GENERATOR ZIP)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
# Both archives unpack into one folder, lib<name>-<version>-<platform>/,
# so the symbols land beside the library.
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENTS_ALL library symbols)
set(CPACK_PACKAGE_FILE_NAME "${EXTLIB_LIBRARY_NAME}-${PROJECT_VERSION}-${EXTLIB_PLATFORM}")
set(CPACK_ARCHIVE_LIBRARY_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}")
set(CPACK_ARCHIVE_SYMBOLS_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}-symbols")
set(CPACK_PACKAGE_DIRECTORY "${EXTLIB_DIST_ROOT}/packages")
# The same commit gives the same archives, byte for byte.
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/reproducible_archives.cmake")
set(CPACK_EXTLIB_PYTHON "${Python3_EXECUTABLE}")
set(CPACK_EXTLIB_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_EXTLIB_MACHINERY_DIR "${EXTLIB_MACHINERY_DIR}")
include(CPack)
