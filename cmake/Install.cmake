# What `cmake --install` puts on a user's machine: the shared library with its versioned name and
# development link, the public header, the tools, their manual pages, the simulator's example
# arenas, a pkg-config file and a CMake package, and (only when asked) the udev rule that lets a
# user reach the base station without root.
# With swarmsim, the stand-in for libusb that its direct transport preloads (lib/swarmlink/).
# Everything else the build makes (the test archive, the virtual base station, the tests) stays in
# the build tree. DESTDIR and --prefix are honoured everywhere; installed files hold no absolute
# path of the build, so an installed tree may be moved.

# A project that pulls swarmlink in with add_subdirectory usually installs only its own files.
option(SWARMLINK_INSTALL "Generate the install rules of swarmlink" ${swarmlink_is_top_level})
option(SWARMLINK_INSTALL_UDEV_RULES "Install the udev rule for the base station (needs root or DESTDIR)" OFF)
set(SWARMLINK_UDEV_GROUP "" CACHE STRING
    "Group whose members may use the base station from anywhere (ssh, services); empty: the user at the seat only")

if(NOT SWARMLINK_INSTALL)
  return()
endif()

include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/SwarmlinkUdevRule.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/RequireCurrentLink.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/RefreshLoaderCache.cmake)

set(swarmlink_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/swarmlink)

# --- Tools ----------------------------------------------------------------------------------------
# Installed programs find the library next to them (bin/../lib) when it is not in a directory the
# dynamic loader searches anyway, so an install under any prefix runs without LD_LIBRARY_PATH.
set(swarmlink_tools "")
foreach(tool IN ITEMS swarmavoid swarmsim swarmlink-doctor swarmlink-stop swarmlink-bridge)
  if(TARGET ${tool})
    list(APPEND swarmlink_tools ${tool})
  endif()
endforeach()
cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_LIBDIR BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX} OUTPUT_VARIABLE swarmlink_abs_libdir)
if(swarmlink_tools AND NOT swarmlink_abs_libdir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  file(RELATIVE_PATH swarmlink_bin_to_lib ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${swarmlink_abs_libdir})
  set_target_properties(${swarmlink_tools} PROPERTIES INSTALL_RPATH "$ORIGIN/${swarmlink_bin_to_lib}")
endif()
# First rule of all: a build left behind by a reconfiguration is refused before anything is copied.
if(swarmlink_tools)
  swarmlink_require_current_link(COMPONENT runtime TARGETS ${swarmlink_tools})
endif()

# --- Library and header ---------------------------------------------------------------------------
install(TARGETS swarmlink EXPORT swarmlinkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# --- Tools, installed -----------------------------------------------------------------------------
if(swarmlink_tools)
  install(TARGETS ${swarmlink_tools} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

# The library's manual page, kept beside the header it sums up: `man swarmlink`.
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/swarmlink.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
        COMPONENT development)

# --- Python package -------------------------------------------------------------------------------
# Pure Python: it needs python3 at run time (the Debian package depends on it), nothing at build.
install(CODE "
  set(SWARMLINK_PY_SOURCE [[${PROJECT_SOURCE_DIR}/python/swarmlink]])
  set(SWARMLINK_PY_WORK [[${PROJECT_BINARY_DIR}/python-install]])
  set(SWARMLINK_PY_DIR_OVERRIDE [[${SWARMLINK_PYTHON_INSTALL_DIR}]])
  set(SWARMLINK_PY_DIR_USR [[${SWARMLINK_PYTHON_DIR_USR}]])
  set(SWARMLINK_PY_DIR_USR_LOCAL [[${SWARMLINK_PYTHON_DIR_USR_LOCAL}]])
  set(SWARMLINK_PY_DIR_OTHER [[${SWARMLINK_PYTHON_DIR_OTHER}]])
  set(SWARMLINK_PY_LIBDIR [[${CMAKE_INSTALL_LIBDIR}]])
  set(SWARMLINK_PY_SONAME libswarmlink.so.${PROJECT_VERSION_MAJOR})
  include([[${CMAKE_CURRENT_LIST_DIR}/InstallPythonPackage.cmake]])
" COMPONENT runtime)

# Manual pages: one per installed tool.
foreach(tool IN LISTS swarmlink_tools)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/man/${tool}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT runtime)
endforeach()

# --- The bridge's messages for a ROS 2 workspace ------------------------------------------------
# swarmlink_msgs is an interface package to copy into a workspace's src/ (colcon builds it); the IDL
# beside it is what the bridge itself is built from.
if(TARGET swarmlink-bridge)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/bridge/swarmlink_msgs DESTINATION ${CMAKE_INSTALL_DATADIR}/swarmlink/ros2
          COMPONENT runtime)
  install(FILES ${SWARMLINK_ROS_IDL_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/swarmlink/idl COMPONENT runtime)
endif()

# --- Wireshark dissector --------------------------------------------------------------------------
include(${CMAKE_CURRENT_LIST_DIR}/WiresharkPluginDir.cmake)
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/swarmlink.lua DESTINATION ${SWARMLINK_WIRESHARK_PLUGIN_DIR}
        COMPONENT runtime)
# Wireshark loads Lua dissectors from two folders only, its global one and the user's own
# (`tshark -G folders`): an install elsewhere (any prefix but /usr) says how to have it loaded.
install(CODE "set(swarmlink_dissector_dir [[${SWARMLINK_WIRESHARK_PLUGIN_DIR}]])" COMPONENT runtime)
install(CODE [==[
cmake_path(ABSOLUTE_PATH swarmlink_dissector_dir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE)
string(REGEX REPLACE "(.)/$" "\\1" swarmlink_dissector_dir "${swarmlink_dissector_dir}")
find_program(swarmlink_tshark tshark NO_CACHE)
if("$ENV{DESTDIR}" STREQUAL "" AND swarmlink_tshark)
  execute_process(COMMAND "${swarmlink_tshark}" -G folders OUTPUT_VARIABLE swarmlink_folders ERROR_QUIET)
  set(swarmlink_lua_folders "")
  set(swarmlink_personal "")
  string(REPLACE "
" ";" swarmlink_folders "${swarmlink_folders}")
  foreach(line IN LISTS swarmlink_folders)
    if(line MATCHES "^(Personal|Global) Lua Plugins:[ 	]*(/.*[^/])/?$")
      list(APPEND swarmlink_lua_folders "${CMAKE_MATCH_2}")
      if(CMAKE_MATCH_1 STREQUAL "Personal")
        set(swarmlink_personal "${CMAKE_MATCH_2}")
      endif()
    endif()
  endforeach()
  # list(FIND), not IN_LIST: the install script runs under CMake's oldest policies.
  list(FIND swarmlink_lua_folders "${swarmlink_dissector_dir}" swarmlink_looked_at)
  if(swarmlink_personal AND swarmlink_looked_at EQUAL -1)
    message(STATUS "Wireshark and tshark do not look for dissectors in ${swarmlink_dissector_dir}. "
      "Link it into your own plugin folder: mkdir -p ${swarmlink_personal} && "
      "ln -s ${swarmlink_dissector_dir}/swarmlink.lua ${swarmlink_personal}/ "
      "(or configure with -DSWARMLINK_WIRESHARK_PLUGIN_DIR=${swarmlink_personal} to install it there)")
  endif()
endif()
]==] COMPONENT runtime)

# The example arenas and the description of their format, so that `swarmsim --arena` can be tried
# on an installed system: share/swarmlink/arenas/ and share/doc/swarmlink/arena.md.
if(TARGET swarmsim)
  file(GLOB swarmlink_arenas ${PROJECT_SOURCE_DIR}/sim/world/arenas/*.json)
  install(FILES ${swarmlink_arenas} DESTINATION ${CMAKE_INSTALL_DATADIR}/swarmlink/arenas COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/arena.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
  # The direct transport's stand-in for libusb, which swarmsim preloads into its program: in a folder of
  # its own, where the loader never looks, so that only swarmsim's programs load it.
  install(TARGETS swarmsim-direct-usb LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/swarmlink COMPONENT runtime)
endif()

# --- pkg-config -----------------------------------------------------------------------------------
# The .pc file finds the prefix from its own directory, so it stays right for any --prefix.
file(RELATIVE_PATH SWARMLINK_PC_PREFIX_FROM_PCFILEDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" SWARMLINK_PC_PREFIX_FROM_PCFILEDIR ${SWARMLINK_PC_PREFIX_FROM_PCFILEDIR})
configure_file(${PROJECT_SOURCE_DIR}/packaging/swarmlink.pc.in ${PROJECT_BINARY_DIR}/packaging/swarmlink.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/swarmlink.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

# --- CMake package --------------------------------------------------------------------------------
install(EXPORT swarmlinkTargets NAMESPACE swarmlink:: DESTINATION ${swarmlink_cmake_dir} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/swarmlinkConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/swarmlinkConfig.cmake INSTALL_DESTINATION ${swarmlink_cmake_dir})
# The library's calls keep their meaning within one major version.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/swarmlinkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/swarmlinkConfig.cmake
              ${PROJECT_BINARY_DIR}/packaging/swarmlinkConfigVersion.cmake
        DESTINATION ${swarmlink_cmake_dir} COMPONENT development)

# --- udev rule ------------------------------------------------------------------------------------
# udev reads rules only from its own directories, whatever the prefix: the rule goes where udev's
# pkg-config file says (below DESTDIR when that is set). Without root or DESTDIR that install
# fails, so it is off unless asked for; the Debian package always carries the rule.
pkg_get_variable(swarmlink_udevdir udev udevdir)
if(NOT swarmlink_udevdir)
  set(swarmlink_udevdir /lib/udev)
  if(SWARMLINK_INSTALL_UDEV_RULES)
    message(STATUS "udev.pc not found (Debian: package udev): udev rule goes to ${swarmlink_udevdir}/rules.d")
  endif()
endif()
set(SWARMLINK_UDEV_RULES_DIR ${swarmlink_udevdir}/rules.d CACHE PATH "Where the udev rule is installed")
swarmlink_write_udev_rule(${PROJECT_BINARY_DIR}/packaging/70-swarmlink.rules "${SWARMLINK_UDEV_GROUP}")
if(SWARMLINK_INSTALL_UDEV_RULES)
  set(swarmlink_udev_exclude "")
else()
  # Still installable on request: cmake --install <build> --component udev
  set(swarmlink_udev_exclude EXCLUDE_FROM_ALL)
endif()
install(FILES ${PROJECT_BINARY_DIR}/packaging/70-swarmlink.rules DESTINATION ${SWARMLINK_UDEV_RULES_DIR}
        COMPONENT udev ${swarmlink_udev_exclude})

# --- Last: the dynamic loader's cache, or how programs find the library ---------------------------
swarmlink_refresh_loader_cache(COMPONENT runtime LIBRARY libswarmlink.so.${PROJECT_VERSION_MAJOR}
                               LIBDIR ${CMAKE_INSTALL_LIBDIR})

include(${CMAKE_CURRENT_LIST_DIR}/Package.cmake OPTIONAL)
