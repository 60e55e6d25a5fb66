#include "world.h"

#include <algorithm>
#include <cmath>

namespace swarmlink::sim {

namespace {

// The runner's own slices of a step: stop() waits for one of them at most.
constexpr double kSlice = 0.005;

} // namespace

WorldRunner::WorldRunner(World &world, std::chrono::microseconds period, double timeScale,
                         double maxLagSeconds)
    : world_(world), period_(std::max(period, std::chrono::microseconds(100))),
      timeScale_(std::isfinite(timeScale) && timeScale > 0 ? timeScale : 1.0),
      maxLagSeconds_(maxLagSeconds > 0 ? maxLagSeconds : kMaxLagSeconds),
      thread_([this](std::stop_token stop) { run(stop); }) {}

WorldRunner::~WorldRunner() { stop(); }

void WorldRunner::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void WorldRunner::run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto next = start + period_;
  double simulated = 0; // the simulated seconds stepped, lost ones counted in
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) break;
    const double due = std::chrono::duration<double>(Clock::now() - start).count() * timeScale_;
    double behind = due - simulated;
    if (behind > maxLagSeconds_) {
      // Too far behind to catch up without racing for seconds: give it up, and say so.
      lost_.store(lostSeconds() + (behind - maxLagSeconds_), std::memory_order_relaxed);
      simulated += behind - maxLagSeconds_;
      behind = maxLagSeconds_;
    }
    behind_.store(std::max(0.0, behind), std::memory_order_relaxed);
    double step = std::min(behind, kCatchUpStep);
    simulated += step;
    while (step > 1e-12 && !stop.stop_requested()) {
      const double slice = std::min(step, kSlice);
      world_.step(slice);
      step -= slice;
    }
    // Behind: the next step at once, to catch up; otherwise a period from the last.
    next = behind - kCatchUpStep > 1e-9 ? Clock::now() : std::max(next + period_, Clock::now());
  }
}

} // namespace swarmlink::sim
