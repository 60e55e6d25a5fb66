#include "world.h"

#include <algorithm>
#include <cmath>

namespace swarmlink::sim {

WorldRunner::WorldRunner(World &world, std::chrono::microseconds period, double timeScale)
    : world_(world), period_(std::max(period, std::chrono::microseconds(100))),
      timeScale_(std::isfinite(timeScale) && timeScale > 0 ? timeScale : 1.0),
      thread_([this](std::stop_token stop) { run(stop); }) {}

WorldRunner::~WorldRunner() { stop(); }

void WorldRunner::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void WorldRunner::run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  auto last = Clock::now();
  auto next = last + period_;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) break;
    const auto now = Clock::now();
    // After a stall (a debugger, an overloaded machine) resume instead of racing to catch up.
    const double elapsed = std::min(0.1, std::chrono::duration<double>(now - last).count());
    last = now;
    next = std::max(next + period_, now);
    world_.step(elapsed * timeScale_);
  }
}

} // namespace swarmlink::sim
