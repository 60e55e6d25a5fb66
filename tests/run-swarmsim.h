// swarmsim run to its end as a child process, for the tests that drive the built tool from the
// outside: its exit status, what it printed and how long it took, and the JSON summary it wrote.
#ifndef SWARMLINK_TESTS_RUN_SWARMSIM_H
#define SWARMLINK_TESTS_RUN_SWARMSIM_H

#include "child-process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace swarmlink::test {

struct FinishedRun {
  int status = -1; // -1: still running at the deadline (then killed), which fails the test
  std::string out;
  std::string err;
  double seconds = 0; // wall time from the start to the end
};

// The swarmsim at `path` with these arguments and extra "NAME=value" environment entries, its input
// empty.
inline ChildOptions swarmsimOptions(const std::string &path, const std::vector<std::string> &arguments,
                                    std::vector<std::string> environment = {}) {
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  environment.push_back(asanOptionsAcceptingPreload());
  return {.argv = argv, .environment = environmentWith(environment), .input = ChildInput::Null};
}

// That swarmsim run until it ends, for at most `limit`.
inline FinishedRun runSwarmsim(const std::string &path, const std::vector<std::string> &arguments,
                               std::vector<std::string> environment = {},
                               std::chrono::seconds limit = std::chrono::seconds(120)) {
  ChildProcess sim(swarmsimOptions(path, arguments, std::move(environment)));
  const auto status = sim.awaitExitCode(std::chrono::steady_clock::now() + limit);
  EXPECT_TRUE(status.has_value()) << "swarmsim still running; stderr: " << sim.err();
  return {status.value_or(-1), sim.out(), sim.err(), std::chrono::duration<double>(sim.lifetime()).count()};
}

// The JSON document at path; a discarded value when it is missing or not JSON.
inline nlohmann::json readJsonFile(const std::string &path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in, nullptr, false);
}

} // namespace swarmlink::test

#endif
