# Checks the direction of includes below ROOT (a src-like tree):
#   cmake -DROOT=<dir> -P check_includes.cmake
# A subsystem includes only itself and the subsystems below it, in this
# order; nothing below the controls includes a Qt header; and a few pairs
# are closed although the order allows them (the controls draw what they are
# given and know no link: "controls:net"). Fails with one line per wrong
# include.
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST) in script mode
set(_order core experiment framework interfaces drivers runner net controls forms app)
set(_qt_from controls)
set(_forbidden "controls:net")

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
      set(_inc_sub "${CMAKE_MATCH_1}")
      list(FIND _order "${_inc_sub}" _inc_rank)
      if(_inc_rank GREATER _own_rank)
        math(EXPR _faults "${_faults} + 1")
        message("${_file}: includes ${_inc} from above ${_own}")
      elseif("${_own}:${_inc_sub}" IN_LIST _forbidden)
        math(EXPR _faults "${_faults} + 1")
        message("${_file}: includes ${_inc}; ${_own} may not include ${_inc_sub}")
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
