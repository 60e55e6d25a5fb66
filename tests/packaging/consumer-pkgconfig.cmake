# An outside project built with make and pkg-config against the installed swarmlink (a prefix with
# a space in it), run against the virtual base station.
#   cmake -DPREFIX=... -DLIBDIR=... -DSOURCE=... -DBINARY=... -DDRIVER=... -DVERSION=... [-DEXTRA_FLAGS=...]
#         -P consumer-pkgconfig.cmake
# EXTRA_FLAGS: compiler and linker flags, the sanitizer of an instrumented library.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/script-helpers.cmake)

set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${LIBDIR}/pkgconfig")
run(pkg-config --modversion swarmlink)
if(NOT out STREQUAL "${VERSION}\n")
  message(FATAL_ERROR "pkg-config --modversion swarmlink gave '${out}', not ${VERSION}")
endif()
# A static link needs libusb, libpcap and the threads library as well; a shared one does not.
run(pkg-config --libs swarmlink)
if(out MATCHES "usb-1.0|pcap|pthread")
  message(FATAL_ERROR "pkg-config --libs swarmlink names the library's own dependencies: ${out}")
endif()
# Only this prefix visible, none of the system's .pc files: a shared link needs nothing else.
set(ENV{PKG_CONFIG_LIBDIR} "${PREFIX}/${LIBDIR}/pkgconfig")
run(pkg-config --cflags --libs swarmlink)
if(NOT out MATCHES "-I.*include.*-lswarmlink" OR out MATCHES "libusb|dbus")
  message(FATAL_ERROR "pkg-config --cflags --libs swarmlink with only its prefix visible gave: ${out}")
endif()
unset(ENV{PKG_CONFIG_LIBDIR})
run(pkg-config --static --libs swarmlink)
if(NOT out MATCHES "-lswarmlink" OR NOT out MATCHES "-lusb-1.0" OR NOT out MATCHES "-lpcap" OR NOT out MATCHES "-pthread")
  message(FATAL_ERROR "pkg-config --static --libs swarmlink lacks libusb, libpcap or threads: ${out}")
endif()

file(REMOVE_RECURSE "${BINARY}")
file(MAKE_DIRECTORY "${BINARY}")
run(make -C "${BINARY}" -f "${SOURCE}/Makefile" "SRC=${SOURCE}" "EXTRA_FLAGS=${EXTRA_FLAGS}")
set(ENV{LD_LIBRARY_PATH} "${PREFIX}/${LIBDIR}")
run("${DRIVER}" --expect-address 4321 --stdout-contains "registered 1, readings 1, waitForUpdate 1"
    -- "${BINARY}/consumer" 4321)
message(STATUS "pkg-config consumer built with make and ran")
