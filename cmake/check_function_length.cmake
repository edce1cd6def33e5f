# Checks that no function below ROOT runs over LIMIT lines (150 unless given):
#   cmake -DROOT=<dir> [-DLIMIT=<lines>] -P check_function_length.cmake
# A long function is a dialog, a reader or a step that does several things
# at once: build it a page, a group or a step at a time instead.
# It reads the code as clang-format leaves it: a function's body ends with a
# "}" alone at the start of a line, and its definition is the last line
# before it that starts at the left edge (comments, preprocessor lines and
# access labels do not count). Lambdas and local blocks count with the
# function that holds them. Fails with one line per long function.
if(NOT ROOT OR NOT IS_DIRECTORY "${ROOT}")
  message(FATAL_ERROR "check_function_length: ROOT is not a directory: '${ROOT}'")
endif()
if(NOT LIMIT)
  set(LIMIT 150)
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

file(GLOB_RECURSE _files RELATIVE "${ROOT}" "${ROOT}/*.h" "${ROOT}/*.hpp" "${ROOT}/*.cpp")
list(SORT _files)
set(_faults 0)
foreach(_file ${_files})
  file(READ "${ROOT}/${_file}" _text)
  # One list element a line: the characters a CMake list treats specially go.
  string(REGEX REPLACE "[;\\\\]" "_" _text "${_text}")
  string(REPLACE "[" "(" _text "${_text}")
  string(REPLACE "]" ")" _text "${_text}")
  string(REPLACE "\n" ";" _lines "${_text}")
  set(_number 0)
  set(_start 0)
  set(_head "")
  foreach(_line IN LISTS _lines)
    math(EXPR _number "${_number} + 1")
    if(_line MATCHES "^}[ \t\r]*$")
      if(_start GREATER 0)
        math(EXPR _length "${_number} - ${_start} + 1")
        if(_length GREATER LIMIT)
          math(EXPR _faults "${_faults} + 1")
          string(REGEX MATCH "[A-Za-z_~][A-Za-z0-9_:~]*[ \t]*\\(" _name "${_head}")
          string(REGEX REPLACE "[ \t]*\\($" "" _name "${_name}")
          message("${_file}:${_start}: ${_name} runs ${_length} lines (over ${LIMIT})")
        endif()
      endif()
      set(_start 0)
    elseif(_line MATCHES "^[^ \t\r#/}]" AND NOT _line MATCHES "^(public|protected|private)[ \t]*:"
           AND NOT _line MATCHES "^\\*")
      set(_start ${_number})
      set(_head "${_line}")
    endif()
  endforeach()
endforeach()

if(_faults GREATER 0)
  message(FATAL_ERROR "${_faults} function(s) over ${LIMIT} lines")
endif()
message("function length: ${ROOT} checked (at most ${LIMIT} lines)")
