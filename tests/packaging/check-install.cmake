# Checks the trees that install.cmake made: exactly what a user needs, with the versioned library
# and its links, programs that run from the prefix, readable manual pages, no path of the build,
# and a DESTDIR install that put nothing outside DESTDIR.
#   cmake -DPREFIX=... -DSTAGE=... -DSTAGED_PREFIX=... -DBINDIR=... -DLIBDIR=... -DINCLUDEDIR=...
#         -DMANDIR=... -DDATADIR=... -DDOCDIR=... -DWIRESHARKDIR=... -DTOOLS=a,b -DVERSION=...
#         -DBUILD_DIR=... -DSOURCE_DIR=...
#         -DREADELF=... -DGROFF=... -DPYTHON=... -DPYTHONDIR=... -P check-install.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/script-helpers.cmake)
read_udev_rules_dir("${BUILD_DIR}")

string(REPLACE "," ";" tools "${TOOLS}")
string(REGEX MATCH "^[0-9]+" major "${VERSION}")

# --- Exactly these files -------------------------------------------------------------------------
set(expected
  ${LIBDIR}/libswarmlink.so.${VERSION}
  ${LIBDIR}/libswarmlink.so.${major}
  ${LIBDIR}/libswarmlink.so
  ${INCLUDEDIR}/swarmlink-lib.h
  ${MANDIR}/man3/swarmlink.3
  ${LIBDIR}/pkgconfig/swarmlink.pc
  ${LIBDIR}/cmake/swarmlink/swarmlinkConfig.cmake
  ${LIBDIR}/cmake/swarmlink/swarmlinkConfigVersion.cmake
  ${LIBDIR}/cmake/swarmlink/swarmlinkTargets.cmake
  ${WIRESHARKDIR}/swarmlink.lua)
foreach(tool IN LISTS tools)
  list(APPEND expected ${BINDIR}/${tool} ${MANDIR}/man1/${tool}.1)
endforeach()
if("swarmsim" IN_LIST tools)
  file(GLOB arenas RELATIVE "${SOURCE_DIR}/sim/world/arenas" "${SOURCE_DIR}/sim/world/arenas/*.json")
  foreach(arena IN LISTS arenas)
    list(APPEND expected ${DATADIR}/swarmlink/arenas/${arena})
  endforeach()
  list(APPEND expected ${DOCDIR}/arena.md ${LIBDIR}/swarmlink/libswarmsim-direct-usb.so)
endif()
if("swarmlink-bridge" IN_LIST tools)
  file(GLOB_RECURSE ros_package RELATIVE "${SOURCE_DIR}/bridge" "${SOURCE_DIR}/bridge/swarmlink_msgs/*")
  foreach(file IN LISTS ros_package)
    list(APPEND expected ${DATADIR}/swarmlink/ros2/${file})
  endforeach()
  file(GLOB idl RELATIVE "${SOURCE_DIR}/bridge/idl" "${SOURCE_DIR}/bridge/idl/*.idl")
  foreach(file IN LISTS idl)
    list(APPEND expected ${DATADIR}/swarmlink/idl/${file})
  endforeach()
endif()
# The Python package: its modules and py.typed as in the source tree, and the library's location.
file(GLOB python_modules RELATIVE "${SOURCE_DIR}/python" "${SOURCE_DIR}/python/swarmlink/*.py")
foreach(file IN LISTS python_modules ITEMS swarmlink/py.typed swarmlink/_location.py)
  list(APPEND expected ${PYTHONDIR}/${file})
endforeach()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
# One file per build configuration (noconfig, release, ...) beside the targets file.
list(FILTER installed EXCLUDE REGEX "^${LIBDIR}/cmake/swarmlink/swarmlinkTargets-[a-z]+\\.cmake$")
set(missing ${expected})
list(REMOVE_ITEM missing ${installed})
set(unexpected ${installed})
list(REMOVE_ITEM unexpected ${expected})
if(missing)
  fail("not installed: ${missing}")
endif()
if(unexpected)
  fail("installed, but no user needs it: ${unexpected}")
endif()
file(GLOB configFiles "${PREFIX}/${LIBDIR}/cmake/swarmlink/swarmlinkTargets-*.cmake")
list(LENGTH configFiles configCount)
if(NOT configCount EQUAL 1)
  fail("expected one swarmlinkTargets-<config>.cmake, found ${configCount}")
endif()

# --- The library's names -------------------------------------------------------------------------
foreach(pair IN ITEMS "libswarmlink.so=libswarmlink.so.${major}" "libswarmlink.so.${major}=libswarmlink.so.${VERSION}")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 link)
  list(GET pair 1 target)
  if(NOT IS_SYMLINK "${PREFIX}/${LIBDIR}/${link}")
    fail("${link} is not a symbolic link")
  else()
    file(READ_SYMLINK "${PREFIX}/${LIBDIR}/${link}" points)
    if(NOT points STREQUAL target)
      fail("${link} points to '${points}', not to ${target}")
    endif()
  endif()
endforeach()
execute_process(COMMAND "${READELF}" -d "${PREFIX}/${LIBDIR}/libswarmlink.so.${VERSION}" OUTPUT_VARIABLE dynamic)
if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[libswarmlink\\.so\\.${major}\\]")
  fail("the library's SONAME is not libswarmlink.so.${major}")
endif()

# --- Nothing of the build tree in the installed text files ----------------------------------------
foreach(file IN ITEMS ${LIBDIR}/pkgconfig/swarmlink.pc ${LIBDIR}/cmake/swarmlink/swarmlinkConfig.cmake
                      ${LIBDIR}/cmake/swarmlink/swarmlinkTargets.cmake ${PYTHONDIR}/swarmlink/_location.py)
  if(EXISTS "${PREFIX}/${file}")
    file(READ "${PREFIX}/${file}" text)
    foreach(path IN ITEMS "${BUILD_DIR}" "${SOURCE_DIR}" "${PREFIX}")
      string(FIND "${text}" "${path}" at)
      if(at GREATER -1)
        fail("${file} holds the absolute path ${path}: the installed tree could not be moved")
      endif()
    endforeach()
  endif()
endforeach()

# --- Programs run from the prefix, on the prefix's library, without LD_LIBRARY_PATH --------------
set(ENV{LD_LIBRARY_PATH} "")
file(REAL_PATH "${PREFIX}/${LIBDIR}/libswarmlink.so.${major}" prefixLibrary)
foreach(tool IN LISTS tools)
  execute_process(COMMAND ldd "${PREFIX}/${BINDIR}/${tool}" OUTPUT_VARIABLE libraries)
  if(NOT libraries MATCHES "libswarmlink\\.so\\.${major} => ([^\n]*) \\(0x")
    if(tool STREQUAL "swarmavoid")
      fail("swarmavoid does not link libswarmlink.so.${major}:\n${libraries}")
    endif()
    continue() # swarmlink-doctor and swarmsim talk to libusb directly
  endif()
  file(REAL_PATH "${CMAKE_MATCH_1}" loaded)
  if(NOT loaded STREQUAL prefixLibrary)
    fail("${tool} loads ${loaded}, not the library of the prefix")
  endif()
endforeach()
foreach(tool IN ITEMS swarmlink-doctor swarmlink-stop swarmlink-bridge)
  if(tool IN_LIST tools)
    execute_process(COMMAND "${PREFIX}/${BINDIR}/${tool}" --version OUTPUT_VARIABLE out RESULT_VARIABLE result)
    if(NOT result EQUAL 0 OR NOT out STREQUAL "${tool} ${VERSION}\n")
      fail("${tool} --version gave ${result} '${out}'")
    endif()
  endif()
endforeach()
if("swarmsim" IN_LIST tools)
  # The installed example arenas, as the manual page names them, run.
  set(ENV{ASAN_OPTIONS} "$ENV{ASAN_OPTIONS}:verify_asan_link_order=0")
  foreach(arena IN LISTS arenas)
    execute_process(COMMAND "${PREFIX}/${BINDIR}/swarmsim" --no-picture --arena "${PREFIX}/${DATADIR}/swarmlink/arenas/${arena}"
                            -- true OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
    if(NOT result EQUAL 0 OR NOT err MATCHES "in the arena ")
      fail("installed swarmsim on the installed ${arena}: status ${result}, errors '${err}'")
    endif()
  endforeach()
  # The direct transport finds its stand-in in the install, and the installed tools work through it.
  if("swarmlink-doctor" IN_LIST tools)
    execute_process(COMMAND "${PREFIX}/${BINDIR}/swarmsim" --verbose --no-picture --transport direct
                            -- "${PREFIX}/${BINDIR}/swarmlink-doctor"
                    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
    file(REAL_PATH "${PREFIX}/${LIBDIR}/swarmlink/libswarmsim-direct-usb.so" standIn)
    string(FIND "${err}" "transport: direct (shared memory, ${standIn} preloaded" at)
    if(NOT result EQUAL 0 OR at EQUAL -1 OR NOT out MATCHES "ok: the base station is usable")
      fail("installed swarmsim --transport direct with the installed swarmlink-doctor: status ${result}, "
           "output '${out}', errors '${err}'")
    endif()
  endif()
endif()
if("swarmavoid" IN_LIST tools)
  # With no input at all it asks for the first address, then gives up: it loaded and ran.
  execute_process(COMMAND "${PREFIX}/${BINDIR}/swarmavoid" INPUT_FILE /dev/null OUTPUT_VARIABLE out
                  ERROR_VARIABLE err RESULT_VARIABLE result)
  if(NOT result EQUAL 1 OR NOT out MATCHES "Insert the robot address 0: " OR NOT err MATCHES "input ended")
    fail("installed swarmavoid with empty input: status ${result}, output '${out}', errors '${err}'")
  endif()
endif()

# --- The Python package loads the prefix's library, with no variable pointing there ----------------
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env --unset=SWARMLINK_LIBRARY "PYTHONPATH=${PREFIX}/${PYTHONDIR}"
          "${PYTHON}" -c "import pydoc, swarmlink; print(swarmlink.capi.library._name); print(pydoc.render_doc(swarmlink, renderer=pydoc.plaintext))"
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT out MATCHES "^${PREFIX}/${LIBDIR}/libswarmlink\\.so\\.${major}\n")
  fail("the installed Python package does not load the prefix's library: status ${result}, '${out}' ${err}")
elseif(NOT out MATCHES "class Swarm" OR NOT out MATCHES "Drive a swarm of up to 100")
  fail("help(swarmlink) of the installed package lacks the manual: ${out}")
endif()

# --- Manual pages render without a warning ---------------------------------------------------------
set(pages man3/swarmlink.3)
foreach(tool IN LISTS tools)
  list(APPEND pages man1/${tool}.1)
endforeach()
foreach(page IN LISTS pages)
  if(EXISTS "${PREFIX}/${MANDIR}/${page}")
    # Formatted for real (not -z): lines that cannot be filled only show up then.
    execute_process(COMMAND "${GROFF}" -man -Tutf8 -P-cbou -ww "${PREFIX}/${MANDIR}/${page}" OUTPUT_VARIABLE text
                    ERROR_VARIABLE warnings RESULT_VARIABLE result)
    if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
      fail("${page} does not render cleanly: ${warnings}")
    elseif(NOT text MATCHES "\nNAME\n +[a-z-]+ +- ")
      fail("${page} renders without its NAME line: ${text}")
    endif()
  endif()
endforeach()

# --- DESTDIR: the same tree below STAGE, the udev rule in udev's directory, nothing elsewhere -----
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${STAGE}/*")
foreach(file IN LISTS expected)
  if(NOT EXISTS "${STAGE}${STAGED_PREFIX}/${file}")
    fail("DESTDIR install lacks ${STAGED_PREFIX}/${file}")
  endif()
endforeach()
set(rule "${STAGE}${UDEV_RULES_DIR}/70-swarmlink.rules")
if(NOT EXISTS "${rule}")
  fail("the udev rule is not at DESTDIR${UDEV_RULES_DIR}/70-swarmlink.rules")
else()
  file(READ "${rule}" text)
  if(NOT text MATCHES "ATTR\\{idVendor\\}==\"1915\", ATTR\\{idProduct\\}==\"0101\", TAG\\+=\"uaccess\"")
    fail("the installed udev rule does not tag 1915:0101 with uaccess")
  endif()
endif()
foreach(file IN LISTS staged)
  string(FIND "${file}" "${STAGE}${STAGED_PREFIX}/" inPrefix)
  if(NOT inPrefix EQUAL 0 AND NOT file STREQUAL rule)
    fail("DESTDIR install wrote ${file}, outside the prefix and udev's directory")
  endif()
endforeach()
if(EXISTS "${STAGED_PREFIX}")
  fail("DESTDIR install wrote into ${STAGED_PREFIX} itself")
endif()

if(failures)
  message(FATAL_ERROR "install check failed:${failures}")
endif()
message(STATUS "installed tree is complete, minimal and runs from ${PREFIX}")
