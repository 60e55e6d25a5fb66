// Removes a testbed directory when the process that made it ends in any way, SIGKILL included (a
// test killed at its time-out, a simulator killed by its user), when umockdev cannot clean up.
// A small shell, in a session of its own so that signals to the process group spare it, waits for
// the end of a pipe whose other end only this process holds; the kernel closes it when the process
// ends, and the shell then removes the directory.
#ifndef SWARMLINK_SIM_TESTBED_SWEEPER_H
#define SWARMLINK_SIM_TESTBED_SWEEPER_H

#include <sys/types.h>

#include <string>

namespace swarmlink::sim {

class TestbedSweeper {
 public:
  TestbedSweeper() = default;
  // Watches directory; does nothing (the directory may then stay behind) when no shell can be started.
  explicit TestbedSweeper(const std::string &directory);
  // Lets the shell go (it removes whatever is left of the directory) and reaps it.
  ~TestbedSweeper();
  TestbedSweeper(const TestbedSweeper &) = delete;
  TestbedSweeper &operator=(const TestbedSweeper &) = delete;

 private:
  pid_t pid_ = -1;
  int pipe_ = -1; // the write end
};

} // namespace swarmlink::sim

#endif
