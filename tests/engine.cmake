# The exchange engine: one exchange cycle driven step by step on the test's thread, the
# communication thread that runs the cycles, and delivery confirmation. All of them talk to the
# virtual base station through the real libusb.
foreach(engine_test exchange-cycle-tests comm-thread-tests delivery-tests)
  swarmlink_add_test(${engine_test}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${engine_test}.cpp
    LIBS swarmlink_internal
    VIRTUAL_USB)
endforeach()
