# The exchange engine: one exchange cycle driven step by step on the test's thread, the
# communication thread that runs the cycles, and delivery confirmation. All of them talk to the
# virtual base station through the real libusb.
foreach(engine_test exchange-cycle-tests comm-thread-tests delivery-tests)
  swarmlink_add_test(${engine_test}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${engine_test}.cpp
    LIBS swarmlink_internal
    VIRTUAL_USB)
endforeach()

# fork() on libusb's stand-in: the library's objects linked with fake-libusb.cpp instead of libusb.
swarmlink_add_test(fork-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fork-tests.cpp ${CMAKE_CURRENT_LIST_DIR}/fake-libusb.cpp
          $<TARGET_OBJECTS:swarmlink_objects>
  LIBS PkgConfig::libpcap)
target_include_directories(fork-tests PRIVATE ${PROJECT_SOURCE_DIR}/lib)
target_include_directories(fork-tests SYSTEM PRIVATE $<TARGET_PROPERTY:PkgConfig::libusb,INTERFACE_INCLUDE_DIRECTORIES>)

# Where communication stands, how long ago each robot answered, the safe stop, and the base station
# unplugged and plugged back in.
swarmlink_add_test(link-state-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/link-state-tests.cpp
  LIBS swarmlink_internal VIRTUAL_USB)
# The test decides whether the library's thread creation fails or waits (see the test's comment).
target_link_options(link-state-tests PRIVATE "-Wl,--wrap=pthread_create")

# Choosing one of several base stations, on a stand-in for libusb that holds as many as a case needs.
swarmlink_add_test(base-station-choice-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/base-station-choice-tests.cpp ${CMAKE_CURRENT_LIST_DIR}/fake-usb-bus.cpp
          $<TARGET_OBJECTS:swarmlink_objects>
  LIBS PkgConfig::libpcap)
target_include_directories(base-station-choice-tests PRIVATE ${PROJECT_SOURCE_DIR}/lib)
target_include_directories(base-station-choice-tests SYSTEM PRIVATE
  $<TARGET_PROPERTY:PkgConfig::libusb,INTERFACE_INCLUDE_DIRECTORIES>)

# The pacing wait on its own: no base station needed.
swarmlink_add_test(sleep-then-poll-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/sleep-then-poll-tests.cpp)
target_include_directories(sleep-then-poll-tests PRIVATE ${PROJECT_SOURCE_DIR}/lib)

# A confirmation wait's time-out on a sped-up clock: the program under libfaketime at x20, as
# swarmsim --speed 20 runs it.
if(NOT SWARMLINK_FAKETIME_LIBRARY)
  set(SWARMLINK_FAKETIME_LIBRARY "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/faketime/libfaketimeMT.so.1")
endif()
add_executable(wait-on-sped-up-clock ${CMAKE_CURRENT_LIST_DIR}/wait-on-sped-up-clock.c)
target_link_libraries(wait-on-sped-up-clock PRIVATE swarmlink)
swarmlink_warnings(wait-on-sped-up-clock)
if(EXISTS "${SWARMLINK_FAKETIME_LIBRARY}")
  add_test(NAME engine.wait-time-out-on-sped-up-clock
    COMMAND env LD_PRELOAD=${SWARMLINK_FAKETIME_LIBRARY} "FAKETIME=+0 x20" $<TARGET_FILE:wait-on-sped-up-clock> 20)
  set_tests_properties(engine.wait-time-out-on-sped-up-clock PROPERTIES TIMEOUT 60)
endif()
