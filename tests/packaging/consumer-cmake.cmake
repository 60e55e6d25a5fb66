# An outside CMake project finds the installed swarmlink with find_package(swarmlink 1.0), builds
# against swarmlink::swarmlink and runs against the virtual base station; asking for a version
# the package does not have fails.
#   cmake -DPREFIX=... -DSOURCE=... -DBINARY=... -DDRIVER=... -DGENERATOR=... [-DEXTRA_FLAGS=...]
#         -P consumer-cmake.cmake
# EXTRA_FLAGS: compiler and linker flags, the sanitizer of an instrumented library.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/script-helpers.cmake)

file(REMOVE_RECURSE "${BINARY}")
run("${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}/ok" -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${PREFIX}"
    "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run("${CMAKE_COMMAND}" --build "${BINARY}/ok")
run("${DRIVER}" --expect-address 1234 --stdout-contains "registered 1, waitForUpdate 1" -- "${BINARY}/ok/consumer" 1234)

# SameMajorVersion: 2.0 is another API and must not be taken for this one.
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}/too-new" -G "${GENERATOR}"
                        "-DCMAKE_PREFIX_PATH=${PREFIX}" -DSWARMLINK_REQUIRED_VERSION=2.0
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0 OR NOT err MATCHES "compatible with requested version \"2.0\"")
  message(FATAL_ERROR "find_package(swarmlink 2.0) was not refused by the version file (${result}):\n${err}")
endif()
message(STATUS "find_package(swarmlink 1.0) consumer built and ran; 2.0 refused")
