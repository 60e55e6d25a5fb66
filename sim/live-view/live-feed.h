// The live view's frames of a running world: the tail of the world's stream (world-stream.h). The
// feed subscribes to the world, asking for a snapshot of every robot at the frame period besides
// those of the exchanges, and keeps the last seconds in a run timeline (run-timeline.h), the same
// path a replay takes; a thread of its own turns the timeline's latest moment into a frame event at
// the frame rate and publishes it to the pages. The feed measures nothing itself: what it shows
// is what the world published, the sensors as the exchanges measured them.
//
// The world calls the feed under its own lock; the feed's lock is held there only to add one
// snapshot, and by the frame thread only to make a frame (no encoding, no writing), so neither
// the exchange nor the physics waits for the pages.
#ifndef SWARMLINK_SIM_LIVE_FEED_H
#define SWARMLINK_SIM_LIVE_FEED_H

#include "frame-fanout.h"
#include "live-frame.h"
#include "run-timeline.h"
#include "world.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace swarmlink::sim {

class LiveFeed final : public WorldSubscriber {
 public:
  // Subscribes to the world and starts the frame thread.
  LiveFeed(World &world, FrameFanout &fanout, std::chrono::milliseconds period = kLiveFramePeriod);
  ~LiveFeed() override;
  LiveFeed(const LiveFeed &) = delete;
  LiveFeed &operator=(const LiveFeed &) = delete;
  // Leaves the world's stream, publishes one last frame and ends the thread; idempotent.
  void stop();

  // The frame of the latest moment the world published (also what the thread publishes).
  Frame latestFrame() const;

  void published(const RobotSnapshot &robot) noexcept override;
  void happened(const WorldEvent &) noexcept override {}
  void exchanged(double, std::uint64_t) noexcept override {}

 private:
  void run(const std::stop_token &stop);
  void publishFrame(std::size_t &lastSize);

  World &world_;
  FrameFanout &fanout_;
  const std::chrono::milliseconds period_;
  mutable std::mutex tailMutex_; // Protects tail_: the world's threads add, the frame thread reads
  RunTimeline tail_;
  std::mutex mutex_; // Protects stopped_ and the thread's sleep
  std::condition_variable_any wake_;
  bool stopped_ = false;
  std::jthread thread_;
};

} // namespace swarmlink::sim

#endif
