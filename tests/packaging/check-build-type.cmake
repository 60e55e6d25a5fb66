# Configures fresh build directories of the library alone and checks the build type they get: Release
# (optimised) when none is given, the given one otherwise.
#   cmake -DSOURCE_DIR=... -DWORK=... -DGENERATOR=... -P check-build-type.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/script-helpers.cmake)

# given build type | build type in the cache | flag the library is compiled with
foreach(case IN ITEMS "|Release|-O3" "Debug|Debug|-g" "MinSizeRel|MinSizeRel|-Os")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 given)
  list(GET case 1 expected)
  list(GET case 2 flag)
  set(dir "${WORK}/given-${given}")
  file(REMOVE_RECURSE "${dir}")
  set(args -S "${SOURCE_DIR}" -B "${dir}" -G "${GENERATOR}" -DSWARMLINK_BUILD_TESTS=OFF -DSWARMLINK_BUILD_TOOLS=OFF)
  if(given)
    list(APPEND args -DCMAKE_BUILD_TYPE=${given})
  endif()
  run("${CMAKE_COMMAND}" ${args})
  load_cache("${dir}" READ_WITH_PREFIX found_ CMAKE_BUILD_TYPE)
  if(NOT found_CMAKE_BUILD_TYPE STREQUAL expected)
    fail("given '${given}': the build type is '${found_CMAKE_BUILD_TYPE}', not ${expected}")
  endif()
  file(READ "${dir}/compile_commands.json" commands)
  string(REGEX MATCH "\"command\": \"[^\"]*lib/registry\\.cpp\"" registry "${commands}")
  if(NOT registry MATCHES " ${flag} ")
    fail("given '${given}': lib/registry.cpp is not compiled with ${flag}: ${registry}")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "build type check failed:${failures}")
endif()
message(STATUS "a fresh build directory builds Release unless told otherwise")
