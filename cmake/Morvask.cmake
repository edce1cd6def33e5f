# morvask_warnings(<target>)
# Our warnings, plus MORVASK_NEW_WARNINGS unless the target is still listed in
# MORVASK_NEW_WARNINGS_LATER.
function(morvask_warnings target)
  target_compile_options(${target} PRIVATE ${MORVASK_WARNINGS})
  if(NOT target IN_LIST MORVASK_NEW_WARNINGS_LATER)
    target_compile_options(${target} PRIVATE ${MORVASK_NEW_WARNINGS})
  endif()
endfunction()

# morvask_unity(<target> [<batch size>])
# Compiles the target's sources in batches of the given size, else of
# MORVASK_UNITY_BATCH.
function(morvask_unity target)
  set(_batch ${MORVASK_UNITY_BATCH})
  if(ARGC GREATER 1)
    set(_batch ${ARGV1})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${_batch})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A source included into a batch counts as a header to GCC, whose types in
    # an unnamed namespace would then draw this warning; each source is still
    # one file of its own target.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# morvask_quick_start(<target>)
# A sanitizer-built test program is started once for every suite it holds.
# Linked position-dependent, the loader has no millions of relocations to
# apply first, which was half of each start. Only the test programs: the
# program itself keeps its randomised addresses.
function(morvask_quick_start target)
  if(MORVASK_SANITIZE)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()

# morvask_library(<name> DEPS <libs...>)
# One static library per subsystem; sources are every .cpp below the calling directory.
function(morvask_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT _srcs)
    # Headers only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    if(ARG_DEPS)
      target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    endif()
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  morvask_warnings(${name})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  if(MORVASK_UNITY AND name IN_LIST MORVASK_UNITY_LIBRARIES)
    morvask_unity(${name})
  endif()
endfunction()

# morvask_test_program(<target> DEPS <libs...>)
# What every test program is compiled and linked with.
function(morvask_test_program name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  morvask_warnings(${name})
  target_compile_definitions(${name} PRIVATE
    MORVASK_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    MORVASK_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  morvask_quick_start(${name})
  if(MORVASK_SANITIZE)
    # The tests' own code (GoogleTest's macros above all) is most of what the
    # sanitizer build compiles, and these three checks at every member access
    # and call were a fifth of a test batch's compile time. The program's code keeps them;
    # AddressSanitizer still reports a null dereference in a test.
    target_compile_options(${name} PRIVATE -fno-sanitize=null,alignment,vptr)
  endif()
  if(MORVASK_UNITY)
    morvask_unity(${name} ${MORVASK_TEST_UNITY_BATCH})
  endif()
endfunction()

# morvask_tests(<name> DEPS <libs...>)
# One test program per subsystem from every *_test.cpp below the calling directory.
# A ThreadSanitizer build makes only the programs named in MORVASK_TSAN_TESTS.
function(morvask_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(MORVASK_TSAN AND NOT name IN_LIST MORVASK_TSAN_TESTS)
    return()
  endif()
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  set_property(GLOBAL APPEND PROPERTY MORVASK_TEST_PROGRAMS ${name})
  morvask_test_program(${name} DEPS ${ARG_DEPS})
  if(MORVASK_TEST_PER_SUITE)
    # One CTest entry a suite, listed after each link (see suite_tests.cmake).
    set(_list "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -D "EXE=$<TARGET_FILE:${name}>" -D "OUT=${_list}"
              -D "WORKDIR=${CMAKE_CURRENT_BINARY_DIR}" -D "ENV=QT_QPA_PLATFORM=offscreen"
              -D TIMEOUT=120 -D "LABEL=${name}" -D "COSTS=${PROJECT_SOURCE_DIR}/tests/suite_costs.txt"
              -P "${PROJECT_SOURCE_DIR}/cmake/suite_tests.cmake"
      VERBATIM)
    # A program not built yet shows as one entry that fails, as it would
    # with per-test discovery.
    set(_include "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
    file(WRITE "${_include}"
      "if(EXISTS \"${_list}\")\n  include(\"${_list}\")\n"
      "else()\n  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
      "  set_tests_properties(${name}_NOT_BUILT PROPERTIES LABELS ${name})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endif()
endfunction()

# morvask_benchmark(<name> SOURCES <files...> DEPS <libs...>)
function(morvask_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  morvask_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# morvask_precompile(<target> <headers...>)
# Precompiles the given outside headers for the target. A source with options
# or definitions of its own would not match the precompiled header, so it is
# compiled without it.
function(morvask_precompile target)
  get_target_property(_dir ${target} SOURCE_DIR)
  get_target_property(_srcs ${target} SOURCES)
  foreach(_src IN LISTS _srcs)
    get_source_file_property(_opts "${_src}" DIRECTORY "${_dir}" COMPILE_OPTIONS)
    get_source_file_property(_defs "${_src}" DIRECTORY "${_dir}" COMPILE_DEFINITIONS)
    if(_opts OR _defs)
      set_source_files_properties("${_src}" DIRECTORY "${_dir}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  target_precompile_headers(${target} PRIVATE ${ARGN})
endfunction()
