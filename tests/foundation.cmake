# The foundation of the library: the address registry, the command and reply packets on the wire, the
# USB link, and the public header compiled and linked as C.
swarmlink_add_test(registry-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry-tests.cpp LIBS swarmlink_internal)
swarmlink_add_test(command-packet-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/command-packet-tests.cpp LIBS swarmlink_internal VIRTUAL_USB)
swarmlink_add_test(reply-packet-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reply-packet-tests.cpp LIBS swarmlink_internal VIRTUAL_USB)
swarmlink_add_test(usb-link-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb-link-tests.cpp LIBS swarmlink_internal VIRTUAL_USB)

# Strict ISO C, no extensions: what a C application's compiler makes of the header.
add_executable(c-api-test ${CMAKE_CURRENT_LIST_DIR}/c-api-test.c)
set_target_properties(c-api-test PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_link_libraries(c-api-test PRIVATE swarmlink)
swarmlink_warnings(c-api-test)
add_test(NAME c-api-test COMMAND c-api-test)
set_tests_properties(c-api-test PROPERTIES TIMEOUT 30)

# The C test must take the address of every function the header declares: a call added to the header
# without an entry there fails the configuration, naming it.
set(swarmlink_public_header ${PROJECT_SOURCE_DIR}/lib/swarmlink-lib.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${swarmlink_public_header} ${CMAKE_CURRENT_LIST_DIR}/c-api-test.c)
file(STRINGS ${swarmlink_public_header} swarmlink_declarations REGEX "^SWARMLINK_API ")
file(READ ${CMAKE_CURRENT_LIST_DIR}/c-api-test.c swarmlink_c_api_test_source)
set(swarmlink_missing_entries "")
foreach(declaration IN LISTS swarmlink_declarations)
  if(NOT declaration MATCHES "([A-Za-z_][A-Za-z0-9_]*)\\(")
    message(FATAL_ERROR "c-api-test: cannot read a function name in: ${declaration}")
  endif()
  string(FIND "${swarmlink_c_api_test_source}" "ENTRY(${CMAKE_MATCH_1})" at)
  if(at EQUAL -1)
    list(APPEND swarmlink_missing_entries ${CMAKE_MATCH_1})
  endif()
endforeach()
list(LENGTH swarmlink_declarations swarmlink_declared_count)
if(swarmlink_declared_count EQUAL 0)
  message(FATAL_ERROR "c-api-test: no SWARMLINK_API declaration found in ${swarmlink_public_header}")
endif()
if(swarmlink_missing_entries)
  message(FATAL_ERROR "tests/c-api-test.c takes no address of: ${swarmlink_missing_entries}")
endif()

# The traffic capture of the link, read back with libpcap.
swarmlink_add_test(capture-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture-tests.cpp LIBS swarmlink_internal VIRTUAL_USB)
