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
  if (!(options_.maxSubstep > 0)) throw std::invalid_argument("maxSubstep must be positive");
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
    bodies_.emplace_back(spec_.robots[i], options_.seed, i);
    byAddress_.emplace(spec_.robots[i].address, i);
  }
  // What the sensors see where the robots start, until their first exchange measures them again.
  for (std::size_t i = 0; i < bodies_.size(); ++i) bodies_[i].sensed = senseForExchange(i);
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

// Under motion_: nothing else moves a body, so the moving poses hold still but for this thread.
// The state lock is taken three times, each for work that grows only with the number of robots:
// the firmware's wishes, the firmware's drive, and the substep's result.
void World::substep(double dt) {
  const std::size_t n = bodies_.size();
  std::vector<char> wants(n, 0);
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < n; ++i)
      wants[i] = !bodies_[i].fallen && (bodies_[i].robot.wantsProximity() || bodies_[i].robot.wantsGround());
  }
  // The costly parts, the sensors of every robot with a reflex on and the contacts, are computed
  // without the state lock, so that an exchange meanwhile is answered at once.
  std::vector<SensorReadings> readings(n);
  for (std::size_t i = 0; i < n; ++i)
    if (wants[i]) readings[i] = senseForReflexes(i);

  std::vector<Vec2> travel(n); // left and right wheel travel in this substep, mm
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < n; ++i) {
      Body &b = bodies_[i];
      b.drive = b.fallen ? WheelDrive{} : b.robot.drive(readings[i]);
      travel[i] = {b.drive.leftMmPerS * dt, b.drive.rightMmPerS * dt};
      // The stepper motors turn as commanded even when the body is blocked: the wheels slip, and
      // the step counters and odometry run on regardless.
      b.robot.advance(dt, travel[i].x, travel[i].y);
    }
  }
  std::vector<Vec2> before(n), intended(n);
  for (std::size_t i = 0; i < n; ++i) {
    Body &b = bodies_[i];
    before[i] = b.position;
    if (b.fallen) continue;
    const double left = travel[i].x, right = travel[i].y;
    const double turn = (right - left) / kWheelBaseMm;
    const double mid = b.heading + turn / 2;
    const double forward = (left + right) / 2;
    b.position = b.position + unit(mid) * forward;
    b.heading = radians(normaliseDeg(degrees(b.heading + turn)));
    intended[i] = (b.position - before[i]) * (1 / dt);
  }
  resolveCollisions(before);
  updateContacts();

  std::lock_guard lock(mutex_);
  time_ += dt;
  settle(before);
  tellContacts(intended);
  publishStepsLocked();
}

void World::settle(std::span<const Vec2> before) {
  for (Body &b : bodies_) {
    b.distance += length(b.position - before[static_cast<std::size_t>(&b - bodies_.data())]);
    const bool off =
        !spec_.walls && !b.fallen &&
        (b.position.x < 0 || b.position.x > spec_.width || b.position.y < 0 || b.position.y > spec_.height);
    if (off) b.fallen = true;
    b.settled = {b.position, b.heading, b.fallen};
    if (off) {
      tell({.time = time_,
            .address = b.robot.address(),
            .kind = WorldEventKind::FellOff,
            .position = b.position});
    }
  }
}

void World::tellContacts(std::span<const Vec2> intended) {
  for (const NewContact &c : newContacts_) {
    Body &b = bodies_[c.body];
    ++b.collisions;
    WorldEvent event{.time = time_, .address = b.robot.address(), .position = b.position};
    if (c.id >= 0) {
      event.contact = ContactKind::Robot;
      event.other = bodies_[static_cast<std::size_t>(c.id)].robot.address();
    } else if (c.id >= kWallTop) {
      event.contact = ContactKind::Wall;
      event.other = static_cast<std::uint32_t>(kWallLeft - c.id);
    } else {
      event.contact = ContactKind::Obstacle;
      event.other = static_cast<std::uint32_t>(obstacleContact(0) - c.id);
    }
    tell(event);
    // The jolt: the body's approach speed towards the contact stops at once.
    Vec2 relative = intended[c.body];
    if (c.id >= 0) relative = relative - intended[static_cast<std::size_t>(c.id)];
    const double approach = std::max(0.0, dot(relative, c.normal));
    const double magnitude = std::min(kMaxBumpCounts, approach * kBumpCountsPerMmPerS);
    const Vec2 felt = c.normal * -magnitude;
    b.robot.bump(time_, dot(felt, unit(b.heading)), dot(felt, unit(b.heading + kPi / 2)));
  }
  newContacts_.clear();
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

// Under motion_, with order_ and rank_ as sortByX() left them; bodies may have moved by up to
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

void World::updateContacts() {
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
      if (std::find(previous.begin(), previous.end(), id) == previous.end())
        newContacts_.push_back({i, id, normal});
    }
  }
}

void World::endLossRun(Body &b) {
  if (b.lossRun == 0) return;
  tell({.time = b.lossSince,
        .address = b.robot.address(),
        .kind = WorldEventKind::AnswersLost,
        .position = b.settled.position,
        .until = time_,
        .count = b.lossRun});
  b.lossRun = 0;
}

void World::tell(const WorldEvent &event) const {
  for (const Subscription &s : subscribers_) s.subscriber->happened(event);
}

void World::subscribe(WorldSubscriber &subscriber, double stepPeriod) {
  std::lock_guard lock(mutex_);
  const double period = std::isfinite(stepPeriod) && stepPeriod > 0 ? stepPeriod : 0;
  subscribers_.push_back({&subscriber, period, time_});
}

void World::unsubscribe(WorldSubscriber &subscriber) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                               [&](const Subscription &s) { return s.subscriber == &subscriber; });
  if (it == subscribers_.end()) return;
  subscribers_.erase(it);
  // The runs of losses still going on end here for it; the others hear of them when they end.
  for (const Body &b : bodies_) {
    if (b.lossRun == 0) continue;
    subscriber.happened({.time = b.lossSince,
                         .address = b.robot.address(),
                         .kind = WorldEventKind::AnswersLost,
                         .position = b.settled.position,
                         .until = time_,
                         .count = b.lossRun});
  }
}

void World::publishLocked(const RobotSnapshot &snapshot) const {
  for (const Subscription &s : subscribers_) s.subscriber->published(snapshot);
}

void World::publishStepsLocked() {
  for (Subscription &s : subscribers_) {
    if (s.stepPeriod <= 0 || time_ < s.nextStep) continue;
    for (std::size_t i = 0; i < bodies_.size(); ++i)
      s.subscriber->published(snapshotLocked(i, SnapshotCause::Step));
    // After a long step the next one is a period from now, not a burst to catch up.
    s.nextStep = std::max(s.nextStep + s.stepPeriod, time_);
  }
}

void World::publishNow() {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < bodies_.size(); ++i) publishLocked(snapshotLocked(i, SnapshotCause::Step));
}

std::uint64_t World::exchanges() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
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

RobotSnapshot World::snapshotLocked(std::size_t index, SnapshotCause cause, bool answered) const {
  const Body &b = bodies_[index];
  const RobotModel &m = b.robot;
  RobotSnapshot s;
  s.time = time_;
  s.cause = cause;
  s.answered = answered;
  s.address = m.address();
  s.robotIndex = static_cast<std::uint16_t>(index);
  s.exchanges = exchanges_;
  s.station = static_cast<std::uint8_t>(b.servedBy);
  s.position = b.settled.position;
  s.headingDeg = normaliseDeg(degrees(b.settled.heading));
  s.leftSpeed = m.leftSpeed();
  s.rightSpeed = m.rightSpeed();
  s.leftMmPerS = b.drive.leftMmPerS;
  s.rightMmPerS = b.drive.rightMmPerS;
  s.colour = b.received;
  s.smallLeds = m.smallLeds();
  s.flags0 = m.flags0();
  s.flags1 = m.flags1();
  s.asleep = m.asleep();
  s.fallen = b.settled.fallen;
  for (std::size_t k = 0; k < kProximityCount; ++k) {
    s.proximity[k] = static_cast<float>(b.sensed.proximity[k]);
    s.ambient[k] = static_cast<float>(b.sensed.proximityAmbient[k]);
  }
  for (std::size_t k = 0; k < kGroundCount; ++k) s.ground[k] = static_cast<float>(b.sensed.ground[k]);
  for (std::size_t k = 0; k < 3; ++k) s.acceleration[k] = static_cast<float>(b.sensed.acceleration[k]);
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

std::optional<RobotSnapshot> World::robot(std::uint16_t address) const {
  std::lock_guard lock(mutex_);
  const auto it = byAddress_.find(address);
  if (it == byAddress_.end()) return std::nullopt;
  return snapshotLocked(it->second, SnapshotCause::Step);
}

std::vector<RobotSnapshot> World::robots() const {
  std::lock_guard lock(mutex_);
  std::vector<RobotSnapshot> result;
  for (std::size_t i = 0; i < bodies_.size(); ++i) result.push_back(snapshotLocked(i, SnapshotCause::Step));
  return result;
}

std::optional<SensorReadings> World::sensors(std::uint16_t address) const {
  std::lock_guard lock(mutex_);
  const auto it = byAddress_.find(address);
  if (it == byAddress_.end()) return std::nullopt;
  return senseForExchange(it->second);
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
  updateContacts();
  newContacts_.clear();
  for (Body &body : bodies_) body.settled = {body.position, body.heading, body.fallen};
  tell({.time = time_, .address = address, .kind = WorldEventKind::Moved, .position = position});
  return true;
}

void World::pressTvRemote(std::uint8_t code) {
  std::lock_guard lock(mutex_);
  for (auto &b : bodies_) b.robot.receiveTvRemote(code);
}

} // namespace swarmlink::sim
