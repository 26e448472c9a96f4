# Reads the release's version from module/DriftelVersion.h, its one source, into DRIFTEL_VERSION
# and DRIFTEL_VERSION_MAJOR, _MINOR and _PATCH. Included before project() and by the frame's own
# build; `cmake -P cmake/DriftelVersion.cmake` prints it for scripts.
set(_driftel_version_header "${CMAKE_CURRENT_LIST_DIR}/../module/DriftelVersion.h")
file(STRINGS "${_driftel_version_header}" _driftel_version_line
     REGEX "^#define DRIFTEL_VERSION \"[0-9]+\\.[0-9]+\\.[0-9]+\"$")
if(NOT _driftel_version_line MATCHES "\"(([0-9]+)\\.([0-9]+)\\.([0-9]+))\"")
  message(FATAL_ERROR "${_driftel_version_header} has no line "
                      "#define DRIFTEL_VERSION \"MAJOR.MINOR.PATCH\"")
endif()
set(DRIFTEL_VERSION "${CMAKE_MATCH_1}")
set(DRIFTEL_VERSION_MAJOR "${CMAKE_MATCH_2}")
set(DRIFTEL_VERSION_MINOR "${CMAKE_MATCH_3}")
set(DRIFTEL_VERSION_PATCH "${CMAKE_MATCH_4}")

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  # message() writes to stderr; scripts read stdout.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${DRIFTEL_VERSION}")
else()
  # A new version reconfigures the build.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_driftel_version_header}")
endif()
