// The live view of a recorded run: the record's timeline, each page's own playback, the server.
#ifndef SWARMLINK_SIM_REPLAY_VIEW_H
#define SWARMLINK_SIM_REPLAY_VIEW_H

#include "live-address.h"
#include "live-server.h"
#include "replay-streams.h"
#include "run-timeline.h"

#include <string>

namespace swarmlink::sim {

class ReplayView {
 public:
  // Serves at once; throws std::runtime_error when the address cannot be bound.
  ReplayView(RunTimeline timeline, const LiveAddress &address)
      : timeline_(std::move(timeline)), streams_(timeline_), server_(address, streams_) {}
  std::string url() const { return server_.url(); }
  const RunTimeline &timeline() const { return timeline_; }
  void stop() { server_.stop(); }

 private:
  const RunTimeline timeline_;
  ReplayStreams streams_;
  LiveServer server_;
};

} // namespace swarmlink::sim

#endif
