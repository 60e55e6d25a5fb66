// The live view's frames of a running world: a thread of its own takes a snapshot of the world at
// the frame rate, turns it into a frame event and publishes it to the pages.
//
// The world's lock is held only to copy the robots' state (one call) and each robot's proximity
// and ground readings (one call per robot, a few microseconds each); encoding and publishing happen outside
// it, so the exchange and the physics wait a few microseconds at most, whatever the pages do.
#ifndef SWARMLINK_SIM_LIVE_FEED_H
#define SWARMLINK_SIM_LIVE_FEED_H

#include "frame-fanout.h"
#include "live-frame.h"
#include "world.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace swarmlink::sim {

class LiveFeed {
 public:
  // exchanges: the number of exchanges so far, read once a frame from the feed's thread.
  LiveFeed(const World &world, FrameFanout &fanout, std::function<std::uint64_t()> exchanges,
           std::chrono::milliseconds period = kLiveFramePeriod);
  ~LiveFeed();
  LiveFeed(const LiveFeed &) = delete;
  LiveFeed &operator=(const LiveFeed &) = delete;
  // Publishes one last frame of the world as it is now and ends the thread; idempotent.
  void stop();

  // One frame of the world now (also what the thread publishes); any thread may take one.
  Frame snapshot();

 private:
  void run(const std::stop_token &stop);

  // The counts at one moment, for the figures "lately": link quality over the last 5 s, the
  // exchange rate and the robots answering over the last second.
  struct Sample {
    double time = 0;
    std::uint64_t exchanges = 0;
    std::vector<std::uint64_t> answers, lost;
  };

  const World &world_;
  FrameFanout &fanout_;
  const std::function<std::uint64_t()> exchanges_;
  const std::chrono::milliseconds period_;
  std::mutex samplesMutex_;    // Protects samples_: the thread and snapshot()'s other callers
  std::deque<Sample> samples_; // one every 0.25 s, the last 5 s
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool stopped_ = false;
  std::jthread thread_;
};

} // namespace swarmlink::sim

#endif
