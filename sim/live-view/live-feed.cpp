#include "live-feed.h"

#include <pthread.h>

namespace swarmlink::sim {

namespace {

constexpr double kTailSeconds = 6; // the link quality's 5 s and a margin

} // namespace

LiveFeed::LiveFeed(World &world, FrameFanout &fanout, std::chrono::milliseconds period)
    : world_(world), fanout_(fanout), period_(period), tail_(RunTimeline::tail(world.spec(), kTailSeconds)) {
  world_.subscribe(*this, std::chrono::duration<double>(period_).count());
  thread_ = std::jthread([this](const std::stop_token &stop) { run(stop); });
}

LiveFeed::~LiveFeed() { stop(); }

void LiveFeed::stop() {
  {
    const std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  world_.unsubscribe(*this);
  thread_.request_stop();
  wake_.notify_all();
  thread_.join();
  std::size_t size = 0;
  publishFrame(size);
}

void LiveFeed::published(const RobotSnapshot &robot) noexcept {
  const std::lock_guard lock(tailMutex_);
  tail_.add(robot);
}

Frame LiveFeed::latestFrame() const {
  const std::lock_guard lock(tailMutex_);
  return tail_.frameAt(tail_.end());
}

void LiveFeed::publishFrame(std::size_t &lastSize) {
  const Frame frame = latestFrame();
  auto event = std::make_shared<std::string>();
  event->reserve(lastSize + lastSize / 8);
  appendFrameEvent(frame, *event);
  lastSize = event->size();
  fanout_.publish(std::move(event));
}

void LiveFeed::run(const std::stop_token &stop) {
  // Named so that what the live view costs can be read per thread (bench/live-view-cost.sh).
  ::pthread_setname_np(::pthread_self(), "live-frames");
  auto next = std::chrono::steady_clock::now();
  std::size_t lastSize = 0;
  while (!stop.stop_requested()) {
    publishFrame(lastSize);
    next += period_;
    const auto now = std::chrono::steady_clock::now();
    // After a stall (a stopped process, a loaded machine) the frames go on from now.
    if (next < now) next = now;
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, stop, next, [] { return false; });
  }
}

} // namespace swarmlink::sim
