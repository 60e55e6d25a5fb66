# What a user gets: the installed tree, the consumers built against it, the exported symbols, the
# udev rule, the Debian package, swarmlink-doctor and the examples. One install (a fixture) is
# shared by the tests that need it.
set(pk_work ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(pk_prefix "${pk_work}/install prefix")
set(pk_stage "${pk_work}/stage")
set(pk_staged_prefix "/opt/swarm link")
set(pk_scripts ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
find_program(SWARMLINK_READELF NAMES readelf REQUIRED)
find_program(SWARMLINK_GROFF NAMES groff REQUIRED)
include(${PROJECT_SOURCE_DIR}/cmake/WiresharkPluginDir.cmake)
# Says where Wireshark looks for the dissector (traffic-capture.cmake requires it).
find_program(SWARMLINK_TSHARK NAMES tshark)

set(pk_tools "")
foreach(tool IN ITEMS swarmavoid swarmsim swarmlink-doctor swarmlink-stop swarmlink-bridge)
  if(TARGET ${tool})
    list(APPEND pk_tools ${tool})
  endif()
endforeach()
list(JOIN pk_tools "," pk_tools_arg)

# Runs a program as a child under umockdev's preload library against a virtual base station.
add_executable(run-with-virtual-base-station ${pk_scripts}/run-with-virtual-base-station.cpp)
target_link_libraries(run-with-virtual-base-station PRIVATE swarmlink_virtual_base_station)
swarmlink_warnings(run-with-virtual-base-station)
set(pk_driver $<TARGET_FILE:run-with-virtual-base-station>)
# A program that links a sanitizer-instrumented library must be built with the same sanitizer.
set(pk_consumer_flags "")
if(SWARMLINK_SANITIZE)
  set(pk_consumer_flags "-fsanitize=${SWARMLINK_SANITIZE}")
endif()

# The Python package's directory below the test prefix, which is neither /usr nor /usr/local.
set(pk_python_dir ${SWARMLINK_PYTHON_DIR_OTHER})
if(NOT SWARMLINK_PYTHON_INSTALL_DIR STREQUAL "")
  set(pk_python_dir ${SWARMLINK_PYTHON_INSTALL_DIR})
endif()

# Without install rules (SWARMLINK_INSTALL=OFF) there is nothing to install and check.
if(NOT DEFINED SWARMLINK_INSTALL OR SWARMLINK_INSTALL)
  add_test(NAME packaging.install
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DPREFIX=${pk_prefix} -DSTAGE=${pk_stage}
            -DSTAGED_PREFIX=${pk_staged_prefix} -P ${pk_scripts}/install.cmake)
  set_tests_properties(packaging.install PROPERTIES FIXTURES_SETUP swarmlink_installed)

  add_test(NAME packaging.installed-files
    COMMAND ${CMAKE_COMMAND} -DPREFIX=${pk_prefix} -DSTAGE=${pk_stage} -DSTAGED_PREFIX=${pk_staged_prefix}
            -DBINDIR=${CMAKE_INSTALL_BINDIR} -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}
            -DMANDIR=${CMAKE_INSTALL_MANDIR} -DDATADIR=${CMAKE_INSTALL_DATADIR} -DDOCDIR=${CMAKE_INSTALL_DOCDIR}
            -DWIRESHARKDIR=${SWARMLINK_WIRESHARK_PLUGIN_DIR} -DTOOLS=${pk_tools_arg}
            -DVERSION=${PROJECT_VERSION} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DREADELF=${SWARMLINK_READELF} -DGROFF=${SWARMLINK_GROFF}
            -DPYTHON=${SWARMLINK_PYTHON3} -DPYTHONDIR=${pk_python_dir} -P ${pk_scripts}/check-install.cmake)

  add_test(NAME packaging.loader-cache
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DWORK=${pk_work}/loader-cache
            -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DPYTHONDIR=${pk_python_dir} -P ${pk_scripts}/check-loader-cache.cmake)

  add_test(NAME packaging.consumer-cmake
    COMMAND ${CMAKE_COMMAND} -DPREFIX=${pk_prefix} -DSOURCE=${pk_scripts}/consumer-cmake
            -DBINARY=${pk_work}/consumer-cmake -DDRIVER=${pk_driver} -DGENERATOR=${CMAKE_GENERATOR}
            -DEXTRA_FLAGS=${pk_consumer_flags}
            -P ${pk_scripts}/consumer-cmake.cmake)

  add_test(NAME packaging.consumer-pkgconfig
    COMMAND ${CMAKE_COMMAND} -DPREFIX=${pk_prefix} -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
            -DSOURCE=${pk_scripts}/consumer-pkgconfig -DBINARY=${pk_work}/consumer-pkgconfig -DDRIVER=${pk_driver}
            -DEXTRA_FLAGS=${pk_consumer_flags}
            -DVERSION=${PROJECT_VERSION} -P ${pk_scripts}/consumer-pkgconfig.cmake)

  add_test(NAME packaging.consumer-subdirectory
    COMMAND ${CMAKE_COMMAND} -DSWARMLINK_SOURCE=${PROJECT_SOURCE_DIR} -DSOURCE=${pk_scripts}/consumer-subdirectory
            -DBINARY=${pk_work}/consumer-subdirectory -DGENERATOR=${CMAKE_GENERATOR}
            -P ${pk_scripts}/consumer-subdirectory.cmake)

  add_test(NAME packaging.default-build-type
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK=${pk_work}/build-type
            -DGENERATOR=${CMAKE_GENERATOR} -P ${pk_scripts}/check-build-type.cmake)

  add_test(NAME packaging.stale-build
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK=${pk_work}/stale-build
            -DGENERATOR=${CMAKE_GENERATOR} -DREADELF=${SWARMLINK_READELF} -P ${pk_scripts}/check-stale-build.cmake)

  add_test(NAME packaging.exported-symbols
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:swarmlink> -DHEADER=${PROJECT_SOURCE_DIR}/lib/swarmlink-lib.h
            -DNM=${CMAKE_NM} -P ${pk_scripts}/check-symbols.cmake)

  add_test(NAME packaging.own-calls-bound
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:swarmlink> -DNM=${CMAKE_NM} -DREADELF=${SWARMLINK_READELF}
            -P ${pk_scripts}/check-own-bindings.cmake)

  add_test(NAME packaging.man-page
    COMMAND ${CMAKE_COMMAND} -DHEADER=${PROJECT_SOURCE_DIR}/lib/swarmlink-lib.h
            -DPAGE=${PROJECT_SOURCE_DIR}/docs/man/swarmlink.3 -P ${pk_scripts}/check-man-page.cmake)

  add_test(NAME packaging.udev-rule
    COMMAND ${CMAKE_COMMAND} -DGENERATOR_SCRIPT=${PROJECT_SOURCE_DIR}/cmake/SwarmlinkUdevRule.cmake
            -DWORK=${pk_work}/udev-rule -P ${pk_scripts}/check-udev-rule.cmake)

  add_test(NAME packaging.deb
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DWORK=${pk_work}/deb -DCPACK=${CMAKE_CPACK_COMMAND}
            -DTOOLS=${pk_tools_arg} -DVERSION=${PROJECT_VERSION} -DTSHARK=${SWARMLINK_TSHARK} -DPYTHON=${SWARMLINK_PYTHON3}
            -P ${pk_scripts}/check-deb.cmake)

  # The installed swarmlink-doctor, run the way a user runs it, against a present, an absent and a
  # busy base station.
  set(pk_doctor "${pk_prefix}/${CMAKE_INSTALL_BINDIR}/swarmlink-doctor")
  add_test(NAME packaging.doctor-present
    COMMAND ${pk_driver} --expect-exit 0 --stdout-contains "ok: the base station is usable" -- ${pk_doctor})
  add_test(NAME packaging.doctor-absent
    COMMAND ${pk_driver} --absent --expect-exit 1 --stdout-contains "FAIL: no base station" -- ${pk_doctor})
  add_test(NAME packaging.doctor-busy
    COMMAND ${pk_driver} --busy --expect-exit 1 --stdout-contains "LIBUSB_ERROR_BUSY" -- ${pk_doctor})

  set_tests_properties(packaging.installed-files packaging.loader-cache packaging.consumer-cmake packaging.consumer-pkgconfig
                       packaging.deb packaging.doctor-present packaging.doctor-absent packaging.doctor-busy
    PROPERTIES FIXTURES_REQUIRED swarmlink_installed)
  set_tests_properties(packaging.install packaging.installed-files packaging.loader-cache packaging.consumer-cmake
                       packaging.consumer-pkgconfig packaging.consumer-subdirectory packaging.default-build-type
                       packaging.stale-build packaging.exported-symbols packaging.own-calls-bound packaging.man-page packaging.udev-rule packaging.deb packaging.doctor-present packaging.doctor-absent
                       packaging.doctor-busy
    PROPERTIES TIMEOUT 120 LABELS packaging)
  # cpack first brings the build up to date, as `make package` does: instant after a build, long
  # when sources changed since.
  set_tests_properties(packaging.deb PROPERTIES TIMEOUT 300)
endif()

# swarmlink-doctor's checks in this process, one base station behaviour per case.
swarmlink_add_test(doctor-tests SOURCES ${pk_scripts}/doctor-tests.cpp LIBS swarmlink_doctor_checks VIRTUAL_USB)
target_compile_definitions(doctor-tests PRIVATE
  SWARMLINK_GENERATED_UDEV_RULE="${PROJECT_BINARY_DIR}/packaging/70-swarmlink.rules")

# swarmlink-doctor's command line, from the build tree.
if(TARGET swarmlink-doctor)
  add_test(NAME doctor.timeout-without-value
    COMMAND ${pk_driver} --expect-exit 2 --stderr-contains "--timeout: 1 required"
            -- $<TARGET_FILE:swarmlink-doctor> --timeout)
  set_tests_properties(doctor.timeout-without-value PROPERTIES TIMEOUT 60 LABELS packaging)
endif()

# The examples. On a bare virtual base station no robot answers, and each says so; under swarmsim
# the robots answer and each example does what it is for.
set(pk_no_robot "does not answer")
add_test(NAME examples.read-sensors-no-robot
  COMMAND ${pk_driver} --expect-exit 1 --stderr-contains ${pk_no_robot} -- $<TARGET_FILE:example-read-sensors> 1001 1)
add_test(NAME examples.send-message-no-robot
  COMMAND ${pk_driver} --expect-exit 1 --stdout-contains "did not confirm the command within 500 ms"
          -- $<TARGET_FILE:example-send-message> 1001)
add_test(NAME examples.drive-square-no-robot
  COMMAND ${pk_driver} --expect-exit 1 --stderr-contains ${pk_no_robot} -- $<TARGET_FILE:example-drive-square> 1001)
set_tests_properties(examples.read-sensors-no-robot examples.send-message-no-robot examples.drive-square-no-robot
  PROPERTIES TIMEOUT 60 LABELS examples)

if(TARGET swarmsim)
  # Robot 1001 is the first robot of swarmsim's default arena. swarmsim exits with the example's
  # status, and each example exits 0 only when it did its job.
  foreach(example IN ITEMS "read-sensors 1001 2" "send-message 1001" "drive-square 1001 80")
    separate_arguments(example)
    list(POP_FRONT example name)
    add_test(NAME examples.${name} COMMAND swarmsim --no-picture -- $<TARGET_FILE:example-${name}> ${example})
    set_tests_properties(examples.${name} PROPERTIES TIMEOUT 90 LABELS examples)
  endforeach()
endif()
