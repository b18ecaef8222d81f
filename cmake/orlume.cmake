# Shared build settings: one interface target that every module links.
add_library(orlume_options INTERFACE)
target_compile_options(orlume_options INTERFACE
  -Wall -Wextra -Wno-unused-parameter
  -Wformat=2 -Werror=format -Werror=format-security
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)
target_compile_definitions(orlume_options INTERFACE ORLUME_HOST=1)
target_link_libraries(orlume_options INTERFACE Threads::Threads)

# A comma list as -fsanitize takes it: address,undefined or thread.
set(ORLUME_SANITIZE "" CACHE STRING
    "Build with sanitizers, a comma list (address, undefined, thread)")
if(ORLUME_SANITIZE)
  target_compile_options(orlume_options INTERFACE -fsanitize=${ORLUME_SANITIZE} -fno-omit-frame-pointer)
  target_link_options(orlume_options INTERFACE -fsanitize=${ORLUME_SANITIZE})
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

include(GoogleTest)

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
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
endfunction()
