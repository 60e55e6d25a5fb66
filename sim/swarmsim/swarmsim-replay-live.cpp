/*
 * Loads a record into a timeline, gives it to a ReplayView and keeps the calling thread waiting
 * until a signal arrives, then stops the view.
 */
#include "swarmsim-replay-live.h"

#include "replay-view.h"
#include "signals.h"
#include "swarmsim-child.h"

#include <poll.h>

#include <cstdio>
#include <optional>

namespace swarmlink::sim {

int serveReplay(const std::filesystem::path &record, const LiveAddress &address) {
  // Before the server's threads exist, so that they inherit the blocked signals.
  SignalWatch signals;
  std::string why;
  std::optional<InterruptWatch> loading(std::in_place, signals, "reading the record");
  auto timeline = RunTimeline::load(record, &why);
  // Ends the watch used for loading before the loop below takes signals from the same SignalWatch.
  loading.reset();
  if (!timeline) {
    std::fprintf(stderr, "swarmsim: cannot read the record %s\n", why.c_str());
    return 1;
  }
  try {
    ReplayView view(std::move(*timeline), address);
    std::fprintf(stderr, "swarmsim: replay of %s (%.1f s) at %s until swarmsim is interrupted (Ctrl-C)\n",
                 record.c_str(), view.timeline().end(), view.url().c_str());
    while (!signals.take()) {
      // Wakes for a signal or after 1000 ms. The result of poll is not needed, since take()
      // decides whether the loop ends.
      pollfd fd{signals.fd(), POLLIN, 0};
      ::poll(&fd, 1, 1000);
    }
    view.stop();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "swarmsim replay: live view: %s\n", e.what());
    return 2;
  }
  return 0;
}

} // namespace swarmlink::sim
