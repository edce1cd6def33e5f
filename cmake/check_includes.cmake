# Checks the direction of includes below ROOT (a src-like tree):
#   cmake -DROOT=<dir> -P check_includes.cmake
# A subsystem includes only itself and the subsystems below it, in this
# order; nothing below the controls includes a Qt header; and a few pairs
# are closed although the order allows them (the controls draw what they are
# given and know no link: "controls:net"). A pair may name folders: the
# windows and dialogs receive the client session and never reach into the
# main window; the session, plain C++ that tests drive alone, knows no window
# and no Qt; the dialogs are opened by the views, the tools and the main
# window and include none of them. Inside a folder no header includes itself
# round a loop. Fails with one line per wrong include and per loop.
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST) in script mode
set(_order core experiment framework interfaces drivers runner net controls forms app)
set(_qt_from controls)
set(_forbidden "controls:net"
  "forms/views:forms/main" "forms/dialogs:forms/main" "forms/tools:forms/main"
  "forms/session:forms/main" "forms/session:forms/views" "forms/session:forms/dialogs"
  "forms/session:forms/tools" "forms/dialogs:forms/views" "forms/dialogs:forms/tools")
# Folders that include no Qt header although their subsystem may.
set(_qt_free "forms/session")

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
  get_filename_component(_dir "${_file}" DIRECTORY)
  string(MAKE_C_IDENTIFIER "${_file}" _node)
  set(_edges_${_node} "")
  foreach(_line ${_lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"][^>\"]*[>\"]).*" "\\1" _inc "${_line}")
    if(_inc MATCHES "^\"(([a-z_]+)/[^\"]*)\"")
      set(_inc_path "${CMAKE_MATCH_1}")
      set(_inc_sub "${CMAKE_MATCH_2}")
      get_filename_component(_inc_dir "${_inc_path}" DIRECTORY)
      if(_inc_dir STREQUAL _dir AND NOT _inc_path STREQUAL _file)
        list(APPEND _edges_${_node} "${_inc_path}")
      endif()
      list(FIND _order "${_inc_sub}" _inc_rank)
      if(_inc_rank GREATER _own_rank)
        math(EXPR _faults "${_faults} + 1")
        message("${_file}: includes ${_inc} from above ${_own}")
      else()
        foreach(_pair ${_forbidden})
          string(REPLACE ":" ";" _pair "${_pair}")
          list(GET _pair 0 _from)
          list(GET _pair 1 _to)
          if(_file MATCHES "^${_from}/" AND _inc_path MATCHES "^${_to}/")
            math(EXPR _faults "${_faults} + 1")
            message("${_file}: includes ${_inc}; ${_from} may not include ${_to}")
          endif()
        endforeach()
      endif()
    elseif(_inc MATCHES "^<Q")
      if(_own_rank LESS _qt_rank)
        math(EXPR _faults "${_faults} + 1")
        message("${_file}: includes Qt header ${_inc} below ${_qt_from}")
      else()
        foreach(_folder ${_qt_free})
          if(_file MATCHES "^${_folder}/")
            math(EXPR _faults "${_faults} + 1")
            message("${_file}: includes Qt header ${_inc} in ${_folder}")
          endif()
        endforeach()
      endif()
    endif()
  endforeach()
endforeach()

# Include loops inside a folder: files that include nothing of the folder
# left, or that nothing left includes, go until nothing changes; what stays
# lies on a loop (or between two).
set(_left ${_files})
set(_changed TRUE)
while(_changed)
  set(_changed FALSE)
  set(_targets "")
  foreach(_file ${_left})
    string(MAKE_C_IDENTIFIER "${_file}" _node)
    set(_live "")
    foreach(_to ${_edges_${_node}})
      if(_to IN_LIST _left)
        list(APPEND _live "${_to}")
      endif()
    endforeach()
    set(_edges_${_node} ${_live})
    list(APPEND _targets ${_live})
  endforeach()
  set(_keep "")
  foreach(_file ${_left})
    string(MAKE_C_IDENTIFIER "${_file}" _node)
    if(_edges_${_node} AND _file IN_LIST _targets)
      list(APPEND _keep "${_file}")
    else()
      set(_changed TRUE)
    endif()
  endforeach()
  set(_left ${_keep})
endwhile()
foreach(_file ${_left})
  string(MAKE_C_IDENTIFIER "${_file}" _node)
  math(EXPR _faults "${_faults} + 1")
  string(REPLACE ";" ", " _to "${_edges_${_node}}")
  message("${_file}: on an include loop through ${_to}")
endforeach()

if(_faults GREATER 0)
  message(FATAL_ERROR "${_faults} wrong include(s)")
endif()
message("include direction: ${ROOT} checked")
