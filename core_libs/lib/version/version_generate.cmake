# Writes the header with the build's version texts.
#   -DSOURCE_DIR=<repository>  -DOUTPUT=<header>  [-DGIT_EXECUTABLE=<git>]
#   [-DFIRMWARE_ORIGIN=<word>] [-DFIRMWARE_VERSION=<text>]
# Without git or outside a repository the texts read "unknown".
# SOURCE_DATE_EPOCH, when set, fixes the build date (reproducible builds).
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT OUTPUT)
    message(FATAL_ERROR "version_generate.cmake needs SOURCE_DIR and OUTPUT")
endif()
if(NOT GIT_EXECUTABLE)
    find_program(GIT_EXECUTABLE git)
endif()
if(NOT FIRMWARE_ORIGIN)
    set(FIRMWARE_ORIGIN "Local")
endif()

# Read-only queries; --no-optional-locks keeps them from taking the index
# lock while someone else commits in the same tree.
function(git_query out)
    set(${out} "" PARENT_SCOPE)
    if(NOT GIT_EXECUTABLE)
        return()
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} --no-optional-locks ${ARGN}
                    WORKING_DIRECTORY ${SOURCE_DIR}
                    RESULT_VARIABLE result
                    OUTPUT_VARIABLE output
                    ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(result EQUAL 0)
        set(${out} "${output}" PARENT_SCOPE)
    endif()
endfunction()

git_query(GIT_HASH rev-parse --short HEAD)
if(GIT_HASH STREQUAL "")
    # No repository, or one without commits yet.
    set(GIT_HASH "unknown")
    set(GIT_BRANCH "unknown")
    set(GIT_DIRTY false)
else()
    git_query(GIT_BRANCH rev-parse --abbrev-ref HEAD)
    if(GIT_BRANCH STREQUAL "")
        set(GIT_BRANCH "unknown")
    endif()
    git_query(GIT_STATUS status --porcelain --untracked-files=no)
    if(GIT_STATUS STREQUAL "")
        set(GIT_DIRTY false)
    else()
        set(GIT_DIRTY true)
    endif()
endif()

if(FIRMWARE_VERSION)
    set(VERSION_TEXT "${FIRMWARE_VERSION}")
else()
    git_query(VERSION_TEXT describe --tags --abbrev=0)
    if(VERSION_TEXT STREQUAL "")
        set(VERSION_TEXT "0.0.0")
    endif()
endif()

# The remote address goes into every image: credentials written into it
# ("https://user:token@host/...") must never be copied along.
git_query(GIT_ORIGIN remote get-url origin)
string(REGEX REPLACE "^([A-Za-z][A-Za-z0-9+.-]*://)[^/@]*@" "\\1" GIT_ORIGIN "${GIT_ORIGIN}")

string(TIMESTAMP BUILD_DATE "%Y-%m-%d" UTC)

function(c_string out value)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(REGEX REPLACE "[\r\n]" " " value "${value}")
    set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

c_string(C_HASH "${GIT_HASH}")
c_string(C_BRANCH "${GIT_BRANCH}")
c_string(C_DATE "${BUILD_DATE}")
c_string(C_VERSION "${VERSION_TEXT}")
c_string(C_FIRMWARE_ORIGIN "${FIRMWARE_ORIGIN}")
c_string(C_GIT_ORIGIN "${GIT_ORIGIN}")

set(content "/* Generated at build time from the git repository. Do not edit. */
#pragma once
#define VERSION_BUILD_GIT_HASH ${C_HASH}
#define VERSION_BUILD_GIT_BRANCH ${C_BRANCH}
#define VERSION_BUILD_DATE ${C_DATE}
#define VERSION_BUILD_VERSION ${C_VERSION}
#define VERSION_BUILD_IS_DIRTY ${GIT_DIRTY}
#define VERSION_BUILD_FIRMWARE_ORIGIN ${C_FIRMWARE_ORIGIN}
#define VERSION_BUILD_GIT_ORIGIN ${C_GIT_ORIGIN}
")

# Rewrite only on change, so the record does not rebuild on every build.
set(old "")
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
    file(WRITE "${OUTPUT}" "${content}")
endif()
