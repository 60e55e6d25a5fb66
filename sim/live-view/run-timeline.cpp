/*
 * Keeps each robot's snapshots over time and makes frames from them, for a live run and a recorded
 * one alike. Snapshots enter through add(), which thins them to one per slot and stores them in
 * the robot's Kept, a ring for tail() or a growing array for load(). load() first works the
 * record's events and samples into running counts carried by each snapshot, so that frameAt() can
 * treat both kinds the same: it looks up each robot's last snapshot up to t and some earlier ones,
 * and subtracts their counts. The lookups are binary searches, so each robot's snapshots must
 * arrive in time order.
 */
#include "run-timeline.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace swarmlink::sim {

namespace {

constexpr double kFrameSpacing = 1.0 / 30;
constexpr double kLinkWindow = 5.0; // as the library's own link quality

} // namespace

RunTimeline::Kept::Kept(std::size_t limit) : limit_(limit) {
  // The ring gets its full size here, so that push() never allocates. Indexing wraps at
  // items_.size(), which is the limit for a ring; without a limit first_ stays 0 and nothing
  // wraps.
  if (limit_ > 0) items_.resize(limit_);
}

void RunTimeline::Kept::push(const RobotSnapshot &s) {
  if (limit_ == 0) {
    items_.push_back(s);
    ++count_;
  } else if (count_ < limit_) {
    items_[(first_ + count_) % limit_] = s;
    ++count_;
  } else {
    // The ring is full, so the newest takes the oldest one's place. With a limit of 3 and first_
    // at 0, the fourth snapshot lands in place 0 and first_ becomes 1, so that index 0 is again
    // the oldest.
    items_[first_] = s;
    first_ = (first_ + 1) % limit_;
  }
}

const RobotSnapshot *RunTimeline::Kept::at(double t) const {
  // For times 1, 2, 3 and t = 2.5, low goes to 2, then high comes down to 2, and the result is
  // index 1, time 2. With nothing kept the loop does not run and the result is nullptr. The
  // pointer holds only until the next push(), which may overwrite or move the snapshots.
  std::size_t low = 0, high = count_; // the first one after t is in [low, high]
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if ((*this)[mid].time <= t) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low == 0 ? nullptr : &(*this)[low - 1];
}

RunTimeline::RunTimeline(ArenaSpec arena, double spacing, std::size_t limit)
    : arena_(std::move(arena)), spacing_(spacing) {
  robots_.reserve(arena_.robots.size());
  // The robots keep the arena's order: a snapshot's robotIndex is a place in this array.
  for (const RobotPlacement &r : arena_.robots) robots_.push_back({r, Kept(limit), 0});
}

RunTimeline RunTimeline::tail(const ArenaSpec &spec, double seconds) {
  // Two more than the window holds, so that the snapshot at its far end is still there.
  const auto limit = static_cast<std::size_t>(std::ceil(std::max(seconds, kLinkWindow) / kFrameSpacing)) + 2;
  return RunTimeline(spec, kFrameSpacing, limit);
}

void RunTimeline::add(const RobotSnapshot &s) {
  if (s.robotIndex >= robots_.size()) return;
  Robot &robot = robots_[s.robotIndex];
  if (empty_) start_ = s.time;
  empty_ = false;
  // Only each robot's own snapshots are in order, so one from another robot may be older than
  // end_.
  end_ = std::max(end_, s.time);
  // One snapshot per slot of the spacing: the slot's latest.
  if (robot.kept.size() == 0 || s.time - robot.slot >= spacing_) {
    // `slot` keeps the time that opened it while back() is replaced. Measured from the replaced
    // snapshot's own time instead, a stream of closely spaced snapshots would never open a new
    // slot.
    robot.slot = s.time;
    robot.kept.push(s);
  } else {
    robot.kept.back() = s;
  }
}

std::optional<RunTimeline> RunTimeline::load(const std::filesystem::path &path, std::string *error) {
  auto fail = [&](const std::string &why) -> std::optional<RunTimeline> {
    if (error) *error = path.string() + ": " + why;
    return std::nullopt;
  };
  std::string why;
  auto record = RecordReader::open(path, &why);
  if (!record) {
    if (error) *error = why;
    return std::nullopt;
  }
  try {
    auto arena = recordedArena(*record, &why);
    if (!arena) return fail("its arena does not parse: " + why);
    const auto times = record->sampleTimes();
    if (!times) return fail("the record holds no sample to replay");
    // Thinned so that the whole timeline stays within kMaxReplaySamples, and never finer than the frames.
    const double duration = std::max(times->to - times->from, 1e-3);
    const double spacing = std::max(kFrameSpacing, duration * static_cast<double>(arena->robots.size()) /
                                                       static_cast<double>(kMaxReplaySamples));
    // The arena is moved from here on, which is why the spacing took its robot count first. The
    // limit of 0 lets the arrays grow.
    RunTimeline timeline(std::move(*arena), spacing, 0);
    timeline.meanExchangesPerSecond_ = record->run().exchangesPerSecond;
    timeline.speed_ = record->run().speed;

    // The record keeps the counts since the start in its events and in the samples themselves; a
    // snapshot carries them, as the world publishes them.
    struct Counts {
      std::vector<double> collisions;              // times
      std::vector<std::pair<double, bool>> sleeps; // times it fell asleep (true) or woke
      std::optional<double> fellAt;
      // Places in the two lists above. They only move forward as the robot's samples come in time
      // order, so each event is passed once.
      std::size_t collisionsSeen = 0, sleepsSeen = 0;
      bool asleep = false;
      std::uint64_t answers = 0, lost = 0;
    };
    std::map<std::uint16_t, std::size_t> index;
    for (std::size_t i = 0; i < timeline.robots_.size(); ++i) index[timeline.robots_[i].start.address] = i;
    std::vector<Counts> counts(timeline.robots_.size());
    // The events are read before the samples, since each snapshot below needs those up to its own
    // time.
    for (const RecordedEvent &e : record->events(std::nullopt)) {
      const auto it = index.find(e.address);
      if (it == index.end()) continue;
      Counts &c = counts[it->second];
      if (e.kind == "collision") c.collisions.push_back(e.time);
      if (e.kind == "sleep" || e.kind == "wake") c.sleeps.push_back({e.time, e.kind == "sleep"});
      if (e.kind == "fell off" && !c.fellAt) c.fellAt = e.time;
    }
    record->forEachSample(std::nullopt, {}, [&](const RecordedSample &sample) {
      const auto it = index.find(sample.address);
      if (it == index.end()) return;
      Counts &c = counts[it->second];
      // The sample is const, so a copy takes the index by which add() finds the robot, and the
      // counts so far.
      RobotSnapshot s = sample;
      s.robotIndex = static_cast<std::uint16_t>(it->second);
      (s.answered ? c.answers : c.lost) += 1;
      // Counted before add() thins the snapshots, so that a dropped one still shows in the counts
      // of the next.
      s.answersGiven = c.answers;
      s.commandsReceived = c.answers;
      s.answersLost = c.lost;
      // With collisions at 1.0 and 2.5, a sample at 2.0 carries 1 and one at 3.0 carries 2. In the
      // same way, of several sleep changes between two samples the last one holds.
      while (c.collisionsSeen < c.collisions.size() && c.collisions[c.collisionsSeen] <= s.time)
        ++c.collisionsSeen;
      s.collisions = static_cast<unsigned>(c.collisionsSeen);
      while (c.sleepsSeen < c.sleeps.size() && c.sleeps[c.sleepsSeen].first <= s.time)
        c.asleep = c.sleeps[c.sleepsSeen++].second;
      s.asleep = c.asleep;
      s.fallen = c.fellAt && *c.fellAt <= s.time;
      timeline.add(s);
    });
    return timeline;
  } catch (const std::exception &e) {
    return fail(e.what());
  }
}

std::size_t RunTimeline::samplesKept() const {
  std::size_t n = 0;
  for (const Robot &r : robots_) n += r.kept.size();
  return n;
}

Frame RunTimeline::frameAt(double t) const {
  Frame frame;
  frame.time = t;
  frame.robots.reserve(robots_.size());
  // The exchanges so far and lately, from the counts the snapshots carry (a record's carry none).
  const RobotSnapshot *latest = nullptr, *base = nullptr;
  for (const Robot &robot : robots_) {
    const RobotSnapshot *now = robot.kept.at(t);
    FrameRobot r;
    r.address = robot.start.address;
    if (now == nullptr) {
      r.x = robot.start.position.x;
      r.y = robot.start.position.y;
      r.headingDeg = normaliseDeg(robot.start.headingDeg);
      r.batteryAdc = robot.start.batteryAdc;
      // A robot without a snapshot adds nothing to the frame's totals or to the exchange rate.
      frame.robots.push_back(r);
      continue;
    }
    const RobotSnapshot &s = *now;
    r.x = s.position.x;
    r.y = s.position.y;
    r.headingDeg = s.headingDeg;
    if (!s.asleep) r.led = s.colour; // the LED is dark while the robot sleeps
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
    r.station = s.station;
    // The counts run from the start, so a missing earlier snapshot stands for zero. They are
    // unsigned and must never fall over time, or the differences would wrap.
    const RobotSnapshot *before = robot.kept.at(t - kLinkWindow);
    const std::uint64_t given = s.answersGiven - (before ? before->answersGiven : 0);
    const std::uint64_t missed = s.answersLost - (before ? before->answersLost : 0);
    if (given + missed > 0) r.linkQuality = static_cast<double>(given) / static_cast<double>(given + missed);
    const RobotSnapshot *lately = robot.kept.at(t - kAnsweringWindowSeconds);
    if (isAnswering(s.answersGiven, lately ? lately->answersGiven : 0)) ++frame.robotsAnswering;
    frame.collisions += r.collisions;
    // The frame's exchanges are the largest count that a robot's snapshot carries, not a sum over
    // the robots. `base` is found in the same way among the snapshots of kAnsweringWindowSeconds
    // earlier.
    if (!latest || s.exchanges > latest->exchanges) latest = &s;
    if (lately && (!base || lately->exchanges > base->exchanges)) base = lately;
    frame.robots.push_back(r);
  }
  if (latest && latest->exchanges > 0) {
    frame.exchanges = latest->exchanges;
    const std::uint64_t before = base ? base->exchanges : 0;
    // The rate divides by the time between the two snapshots, not by the window's length: 900
    // exchanges at 10.0 s against 800 at 9.2 s give 100 / 0.8 = 125 per second. Without a base it
    // counts from time 0. When both are the same snapshot the difference is 0 and the rate keeps
    // its default.
    const double since = base ? latest->time - base->time : latest->time;
    if (since > 0) frame.exchangesPerSecond = static_cast<double>(latest->exchanges - before) / since;
  } else {
    // No exchange counted: the record's mean serves for every moment, or 0 if there is none.
    frame.exchangesPerSecond = meanExchangesPerSecond_.value_or(0);
  }
  return frame;
}

} // namespace swarmlink::sim
