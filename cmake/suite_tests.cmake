# Script mode: lists the test program's suites and writes one CTest entry a
# suite into OUT, read by CTest through the directory's TEST_INCLUDE_FILES.
# A sanitizer-built program costs a second or more to start, so a process a
# suite instead of a process a test saves most of the suite's time; every
# test still runs, and a failing one fails its suite with its own output.
# Suites of no listed cost (the quick ones) share an entry, GROUP at most,
# named after its suites: on two cores the starts of hundreds of one-suite
# processes took minutes of the tests' time.
# Inputs: EXE, OUT, WORKDIR, ENV (a ;-list), TIMEOUT (discovery seconds),
# LABEL (the program's name, so that one program's suites can be run alone),
# COSTS (a file of "<suite> <seconds>" lines: the order suites are started in),
# GROUP (how many quick suites share an entry; default 8).
cmake_minimum_required(VERSION 3.20)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ${ENV} "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}"
  TIMEOUT ${TIMEOUT}
  RESULT_VARIABLE _rc
  OUTPUT_VARIABLE _out
  ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "Listing the tests of ${EXE} failed (${_rc}):\n${_out}\n${_err}")
endif()

set(_costs "")
if(COSTS AND EXISTS "${COSTS}")
  file(STRINGS "${COSTS}" _costs REGEX "^[^#]")
endif()

if(NOT GROUP)
  set(GROUP 8)
endif()

# One entry running the given suites.
function(_add_entry name filter cost)
  string(APPEND _script
    "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
    " ENVIRONMENT [==[${ENV}]==] LABELS [==[${LABEL}]==]${cost})\n")
  set(_script "${_script}" PARENT_SCOPE)
endfunction()

string(REPLACE ";" "\\;" _out "${_out}")
string(REPLACE "\n" ";" _lines "${_out}")
set(_script "")
set(_seen "")
set(_quick "")
foreach(_line IN LISTS _lines)
  # A suite line starts in the first column and ends its name with a dot;
  # typed and parameterised suites add a comment after it.
  if(_line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(_suite "${CMAKE_MATCH_1}")
    if(_suite IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen "${_suite}")
    set(_cost "")
    foreach(_c IN LISTS _costs)
      if(_c MATCHES "^([^ ]+) +([0-9.]+)$" AND CMAKE_MATCH_1 STREQUAL _suite)
        set(_cost " COST ${CMAKE_MATCH_2}")
      endif()
    endforeach()
    if(_cost)
      _add_entry("${_suite}" "${_suite}.*" "${_cost}")
    else()
      list(APPEND _quick "${_suite}")
    endif()
  endif()
endforeach()
# The quick suites, GROUP an entry, in the order the program lists them.
list(LENGTH _quick _left)
while(_left GREATER 0)
  set(_take ${GROUP})
  if(_left LESS _take)
    set(_take ${_left})
  endif()
  list(SUBLIST _quick 0 ${_take} _group)
  if(_take LESS _left)
    list(SUBLIST _quick ${_take} -1 _quick)
  else()
    set(_quick "")
  endif()
  list(JOIN _group "+" _name)
  list(TRANSFORM _group APPEND ".*")
  list(JOIN _group ":" _filter)
  _add_entry("${_name}" "${_filter}" "")
  math(EXPR _left "${_left} - ${_take}")
endwhile()
# Whole or not at all: CTest may read the list while another program builds.
file(WRITE "${OUT}.tmp" "${_script}")
file(RENAME "${OUT}.tmp" "${OUT}")
