#include "world-body.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace swarmlink::sim {

namespace {

// A contact begins when the gap between two bodies closes to kContactToleranceMm and ends when it
// opens beyond kContactReleaseMm: a robot pressed against a wall, or jittering against it, is in one
// contact, and only a robot that backs off and comes back collides again.
constexpr double kContactToleranceMm = 0.5;
constexpr double kContactReleaseMm = 5;
// Pushes go round until nothing overlaps by more than kOverlapToleranceMm, at most this many
// times; a crowd pressing into a wall may need more, and then its bodies stay where they were.
constexpr int kCollisionPasses = 8;
constexpr double kOverlapToleranceMm = 0.01;
// A pass whose pushes are all smaller than this has settled the contacts: another would move
// nothing that the tolerance can see.
constexpr double kSettledMm = kOverlapToleranceMm / 10;
constexpr double kBumpCountsPerMmPerS = 8;
constexpr double kMaxBumpCounts = 2500;

} // namespace

World::World(ArenaSpec spec, WorldOptions options) : spec_(std::move(spec)), options_(options) {
  if (auto why = validateArena(spec_)) throw std::invalid_argument(*why);
  if (!(options_.maxSubstep > 0) || !(options_.trackSpacingMm > 0))
    throw std::invalid_argument("maxSubstep and trackSpacingMm must be positive");
  std::vector<Shape> shapes;
  for (const auto &o : spec_.obstacles) {
    PreparedObstacle p{o.shape, {}, 1};
    if (const auto *polygon = std::get_if<Polygon>(&o.shape)) {
      p.edges = edgesOf(polygon->points);
      p.turn = polygonArea(polygon->points) > 0 ? 1 : -1;
    }
    obstacles_.push_back(std::move(p));
    shapes.push_back(o.shape);
  }
  outlines_ = OutlineGrid(shapes);
  shapes.clear();
  for (const auto &patch : spec_.floorPatches) shapes.push_back(patch.shape);
  patches_ = PatchGrid(shapes);
  bodies_.reserve(spec_.robots.size());
  for (std::size_t i = 0; i < spec_.robots.size(); ++i) {
    bodies_.emplace_back(spec_.robots[i], options_.seed, i, options_.trackSpacingMm);
    byAddress_.emplace(spec_.robots[i].address, i);
    recordPoint(bodies_.back(), true);
  }
}

World::~World() = default;

const std::vector<OutlineGrid::Part> &World::outlinesNear(Vec2 p, double reach) const {
  thread_local std::vector<OutlineGrid::Part> near;
  outlines_.near(p, reach, near);
  return near;
}

double World::time() const {
  std::lock_guard lock(mutex_);
  return time_;
}

void World::step(double dt) {
  if (!(dt > 0) || !std::isfinite(dt)) return;
  std::lock_guard moving(motion_);
  const auto count = static_cast<long>(std::ceil(dt / options_.maxSubstep - 1e-9));
  const double sub = dt / static_cast<double>(std::max(1L, count));
  for (long i = 0; i < std::max(1L, count); ++i) substep(sub);
}

// Under motion_: nothing else moves a body, so positions, headings and the clock hold still.
void World::substep(double dt) {
  const std::size_t n = bodies_.size();
  std::vector<char> wants(n, 0);
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < n; ++i)
      wants[i] = !bodies_[i].fallen && (bodies_[i].robot.wantsProximity() || bodies_[i].robot.wantsGround());
  }
  // The costly part, the sensors of every robot with a reflex on, is computed without the state
  // lock, so that an exchange meanwhile is answered at once.
  std::vector<SensorReadings> readings(n);
  for (std::size_t i = 0; i < n; ++i)
    if (wants[i]) readings[i] = senseForReflexes(i);

  std::lock_guard lock(mutex_);
  std::vector<Vec2> intended(n);
  for (std::size_t i = 0; i < n; ++i) {
    Body &b = bodies_[i];
    if (b.fallen) {
      b.drive = {};
      intended[i] = {};
      continue;
    }
    b.drive = b.robot.drive(readings[i]);
  }
  std::vector<Vec2> before(bodies_.size());
  for (std::size_t i = 0; i < bodies_.size(); ++i) {
    Body &b = bodies_[i];
    before[i] = b.position;
    const double left = b.drive.leftMmPerS * dt;
    const double right = b.drive.rightMmPerS * dt;
    // The stepper motors turn as commanded even when the body is blocked: the wheels slip, and
    // the step counters and odometry run on regardless.
    b.robot.advance(dt, left, right);
    if (b.fallen) continue;
    const double turn = (right - left) / kWheelBaseMm;
    const double mid = b.heading + turn / 2;
    const double forward = (left + right) / 2;
    b.position = b.position + unit(mid) * forward;
    b.heading = radians(normaliseDeg(degrees(b.heading + turn)));
    intended[i] = (b.position - before[i]) * (1 / dt);
  }
  resolveCollisions(before);
  time_ += dt;
  updateContacts(intended);
  for (std::size_t i = 0; i < bodies_.size(); ++i) {
    Body &b = bodies_[i];
    b.distance += length(b.position - before[i]);
    if (!spec_.walls && !b.fallen &&
        (b.position.x < 0 || b.position.x > spec_.width || b.position.y < 0 || b.position.y > spec_.height)) {
      b.fallen = true;
      recordPoint(b, true);
      tell({.time = time_,
            .address = b.robot.address(),
            .kind = WorldEventKind::FellOff,
            .position = b.position});
    }
    if (!b.fallen) recordPoint(b, false);
  }
}

void World::resolveCollisions(std::span<const Vec2> before) {
  const double r = kRobotRadiusMm;
  for (int pass = 0; pass < kCollisionPasses; ++pass) {
    bool moved = false;
    for (auto &b : bodies_) {
      if (b.fallen) continue;
      forEachObstacleNear(b.position, r, [&](std::size_t k, std::span<const OutlineGrid::Part> parts) {
        Vec2 on;
        const double d = obstacles_[k].nearestAmong(b.position, parts, on);
        if (d >= r) return;
        // Out along the normal of the nearest outline point, whether the centre is outside or inside.
        const Vec2 out = d >= 0 ? b.position - on : on - b.position;
        const double len = length(out);
        b.position = on + (len > 1e-9 ? out * (1 / len) : unit(b.heading + kPi)) * r;
        moved = moved || r - d > kSettledMm;
      });
    }
    sortByX();
    for (std::size_t first = 0; first < order_.size(); ++first) {
      Body &a = bodies_[order_[first]];
      if (a.fallen) continue;
      for (std::size_t second = first + 1; second < order_.size(); ++second) {
        Body &b = bodies_[order_[second]];
        const Vec2 d = b.position - a.position;
        // Sorted by x at the start of the pass; the pushes since then move bodies by far less than 1 mm.
        if (d.x >= 2 * r + 1) break;
        if (b.fallen || std::abs(d.x) >= 2 * r || std::abs(d.y) >= 2 * r) continue;
        const double dist = length(d);
        if (dist >= 2 * r) continue;
        // Coincident centres: part them along a fixed axis so that the result is repeatable.
        const Vec2 n = dist > 1e-9 ? d * (1 / dist) : Vec2{1, 0};
        const double push = (2 * r - dist) / 2;
        a.position = a.position - n * push;
        b.position = b.position + n * push;
        moved = moved || 2 * push > kSettledMm;
      }
    }
    // Walls last: they win over the other pushes, so no body ever ends up outside the box.
    if (spec_.walls) {
      for (auto &b : bodies_) {
        const Vec2 clamped{std::clamp(b.position.x, r, spec_.width - r),
                           std::clamp(b.position.y, r, spec_.height - r)};
        moved = moved || length(clamped - b.position) > kSettledMm;
        b.position = clamped;
      }
    }
    if (!moved) break;
  }
  if (before.empty()) return;
  // Each pass only halves what bodies pressing on one another overlap, so a crowd pushing into a
  // wall can be left overlapping. Such bodies stay where they were at the start of the substep,
  // where nothing overlapped: they are blocked. A body put back may now overlap one that moved
  // into its place, which then goes back too; at worst everything does, and nothing overlaps.
  std::vector<char> back(bodies_.size(), 0);
  // How far a body put back jumps at most: the x order of a round is off by no more than that.
  double jump = 0;
  for (std::size_t i = 0; i < bodies_.size(); ++i)
    jump = std::max(jump, length(bodies_[i].position - before[i]));
  for (bool again = true; again;) {
    again = false;
    sortByX();
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
      if (back[i] || bodies_[i].fallen || !overlapsAnything(i, jump)) continue;
      bodies_[i].position = before[i];
      back[i] = 1;
      again = true;
    }
  }
}

// Under both locks, with order_ and rank_ as sortByX() left them; bodies may have moved by up to
// slack since, so the scan along the x order reaches that much further.
bool World::overlapsAnything(std::size_t index, double slack) const {
  const double r = kRobotRadiusMm;
  const double need = r - kOverlapToleranceMm;
  const Body &b = bodies_[index];
  if (spec_.walls && (b.position.x < need || b.position.x > spec_.width - need || b.position.y < need ||
                      b.position.y > spec_.height - need))
    return true;
  bool found = false;
  forEachObstacleNear(b.position, r, [&](std::size_t k, std::span<const OutlineGrid::Part> parts) {
    Vec2 on;
    found = found || obstacles_[k].nearestAmong(b.position, parts, on) < need;
  });
  if (found) return true;
  auto touches = [&](std::size_t j) {
    return !bodies_[j].fallen && length(bodies_[j].position - b.position) < 2 * r - kOverlapToleranceMm;
  };
  const double reach = 2 * r + 2 * slack + 1;
  for (std::size_t at = rank_[index]; at-- > 0;) {
    if (b.position.x - bodies_[order_[at]].position.x >= reach) break;
    if (touches(order_[at])) return true;
  }
  for (std::size_t at = rank_[index] + 1; at < order_.size(); ++at) {
    if (bodies_[order_[at]].position.x - b.position.x >= reach) break;
    if (touches(order_[at])) return true;
  }
  return false;
}

void World::sortByX() {
  order_.resize(bodies_.size());
  rank_.resize(bodies_.size());
  for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
  std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
    return bodies_[a].position.x < bodies_[b].position.x ||
           (bodies_[a].position.x == bodies_[b].position.x && a < b);
  });
  for (std::size_t at = 0; at < order_.size(); ++at) rank_[order_[at]] = at;
}

void World::updateContacts(std::span<const Vec2> intended) {
  sortByX();
  const double r = kRobotRadiusMm;
  const double reach = r + kContactReleaseMm;
  std::vector<std::pair<int, Vec2>> now; // contact and the unit normal from the body towards it
  std::vector<int> previous;
  for (std::size_t i = 0; i < bodies_.size(); ++i) {
    Body &b = bodies_[i];
    previous.swap(b.contacts);
    b.contacts.clear();
    now.clear();
    // A contact begins at touching distance and ends only after a clear separation, so that two
    // bodies scraping along each other count as one collision, not one per substep.
    auto consider = [&](int id, double gap, Vec2 normal) {
      const bool held = std::find(previous.begin(), previous.end(), id) != previous.end();
      if (gap <= kContactToleranceMm || (held && gap <= kContactReleaseMm)) now.push_back({id, normal});
    };
    if (!b.fallen) {
      if (spec_.walls) {
        consider(kWallLeft, b.position.x - r, {-1, 0});
        consider(kWallRight, spec_.width - b.position.x - r, {1, 0});
        consider(kWallBottom, b.position.y - r, {0, -1});
        consider(kWallTop, spec_.height - b.position.y - r, {0, 1});
      }
      forEachObstacleNear(b.position, reach, [&](std::size_t k, std::span<const OutlineGrid::Part> parts) {
        Vec2 on;
        const double gap = obstacles_[k].nearestAmong(b.position, parts, on) - r;
        const Vec2 towards = on - b.position;
        const double len = length(towards);
        consider(obstacleContact(k), gap, len > 1e-9 ? towards * (1 / len) : unit(b.heading));
      });
      // Neighbours in x order on either side, as far as they can touch.
      auto neighbour = [&](std::size_t j) {
        const Vec2 d = bodies_[j].position - b.position;
        if (std::abs(d.x) > 2 * reach) return false;
        if (bodies_[j].fallen || std::abs(d.y) > 2 * reach) return true;
        const double dist = length(d);
        consider(static_cast<int>(j), dist - 2 * r, dist > 1e-9 ? d * (1 / dist) : Vec2{1, 0});
        return true;
      };
      for (std::size_t at = rank_[i]; at-- > 0;)
        if (!neighbour(order_[at])) break;
      for (std::size_t at = rank_[i] + 1; at < order_.size(); ++at)
        if (!neighbour(order_[at])) break;
    }
    for (const auto &[id, normal] : now) {
      b.contacts.push_back(id);
      if (std::find(previous.begin(), previous.end(), id) != previous.end()) continue;
      ++b.collisions;
      if (observer_) {
        WorldEvent event{.time = time_, .address = b.robot.address(), .position = b.position};
        if (id >= 0) {
          event.contact = ContactKind::Robot;
          event.other = bodies_[static_cast<std::size_t>(id)].robot.address();
        } else if (id >= kWallTop) {
          event.contact = ContactKind::Wall;
          event.other = static_cast<std::uint32_t>(kWallLeft - id);
        } else {
          event.contact = ContactKind::Obstacle;
          event.other = static_cast<std::uint32_t>(obstacleContact(0) - id);
        }
        tell(event);
      }
      // The jolt: the body's approach speed towards the contact stops at once.
      Vec2 relative = intended[i];
      if (id >= 0) relative = relative - intended[static_cast<std::size_t>(id)];
      const double approach = std::max(0.0, dot(relative, normal));
      const double magnitude = std::min(kMaxBumpCounts, approach * kBumpCountsPerMmPerS);
      const Vec2 felt = normal * -magnitude;
      b.robot.bump(time_, dot(felt, unit(b.heading)), dot(felt, unit(b.heading + kPi / 2)));
    }
  }
}

// A colour change does not force a point: a program may change colours at every exchange, and the
// track must stay bounded in memory and in the picture all the same.
void World::recordPoint(Body &b, bool force) {
  b.track.add({time_, b.position, normaliseDeg(degrees(b.heading)), b.robot.litColour()}, force);
}

void World::endLossRun(Body &b) {
  if (b.lossRun == 0) return;
  tell({.time = b.lossSince,
        .address = b.robot.address(),
        .kind = WorldEventKind::AnswersLost,
        .position = b.position,
        .until = time_,
        .count = b.lossRun});
  b.lossRun = 0;
}

void World::tell(const WorldEvent &event) const {
  if (observer_) observer_->happened(event);
}

void World::setObserver(WorldObserver *observer) {
  std::lock_guard lock(mutex_);
  for (Body &b : bodies_) endLossRun(b);
  observer_ = observer;
}

std::vector<std::uint16_t> World::unknownAddresses() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint16_t> result;
  for (std::size_t a = 0; a < unknown_.size(); ++a)
    if (unknown_.test(a)) result.push_back(static_cast<std::uint16_t>(a));
  return result;
}

World::Body *World::find(std::uint16_t address) {
  const auto it = byAddress_.find(address);
  return it == byAddress_.end() ? nullptr : &bodies_[it->second];
}

const World::Body *World::find(std::uint16_t address) const {
  const auto it = byAddress_.find(address);
  return it == byAddress_.end() ? nullptr : &bodies_[it->second];
}

std::vector<std::uint16_t> World::addresses() const {
  std::vector<std::uint16_t> result;
  for (const auto &r : spec_.robots) result.push_back(r.address);
  return result;
}

RobotState World::stateLocked(std::size_t index) const {
  const Body &b = bodies_[index];
  const RobotModel &m = b.robot;
  RobotState s;
  s.address = m.address();
  s.position = b.position;
  s.headingDeg = normaliseDeg(degrees(b.heading));
  s.leftSpeed = m.leftSpeed();
  s.rightSpeed = m.rightSpeed();
  s.drive = b.drive;
  s.red = m.red();
  s.green = m.green();
  s.blue = m.blue();
  s.smallLeds = m.smallLeds();
  s.flags0 = m.flags0();
  s.flags1 = m.flags1();
  s.asleep = m.asleep();
  s.fallen = b.fallen;
  s.batteryAdc = m.batteryAdc();
  s.selector = m.selector();
  s.statusFlags = m.statusFlags();
  s.tvRemote = m.tvRemote();
  s.leftSteps = m.leftSteps();
  s.rightSteps = m.rightSteps();
  s.odometryXMm = m.odometryXMm();
  s.odometryYMm = m.odometryYMm();
  s.odometryThetaDeg = m.odometryThetaDeg();
  s.sensorCalibrations = m.sensorCalibrations();
  s.odometryResets = m.odometryResets();
  s.collisions = b.collisions;
  s.distanceMm = b.distance;
  s.commandsReceived = b.commands;
  s.answersGiven = b.answers;
  s.answersLost = b.lost;
  s.answerLoss = b.answerLoss;
  return s;
}

std::optional<RobotState> World::robot(std::uint16_t address) const {
  std::lock_guard lock(mutex_);
  const auto it = byAddress_.find(address);
  if (it == byAddress_.end()) return std::nullopt;
  return stateLocked(it->second);
}

std::vector<RobotState> World::robots() const {
  std::lock_guard lock(mutex_);
  std::vector<RobotState> result;
  for (std::size_t i = 0; i < bodies_.size(); ++i) result.push_back(stateLocked(i));
  return result;
}

std::optional<SensorReadings> World::sensors(std::uint16_t address) const {
  std::lock_guard lock(mutex_);
  const auto it = byAddress_.find(address);
  if (it == byAddress_.end()) return std::nullopt;
  return senseLocked(it->second, true);
}

std::optional<SensorReadings> World::contactSensors(std::uint16_t address) const {
  std::lock_guard lock(mutex_);
  const auto it = byAddress_.find(address);
  if (it == byAddress_.end()) return std::nullopt;
  return senseLocked(it->second, false);
}

RunRecord World::record() const {
  std::lock_guard lock(mutex_);
  RunRecord run;
  run.duration = time_;
  for (const Body &b : bodies_) {
    RobotRecord r;
    r.address = b.robot.address();
    r.track = b.track.points();
    const TrackPoint now{time_, b.position, normaliseDeg(degrees(b.heading)), b.robot.litColour()};
    if (!b.fallen && (r.track.empty() || r.track.back().position != now.position ||
                      r.track.back().headingDeg != now.headingDeg || r.track.back().colour != now.colour))
      r.track.push_back(now);
    r.coloursReceived = b.colours.changes();
    r.distanceMm = b.distance;
    r.collisions = b.collisions;
    r.commandsReceived = b.commands;
    r.answersGiven = b.answers;
    r.answersLost = b.lost;
    r.batteryStartAdc = b.batteryStart;
    r.batteryFinalAdc = b.robot.batteryAdc();
    r.fallen = b.fallen;
    run.robots.push_back(std::move(r));
  }
  return run;
}

template <class Change> bool World::changeRobot(std::uint16_t address, Change &&change) {
  std::lock_guard lock(mutex_);
  Body *b = find(address);
  if (!b) return false;
  change(*b);
  return true;
}

bool World::setAnswerLoss(std::uint16_t address, double probability) {
  return changeRobot(address, [&](Body &b) {
    b.answerLoss = std::isnan(probability) ? 0 : std::clamp(probability, 0.0, 1.0);
  });
}

bool World::setSelector(std::uint16_t address, std::uint8_t position) {
  return changeRobot(address, [&](Body &b) { b.robot.setSelector(position); });
}

bool World::setButtonPressed(std::uint16_t address, bool pressed) {
  return changeRobot(address, [&](Body &b) { b.robot.setButtonPressed(pressed); });
}

bool World::setCharging(std::uint16_t address, bool charging) {
  return changeRobot(address, [&](Body &b) { b.robot.setCharging(charging); });
}

bool World::setBatteryAdc(std::uint16_t address, double adc) {
  std::lock_guard lock(mutex_);
  Body *b = find(address);
  if (!b || !std::isfinite(adc)) return false;
  b->robot.setBatteryAdc(std::clamp(adc, 0.0, 4095.0));
  return true;
}

bool World::setPose(std::uint16_t address, Vec2 position, double headingDeg) {
  std::lock_guard moving(motion_);
  std::lock_guard lock(mutex_);
  Body *b = find(address);
  if (!b || !finite(position) || !std::isfinite(headingDeg)) return false;
  b->position = position;
  b->heading = radians(normaliseDeg(headingDeg));
  b->fallen = false;
  b->contacts.clear();
  // Put down inside an obstacle, deeper than the pushes look: first out to its outline.
  for (const PreparedObstacle &o : obstacles_) {
    Vec2 on;
    if (o.nearest(b->position, on) >= 0) continue;
    const Vec2 out = on - b->position;
    const double len = length(out);
    b->position = on + (len > 1e-9 ? out * (1 / len) : Vec2{1, 0}) * kRobotRadiusMm;
  }
  resolveCollisions({});
  // Contacts where it was put down are not collisions, for it or for the robots it now touches.
  std::vector<unsigned> counts;
  for (const auto &body : bodies_) counts.push_back(body.collisions);
  updateContacts(std::vector<Vec2>(bodies_.size()));
  for (std::size_t i = 0; i < bodies_.size(); ++i) bodies_[i].collisions = counts[i];
  recordPoint(*b, true);
  tell({.time = time_, .address = address, .kind = WorldEventKind::Moved, .position = position});
  return true;
}

void World::pressTvRemote(std::uint8_t code) {
  std::lock_guard lock(mutex_);
  for (auto &b : bodies_) b.robot.receiveTvRemote(code);
}

} // namespace swarmlink::sim
