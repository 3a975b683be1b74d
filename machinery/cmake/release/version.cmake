# The project version (CMakeLists.txt's project(... VERSION), its one place)
# inside a library's file, where the platform's format has a place for it:
# a VERSIONINFO resource on Windows, which also carries the project's
# description, homepage, author and copyright, the dylib's current and
# compatibility versions on macOS. Linux has none: the SONAME stays the file
# name, which is what hosts look the library up by.

# The metadata go into quoted strings of the resource script.
foreach(_extlib_field PROJECT_DESCRIPTION PROJECT_HOMEPAGE_URL EXTLIB_AUTHOR EXTLIB_COPYRIGHT)
  if("${${_extlib_field}}" MATCHES "[\"\\]")
    message(FATAL_ERROR "${_extlib_field} (CMakeLists.txt) may hold no \" or \\: ${${_extlib_field}}")
  endif()
endforeach()

# extlib_set_file_version(<target>)
function(extlib_set_file_version target)
  get_target_property(base ${target} OUTPUT_NAME)
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    set(EXTLIB_LIBRARY_NAME "lib${base}")
    set(EXTLIB_FILE_NAME "lib${base}.dll")
    # FILEVERSION takes four numbers; a part the project version leaves out is 0.
    set(numbers "")
    foreach(part MAJOR MINOR PATCH TWEAK)
      if(PROJECT_VERSION_${part} STREQUAL "")
        list(APPEND numbers 0)
      else()
        list(APPEND numbers ${PROJECT_VERSION_${part}})
      endif()
    endforeach()
    list(JOIN numbers "," EXTLIB_VERSION_COMMAS)
    set(EXTLIB_HOMEPAGE_VALUE "")
    if(PROJECT_HOMEPAGE_URL)
      set(EXTLIB_HOMEPAGE_VALUE "\n      VALUE \"Comments\", \"${PROJECT_HOMEPAGE_URL}\"")
    endif()
    set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc")
    configure_file("${EXTLIB_MACHINERY_DIR}/cmake/release/version.rc.in" "${rc}" @ONLY)
    if(EXTLIB_ZIG)
      # Given to the link, the script is compiled by the pinned Zig's own
      # resource compiler.
      target_link_options(${target} PRIVATE "${rc}")
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${rc}")
    else()
      target_sources(${target} PRIVATE "${rc}")
    endif()
  elseif(APPLE)
    set_target_properties(${target} PROPERTIES
      MACHO_CURRENT_VERSION "${PROJECT_VERSION}"
      MACHO_COMPATIBILITY_VERSION "${PROJECT_VERSION_MAJOR}.0.0")
  endif()
endfunction()
