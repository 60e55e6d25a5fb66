/*
 * Runs a thread that polls the signal descriptor and an eventfd together: a signal removes the
 * listed files and ends the process, while the destructor's write to the eventfd ends the thread.
 */
#include "signals.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace swarmlink::sim {

InterruptWatch::InterruptWatch(SignalWatch &signals, std::string phase,
                               std::vector<std::filesystem::path> removeOnInterrupt,
                               std::function<void(int)> beforeExit)
    : signals_(signals), phase_(std::move(phase)), remove_(std::move(removeOnInterrupt)),
      beforeExit_(std::move(beforeExit)), wake_(::eventfd(0, EFD_CLOEXEC)) {
  if (wake_.get() < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  // Started last, once the members that watch() reads are constructed and the eventfd is known to
  // be valid.
  thread_ = std::thread([this] { watch(); });
}

InterruptWatch::~InterruptWatch() {
  const std::uint64_t one = 1;
  static_cast<void>(::write(wake_.get(), &one, sizeof one));
  thread_.join();
}

void InterruptWatch::watch() {
  for (;;) {
    pollfd fds[2] = {{signals_.fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake is checked before the signals, so a signal that arrives together with it stays
    // unread for the next reader.
    if ((fds[1].revents & POLLIN) != 0) return;
    if (const auto signal = signals_.take()) {
      // The main thread is somewhere in a parser or in cairo; nothing of it needs to finish.
      std::fprintf(stderr, "swarmsim: interrupted by %s while %s\n", sigabbrev_np(*signal), phase_.c_str());
      for (const auto &path : remove_) ::unlink(path.c_str());
      if (beforeExit_) beforeExit_(128 + *signal);
      // _Exit runs no destructors or atexit handlers, which could touch state the main thread is
      // still using.
      std::_Exit(128 + *signal);
    }
  }
}

} // namespace swarmlink::sim
