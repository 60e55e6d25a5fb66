#include "live-feed.h"

#include <pthread.h>

#include <algorithm>

namespace swarmlink::sim {

namespace {

constexpr double kSampleSpacing = 0.25;
constexpr double kLinkWindow = 5.0; // as the library's own link quality
constexpr double kRateWindow = 1.0;

} // namespace

LiveFeed::LiveFeed(const World &world, FrameFanout &fanout, std::function<std::uint64_t()> exchanges,
                   std::chrono::milliseconds period)
    : world_(world), fanout_(fanout), exchanges_(std::move(exchanges)), period_(period),
      thread_([this](const std::stop_token &stop) { run(stop); }) {}

LiveFeed::~LiveFeed() { stop(); }

void LiveFeed::stop() {
  {
    const std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  thread_.request_stop();
  wake_.notify_all();
  thread_.join();
  Frame last = snapshot();
  auto text = std::make_shared<std::string>();
  appendFrameEvent(last, *text);
  fanout_.publish(std::move(text));
}

Frame LiveFeed::snapshot() {
  const std::vector<RobotSnapshot> states = world_.robots();
  const double now = world_.time();
  const std::uint64_t exchanges = exchanges_ ? exchanges_() : 0;

  const std::lock_guard lock(samplesMutex_);
  Frame frame;
  frame.time = now;
  frame.exchanges = exchanges;
  frame.robots.reserve(states.size());
  Sample sample{now, exchanges, {}, {}};
  sample.answers.reserve(states.size());
  sample.lost.reserve(states.size());
  for (const RobotSnapshot &s : states) {
    FrameRobot r;
    r.address = s.address;
    r.x = s.position.x;
    r.y = s.position.y;
    r.headingDeg = s.headingDeg;
    if (!s.asleep) r.led = s.colour;
    r.leftSpeed = s.leftSpeed;
    r.rightSpeed = s.rightSpeed;
    r.leftMmPerS = s.leftMmPerS;
    r.rightMmPerS = s.rightMmPerS;
    std::copy(s.proximity.begin(), s.proximity.end(), r.proximity.begin());
    std::copy(s.ground.begin(), s.ground.end(), r.ground.begin());
    r.batteryAdc = s.batteryAdc;
    r.answers = s.answersGiven;
    r.lost = s.answersLost;
    r.collisions = s.collisions;
    r.asleep = s.asleep;
    r.fallen = s.fallen;
    frame.collisions += s.collisions;
    frame.robots.push_back(r);
    sample.answers.push_back(s.answersGiven);
    sample.lost.push_back(s.answersLost);
  }

  // The oldest sample within each window is the base of its figures.
  const auto oldestWithin = [&](double window) -> const Sample * {
    for (const Sample &old : samples_) {
      if (now - old.time <= window + 1e-9 && old.answers.size() == states.size()) return &old;
    }
    return nullptr;
  };
  if (const Sample *base = oldestWithin(kLinkWindow)) {
    for (std::size_t i = 0; i < frame.robots.size(); ++i) {
      const std::uint64_t given = sample.answers[i] - base->answers[i];
      const std::uint64_t lost = sample.lost[i] - base->lost[i];
      if (given + lost > 0)
        frame.robots[i].linkQuality = static_cast<double>(given) / static_cast<double>(given + lost);
    }
  }
  if (const Sample *base = oldestWithin(kRateWindow); base != nullptr && now > base->time) {
    frame.exchangesPerSecond = static_cast<double>(exchanges - base->exchanges) / (now - base->time);
    for (std::size_t i = 0; i < frame.robots.size(); ++i) {
      if (sample.answers[i] > base->answers[i]) ++frame.robotsAnswering;
    }
  }
  if (samples_.empty() || now - samples_.back().time >= kSampleSpacing) {
    samples_.push_back(std::move(sample));
    while (!samples_.empty() && now - samples_.front().time > kLinkWindow + kSampleSpacing)
      samples_.pop_front();
  }
  return frame;
}

void LiveFeed::run(const std::stop_token &stop) {
  // Named so that what the live view costs can be read per thread (bench/live-view-cost.sh).
  ::pthread_setname_np(::pthread_self(), "live-frames");
  auto next = std::chrono::steady_clock::now();
  std::size_t lastSize = 0;
  while (!stop.stop_requested()) {
    const Frame frame = snapshot();
    auto event = std::make_shared<std::string>();
    event->reserve(lastSize + lastSize / 8);
    appendFrameEvent(frame, *event);
    lastSize = event->size();
    fanout_.publish(std::move(event));
    next += period_;
    const auto now = std::chrono::steady_clock::now();
    // After a stall (a stopped process, a loaded machine) the frames go on from now.
    if (next < now) next = now;
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, stop, next, [] { return false; });
  }
}

} // namespace swarmlink::sim
