# Stages resources/ beside the executables and compiles every .po catalogue source
# (resources/assets/text/po/<lang>/<domain>.po) into
# resources/assets/text/output/<lang>/LC_MESSAGES/<domain>.mo with msgfmt.
find_program(MSGFMT_EXECUTABLE msgfmt REQUIRED)

set(KR_STAGED_RESOURCES "${KR_BIN_DIR}/resources")
file(GLOB_RECURSE _kr_resource_files CONFIGURE_DEPENDS
  RELATIVE "${PROJECT_SOURCE_DIR}/resources" "${PROJECT_SOURCE_DIR}/resources/*")

set(_kr_staged_outputs)
foreach(_rel IN LISTS _kr_resource_files)
  set(_src "${PROJECT_SOURCE_DIR}/resources/${_rel}")
  if(_rel MATCHES "^assets/text/po/([^/]+)/([^/]+)\\.po$")
    set(_out "${KR_STAGED_RESOURCES}/assets/text/output/${CMAKE_MATCH_1}/LC_MESSAGES/${CMAKE_MATCH_2}.mo")
    add_custom_command(OUTPUT "${_out}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${KR_STAGED_RESOURCES}/assets/text/output/${CMAKE_MATCH_1}/LC_MESSAGES"
      COMMAND ${MSGFMT_EXECUTABLE} --check-format -o "${_out}" "${_src}"
      DEPENDS "${_src}" COMMENT "msgfmt ${_rel}" VERBATIM)
  else()
    set(_out "${KR_STAGED_RESOURCES}/${_rel}")
    add_custom_command(OUTPUT "${_out}"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${_src}" "${_out}"
      DEPENDS "${_src}" VERBATIM)
  endif()
  list(APPEND _kr_staged_outputs "${_out}")
endforeach()
add_custom_target(korvane_resources ALL DEPENDS ${_kr_staged_outputs})
