# A Debian package of everything `cmake --install` puts on a machine, the udev rule included:
#   cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr && cmake --build build --target package
# (a /usr prefix gives Debian's multiarch library directory). Dependencies come from
# dpkg-shlibdeps (package dpkg-dev), which reads what the binaries actually link.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME swarmlink)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "swarmlink developers <swarmlink@localhost>")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# The components of one package. "udev" is listed by name, so the rule is packaged even when the
# build's own install leaves it out; "Unspecified" holds whatever is installed without a component.
set(CPACK_COMPONENTS_ALL runtime development udev Unspecified)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools link the library of this same package: dpkg-shlibdeps must look for it in the staging
# tree instead of failing to find it on the system.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The header, the pkg-config file and the CMake package are part of this package, and the CMake
# package resolves libusb-1.0 and libpcap (find_dependency): a program built with it needs their
# development files (pkg-config names them only for a static link, Libs.private).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libusb-1.0-0-dev, libpcap-dev, python3")
# swarmsim preloads umockdev's library into the program it runs, and libfaketime's above --speed 1:
# no link shows these dependencies. (SQLite and cairo, which swarmsim links, dpkg-shlibdeps finds by
# itself.)
if(TARGET swarmsim)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", umockdev, libfaketime")
endif()
# The Python package is pure Python: python3 is all it needs; numpy gives it whole-swarm arrays.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkgconf | pkg-config, python3-numpy")
# The Wireshark dissector of the package is read by Wireshark or tshark.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireshark | tshark")
set(CPACK_PACKAGE_DESCRIPTION "libswarmlink drives up to 100 two-wheeled robots through a USB radio base
station (USB 1915:0101): wheel speeds, colours, LEDs and behaviour flags out, sensor values in.
This package carries the shared library, its C header, pkg-config and CMake files, the
swarmavoid demo, swarmlink-doctor, swarmlink-stop, swarmlink-bridge (the robots on DDS with
ROS 2's names and messages, when built with Cyclone DDS), the Python package swarmlink, the
simulator when built, their manual pages and the udev rule that gives the user at the seat access to the
base station.")

include(CPack)
