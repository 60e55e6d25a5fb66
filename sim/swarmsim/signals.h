// A signal to swarmsim in the phases when no program runs: reading the arena and placing the robots
// before the run, drawing the pictures after it. These may take a while (a file that is a pipe,
// a large arena), so they are not left to finish: a thread of its own watches the signals while
// they last and ends swarmsim at once, with a message, the run's unfinished files removed, and the
// exit status 128 + the signal. While the program runs, Run::watch handles the signals instead.
#ifndef SWARMLINK_SIM_SWARMSIM_SIGNALS_H
#define SWARMLINK_SIM_SWARMSIM_SIGNALS_H

#include "swarmsim-child.h"

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace swarmlink::sim {

class InterruptWatch {
 public:
  // phase completes "interrupted by INT while ..."; removeOnInterrupt are files of this run that
  // are not complete while the phase lasts; beforeExit, when given, runs on the watch's thread with
  // the exit status just before swarmsim ends (it must end within a second).
  InterruptWatch(SignalWatch &signals, std::string phase,
                 std::vector<std::filesystem::path> removeOnInterrupt = {},
                 std::function<void(int exitStatus)> beforeExit = {});
  // Ends the watch; a signal that comes after it waits for the next reader of signals.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch &) = delete;
  InterruptWatch &operator=(const InterruptWatch &) = delete;

 private:
  void watch();
  SignalWatch &signals_;
  const std::string phase_;
  const std::vector<std::filesystem::path> remove_;
  const std::function<void(int)> beforeExit_;
  Fd wake_; // an eventfd that tells the thread to end
  std::thread thread_;
};

} // namespace swarmlink::sim

#endif
