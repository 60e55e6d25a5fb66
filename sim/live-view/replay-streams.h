// The live view's streams of a recorded run: each page plays the timeline for itself, from the
// moment, at the speed and playing or paused as its stream's query asks
// ("/stream?at=12.5&speed=2&paused=0"). The page's controls ask for a new stream; nothing a page
// asks changes what another page sees.
#ifndef SWARMLINK_SIM_REPLAY_STREAMS_H
#define SWARMLINK_SIM_REPLAY_STREAMS_H

#include "live-server.h"
#include "run-timeline.h"

#include <condition_variable>
#include <mutex>

namespace swarmlink::sim {

inline constexpr double kReplayMinSpeed = 0.25;
inline constexpr double kReplayMaxSpeed = 16;

class ReplayStreams : public LiveStreamSource {
 public:
  explicit ReplayStreams(const RunTimeline &timeline, std::size_t maxPages = 16);
  std::unique_ptr<LiveStream> open(const std::multimap<std::string, std::string> &query) override;
  void shutDown() override;

 private:
  class Stream;
  friend class Stream;
  const RunTimeline &timeline_;
  const std::size_t maxPages_;
  const LiveText greeting_;
  std::mutex mutex_; // Protects the two below
  std::condition_variable wake_;
  bool shutDown_ = false;
  std::size_t pages_ = 0;
};

} // namespace swarmlink::sim

#endif
