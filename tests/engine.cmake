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
