# An outside project that adds the swarmlink source tree with add_subdirectory: it builds the
# library alone (no tools, no tests) and its program links it. With no base station attached the
# program runs on and the library says why it cannot reach one.
#   cmake -DSWARMLINK_SOURCE=... -DSOURCE=... -DBINARY=... -DGENERATOR=... -P consumer-subdirectory.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/script-helpers.cmake)

file(REMOVE_RECURSE "${BINARY}")
run("${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}" "-DSWARMLINK_SOURCE_DIR=${SWARMLINK_SOURCE}")
# swarmlink's default build type is for its own build directories; the consumer keeps its choice.
load_cache("${BINARY}" READ_WITH_PREFIX consumer_ CMAKE_BUILD_TYPE)
if(NOT "${consumer_CMAKE_BUILD_TYPE}" STREQUAL "")
  message(FATAL_ERROR "add_subdirectory(swarmlink) set the consumer's build type to '${consumer_CMAKE_BUILD_TYPE}'")
endif()
include(ProcessorCount)
ProcessorCount(jobs)
run("${CMAKE_COMMAND}" --build "${BINARY}" --parallel ${jobs})
# The consumer's own install rules exclude swarmlink's (SWARMLINK_INSTALL is off in a subproject).
run("${CMAKE_COMMAND}" --install "${BINARY}" --prefix "${BINARY}/installed")
if(EXISTS "${BINARY}/installed")
  file(GLOB_RECURSE stray "${BINARY}/installed/*")
  message(FATAL_ERROR "a project without install rules of its own installed swarmlink's files: ${stray}")
endif()
run("${BINARY}/consumer" 77)
if(NOT err MATCHES "Could not find/open device")
  message(FATAL_ERROR "the library did not say that no base station is attached: '${err}'")
endif()
message(STATUS "add_subdirectory consumer built the library alone and ran")
