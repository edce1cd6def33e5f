# Script mode: lists the test program's suites and writes one CTest entry a
# suite into OUT, read by CTest through the directory's TEST_INCLUDE_FILES.
# A sanitizer-built program costs a second or more to start, so a process a
# suite instead of a process a test saves most of the suite's time; every
# test still runs, and a failing one fails its suite with its own output.
# Inputs: EXE, OUT, WORKDIR, ENV (a ;-list), TIMEOUT (discovery seconds),
# LABEL (the program's name, so that one program's suites can be run alone),
# COSTS (a file of "<suite> <seconds>" lines: the order suites are started in).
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

string(REPLACE ";" "\\;" _out "${_out}")
string(REPLACE "\n" ";" _lines "${_out}")
set(_script "")
set(_seen "")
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
    string(APPEND _script
      "add_test([==[${_suite}]==] [==[${EXE}]==] [==[--gtest_filter=${_suite}.*]==])\n"
      "set_tests_properties([==[${_suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
      " ENVIRONMENT [==[${ENV}]==] LABELS [==[${LABEL}]==]${_cost})\n")
  endif()
endforeach()
# Whole or not at all: CTest may read the list while another program builds.
file(WRITE "${OUT}.tmp" "${_script}")
file(RENAME "${OUT}.tmp" "${OUT}")
