# The direct transport: swarmsim's stations in this process, plain libusb programs and the built
# tools run with the stand-in preloaded, swarmsim --transport direct end to end, and the stand-in's
# exports against what the library and the tools import.
if(TARGET swarmsim-direct-usb)
  add_executable(direct-usb-client ${CMAKE_CURRENT_LIST_DIR}/direct-usb/direct-usb-client.c)
  target_link_libraries(direct-usb-client PRIVATE PkgConfig::libusb)
  swarmlink_warnings(direct-usb-client)

  swarmlink_add_test(direct-usb-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/direct-usb/direct-usb-tests.cpp
    LIBS swarmlink_direct_base_stations)
  target_compile_definitions(direct-usb-tests PRIVATE
    STAND_IN_PATH="$<TARGET_FILE:swarmsim-direct-usb>" DIRECT_USB_CLIENT="$<TARGET_FILE:direct-usb-client>"
    SWARMLINK_DOCTOR_PATH="$<TARGET_FILE:swarmlink-doctor>")
  add_dependencies(direct-usb-tests direct-usb-client swarmsim-direct-usb swarmlink-doctor)

  find_package(nlohmann_json 3 REQUIRED)
  swarmlink_add_test(swarmsim-direct-e2e-tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/direct-usb/swarmsim-direct-e2e-tests.cpp LIBS nlohmann_json::nlohmann_json)
  target_compile_definitions(swarmsim-direct-e2e-tests PRIVATE
    SWARMSIM_PATH="$<TARGET_FILE:swarmsim>" STAND_IN_PATH="$<TARGET_FILE:swarmsim-direct-usb>"
    DRIVE_STRAIGHT_PATH="$<TARGET_FILE:drive-straight>" SWARMAVOID_PATH="$<TARGET_FILE:swarmavoid>"
    SWARMLINK_STOP_PATH="$<TARGET_FILE:swarmlink-stop>" SWARMLINK_DOCTOR_PATH="$<TARGET_FILE:swarmlink-doctor>"
    DIRECT_USB_CLIENT_PATH="$<TARGET_FILE:direct-usb-client>")
  add_dependencies(swarmsim-direct-e2e-tests swarmsim swarmsim-direct-usb drive-straight swarmavoid
    swarmlink-stop swarmlink-doctor direct-usb-client)

  set(direct_usb_importers $<TARGET_FILE:swarmlink>)
  foreach(tool IN ITEMS swarmlink-doctor swarmlink-stop swarmlink-bridge swarmavoid)
    if(TARGET ${tool})
      string(APPEND direct_usb_importers ",$<TARGET_FILE:${tool}>")
    endif()
  endforeach()
  add_test(NAME direct-usb.stand-in-exports-every-libusb-call
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DSTAND_IN=$<TARGET_FILE:swarmsim-direct-usb>
            -DIMPORTERS=${direct_usb_importers} -DLIBUSB=${swarmlink_real_libusb} -P ${CMAKE_CURRENT_LIST_DIR}/direct-usb/check-stand-in-symbols.cmake)
  set_tests_properties(direct-usb.stand-in-exports-every-libusb-call PROPERTIES TIMEOUT 60)
endif()
