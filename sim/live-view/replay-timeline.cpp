/*
 * Loads a recorded run into arrays per robot and rebuilds any moment of it from them. load() takes
 * the arena, the time range, the robots, the samples and the events in turn, thinning the samples
 * as they arrive but counting them all. frameAt() then finds each robot's state by binary search,
 * and works out its link quality and whether it is answering by subtracting the counts at two
 * moments. The searches need the samples and events of each robot to be in time order.
 */
#include "replay-timeline.h"

#include <algorithm>
#include <map>

namespace swarmlink::sim {

namespace {

constexpr double kFrameSpacing = 1.0 / 30;
constexpr double kLinkWindow = 5.0; // as the live view and the library's own link quality
constexpr double kAnsweringWindow = 1.0;

} // namespace

std::optional<ReplayTimeline> ReplayTimeline::load(const std::filesystem::path &path, std::string *error) {
  auto fail = [&](const std::string &why) -> std::optional<ReplayTimeline> {
    if (error) *error = path.string() + ": " + why;
    return std::nullopt;
  };
  std::string why;
  auto record = RecordReader::open(path, &why);
  if (!record) {
    // The reader's message is passed on as it stands, without the path that fail() puts in front.
    if (error) *error = why;
    return std::nullopt;
  }
  // An exception thrown while reading becomes a failed load with its text, so that the caller has
  // one kind of failure to handle.
  try {
    ReplayTimeline timeline;
    auto arena = recordedArena(*record, &why);
    if (!arena) return fail("its arena does not parse: " + why);
    timeline.arena_ = std::move(*arena);
    const auto times = record->sampleTimes();
    if (!times) return fail("the record holds no sample to replay");
    timeline.start_ = times->from;
    timeline.end_ = times->to;
    timeline.exchangesPerSecond_ = record->run().exchangesPerSecond;

    std::map<std::uint16_t, std::size_t> index;
    for (const RecordedRobot &r : record->robots()) {
      // Samples and events name a robot by address; this gives its place in robots_. Those of an
      // address not listed here are dropped below.
      index[r.address] = timeline.robots_.size();
      Robot robot;
      robot.address = r.address;
      robot.startPosition = r.startPosition;
      robot.startHeadingDeg = r.startHeadingDeg;
      robot.startBatteryAdc = r.batteryStartAdc;
      timeline.robots_.push_back(std::move(robot));
    }
    // Thinned so that the whole timeline stays within kMaxReplaySamples, and never finer than the frames.
    const double duration = std::max(timeline.end_ - timeline.start_, 1e-3);
    // For 20 robots over 10 hours this is 36000 * 20 / 2000000 = 0.36 s; over 10 minutes it would
    // be 0.006 s, so the frame spacing holds instead.
    const double spacing = std::max(kFrameSpacing, duration * static_cast<double>(timeline.robots_.size()) /
                                                       static_cast<double>(kMaxReplaySamples));
    // Running totals over every sample, including those that thinning drops, so that the kept
    // counts stay exact.
    std::vector<std::uint64_t> answers(timeline.robots_.size()), lost(timeline.robots_.size());
    std::vector<double> slots(timeline.robots_.size());
    record->forEachSample(std::nullopt, {}, [&](const RecordedSample &s) {
      const auto it = index.find(s.address);
      if (it == index.end()) return;
      Robot &robot = timeline.robots_[it->second];
      (s.answered ? answers : lost)[it->second] += 1;
      // One sample per slot of `spacing`: the slot's latest, with the counts up to it.
      double &slot = slots[it->second];
      // A slot begins at the sample that opens it, and `slot` keeps that time while later samples
      // replace the kept one. At a spacing of 1/30 s, samples at 0.00, 0.02 and 0.04 leave two:
      // the second replaces the first, and the third opens a new slot.
      if (robot.kept.empty() || s.time - slot >= spacing) {
        slot = s.time;
        robot.kept.push_back({s, answers[it->second], lost[it->second]});
      } else {
        robot.kept.back() = {s, answers[it->second], lost[it->second]};
      }
    });
    for (const RecordedEvent &e : record->events(std::nullopt)) {
      const auto it = index.find(e.address);
      if (it == index.end()) continue;
      Robot &robot = timeline.robots_[it->second];
      if (e.kind == "collision") robot.collisions.push_back(e.time);
      if (e.kind == "sleep" || e.kind == "wake") robot.sleeps.push_back({e.time, e.kind == "sleep"});
      // Only the first fall is kept, and frameAt() shows the robot as fallen from then on.
      if (e.kind == "fell off" && !robot.fellAt) robot.fellAt = e.time;
    }
    return timeline;
  } catch (const std::exception &e) {
    return fail(e.what());
  }
}

std::size_t ReplayTimeline::samplesKept() const {
  std::size_t n = 0;
  for (const Robot &r : robots_) n += r.kept.size();
  return n;
}

const ReplayTimeline::Kept *ReplayTimeline::at(const Robot &robot, double t) {
  // Finds the first sample after t, so the one before it is the answer, and a sample at exactly t
  // counts.
  const auto after = std::upper_bound(robot.kept.begin(), robot.kept.end(), t,
                                      [](double time, const Kept &k) { return time < k.sample.time; });
  return after == robot.kept.begin() ? nullptr : &*std::prev(after);
}

Frame ReplayTimeline::frameAt(double t) const {
  Frame frame;
  frame.time = t;
  frame.exchangesPerSecond = exchangesPerSecond_.value_or(0);
  frame.robots.reserve(robots_.size());
  for (const Robot &robot : robots_) {
    FrameRobot r;
    r.address = robot.address;
    const Kept *now = at(robot, t);
    // No sample yet: the robot stands where it started, and its answers and losses keep their
    // defaults.
    if (now == nullptr) {
      r.x = robot.startPosition.x;
      r.y = robot.startPosition.y;
      r.headingDeg = robot.startHeadingDeg;
      r.batteryAdc = robot.startBatteryAdc;
    } else {
      const RobotSnapshot &s = now->sample;
      r.x = s.position.x;
      r.y = s.position.y;
      r.headingDeg = s.headingDeg;
      r.led = s.colour;
      r.leftSpeed = s.leftSpeed;
      r.rightSpeed = s.rightSpeed;
      r.leftMmPerS = s.leftMmPerS;
      r.rightMmPerS = s.rightMmPerS;
      for (std::size_t k = 0; k < r.proximity.size(); ++k) r.proximity[k] = s.proximity[k];
      for (std::size_t k = 0; k < r.ground.size(); ++k) r.ground[k] = s.ground[k];
      r.batteryAdc = s.batteryAdc;
      r.answers = now->answers;
      r.lost = now->lost;
      // The counts run from the start, so their difference is what fell within the window: 120
      // answers and 8 losses now, against 100 and 3 then, give 20 / 25 = 0.8. With no sample that
      // far back the earlier counts are zero, and with no exchange in the window linkQuality keeps
      // its default.
      const Kept *before = at(robot, t - kLinkWindow);
      const std::uint64_t given = now->answers - (before ? before->answers : 0);
      const std::uint64_t missed = now->lost - (before ? before->lost : 0);
      if (given + missed > 0)
        r.linkQuality = static_cast<double>(given) / static_cast<double>(given + missed);
      const Kept *lately = at(robot, t - kAnsweringWindow);
      if (now->answers > (lately ? lately->answers : 0)) ++frame.robotsAnswering;
    }
    // The last change up to t decides; before the first one the robot is awake.
    const auto sleep = std::upper_bound(robot.sleeps.begin(), robot.sleeps.end(), t,
                                        [](double time, const auto &change) { return time < change.first; });
    r.asleep = sleep != robot.sleeps.begin() && std::prev(sleep)->second;
    if (r.asleep) r.led = {}; // the LED is dark while the robot sleeps
    r.fallen = robot.fellAt && *robot.fellAt <= t;
    // The number of collision times up to t: with 1.0, 2.5 and 4.0, a frame at 2.5 shows 2.
    r.collisions = static_cast<unsigned>(
        std::upper_bound(robot.collisions.begin(), robot.collisions.end(), t) - robot.collisions.begin());
    frame.collisions += r.collisions;
    frame.robots.push_back(r);
  }
  return frame;
}

} // namespace swarmlink::sim
