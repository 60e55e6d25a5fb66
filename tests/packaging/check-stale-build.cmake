# An install from a build directory that was reconfigured but not built again: refused before
# anything is copied, with the command to run; after that build it installs. Shown on a small
# program (stale-build/) whose run path changes from none to one, and on swarmlink's own build
# directory configured but never built.
#   cmake -DSOURCE_DIR=... -DWORK=... -DGENERATOR=... -DREADELF=... -P check-stale-build.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/script-helpers.cmake)

# install(BUILD, DESTDIR): runs the install; its status, output and errors in install_*.
function(install_into build destdir)
  file(REMOVE_RECURSE "${destdir}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${destdir}" "${CMAKE_COMMAND}" --install "${build}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(install_result "${result}" PARENT_SCOPE)
  set(install_text "${out}${err}" PARENT_SCOPE)
endfunction()

# refused(WHAT, BUILD, DESTDIR): the install failed, said what to run and left DESTDIR empty.
macro(expect_refused what build destdir)
  install_into("${build}" "${destdir}")
  string(REGEX REPLACE "[ \n]+" " " flat "${install_text}")
  if(install_result EQUAL 0)
    fail("${what}: the install went through")
  elseif(NOT flat MATCHES "Nothing installed: .* Run cmake --build ${build} then install again")
    fail("${what}: the refusal does not say what to run: ${install_text}")
  endif()
  if(flat MATCHES "RPATH")
    fail("${what}: the install failed on the run path instead of refusing: ${install_text}")
  endif()
  file(GLOB_RECURSE copied "${destdir}/*")
  if(copied)
    fail("${what}: files were installed before the refusal: ${copied}")
  endif()
endmacro()

set(build "${WORK}/program")
file(REMOVE_RECURSE "${build}")
run("${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/stale-build" -B "${build}" -G "${GENERATOR}")
run("${CMAKE_COMMAND}" --build "${build}")
run("${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/stale-build" -B "${build}" "-DPROGRAM_RPATH=\$ORIGIN/../lib")
expect_refused("reconfigured, not built" "${build}" "${WORK}/program-stage")
run("${CMAKE_COMMAND}" --build "${build}")
install_into("${build}" "${WORK}/program-stage")
if(NOT install_result EQUAL 0)
  fail("after the build the install still failed: ${install_text}")
else()
  run("${READELF}" -d "${WORK}/program-stage/usr/local/bin/program")
  if(NOT out MATCHES "\\[\\$ORIGIN/\\.\\./lib\\]")
    fail("the installed program lacks its run path: ${out}")
  endif()
endif()

set(build "${WORK}/swarmlink")
file(REMOVE_RECURSE "${build}")
run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}" -G "${GENERATOR}" -DSWARMLINK_BUILD_TESTS=OFF)
expect_refused("swarmlink configured, not built" "${build}" "${WORK}/swarmlink-stage")

if(failures)
  message(FATAL_ERROR "stale build check failed:${failures}")
endif()
message(STATUS "a build older than its configuration is refused before the install copies anything")
