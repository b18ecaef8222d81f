# Shared build settings: one interface target that every module links.
add_library(orlume_options INTERFACE)
target_compile_options(orlume_options INTERFACE
  -Wall -Wextra -Wno-unused-parameter
  -Wformat=2 -Werror=format -Werror=format-security
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)
# Full debug information, without tracking where each variable lives through
# optimised code: that tracking was a sixth of a firmware source's compile
# time. gdb still knows every type and variable; in optimised code it may
# show one as optimised out where it could have found it.
target_compile_options(orlume_options INTERFACE $<$<CONFIG:RelWithDebInfo>:-fno-var-tracking>)
target_compile_definitions(orlume_options INTERFACE ORLUME_HOST=1)
target_link_libraries(orlume_options INTERFACE Threads::Threads)

# A comma list as -fsanitize takes it: address,undefined or thread.
set(ORLUME_SANITIZE "" CACHE STRING
    "Build with sanitizers, a comma list (address, undefined, thread)")
if(ORLUME_SANITIZE)
  target_compile_options(orlume_options INTERFACE -fsanitize=${ORLUME_SANITIZE} -fno-omit-frame-pointer)
  target_link_options(orlume_options INTERFACE -fsanitize=${ORLUME_SANITIZE})
  # Line tables are all a report needs for file:line; full debug info of an
  # instrumented build is much of its compile and link time. (At -O1 the
  # code under test pulls other archive members in than the plain build, and
  # the test programs' stand-ins collide with them: the level stays.)
  set(ORLUME_SANITIZE_COMPILE_OPTIONS
    "$<$<CONFIG:RelWithDebInfo>:-g1>"
    CACHE STRING "Compile options of every target in a sanitizer build")
  target_compile_options(orlume_options INTERFACE ${ORLUME_SANITIZE_COMPILE_OPTIONS})
  string(REPLACE "," ";" orlume_sanitizers "${ORLUME_SANITIZE}")
  if("undefined" IN_LIST orlume_sanitizers)
    # A UB report fails the test instead of scrolling past.
    target_compile_options(orlume_options INTERFACE -fno-sanitize-recover=undefined)
    target_link_options(orlume_options INTERFACE -fno-sanitize-recover=undefined)
  endif()
  if(ORLUME_SANITIZE MATCHES "thread")
    set(ORLUME_TSAN_SUPPRESSIONS "${CMAKE_SOURCE_DIR}/tests/tsan.supp")
    configure_file(${CMAKE_CURRENT_LIST_DIR}/sanitizer_env.cmake.in
                   ${CMAKE_BINARY_DIR}/sanitizer_env.cmake @ONLY)
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
                 ${CMAKE_BINARY_DIR}/sanitizer_env.cmake)
  endif()
endif()

set(ORLUME_TEST_TMPDIR "${CMAKE_BINARY_DIR}/test-tmp")
configure_file(${CMAKE_CURRENT_LIST_DIR}/test_env.cmake.in ${CMAKE_BINARY_DIR}/test_env.cmake
               @ONLY)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
             ${CMAKE_BINARY_DIR}/test_env.cmake)

# gold links the test programs in about two thirds of bfd's time; same
# archive semantics as bfd (order, groups, --wrap).
set(ORLUME_LINKER "gold" CACHE STRING "Linker for -fuse-ld= (empty: the compiler's default)")
if(ORLUME_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${ORLUME_LINKER}" ORLUME_HAVE_LINKER_${ORLUME_LINKER})
  if(ORLUME_HAVE_LINKER_${ORLUME_LINKER})
    target_link_options(orlume_options INTERFACE "-fuse-ld=${ORLUME_LINKER}")
  endif()
endif()

include(GoogleTest)

# The host stand-ins and the simulator are C++ programs over the standard
# library: parsing its headers was two thirds of such a source's compile
# time. Their targets share one precompiled header of the common ones (the
# firmware's own sources, mostly small and C-like, do not take it: loading
# the header costs more than they parse). Only standard C++ headers: the
# stand-ins' own names (sockets, kernel) never come before a source's own
# includes.
option(ORLUME_HOST_PCH "Precompile common standard headers for the targets under host/" ON)

function(orlume_host_pch_setup)
  if(NOT ORLUME_HOST_PCH)
    return()
  endif()
  set(stubs "${CMAKE_BINARY_DIR}/orlume_host_pch.cpp" "${CMAKE_BINARY_DIR}/orlume_host_pch_c.c")
  foreach(stub IN LISTS stubs)
    if(NOT EXISTS "${stub}")
      file(WRITE "${stub}" "/* Only the precompiled header of this target is used. */\n")
    endif()
  endforeach()
  add_library(orlume_host_pch OBJECT ${stubs})
  target_link_libraries(orlume_host_pch PRIVATE orlume_options)
  set(headers algorithm array atomic chrono condition_variable cstdint cstdio cstdlib cstring
              deque functional mutex string thread vector)
  list(TRANSFORM headers REPLACE "^(.+)$" "$<$<COMPILE_LANGUAGE:CXX>:<\\1$<ANGLE-R>>")
  target_precompile_headers(orlume_host_pch PRIVATE ${headers} "$<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>")
endfunction()

# Called once every folder is read: each target of the folder given and its
# sub-folders that compiles sources with the shared options takes the header
# above (one made with other options would not be used).
function(orlume_host_pch_apply dir)
  if(NOT TARGET orlume_host_pch)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(disabled ${target} DISABLE_PRECOMPILE_HEADERS)
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$" AND NOT disabled
       AND "orlume_options" IN_LIST libs)
      target_precompile_headers(${target} REUSE_FROM orlume_host_pch)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    orlume_host_pch_apply(${subdir})
  endforeach()
endfunction()

# Test code is most of the build. It is compiled lighter than the code under
# test (which keeps the build type's flags): -Og and line tables only, which
# still give file:line in sanitizer reports and backtraces; frame pointers
# kept for the same reason. -Og generates the GoogleTest/GoogleMock
# template code of a test source in about a sixth less CPU than -O1.
set(ORLUME_TEST_COMPILE_OPTIONS
  "$<$<CONFIG:RelWithDebInfo>:-Og>" "$<$<CONFIG:RelWithDebInfo>:-g1>" -fno-omit-frame-pointer
  CACHE STRING "Compile options of the targets under tests/")
# Each test program is one unit (below), so the 100 MB header is loaded once
# a program: that takes a tenth off a cold build. A target with its own
# -fno-builtin-* options must not take a header made without them: it sets
# DISABLE_PRECOMPILE_HEADERS.
option(ORLUME_TEST_PCH "Precompile GoogleTest/GoogleMock and common standard headers for the tests" ON)
# Parsing GoogleTest and the standard headers is about half of a test
# source's compile time: the sources of one test program are compiled as one
# unit (a name clash between them is a compile error, not a silent mix-up).
option(ORLUME_TEST_UNITY "Compile the sources of each test program together" ON)

# Called by the top level before it adds the folders under tests/: their
# targets take the options above, and the test programs share one
# precompiled header made by orlume_test_pch.
function(orlume_test_setup)
  add_compile_options(${ORLUME_TEST_COMPILE_OPTIONS})
  # A C file too: test programs with C sources (generated fonts) need a C
  # header to reuse as well.
  set(pch_stubs "${CMAKE_BINARY_DIR}/orlume_test_pch.cpp" "${CMAKE_BINARY_DIR}/orlume_test_pch_c.c")
  foreach(stub IN LISTS pch_stubs)
    if(NOT EXISTS "${stub}")
      file(WRITE "${stub}" "/* Only the precompiled header of this target is used. */\n")
    endif()
  endforeach()
  add_library(orlume_test_pch OBJECT ${pch_stubs})
  target_link_libraries(orlume_test_pch PRIVATE orlume_options GTest::gmock GTest::gtest)
  if(ORLUME_TEST_PCH)
    target_precompile_headers(orlume_test_pch PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:<gmock/gmock.h$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<atomic$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<chrono$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<cstring$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<filesystem$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<fstream$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<functional$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<future$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<mutex$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<sstream$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<string$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<thread$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<vector$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>")
  endif()
endfunction()

# The limit of one GoogleTest case: only a broken case reaches it. A
# sanitizer build computes several times slower, and a loaded machine runs
# many such cases at once, so its limit is longer.
set(ORLUME_TEST_TIMEOUT 300)
if(ORLUME_SANITIZE)
  set(ORLUME_TEST_TIMEOUT 900)
endif()

# Every process a test starts carries this build folder in its environment
# (ORLUME_TEST_BUILD) and the case's own limit (ORLUME_CASE_TIMEOUT, which
# the harness's waits bound themselves by). Once all of them have ended,
# the case "leftover_processes" (tests/support) fails on any process still
# carrying the folder, names it and kills it: a test that leaves a board, a
# server or a peer behind does not pass unnoticed.
set(ORLUME_PROCESS_FIXTURE orlume_processes)
set(ORLUME_TEST_MARK "ORLUME_TEST_BUILD=set:${CMAKE_BINARY_DIR}")

# orlume_add_test(<name> SOURCES ... [LIBS ...] [NO_MAIN] [PROPERTIES ...])
# Builds a GoogleTest executable and registers its cases with CTest; extra
# PROPERTIES (name value pairs) go to every case.
function(orlume_add_test name)
  cmake_parse_arguments(T "NO_MAIN" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE orlume_options ${T_LIBS} GTest::gmock GTest::gtest)
  if(NOT T_NO_MAIN)
    target_link_libraries(${name} PRIVATE orlume_test_main)
  endif()
  if(ORLUME_TEST_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A fixture in an anonymous namespace is fine in a source, but GCC warns
    # once the source is included into the unity file.
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
  if(ORLUME_TEST_PCH AND TARGET orlume_test_pch)
    target_precompile_headers(${name} REUSE_FROM orlume_test_pch)
  endif()
  orlume_mark_folder_tests()
  # One value each: the discovery splits a list value apart. A program's
  # own ENVIRONMENT (in PROPERTIES) replaces the limit's, and its waits then
  # keep their own defaults.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${ORLUME_TEST_TIMEOUT}
                       FIXTURES_REQUIRED ${ORLUME_PROCESS_FIXTURE}
                       ENVIRONMENT_MODIFICATION "${ORLUME_TEST_MARK}"
                       ENVIRONMENT "ORLUME_CASE_TIMEOUT=${ORLUME_TEST_TIMEOUT}"
                       ${T_PROPERTIES})
endfunction()

# orlume_link_internal(<module>_internal...)
# Gives every target of the calling test folder the private headers of the
# modules it tests (their <module>_internal twins), and the include
# folders of what those headers include: the modules' own links, private
# ones too, two levels deep. Only headers: nothing more is linked.
function(orlume_internal_deps out)
  set(found)
  foreach(entry IN LISTS ARGN)
    string(REGEX REPLACE "^\\$<TARGET_NAME_IF_EXISTS:([^>]+)>$" "\\1" name "${entry}")
    string(REGEX REPLACE "^\\$<LINK_ONLY:([^>]+)>$" "\\1" name "${name}")
    if(TARGET ${name})
      list(APPEND found ${name})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(orlume_link_internal)
  set(dirs)
  foreach(internal IN LISTS ARGN)
    string(REGEX REPLACE "_internal$" "" module ${internal})
    get_target_property(module_libs ${module} LINK_LIBRARIES)
    if(NOT module_libs)
      set(module_libs)
    endif()
    orlume_internal_deps(first ${module_libs})
    set(all ${first})
    foreach(lib IN LISTS first)
      get_target_property(lib_libs ${lib} INTERFACE_LINK_LIBRARIES)
      if(lib_libs)
        orlume_internal_deps(second ${lib_libs})
        list(APPEND all ${second})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES all)
    foreach(lib IN LISTS all)
      list(APPEND dirs "$<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>")
    endforeach()
  endforeach()
  get_property(targets DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_libraries(${target} PRIVATE ${ARGN})
      target_include_directories(${target} PRIVATE ${dirs})
    elseif(type MATCHES "STATIC_LIBRARY|OBJECT_LIBRARY")
      target_link_libraries(${target} PUBLIC ${ARGN})
      target_include_directories(${target} PUBLIC ${dirs})
    endif()
  endforeach()
endfunction()

# Python cases import the harness as the package `support` (tests/support)
# and the co-processor program's package `coprocessor` (host/sim): CTest
# puts both folders on their PYTHONPATH, as do the targets that run a script.
set(ORLUME_PYTHONPATH "${CMAKE_SOURCE_DIR}/tests:${CMAKE_SOURCE_DIR}/host/sim")
set(ORLUME_PYTHON_ENV "PYTHONPATH=${ORLUME_PYTHONPATH}")

# What a test that boots the whole simulated board needs to find: the
# launcher, the firmware, the control client and the co-processor program.
set(ORLUME_BOARD_TEST_ENV
    "ORLUME_BOARD=$<TARGET_FILE:orlume_board>"
    "ORLUME_FIRMWARE=$<TARGET_FILE:orlume_firmware>"
    "ORLUME_BOARD_CTL=$<TARGET_FILE:orlume_board_ctl>"
    "ORLUME_COPROCESSOR_SCRIPT=${CMAKE_SOURCE_DIR}/host/sim/coprocessor/coprocessor.py")

# CTest starts the cases of higher COST first. It learns every case's time
# from a run, but a fresh build folder has none: the board cases that wait
# out the firmware's own long limits are then named, so that none of them is
# left to run alone at the end. The others keep their order, board cases,
# which mostly wait, among unit cases, which mostly compute.
set(ORLUME_LONG_BOARD_TEST_COST 60)

# orlume_add_board_tests(<prefix> SCRIPT <file.py> [CLASS <TestCase>]
#                        TIMEOUT <s> [LONG ...] [ONLY ...] [EXCEPT ...]
#                        [ENVIRONMENT ...] [PROPERTIES ...])
# Registers one CTest entry <prefix>.<case> per Python case of the script,
# each with the launcher's environment and the label "board"; extra
# ENVIRONMENT entries and PROPERTIES (name value pairs) go to every case.
# The cases are read from the script (tests/support/board_cases.py): the
# test methods of CLASS, or without CLASS those of every class as
# Class.method. ONLY or EXCEPT takes a part of them, where one script's
# cases need two limits. TIMEOUT is for a plain build. The cases named under
# LONG wait half a minute or more on the firmware's own limits.
function(orlume_add_board_tests prefix)
  cmake_parse_arguments(B "" "SCRIPT;CLASS;TIMEOUT" "LONG;ONLY;EXCEPT;ENVIRONMENT;PROPERTIES" ${ARGN})
  orlume_mark_folder_tests()
  set(script ${CMAKE_CURRENT_SOURCE_DIR}/${B_SCRIPT})
  # A case added to the script is registered at the next build.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  execute_process(COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/support/board_cases.py ${script} ${B_CLASS}
                  OUTPUT_VARIABLE found ERROR_VARIABLE error RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "orlume_add_board_tests(${prefix}): ${error}")
  endif()
  string(REPLACE "\n" ";" found "${found}")
  list(FILTER found EXCLUDE REGEX "^$")
  foreach(case IN LISTS B_ONLY B_EXCEPT)
    if(NOT case IN_LIST found)
      message(FATAL_ERROR "orlume_add_board_tests(${prefix}): ${case} is not a case of ${B_SCRIPT}")
    endif()
  endforeach()
  if(B_ONLY)
    set(cases ${B_ONLY})
  else()
    set(cases ${found})
    if(B_EXCEPT)
      list(REMOVE_ITEM cases ${B_EXCEPT})
    endif()
  endif()
  foreach(case IN LISTS B_LONG)
    if(NOT case IN_LIST cases)
      message(FATAL_ERROR "orlume_add_board_tests(${prefix}): LONG case ${case} is not among its cases")
    endif()
  endforeach()
  set(env ${ORLUME_BOARD_TEST_ENV} ${B_ENVIRONMENT})
  # The harness stretches its waits four times for a sanitizer build; the
  # limit of the whole case stretches with them, to at most half an hour.
  set(timeout ${B_TIMEOUT})
  if(ORLUME_SANITIZE)
    math(EXPR timeout "${B_TIMEOUT} * 4")
    if(timeout GREATER 1800)
      set(timeout 1800)
    endif()
  endif()
  foreach(case IN LISTS cases)
    set(selector ${case})
    if(B_CLASS)
      set(selector ${B_CLASS}.${case})
    endif()
    set(cost 0)
    if(case IN_LIST B_LONG)
      set(cost ${ORLUME_LONG_BOARD_TEST_COST})
    endif()
    add_test(NAME ${prefix}.${case}
             COMMAND /usr/bin/python3 ${script} -v ${selector})
    set_tests_properties(${prefix}.${case} PROPERTIES TIMEOUT ${timeout}
      ENVIRONMENT "${env}" LABELS board COST ${cost} ${B_PROPERTIES})
  endforeach()
endfunction()

# Gives the tests of the calling folder that add_test made (the GoogleTest
# cases get theirs from orlume_add_test) the build folder's mark, their own
# limit and the Python path in their environment and the process fixture,
# once the folder is read to its end. CMake lets only the folder that made
# a test set its properties, so each folder schedules it for itself.
function(orlume_mark_folder_tests)
  get_property(scheduled DIRECTORY PROPERTY ORLUME_TESTS_MARKED)
  if(NOT scheduled)
    set_property(DIRECTORY PROPERTY ORLUME_TESTS_MARKED TRUE)
    cmake_language(DEFER CALL orlume_mark_folder_tests_now)
  endif()
endfunction()

function(orlume_mark_folder_tests_now)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    if(test STREQUAL "leftover_processes")
      continue()
    endif()
    get_property(timeout TEST ${test} PROPERTY TIMEOUT)
    if(NOT timeout)
      set(timeout 1500) # CTest's own default
    endif()
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED ${ORLUME_PROCESS_FIXTURE})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION "${ORLUME_TEST_MARK}"
                 "ORLUME_CASE_TIMEOUT=set:${timeout}" "PYTHONPATH=path_list_prepend:${ORLUME_PYTHONPATH}")
  endforeach()
endfunction()

# The test folders mirror the source tree (tests/X tests the source folder X)
# and nest: every folder below tests/ with a CMake file is added, in the order
# of the roots above and sorted within each, the tests' own folders (board/,
# support/) last. A folder thus comes after the folders of the modules below
# its own, whose test targets it may use.
function(orlume_add_test_folders)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/*/CMakeLists.txt")
  list(SORT lists)
  set(roots ${ORLUME_MODULE_ROOTS})
  list(REMOVE_ITEM roots tests)
  list(APPEND roots "")
  set(added)
  foreach(root IN LISTS roots)
    foreach(list_file IN LISTS lists)
      get_filename_component(dir "${list_file}" DIRECTORY)
      file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${dir}")
      if(rel IN_LIST added)
        continue()
      endif()
      if(root STREQUAL "" OR rel MATCHES "^tests/${root}(/|$)")
        list(APPEND added "${rel}")
        add_subdirectory("${dir}" "${rel}")
      endif()
    endforeach()
  endforeach()
endfunction()
