// The live view of a running world, as swarmsim shows it: the server, the frame thread and the
// fanout between them, with the order of their ending.
#ifndef SWARMLINK_SIM_LIVE_RUN_VIEW_H
#define SWARMLINK_SIM_LIVE_RUN_VIEW_H

#include "frame-fanout.h"
#include "live-address.h"
#include "live-feed.h"
#include "live-server.h"
#include "world.h"

#include <optional>
#include <string>
#include <string_view>

namespace swarmlink::sim {

class LiveRunView {
 public:
  // Serves at once and starts the frames; throws std::runtime_error when the address cannot be bound.
  // speed: the run's rate against the wall clock, shown on the page.
  LiveRunView(const LiveAddress &address, World &world, double speed = 1);
  ~LiveRunView();
  LiveRunView(const LiveRunView &) = delete;
  LiveRunView &operator=(const LiveRunView &) = delete;

  std::string url() const { return server_->url(); }
  // The run is over: the last frame, then these words to every page (and to every page that comes
  // later, while the server is up).
  void end(std::string_view message);
  // Lets the pages take what is queued for them (a second at most), then stops serving.
  void stop();

 private:
  FrameFanout fanout_;
  FanoutStreams streams_;
  LiveFeed feed_;
  std::optional<LiveServer> server_; // listens once the fanout has its greeting
};

} // namespace swarmlink::sim

#endif
