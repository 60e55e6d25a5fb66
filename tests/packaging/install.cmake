# Installs the build twice, from scratch each time:
#  - into PREFIX (a path with a space in it), where the consumer tests then find swarmlink;
#  - with DESTDIR=STAGE into STAGED_PREFIX, the udev rule included, as a packager would.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DSTAGE=... -DSTAGED_PREFIX=... -P install.cmake
cmake_minimum_required(VERSION 3.25)

foreach(dir IN ITEMS "${PREFIX}" "${STAGE}")
  file(REMOVE_RECURSE "${dir}")
endforeach()

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install --prefix '${PREFIX}' failed: ${result}")
endif()

# Everything installed by default, then the udev rule, which is installed only when asked for.
foreach(component IN ITEMS "" udev)
  set(only "")
  if(component)
    set(only --component ${component})
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${STAGE}"
                          "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${STAGED_PREFIX}" ${only}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "DESTDIR=${STAGE} cmake --install ${only} failed: ${result}")
  endif()
endforeach()
