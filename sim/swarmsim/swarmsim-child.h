// The program that swarmsim runs: started from an argument vector (never through a shell), watched
// through a pidfd so that its end wakes the same poll() as a signal or a deadline, and ended on
// request with SIGTERM, then SIGKILL. It runs in a process group of its own, which swarmsim ends
// as a whole, and swarmsim is the subreaper of everything it starts, so that no process the program
// started goes on using a base station that is gone, not even one that left the group.
#ifndef SWARMLINK_SIM_SWARMSIM_CHILD_H
#define SWARMLINK_SIM_SWARMSIM_CHILD_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace swarmlink::sim {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// How a program ended.
struct ChildEnding {
  std::optional<int> exitCode; // it called exit
  std::optional<int> signal;   // a signal ended it
  // As a shell reports it: the exit code, or 128 + the signal.
  int status() const { return exitCode ? *exitCode : 128 + signal.value_or(0); }
};

// The signals that end swarmsim itself (SIGINT, SIGTERM, SIGHUP, SIGQUIT), blocked in every thread and
// read from a signalfd instead, so that swarmsim can end its program and still draw the run. SIGPIPE
// is blocked too: a program that leaves its input unread makes the write fail with EPIPE instead;
// and SIGTTOU, which the terminal would send swarmsim for writing while its program holds it.
// Must be made before any thread starts, so that every thread inherits the mask; the program gets
// the mask swarmsim started with.
class SignalWatch {
 public:
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch &) = delete;
  SignalWatch &operator=(const SignalWatch &) = delete;
  int fd() const { return fd_.get(); }
  // The signal that arrived, or nothing when none is waiting.
  std::optional<int> take();
  const sigset_t &originalMask() const { return original_; }

 private:
  sigset_t original_{};
  Fd fd_;
};

class ChildProgram {
 public:
  // Starts command[0] (searched in PATH when it holds no slash) with the arguments command[1..],
  // the environment given ("NAME=value") and the signal mask given. With input, its standard input
  // is a pipe that carries input and then ends; otherwise it shares swarmsim's standard streams.
  // Throws std::system_error when the program cannot be started.
  ChildProgram(const std::vector<std::string> &command, const std::vector<std::string> &environment,
               const sigset_t &mask, const std::optional<std::string> &input);
  // A program still running is killed and reaped.
  ~ChildProgram();
  ChildProgram(const ChildProgram &) = delete;
  ChildProgram &operator=(const ChildProgram &) = delete;

  pid_t pid() const { return pid_; }
  // Readable once the program has ended.
  int pidfd() const { return pidfd_.get(); }
  // How it ended, reaping it; nothing while it still runs.
  std::optional<ChildEnding> ended();
  // SIGTERM to its process group, then SIGKILL when the program is still there after grace or when
  // interruptFd (a signalfd, when given) becomes readable meanwhile. Returns how it ended, or nothing
  // when it did not even end after SIGKILL within a few seconds (a process stuck in the kernel).
  std::optional<ChildEnding> terminate(std::chrono::milliseconds grace, int interruptFd = -1);
  // Whether terminate() had to send SIGKILL.
  bool killedAfterGrace() const { return killed_; }
  // Ends what the program left running once it has ended itself: what is left of its process group,
  // and what left the group (swarmsim is their subreaper, so they become its children as their
  // parents end): SIGTERM, then SIGKILL after grace. Returns whether anything was left.
  bool endGroup(std::chrono::milliseconds grace);

 private:
  bool awaitEnd(std::chrono::milliseconds timeout, int interruptFd = -1) const;
  // swarmsim's children that the program left behind: all but the program and ownChildren_.
  std::vector<pid_t> leftBehind() const;
  std::vector<pid_t> ownChildren_;
  void giveTerminalBack();
  pid_t pid_ = -1;
  Fd pidfd_;
  std::optional<ChildEnding> ending_;
  bool killed_ = false;
  bool hasTerminal_ = false; // the program's group is the terminal's foreground group
};

} // namespace swarmlink::sim

#endif
