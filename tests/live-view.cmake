# The live view: its parts on their own, then swarmsim serving it to a real browser. A build
# without the live view (SWARMLINK_LIVE_VIEW=OFF) has neither; scripts/without-live-view.sh checks
# that build.
if(NOT SWARMLINK_LIVE_VIEW)
  return()
endif()
# The parts run threads (the frame thread, the server's, the pages' streams): label "concurrency",
# which the ThreadSanitizer stage runs.
add_executable(live-view-tests ${CMAKE_CURRENT_LIST_DIR}/live-view-tests.cpp)
swarmlink_warnings(live-view-tests)
target_include_directories(live-view-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(live-view-tests PRIVATE swarmlink_live_view nlohmann_json::nlohmann_json GTest::gtest
  GTest::gtest_main Threads::Threads)
gtest_discover_tests(live-view-tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS concurrency)

# swarmsim serving the view, and the page in headless Chromium (Debian's chromium, driven through
# the DevTools protocol with puppeteer-core from npm, fetched once into the build tree like the
# page's charting library). Without chromium the browser tests are skipped, saying so;
# scripts/test.sh installs it.
find_program(SWARMLINK_CHROMIUM chromium)
find_program(SWARMLINK_NODE node REQUIRED)
set(browser_modules ${CMAKE_CURRENT_BINARY_DIR}/browser-modules)
file(MAKE_DIRECTORY ${browser_modules})
set(puppeteer_stamp ${browser_modules}/node_modules/puppeteer-core/package.json)
swarmlink_npm_ci(npm_ci)
add_custom_command(OUTPUT ${puppeteer_stamp}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_LIST_DIR}/browser/package.json
          ${CMAKE_CURRENT_LIST_DIR}/browser/package-lock.json ${browser_modules}
  COMMAND ${npm_ci}
  COMMAND ${CMAKE_COMMAND} -E touch ${puppeteer_stamp}
  WORKING_DIRECTORY ${browser_modules}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/browser/package.json ${CMAKE_CURRENT_LIST_DIR}/browser/package-lock.json
  COMMENT "Fetching the browser tests' DevTools driver (npm ci)"
  VERBATIM)
add_custom_target(browser-test-modules DEPENDS ${puppeteer_stamp})

pkg_check_modules(cairo REQUIRED IMPORTED_TARGET cairo)
add_executable(live-view-e2e-tests ${CMAKE_CURRENT_LIST_DIR}/live-view-e2e-tests.cpp)
swarmlink_warnings(live-view-e2e-tests)
target_include_directories(live-view-e2e-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(live-view-e2e-tests PRIVATE swarmlink_sim_record nlohmann_json::nlohmann_json PkgConfig::cairo GTest::gtest
  GTest::gtest_main Threads::Threads)
if(NOT SWARMLINK_CHROMIUM)
  set(SWARMLINK_CHROMIUM "")
endif()
target_compile_definitions(live-view-e2e-tests PRIVATE
  SWARMSIM_PATH="$<TARGET_FILE:swarmsim>"
  DRIVE_STRAIGHT_PATH="$<TARGET_FILE:drive-straight>"
  NODE_PATH="${SWARMLINK_NODE}"
  CHROMIUM_PATH="${SWARMLINK_CHROMIUM}"
  BROWSER_DRIVER="${CMAKE_CURRENT_LIST_DIR}/browser/live-page-driver.cjs"
  BROWSER_MODULES="${browser_modules}/node_modules")
add_dependencies(live-view-e2e-tests swarmsim drive-straight browser-test-modules)
# Run alone: Chromium, swarmsim and the page's frame rate share the cores with nothing else, so
# that the page's clock and the record's stay comparable on a machine busy with the other tests.
gtest_discover_tests(live-view-e2e-tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180 LABELS browser RUN_SERIAL TRUE)
