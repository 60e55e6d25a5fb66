# The end of an install: ldconfig runs for root installing into a directory the dynamic loader
# searches, is asked for otherwise, is left to the package for a DESTDIR install, and for any other
# directory the install names the paths that programs need (and the pkg-config file is there).
# ldconfig and id are stand-ins on PATH, so the machine's loader cache is never touched.
# The install also says where to link the dissector for Wireshark (tshark is a stand-in too).
#   cmake -DBUILD_DIR=... -DWORK=... -DLIBDIR=... -DPYTHONDIR=... -P check-loader-cache.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/script-helpers.cmake)

file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/stubs/ldconfig" [=[#!/bin/sh
# Lists $STUB_LOADER_DIR as the loader's one directory; any other call is a cache update.
if [ "$*" = "-v -N -X" ]; then
  [ -n "$STUB_LOADER_DIR" ] && printf '%s: (from stub:1)\n\tlibc.so.6 -> libc.so.6\n' "$STUB_LOADER_DIR"
  exit 0
fi
echo "ldconfig $*" >>"$STUB_LOG"
]=])
file(WRITE "${WORK}/stubs/id" "#!/bin/sh\necho \"$STUB_UID\"\n")
# Wireshark's folders as tshark lists them; the personal one is the test's own.
file(WRITE "${WORK}/stubs/tshark" "#!/bin/sh\nprintf 'Personal Lua Plugins:\\t%s\\nGlobal Lua Plugins:  \\t/usr/lib/wireshark/plugins\\n' \"${WORK}/personal-plugins\"\n")
file(CHMOD "${WORK}/stubs/ldconfig" "${WORK}/stubs/id" "${WORK}/stubs/tshark"
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(prefix "${WORK}/prefix")
set(libdir "${prefix}/${LIBDIR}")
# uid | DESTDIR | the loader searches the prefix's library directory | ldconfig runs | message
set(cases
  "0||yes|yes|Updating the dynamic loader's cache: ldconfig"
  "1000||yes|no|Run `sudo ldconfig` before starting programs"
  "0|stage|yes|no|"
  "0||no|no|PKG_CONFIG_PATH=${libdir}/pkgconfig .*LD_LIBRARY_PATH=${libdir}, and Python programs with PYTHONPATH=${prefix}/${PYTHONDIR} ?$")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 uid)
  list(GET fields 1 destdir)
  list(GET fields 2 searched)
  list(GET fields 3 runs)
  list(GET fields 4 expected)
  set(loader_dir "")
  if(searched)
    set(loader_dir "${libdir}")
  endif()
  set(stage "")
  if(destdir)
    set(stage "${WORK}/${destdir}")
  endif()
  file(REMOVE_RECURSE "${prefix}" "${WORK}/stage")
  file(WRITE "${WORK}/ldconfig.log" "")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "PATH=${WORK}/stubs:$ENV{PATH}" "STUB_UID=${uid}"
                          "STUB_LOADER_DIR=${loader_dir}" "STUB_LOG=${WORK}/ldconfig.log" "DESTDIR=${stage}"
                          "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(READ "${WORK}/ldconfig.log" calls)
  string(REGEX REPLACE "\n+" " " flat "${out}${err}")
  if(NOT result EQUAL 0)
    fail("${case}: the install failed: ${out}${err}")
  endif()
  if(runs AND NOT calls STREQUAL "ldconfig \n")
    fail("${case}: ldconfig was not run once without arguments: '${calls}'")
  elseif(NOT runs AND NOT calls STREQUAL "")
    fail("${case}: ldconfig ran: '${calls}'")
  endif()
  if(expected AND NOT flat MATCHES "${expected}")
    fail("${case}: the install did not say '${expected}': ${out}")
  elseif(NOT expected AND flat MATCHES "ldconfig|LD_LIBRARY_PATH")
    fail("${case}: a DESTDIR install spoke of the loader: ${out}")
  endif()
  # The dissector lies under the prefix, where Wireshark does not look: the install says how.
  set(hint "do not look for dissectors in ${prefix}/.*ln -s ${prefix}/[^ ]*/swarmlink.lua ${WORK}/personal-plugins/")
  if(NOT destdir AND NOT flat MATCHES "${hint}")
    fail("${case}: the install did not say where to link the dissector: ${out}")
  elseif(destdir AND flat MATCHES "dissectors")
    fail("${case}: a DESTDIR install spoke of the dissector: ${out}")
  endif()
endforeach()
# The paths the install names are where pkg-config finds the library and Python the package.
if(NOT EXISTS "${libdir}/pkgconfig/swarmlink.pc")
  fail("the install names ${libdir}/pkgconfig, which holds no swarmlink.pc")
endif()
if(NOT EXISTS "${prefix}/${PYTHONDIR}/swarmlink/__init__.py")
  fail("the install names ${prefix}/${PYTHONDIR}, which holds no swarmlink package")
endif()

if(failures)
  message(FATAL_ERROR "loader cache check failed:${failures}")
endif()
message(STATUS "the install updates the loader's cache when it should, and names the paths otherwise")
