# Builds the Debian package from the build tree with CPack and checks what it holds and needs.
# (cpack first asks the build whether it is up to date, as `make package` does: a second or two.)
#   cmake -DBUILD_DIR=... -DWORK=... -DCPACK=... -DTOOLS=a,b -DVERSION=... -DPYTHON=... [-DTSHARK=...] -P check-deb.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/script-helpers.cmake)
read_udev_rules_dir("${BUILD_DIR}")

string(REPLACE "," ";" tools "${TOOLS}")
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
file(REMOVE_RECURSE "${WORK}")
run("${CPACK}" -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK}")
file(GLOB debs "${WORK}/*.deb")
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one .deb in ${WORK}, found ${count}")
endif()

# --- Control fields ------------------------------------------------------------------------------
run(dpkg-deb -f "${debs}" Package Version Architecture Depends Suggests)
set(control "${out}")
run(dpkg --print-architecture)
string(STRIP "${out}" arch)
foreach(field IN ITEMS "Package: swarmlink" "Version: ${VERSION}" "Architecture: ${arch}")
  string(FIND "${control}" "${field}\n" at)
  if(at EQUAL -1)
    fail("control lacks '${field}':\n${control}")
  endif()
endforeach()
# dpkg-shlibdeps found what the binaries link; the package's own library is not among them.
set(dependencies "libusb-1.0-0 " "libpcap0.8 " "libc6 " "libstdc\\+\\+6 " "libusb-1.0-0-dev" "libpcap-dev" "python3[,\n]")
if("swarmsim" IN_LIST tools)
  list(APPEND dependencies "umockdev[,\n]") # preloaded into the program it runs, never linked
  list(APPEND dependencies "libfaketime[,\n]") # likewise, for runs faster than real time
  list(APPEND dependencies "libsqlite3-0 ") # the time-series record of a run
  list(APPEND dependencies "libmicrohttpd[0-9]+ ") # the live view's web server
endif()
if("swarmlink-bridge" IN_LIST tools)
  list(APPEND dependencies "libddsc0") # Cyclone DDS's C library
endif()
foreach(dependency IN LISTS dependencies)
  if(NOT control MATCHES "Depends:.*${dependency}")
    fail("Depends lacks ${dependency}: ${control}")
  endif()
endforeach()
if(NOT control MATCHES "Suggests:[^\n]*tshark")
  fail("Suggests lacks tshark, which reads the dissector: ${control}")
endif()
if(control MATCHES "Depends:.*libswarmlink")
  fail("the package depends on its own library: ${control}")
endif()
run(dpkg-deb -I "${debs}" shlibs)
if(NOT out MATCHES "^libswarmlink ${major} swarmlink")
  fail("the shlibs file does not name libswarmlink ${major}: '${out}'")
endif()

# --- Contents ------------------------------------------------------------------------------------
run(dpkg-deb -c "${debs}")
set(listing "${out}")
set(expected
  "usr/lib[^ ]*/libswarmlink\\.so\\.${VERSION}$"
  "usr/lib[^ ]*/libswarmlink\\.so\\.${major} -> libswarmlink\\.so\\.${VERSION}$"
  "usr/lib[^ ]*/libswarmlink\\.so -> libswarmlink\\.so\\.${major}$"
  "usr/include/swarmlink-lib\\.h$"
  "usr/share/man/man3/swarmlink\\.3(\\.gz)?$"
  "usr/lib[^ ]*/pkgconfig/swarmlink\\.pc$"
  "usr/lib[^ ]*/cmake/swarmlink/swarmlinkConfig\\.cmake$"
  "usr/lib[^ ]*/cmake/swarmlink/swarmlinkConfigVersion\\.cmake$"
  "\\.${UDEV_RULES_DIR}/70-swarmlink\\.rules$"
  "usr/lib/python3/dist-packages/swarmlink/__init__\\.py$"
  "usr/lib/python3/dist-packages/swarmlink/capi\\.py$"
  "usr/lib/python3/dist-packages/swarmlink/py\\.typed$"
  "usr/lib/python3/dist-packages/swarmlink/_location\\.py$")
# The dissector goes where Wireshark looks for global Lua plugins; tshark itself says where.
if(TSHARK)
  run("${TSHARK}" -G folders)
  if(NOT out MATCHES "Global Lua Plugins:[ \t]*(/[^\n]*)")
    fail("tshark -G folders names no global Lua plugin folder:\n${out}")
  endif()
  string(REGEX REPLACE "[ \t]+$" "" luaPlugins "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "([.+])" "\\\\\\1" luaPlugins "${luaPlugins}")
  list(APPEND expected "\\.${luaPlugins}/swarmlink\\.lua$")
else()
  list(APPEND expected "usr/lib[^ ]*/wireshark/plugins/swarmlink\\.lua$")
endif()
foreach(tool IN LISTS tools)
  list(APPEND expected "usr/bin/${tool}$" "usr/share/man/man1/${tool}\\.1(\\.gz)?$")
endforeach()
if("swarmsim" IN_LIST tools)
  list(APPEND expected "usr/share/swarmlink/arenas/default\\.json$" "usr/share/swarmlink/arenas/table\\.json$"
       "usr/share/doc/swarmlink/arena\\.md$" "usr/lib[^ ]*/swarmlink/libswarmsim-direct-usb\\.so$")
endif()
if("swarmlink-bridge" IN_LIST tools)
  list(APPEND expected "usr/share/swarmlink/ros2/swarmlink_msgs/package\\.xml$"
       "usr/share/swarmlink/ros2/swarmlink_msgs/msg/Link\\.msg$" "usr/share/swarmlink/idl/nav_msgs\\.idl$")
endif()
string(REPLACE "\n" ";" lines "${listing}")
foreach(pattern IN LISTS expected)
  set(found FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "${pattern}")
      set(found TRUE)
      break()
    endif()
  endforeach()
  if(NOT found)
    fail("the package lacks ${pattern}")
  endif()
endforeach()
foreach(line IN LISTS lines)
  if(line MATCHES "virtual|swarmlink_internal|\\.a$|usb-comm|robot-table|/usr/local/|__pycache__|\\.pyc$")
    fail("the package holds what no user needs: ${line}")
  endif()
endforeach()

# --- The Python package of the unpacked tree loads the library beside it --------------------------
if(PYTHON)
  run(dpkg-deb -x "${debs}" "${WORK}/root")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env --unset=SWARMLINK_LIBRARY --unset=LD_LIBRARY_PATH
            "PYTHONPATH=${WORK}/root/usr/lib/python3/dist-packages"
            "${PYTHON}" -c "import pydoc, swarmlink; print(swarmlink.capi.library._name); print(pydoc.render_doc(swarmlink, renderer=pydoc.plaintext))"
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT out MATCHES "^${WORK}/root/usr/lib[^\n]*/libswarmlink\\.so\\.${major}\n" OR NOT out MATCHES "class Swarm")
    fail("the packaged Python package does not load the packaged library: status ${result}, '${out}' ${err}")
  endif()
endif()

if(failures)
  message(FATAL_ERROR "Debian package check failed:${failures}")
endif()
message(STATUS "Debian package ${debs} holds the library, header, tools, manual pages and udev rule")
