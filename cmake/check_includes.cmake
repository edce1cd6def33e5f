# Checks the direction of includes below ROOT (a src-like tree):
#   cmake -DROOT=<dir> -P check_includes.cmake
# A subsystem includes only itself and the subsystems below it, in this
# order; nothing below the controls includes a Qt header. Fails with one line
# per wrong include.
set(_order core experiment framework interfaces drivers runner net controls forms app)
set(_qt_from controls)

if(NOT ROOT OR NOT IS_DIRECTORY "${ROOT}")
  message(FATAL_ERROR "check_includes: ROOT is not a directory: '${ROOT}'")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)
list(FIND _order ${_qt_from} _qt_rank)

file(GLOB_RECURSE _files RELATIVE "${ROOT}" "${ROOT}/*.h" "${ROOT}/*.hpp" "${ROOT}/*.cpp" "${ROOT}/*.y"
     "${ROOT}/*.l")
list(SORT _files)
set(_faults 0)
foreach(_file ${_files})
  string(REGEX MATCH "^[^/]+" _own "${_file}")
  list(FIND _order "${_own}" _own_rank)
  if(_own_rank LESS 0)
    math(EXPR _faults "${_faults} + 1")
    message("${_file}: not in a known subsystem")
    continue()
  endif()
  file(STRINGS "${ROOT}/${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(_line ${_lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"][^>\"]*[>\"]).*" "\\1" _inc "${_line}")
    if(_inc MATCHES "^\"([a-z_]+)/")
      list(FIND _order "${CMAKE_MATCH_1}" _inc_rank)
      if(_inc_rank GREATER _own_rank)
        math(EXPR _faults "${_faults} + 1")
        message("${_file}: includes ${_inc} from above ${_own}")
      endif()
    elseif(_inc MATCHES "^<Q" AND _own_rank LESS _qt_rank)
      math(EXPR _faults "${_faults} + 1")
      message("${_file}: includes Qt header ${_inc} below ${_qt_from}")
    endif()
  endforeach()
endforeach()

if(_faults GREATER 0)
  message(FATAL_ERROR "${_faults} wrong include(s)")
endif()
message("include direction: ${ROOT} checked")
