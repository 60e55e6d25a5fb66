/*
 * Simulates wheeled robots on a rectangular floor in fixed-size slices of time, and answers the
 * radio, state and run-record queries made about them. An ArenaSpec is built, filled with robots
 * and validated first, and a World then copies it into bodies and prepared obstacles. Each substep
 * senses, drives, moves, separates overlapping bodies, updates contacts and records tracks, in
 * that order, because each stage uses what the one before it left. The World's public calls take
 * mutex_ when they touch the bodies or the clock, so a WorldRunner thread can advance time while
 * other threads exchange radio packets or read state.
 */
#include "arena.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace swarmlink::sim {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// A contact begins when the gap between two bodies closes to kContactToleranceMm and ends when it
// opens beyond kContactReleaseMm: a robot pressed against a wall, or jittering against it, is in one
// contact, and only a robot that backs off and comes back collides again.
constexpr double kContactToleranceMm = 0.5;
constexpr double kContactReleaseMm = 5;
// Pushing a body out of one thing can push it into another, so the separation is repeated. This
// caps the work per substep in a tight crowd, where some overlap may remain for the next substep
// to reduce.
constexpr int kCollisionPasses = 4;
// Each proximity sensor sees a cone: a centre ray and two side rays with a weaker response.
constexpr std::array<double, 3> kConeOffsetDeg{-15, 0, 15};
constexpr std::array<double, 3> kConeWeight{0.7, 1.0, 0.7};
// Distance at which a light's contribution halves: the falloff is 1 / (1 + (d / 500)^2), so it is
// 1/2 at 500 mm and 1/5 at 1000 mm, and it stays finite at zero distance.
constexpr double kLightFalloffMm = 500;
// Infrared emitters of other robots as the ambient channel of the proximity sensors sees them.
constexpr double kEmitterIntensity = 800;
constexpr double kEmitterFalloffMm = 100;
// Emitters beyond this are skipped. At 400 mm the falloff is 1 / (1 + 4^2) = 1/17, so the cut
// drops at most about 47 counts of the 800 for one beam.
constexpr double kEmitterReachMm = 400;
// Converts approach speed into the accelerometer jolt of a collision: 100 mm/s gives 800 counts,
// and the cap below is reached at 312.5 mm/s.
constexpr double kBumpCountsPerMmPerS = 8;
constexpr double kMaxBumpCounts = 2500;

double radians(double degrees) { return degrees * kPi / 180; }
double degrees(double radians) { return radians * 180 / kPi; }

// Maps an angle to the half-open range (-180, 180], so that each direction has one representation.
// std::remainder yields -180..180 with both ends possible; 540 gives -180, which is then turned
// into 180.
double normaliseDeg(double a) {
  a = std::remainder(a, 360.0);
  return a <= -180 ? a + 360 : a;
}

Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
Vec2 operator*(Vec2 a, double k) { return {a.x * k, a.y * k}; }
double dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }
// Positive when b lies counterclockwise of a, zero when the two are parallel. The ray, area and
// edge calculations rely on that sign.
double cross(Vec2 a, Vec2 b) { return a.x * b.y - a.y * b.x; }
// Millimetre-sized values: no overflow to guard against, and std::hypot costs several times more.
double length(Vec2 a) { return std::sqrt(a.x * a.x + a.y * a.y); }
Vec2 unit(double angle) { return {std::cos(angle), std::sin(angle)}; }
// v turned by the angle whose unit vector is by.
Vec2 turn(Vec2 v, Vec2 by) { return {v.x * by.x - v.y * by.y, v.x * by.y + v.y * by.x}; }

// Precomputes unit vectors for a table of fixed angles, so that turn() can later rotate a heading
// by each of them with multiplications alone.
template <std::size_t N> std::array<Vec2, N> turns(const std::array<double, N> &degrees) {
  std::array<Vec2, N> result;
  for (std::size_t i = 0; i < N; ++i) result[i] = unit(degrees[i] * std::numbers::pi / 180);
  return result;
}

bool finite(Vec2 p) { return std::isfinite(p.x) && std::isfinite(p.y); }

struct Segment {
  Vec2 a, b;
};

// Projects p onto the segment's line and clamps the parameter to 0..1, so points past an end map
// to that end. A segment of zero length, as two equal neighbouring polygon points give, yields its
// start instead of dividing by zero.
Vec2 closestOnSegment(Vec2 p, const Segment &s) {
  const Vec2 d = s.b - s.a;
  const double len2 = dot(d, d);
  const double t = len2 > 0 ? std::clamp(dot(p - s.a, d) / len2, 0.0, 1.0) : 0.0;
  return s.a + d * t;
}

// Distance along the ray (origin, unit direction dir) to the segment, or infinity.
double raySegment(Vec2 origin, Vec2 dir, const Segment &s) {
  // Solves origin + t * dir = s.a + u * e for t and u. From (0,0) along (1,0) to the segment
  // (10,-5)-(10,5): denom is 10, t is 100 / 10 = 10 and u is 5 / 10 = 0.5, so the hit is 10 mm
  // away at the middle of the segment.
  const Vec2 e = s.b - s.a;
  const double denom = cross(dir, e);
  // A ray parallel to the segment counts as a miss, even when it runs along it; this also keeps
  // the divisions below away from zero.
  if (std::abs(denom) < 1e-12) return kInfinity;
  const Vec2 w = s.a - origin;
  const double t = cross(w, e) / denom;
  const double u = cross(w, dir) / denom;
  return t >= 0 && u >= 0 && u <= 1 ? t : kInfinity;
}

// Distance along the ray to the circle; 0 when the origin is inside it.
double rayCircle(Vec2 origin, Vec2 dir, Vec2 centre, double radius) {
  const Vec2 m = origin - centre;
  const double c = dot(m, m) - radius * radius;
  if (c <= 0) return 0;
  // With a unit dir, the distance t solves t^2 + 2bt + c = 0, and the smaller root is the near
  // side. For a circle of radius 40 centred 100 mm straight ahead, b = -100, c = 8400 and disc =
  // 1600, so the result is 100 - 40 = 60.
  const double b = dot(m, dir);
  // The origin is outside here, so a positive b means the centre lies behind the ray and the
  // circle can't be hit.
  if (b > 0) return kInfinity;
  const double disc = b * b - c;
  if (disc < 0) return kInfinity;
  return -b - std::sqrt(disc);
}

// Even-odd test: counts the edges crossed by a horizontal ray from p towards larger x. It works
// for concave outlines and for either winding. An empty list gives false, since the loop never
// runs even though j starts wrapped around.
bool insidePolygon(Vec2 p, const std::vector<Vec2> &points) {
  bool inside = false;
  for (std::size_t i = 0, j = points.size() - 1; i < points.size(); j = i++) {
    const Vec2 a = points[i], b = points[j];
    // Comparing both ends with the same strict test makes a vertex at p's height count for one
    // side only, so it isn't crossed twice. It also guarantees b.y != a.y before the division.
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) inside = !inside;
  }
  return inside;
}

// Shoelace sum over consecutive points, closing from the last back to the first. The result is
// positive for counterclockwise outlines and negative for clockwise ones, so callers that want a
// size must take the absolute value.
double polygonArea(const std::vector<Vec2> &points) {
  double area = 0;
  for (std::size_t i = 0, j = points.size() - 1; i < points.size(); j = i++)
    area += cross(points[j], points[i]);
  return area / 2;
}

// The first edge joins the last point to the first, which closes the outline without the caller
// having to repeat a point.
std::vector<Segment> edgesOf(const std::vector<Vec2> &points) {
  std::vector<Segment> edges;
  for (std::size_t i = 0, j = points.size() - 1; i < points.size(); j = i++)
    edges.push_back({points[j], points[i]});
  return edges;
}

bool contains(const Shape &shape, Vec2 p) {
  if (const auto *c = std::get_if<Circle>(&shape)) return length(p - c->centre) <= c->radius;
  return insidePolygon(p, std::get<Polygon>(shape).points);
}

// Signed distance from p to the shape's outline: negative inside.
double signedDistance(const Shape &shape, Vec2 p) {
  if (const auto *c = std::get_if<Circle>(&shape)) return length(p - c->centre) - c->radius;
  const auto &points = std::get<Polygon>(shape).points;
  // Rebuilds the edge list on every call, which is acceptable for validation and placement. The
  // physics uses PreparedObstacle::nearest, which keeps the edges.
  double best = kInfinity;
  for (const auto &e : edgesOf(points)) best = std::min(best, length(p - closestOnSegment(p, e)));
  return insidePolygon(p, points) ? -best : best;
}

// Returns the reason a shape can't be used, or nullopt when it can. Passing this check is what
// lets the later code assume a positive radius, or an outline of at least three points with some
// area.
std::optional<std::string> checkShape(const Shape &shape) {
  if (const auto *c = std::get_if<Circle>(&shape)) {
    if (!finite(c->centre)) return "circle centre is not a finite number";
    // Written as a negated comparison so that NaN is rejected too; infinity passes the first test
    // and is caught by the second.
    if (!(c->radius > 0) || !std::isfinite(c->radius)) return "circle radius must be a positive number";
    return std::nullopt;
  }
  const auto &points = std::get<Polygon>(shape).points;
  if (points.size() < 3) return "polygon needs at least 3 points";
  if (!std::all_of(points.begin(), points.end(), finite)) return "polygon point is not a finite number";
  // The absolute value accepts both windings. Points on one line sum to zero and are refused, as
  // is a figure of eight whose two loops cancel.
  if (std::abs(polygonArea(points)) < 1e-6) return "polygon has no area";
  return std::nullopt;
}

std::string robotLabel(std::size_t index, const RobotPlacement &r) {
  return "robots[" + std::to_string(index) + "] (address " + std::to_string(r.address) + ")";
}

// Derives a separate seed for each stream from the one world seed. Multiplying by an odd constant
// modulo 2^64 maps different streams to different values, so no two streams share a starting seed.
// The first draw is discarded before the seed is taken.
std::uint64_t mixSeed(std::uint64_t seed, std::uint64_t stream) {
  Rng rng(seed ^ (stream * 0xD1B54A32D192ED03ULL));
  rng.next();
  return rng.next();
}

} // namespace

// Works from two half-length vectors, one along the width and one along the height, and lists the
// corners counterclockwise from centre - u - v. At angle 0 a 260 by 180 rectangle centred on
// (1450, 450) spans (1320, 360) to (1580, 540).
Polygon rectangle(Vec2 centre, double width, double height, double angleDeg) {
  const Vec2 u = unit(radians(angleDeg)) * (width / 2);
  const Vec2 v = unit(radians(angleDeg + 90)) * (height / 2);
  return {{centre - u - v, centre + u - v, centre + u + v, centre - u + v}};
}

ArenaSpec defaultArena() {
  ArenaSpec spec;
  spec.obstacles = {
      {"pillar", Circle{{600, 1050}, 90}},
      {"box", rectangle({1450, 450}, 260, 180)},
      {"crate", rectangle({1400, 1100}, 280, 120, 30)},
      {"wedge", Polygon{{{500, 300}, {760, 300}, {630, 520}}}},
  };
  spec.floorPatches = {{Circle{{1000, 750}, 160}, 300}};
  spec.lights = {{{1000, 1480}, 3000}};
  const std::array<RobotPlacement, 8> robots{{
      {1001, {200, 200}, 30},
      {1002, {1000, 200}, 60},
      {1003, {1800, 200}, 150},
      {1004, {200, 750}, -20},
      {1005, {1800, 750}, 160},
      {1006, {200, 1300}, -60},
      {1007, {1000, 1300}, -120},
      {1008, {1800, 1300}, -150},
  }};
  spec.robots.assign(robots.begin(), robots.end());
  // Gives the robots selector positions 0 to 7 in list order; validateArena accepts values up to
  // 15, so a longer list would need another scheme.
  for (std::size_t i = 0; i < spec.robots.size(); ++i) spec.robots[i].selector = static_cast<std::uint8_t>(i);
  return spec;
}

// Returns the first problem found as a message naming the offending entry, or nullopt. World's
// constructor refuses a spec that fails here, and the physics relies on these limits, so a new
// field with a restricted range needs its check here.
std::optional<std::string> validateArena(const ArenaSpec &spec) {
  // The isfinite test comes first because infinities and NaN must never count as in range,
  // whatever the limits are.
  auto inRange = [](double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; };
  if (!inRange(spec.width, 1, 1e6) || !inRange(spec.height, 1, 1e6))
    return "width and height must be positive numbers of millimetres (at most 1000000)";
  if (!inRange(spec.floorReflectance, 0, 4095)) return "floorReflectance must be 0..4095";
  if (!inRange(spec.ambientLight, 0, 4095)) return "ambientLight must be 0..4095";
  for (std::size_t i = 0; i < spec.obstacles.size(); ++i)
    if (auto why = checkShape(spec.obstacles[i].shape))
      return "obstacles[" + std::to_string(i) + "] (" + spec.obstacles[i].name + "): " + *why;
  for (std::size_t i = 0; i < spec.floorPatches.size(); ++i) {
    if (auto why = checkShape(spec.floorPatches[i].shape))
      return "floorPatches[" + std::to_string(i) + "]: " + *why;
    if (!inRange(spec.floorPatches[i].reflectance, 0, 4095))
      return "floorPatches[" + std::to_string(i) + "]: reflectance must be 0..4095";
  }
  for (std::size_t i = 0; i < spec.lights.size(); ++i)
    if (!finite(spec.lights[i].position) || !inRange(spec.lights[i].intensity, 0, 1e6))
      return "lights[" + std::to_string(i) + "]: position must be finite and intensity 0..1000000";
  for (std::size_t i = 0; i < spec.robots.size(); ++i) {
    const auto &r = spec.robots[i];
    const std::string label = robotLabel(i, r);
    if (!finite(r.position) || !std::isfinite(r.headingDeg))
      return label + ": position and heading must be finite";
    // With walls the whole body must fit between them. Without walls only the centre has to be
    // over the floor, which matches the rule by which substep lets a robot fall.
    const double margin = spec.walls ? kRobotRadiusMm : 0;
    if (r.position.x < margin || r.position.x > spec.width - margin || r.position.y < margin ||
        r.position.y > spec.height - margin)
      return label + ": does not fit on the floor there";
    if (r.selector > 15) return label + ": selector must be 0..15";
    if (!inRange(r.batteryAdc, 0, 4095)) return label + ": battery must be 0..4095";
    if (!inRange(r.answerLoss, 0, 1)) return label + ": answerLoss must be 0..1";
    for (const auto &o : spec.obstacles)
      if (signedDistance(o.shape, r.position) < kRobotRadiusMm)
        return label + ": overlaps obstacle \"" + o.name + "\"";
    // Looks only at earlier robots, which covers each pair once and makes the message blame the
    // later entry of the two. Addresses must be unique because World finds bodies by address.
    for (std::size_t j = 0; j < i; ++j) {
      if (spec.robots[j].address == r.address)
        return label + ": address already used by robots[" + std::to_string(j) + "]";
      if (length(spec.robots[j].position - r.position) < 2 * kRobotRadiusMm)
        return label + ": overlaps robots[" + std::to_string(j) + "]";
    }
  }
  return std::nullopt;
}

// Adds robots for the addresses the spec doesn't have yet, scanning a grid row by row for free
// spots. Addresses already present, or repeated in the list, are skipped. On failure it returns
// false, and the robots placed before that stay in spec.
bool placeRobots(ArenaSpec &spec, std::span<const std::uint16_t> addresses, std::string *error) {
  constexpr double kClearance = 20;
  // Neighbouring grid points leave a 40 mm gap between bodies, wider than the 20 mm clearance, so
  // robots placed on the grid don't block each other's spots.
  constexpr double kSpacing = 2 * kRobotRadiusMm + 40;
  auto isFree = [&](Vec2 p) {
    for (const auto &o : spec.obstacles)
      if (signedDistance(o.shape, p) < kRobotRadiusMm + kClearance) return false;
    for (const auto &r : spec.robots)
      if (length(r.position - p) < 2 * kRobotRadiusMm + kClearance) return false;
    return true;
  };
  const double margin = kRobotRadiusMm + kClearance;
  // The scan position carries over from one address to the next, so a spot already tried is not
  // tried again and the whole call passes over the grid once.
  double x = margin, y = margin;
  for (const std::uint16_t address : addresses) {
    if (std::any_of(spec.robots.begin(), spec.robots.end(),
                    [&](const RobotPlacement &r) { return r.address == address; }))
      continue;
    bool placed = false;
    while (!placed && y <= spec.height - margin) {
      const Vec2 p{x, y};
      if (isFree(p)) {
        RobotPlacement robot;
        robot.address = address;
        robot.position = p;
        // Alternates the headings by the number of robots already in the spec: the first, third
        // and so on face along +x, the others along -x.
        robot.headingDeg = spec.robots.size() % 2 == 0 ? 0 : 180;
        spec.robots.push_back(robot);
        placed = true;
      }
      // Advances after a success as well as after a rejected spot, since a spot just filled is no
      // longer free.
      x += kSpacing;
      if (x > spec.width - margin) {
        x = margin;
        y += kSpacing;
      }
    }
    if (!placed) {
      if (error) *error = "no free room on the floor for robot " + std::to_string(address);
      return false;
    }
  }
  return true;
}

// --- World -------------------------------------------------------------------------------------

struct World::PreparedObstacle {
  Shape shape;
  std::vector<Segment> edges; // empty for a circle
  // A circle enclosing the whole obstacle. The collision, contact and sensing code compares
  // against it first and skips the exact outline work for obstacles that are out of reach.
  Vec2 boundCentre;
  double boundRadius = 0;

  // Signed distance from p to the outline (negative inside), and the nearest point of the outline.
  double nearest(Vec2 p, Vec2 &on) const {
    if (const auto *c = std::get_if<Circle>(&shape)) {
      const Vec2 d = p - c->centre;
      const double dist = length(d);
      // At the exact centre of the circle every outline point is equally near, so the one towards
      // +x is chosen rather than dividing by zero.
      on = c->centre + (dist > 1e-9 ? d * (1 / dist) : Vec2{1, 0}) * c->radius;
      return dist - c->radius;
    }
    double best = kInfinity;
    for (const auto &e : edges) {
      const Vec2 q = closestOnSegment(p, e);
      const double dist = length(p - q);
      if (dist < best) {
        best = dist;
        on = q;
      }
    }
    // The closest edge point is the same whether p is inside or outside; only the sign of the
    // distance tells the caller which way leads out.
    return insidePolygon(p, std::get<Polygon>(shape).points) ? -best : best;
  }
};

// The simulation state of one robot: the model of its electronics together with its place on the
// floor and its run statistics. Each body gets two random streams, 2 * index + 1 for the model and
// 2 * index + 2 for the radio, so body 0 uses 1 and 2, body 1 uses 3 and 4, and no stream is
// shared.
struct World::Body {
  Body(const RobotPlacement &placement, std::uint64_t seed, std::uint64_t index)
      : robot(placement.address, mixSeed(seed, 2 * index + 1), placement.batteryAdc),
        radio(mixSeed(seed, 2 * index + 2)), position(placement.position),
        heading(radians(placement.headingDeg)), answerLoss(placement.answerLoss),
        batteryStart(placement.batteryAdc) {
    robot.setSelector(placement.selector);
  }

  RobotModel robot;
  Rng radio; // decides which exchanges the radio loses
  Vec2 position;
  double heading; // radians
  double answerLoss;
  double batteryStart;
  // Set once the centre leaves a floor without walls. A fallen body no longer moves, collides or
  // is seen by others, but still takes part in radio exchanges; setPose brings it back.
  bool fallen = false;
  WheelDrive drive;
  std::vector<int> contacts; // what the body touched after the last substep
  unsigned collisions = 0;
  double distance = 0;
  // A radio exchange adds to commands and answers, or to lost, but not to both; exchanges for
  // unknown addresses are counted nowhere.
  std::uint64_t commands = 0, answers = 0, lost = 0;
  std::vector<TrackPoint> track;
  std::vector<ColourChange> colours;
  // Starts as all zero, so a first command that sets black adds no entry to colours.
  std::array<std::uint8_t, 3> received{}; // red, green, blue as last received
};

namespace {

// Contact identities: robots by their index, the four walls and the obstacles below zero.
constexpr int kWallLeft = -1, kWallRight = -2, kWallBottom = -3, kWallTop = -4;
// Starts at -10 to stay clear of the wall identities: obstacle 0 is -10, obstacle 2 is -12. Robot
// indices are zero or more, so the sign alone tells a robot from a fixed object.
int obstacleContact(std::size_t k) { return -10 - static_cast<int>(k); }

} // namespace

// Validates before building anything, so an invalid spec throws std::invalid_argument and no
// half-made world is left behind.
World::World(ArenaSpec spec, WorldOptions options) : spec_(std::move(spec)), options_(options) {
  if (auto why = validateArena(spec_)) throw std::invalid_argument(*why);
  // The negated comparisons also refuse NaN. A zero maxSubstep would divide by zero in step().
  if (!(options_.maxSubstep > 0) || !(options_.trackSpacingMm > 0))
    throw std::invalid_argument("maxSubstep and trackSpacingMm must be positive");
  for (const auto &o : spec_.obstacles) {
    PreparedObstacle p{o.shape, {}, {}, 0};
    if (const auto *c = std::get_if<Circle>(&o.shape)) {
      p.boundCentre = c->centre;
      p.boundRadius = c->radius;
    } else {
      const auto &points = std::get<Polygon>(o.shape).points;
      p.edges = edgesOf(points);
      Vec2 sum;
      for (const auto &q : points) sum = sum + q;
      // The mean of the corners need not be the tightest centre, but the radius reaches the
      // farthest corner. A polygon lies within the hull of its corners, so the circle still covers
      // all of it.
      p.boundCentre = sum * (1.0 / static_cast<double>(points.size()));
      for (const auto &q : points) p.boundRadius = std::max(p.boundRadius, length(q - p.boundCentre));
    }
    obstacles_.push_back(std::move(p));
  }
  bodies_.reserve(spec_.robots.size());
  for (std::size_t i = 0; i < spec_.robots.size(); ++i) {
    bodies_.emplace_back(spec_.robots[i], options_.seed, i);
    // Maps to an index rather than a pointer; the same index identifies the body in contacts,
    // order_ and rank_.
    byAddress_.emplace(spec_.robots[i].address, i);
    recordPoint(bodies_.back(), true);
  }
}

// Defined here because Body and PreparedObstacle are complete types only in this source file, and
// destroying the containers that hold them needs the full definitions.
World::~World() = default;

double World::time() const {
  std::lock_guard lock(mutex_);
  return time_;
}

// Splits dt into equal substeps no longer than maxSubstep; zero, negative and non-finite values do
// nothing. The lock is held throughout, so other threads see the world before or after a whole
// step, never between substeps.
void World::step(double dt) {
  if (!(dt > 0) || !std::isfinite(dt)) return;
  std::lock_guard lock(mutex_);
  // With maxSubstep 0.01, a dt of 0.025 gives ceil(2.5) = 3 substeps of about 0.0083. The small
  // subtraction stops rounding noise in an exact multiple from adding an extra substep, and the
  // max with 1 covers a dt so tiny that the count becomes 0.
  const auto count = static_cast<long>(std::ceil(dt / options_.maxSubstep - 1e-9));
  const double sub = dt / static_cast<double>(std::max(1L, count));
  for (long i = 0; i < std::max(1L, count); ++i) substep(sub);
}

void World::substep(double dt) {
  // The velocity each body would have had without collisions, taken before the bodies are
  // separated. updateContacts needs it to judge how hard an impact was, since afterwards the
  // motion has already been stopped.
  std::vector<Vec2> intended(bodies_.size());
  // Every drive is decided before any body moves, so all robots sense the same positions and the
  // outcome doesn't favour those earlier in the list.
  for (std::size_t i = 0; i < bodies_.size(); ++i) {
    Body &b = bodies_[i];
    if (b.fallen) {
      b.drive = {};
      intended[i] = {};
      continue;
    }
    SensorReadings readings;
    // Casting rays is costly, so readings are taken only when the robot's current mode asks for
    // them, and without the light channels. Otherwise drive() gets default readings.
    if (b.robot.wantsProximity() || b.robot.wantsGround()) readings = senseLocked(i, false);
    b.drive = b.robot.drive(readings);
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
    // Differential drive: a faster right wheel turns the robot counterclockwise, by the difference
    // in wheel travel over the wheel base, in radians.
    const double turn = (right - left) / kWheelBaseMm;
    // Moves along the heading halfway through the turn, which follows the arc more closely than
    // using the heading at either end. Wheels travelling 1 mm and 3 mm move the centre 2 mm in
    // that direction.
    const double mid = b.heading + turn / 2;
    const double forward = (left + right) / 2;
    b.position = b.position + unit(mid) * forward;
    b.heading = radians(normaliseDeg(degrees(b.heading + turn)));
    intended[i] = (b.position - before[i]) * (1 / dt);
  }
  resolveCollisions();
  // The clock moves on before the contacts and tracks are updated, so jolts and track points carry
  // the time of the end of the substep.
  time_ += dt;
  updateContacts(intended);
  for (std::size_t i = 0; i < bodies_.size(); ++i) {
    Body &b = bodies_[i];
    // Measures the displacement left after collisions, so a robot whose wheels spin against a wall
    // gains nothing, while one pushed by another does.
    b.distance += length(b.position - before[i]);
    if (!spec_.walls && !b.fallen &&
        (b.position.x < 0 || b.position.x > spec_.width || b.position.y < 0 || b.position.y > spec_.height)) {
      b.fallen = true;
      // Forced, so that the track ends where the robot went over the edge, even if it had moved
      // less than the track spacing since its last point.
      recordPoint(b, true);
    }
    if (!b.fallen) recordPoint(b, false);
  }
}

// Moves overlapping bodies apart in repeated passes: obstacles first, then pairs of robots, then
// walls. It stops as soon as a pass changes nothing. Only positions are changed; collisions are
// counted later by updateContacts.
void World::resolveCollisions() {
  const double r = kRobotRadiusMm;
  for (int pass = 0; pass < kCollisionPasses; ++pass) {
    bool moved = false;
    for (auto &b : bodies_) {
      if (b.fallen) continue;
      for (const auto &o : obstacles_) {
        // A cheap box test against the bounding circle; the exact outline is examined only for
        // obstacles that might overlap.
        if (std::abs(b.position.x - o.boundCentre.x) >= o.boundRadius + r ||
            std::abs(b.position.y - o.boundCentre.y) >= o.boundRadius + r)
          continue;
        Vec2 on;
        const double d = o.nearest(b.position, on);
        if (d >= r) continue;
        // Out along the normal of the nearest outline point, whether the centre is outside or inside.
        const Vec2 out = d >= 0 ? b.position - on : on - b.position;
        const double len = length(out);
        // Puts the centre exactly one radius from the nearest outline point. When the centre lies
        // on the outline itself there is no direction to take from it, so the robot is backed off
        // against its heading.
        b.position = on + (len > 1e-9 ? out * (1 / len) : unit(b.heading + kPi)) * r;
        moved = true;
      }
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
        // Both robots give way equally: if the centres are 4 mm closer than two radii, each moves
        // 2 mm along the line between them.
        const double push = (2 * r - dist) / 2;
        a.position = a.position - n * push;
        b.position = b.position + n * push;
        moved = true;
      }
    }
    // Walls last: they win over the other pushes, so no body ever ends up outside the box.
    if (spec_.walls) {
      for (auto &b : bodies_) {
        // std::clamp needs its lower limit not to exceed its upper one. That holds because the
        // validated spec placed each robot at least a radius from all the walls, so the floor is
        // at least two radii wide and high.
        const Vec2 clamped{std::clamp(b.position.x, r, spec_.width - r),
                           std::clamp(b.position.y, r, spec_.height - r)};
        if (clamped.x != b.position.x || clamped.y != b.position.y) moved = true;
        b.position = clamped;
      }
    }
    if (!moved) break;
  }
}

// Fills order_ with body indices sorted by x, and rank_ with its inverse, each body's place in
// that order. For x values 300, 100, 200, order_ is {1, 2, 0} and rank_ is {2, 0, 1}. Equal
// positions are ordered by index, so that runs repeat exactly.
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

// Finds what each body touches now, compares that with what it touched before, and for each new
// contact counts a collision and sends a jolt to the robot's accelerometer. In a collision between
// two robots both lists gain a contact, so each of them counts it.
void World::updateContacts(std::span<const Vec2> intended) {
  // resolveCollisions may have moved bodies since it last sorted them, and the neighbour walk
  // below needs the current order and ranks.
  sortByX();
  const double r = kRobotRadiusMm;
  const double reach = r + kContactReleaseMm;
  std::vector<std::pair<int, Vec2>> now; // contact and the unit normal from the body towards it
  std::vector<int> previous;
  for (std::size_t i = 0; i < bodies_.size(); ++i) {
    Body &b = bodies_[i];
    // Takes over the old contact list and leaves the body the spare buffer, which saves an
    // allocation per body in every substep.
    previous.swap(b.contacts);
    b.contacts.clear();
    now.clear();
    // A contact begins at touching distance and ends only after a clear separation, so that two
    // bodies scraping along each other count as one collision, not one per substep.
    auto consider = [&](int id, double gap, Vec2 normal) {
      const bool held = std::find(previous.begin(), previous.end(), id) != previous.end();
      // A gap of 0.3 mm starts a contact and a gap of 3 mm keeps it, but at 3 mm no new contact
      // would start. At 6 mm it ends, and the next touch counts again.
      if (gap <= kContactToleranceMm || (held && gap <= kContactReleaseMm)) now.push_back({id, normal});
    };
    if (!b.fallen) {
      if (spec_.walls) {
        consider(kWallLeft, b.position.x - r, {-1, 0});
        consider(kWallRight, spec_.width - b.position.x - r, {1, 0});
        consider(kWallBottom, b.position.y - r, {0, -1});
        consider(kWallTop, spec_.height - b.position.y - r, {0, 1});
      }
      for (std::size_t k = 0; k < obstacles_.size(); ++k) {
        const auto &o = obstacles_[k];
        if (std::abs(b.position.x - o.boundCentre.x) > o.boundRadius + reach ||
            std::abs(b.position.y - o.boundCentre.y) > o.boundRadius + reach)
          continue;
        Vec2 on;
        const double gap = o.nearest(b.position, on) - r;
        const Vec2 towards = on - b.position;
        const double len = length(towards);
        consider(obstacleContact(k), gap, len > 1e-9 ? towards * (1 / len) : unit(b.heading));
      }
      // Neighbours in x order on either side, as far as they can touch.
      auto neighbour = [&](std::size_t j) {
        const Vec2 d = bodies_[j].position - b.position;
        // Returning false ends the walk, since bodies farther along in x order are farther away
        // still. A fallen body, or one too far off in y, returns true instead, because a later one
        // may still be in range.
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
      // The jolt: the body's approach speed towards the contact stops at once.
      Vec2 relative = intended[i];
      // For two robots the closing speed counts, so one that catches up with another at nearly the
      // same speed feels only a slight jolt. Walls and obstacles have negative identities and
      // stand still.
      if (id >= 0) relative = relative - intended[static_cast<std::size_t>(id)];
      const double approach = std::max(0.0, dot(relative, normal));
      const double magnitude = std::min(kMaxBumpCounts, approach * kBumpCountsPerMmPerS);
      const Vec2 felt = normal * -magnitude;
      // Splits the jolt into parts along the robot's forward and left directions. Driving at 100
      // mm/s straight into the right wall gives a forward part of -800 and a left part of 0.
      b.robot.bump(time_, dot(felt, unit(b.heading)), dot(felt, unit(b.heading + kPi / 2)));
    }
  }
}

// Appends a track point when forced, when the lit colour has changed, or when the body has moved
// at least trackSpacingMm since the last point. The caller must hold mutex_.
void World::recordPoint(Body &b, bool force) {
  const auto colour = b.robot.litColour();
  const double headingDeg = normaliseDeg(degrees(b.heading));
  if (!force && !b.track.empty()) {
    const TrackPoint &last = b.track.back();
    // Turning on the spot adds nothing: a picture shows where the robot went, and a long run must not
    // fill memory with points of a robot that spins in a corner.
    if (last.colour == colour && length(b.position - last.position) < options_.trackSpacingMm) return;
  }
  b.track.push_back({time_, b.position, headingDeg, colour});
}

World::Body *World::find(std::uint16_t address) {
  const auto it = byAddress_.find(address);
  return it == byAddress_.end() ? nullptr : &bodies_[it->second];
}

const World::Body *World::find(std::uint16_t address) const {
  const auto it = byAddress_.find(address);
  return it == byAddress_.end() ? nullptr : &bodies_[it->second];
}

// Works out what a robot's sensors read at this moment, first listing the nearby surfaces and then
// testing each sensor against them. withLight adds the ambient channels, which driving doesn't
// use. The caller must hold mutex_.
SensorReadings World::senseLocked(std::size_t index, bool withLight) const {
  const Body &b = bodies_[index];
  SensorReadings s;
  s.acceleration = b.robot.acceleration(time_);
  if (b.fallen) return s; // off the table: nothing to see, nothing under it

  // What may reflect infrared into this robot's sensors.
  const double reach = kRobotRadiusMm + kProximityRangeMm;
  // Scratch lists, kept from call to call: sensing runs for many robots in every physics step.
  thread_local std::vector<Segment> segments;
  // These lists, and the pointers in the one below, are valid only within one call: they are
  // cleared on entry, and the pointers refer to outlines owned by obstacles_.
  thread_local std::vector<std::pair<Vec2, double>> circles;
  thread_local std::vector<const std::vector<Vec2> *> polygons; // for a sensor already inside one
  segments.clear();
  circles.clear();
  polygons.clear();
  if (spec_.walls) {
    const Vec2 c00{0, 0}, c10{spec_.width, 0}, c11{spec_.width, spec_.height}, c01{0, spec_.height};
    if (b.position.x < reach) segments.push_back({c00, c01});
    if (b.position.x > spec_.width - reach) segments.push_back({c10, c11});
    if (b.position.y < reach) segments.push_back({c00, c10});
    if (b.position.y > spec_.height - reach) segments.push_back({c01, c11});
  }
  for (const auto &o : obstacles_) {
    if (length(b.position - o.boundCentre) > o.boundRadius + reach) continue;
    if (const auto *c = std::get_if<Circle>(&o.shape)) {
      circles.push_back({c->centre, c->radius});
    } else {
      segments.insert(segments.end(), o.edges.begin(), o.edges.end());
      polygons.push_back(&std::get<Polygon>(o.shape).points);
    }
  }
  for (std::size_t j = 0; j < bodies_.size(); ++j) {
    const Vec2 d = bodies_[j].position - b.position;
    if (j == index || bodies_[j].fallen || std::abs(d.x) >= reach + kRobotRadiusMm ||
        std::abs(d.y) >= reach + kRobotRadiusMm)
      continue;
    // Another robot is a plain circle to the sensors, and it is within reach when its rim, not its
    // centre, is close enough.
    if (length(d) < reach + kRobotRadiusMm) circles.push_back({bodies_[j].position, kRobotRadiusMm});
  }

  // Sensor and ray directions as turns of the heading, so that one robot costs one sine and cosine.
  static const auto sensorTurn = turns(kProximityAngleDeg);
  static const auto coneTurn = turns(kConeOffsetDeg);
  static const auto groundTurn = turns(kGroundAngleDeg);
  const Vec2 facing = unit(b.heading);
  const bool clear = segments.empty() && circles.empty();
  for (std::size_t k = 0; k < kProximityCount; ++k) {
    const Vec2 axis = turn(facing, sensorTurn[k]);
    const Vec2 origin = b.position + axis * kRobotRadiusMm;
    double reading = 0;
    if (clear) {
      // Nothing within reach: the common case, no rays to cast.
    } else if (std::any_of(polygons.begin(), polygons.end(),
                           [&](const auto *p) { return insidePolygon(origin, *p); })) {
      // From inside a polygon the rays would only meet its far side and give a weak reading, so
      // the sensor is treated as touching. Circles need no such case, because rayCircle returns 0
      // from inside.
      reading = kProximityTouching;
    } else {
      for (std::size_t ray = 0; ray < kConeOffsetDeg.size(); ++ray) {
        const Vec2 dir = turn(axis, coneTurn[ray]);
        double d = kInfinity;
        for (const auto &seg : segments) d = std::min(d, raySegment(origin, dir, seg));
        for (const auto &[centre, radius] : circles) d = std::min(d, rayCircle(origin, dir, centre, radius));
        if (d < kProximityRangeMm) {
          const double closeness = 1 - d / kProximityRangeMm;
          // The strongest of the three rays decides the reading. A surface at half the range gives
          // closeness 0.5 and so a quarter of the touching value on the centre ray, or 0.7 of that
          // quarter on a side ray.
          reading = std::max(reading, kConeWeight[ray] * kProximityTouching * closeness * closeness);
        }
      }
    }
    s.proximity[k] = reading;
    if (!withLight) continue;

    double ambient = spec_.ambientLight;
    for (const auto &light : spec_.lights) {
      const Vec2 v = light.position - origin;
      const double dist = length(v);
      // A sensor facing the light gets its full strength, falling with the cosine to zero at right
      // angles and beyond. A light at the sensor's own position has no direction and counts as
      // facing it.
      const double towards = dist > 1e-9 ? std::max(0.0, dot(axis, v * (1 / dist))) : 1.0;
      ambient += light.intensity * towards / (1 + (dist / kLightFalloffMm) * (dist / kLightFalloffMm));
    }
    for (std::size_t j = 0; j < bodies_.size(); ++j) {
      const Body &other = bodies_[j];
      const std::uint8_t emitters = other.robot.flags0() & (kFlag0BackIR | kFlag0FrontIRs);
      if (j == index || other.fallen || other.robot.asleep() || emitters == 0) continue;
      const Vec2 v = origin - other.position;
      const double dist = length(v);
      if (dist > kEmitterReachMm || dist < 1e-9) continue;
      const Vec2 dirToSensor = v * (1 / dist);
      // dirToSensor points from the emitter to the sensor, so the sensor faces the emitter when
      // its axis runs the opposite way, hence the minus sign.
      const double towards = std::max(0.0, -dot(axis, dirToSensor));
      double beam = 0;
      // Front and back emitters each spread with the cosine of the angle from their direction. At
      // any one point at most one of the two contributes, even with both switched on.
      if ((emitters & kFlag0FrontIRs) != 0) beam += std::max(0.0, dot(unit(other.heading), dirToSensor));
      if ((emitters & kFlag0BackIR) != 0) beam += std::max(0.0, -dot(unit(other.heading), dirToSensor));
      ambient +=
          kEmitterIntensity * beam * towards / (1 + (dist / kEmitterFalloffMm) * (dist / kEmitterFalloffMm));
    }
    s.proximityAmbient[k] = ambient;
  }

  double lightHere = spec_.ambientLight;
  for (const auto &light : spec_.lights) {
    const double dist = length(light.position - b.position);
    lightHere += light.intensity / (1 + (dist / kLightFalloffMm) * (dist / kLightFalloffMm));
  }
  for (std::size_t k = 0; k < kGroundCount; ++k) {
    const Vec2 p = b.position + turn(facing, groundTurn[k]) * kGroundSensorRadiusMm;
    double reflectance = spec_.floorReflectance;
    if (p.x < 0 || p.x > spec_.width || p.y < 0 || p.y > spec_.height) {
      reflectance = 0; // over the edge of the table: nothing comes back
    } else {
      // Searches from the last patch to the first, so where patches overlap the one listed later
      // lies on top.
      for (auto it = spec_.floorPatches.rbegin(); it != spec_.floorPatches.rend(); ++it) {
        if (contains(it->shape, p)) {
          reflectance = it->reflectance;
          break;
        }
      }
    }
    s.ground[k] = reflectance;
    if (!withLight) continue;
    // The body shades the floor under it: only a little of the room's light reaches these sensors.
    s.groundAmbient[k] = 0.1 * lightHere * reflectance / 1000;
  }
  return s;
}

// Handles each slot in order, up to the shorter of the two spans, and puts the reply at the slot's
// own index. A slot whose address is unknown, or whose exchange is lost, keeps the blank reply set
// first.
void World::radioExchange(std::span<const RadioSlot> slots, std::span<ReplyBlock> replies) {
  std::lock_guard lock(mutex_);
  for (std::size_t k = 0; k < slots.size() && k < replies.size(); ++k) {
    replies[k] = {};
    const auto it = byAddress_.find(slots[k].address);
    if (it == byAddress_.end()) continue;
    Body &b = bodies_[it->second];
    // A lost exchange loses both directions: the robot neither hears the command nor answers, so
    // an answer always means that the command arrived.
    if (b.answerLoss > 0 && b.radio.chance(b.answerLoss)) {
      ++b.lost;
      continue;
    }
    // Sensed once, before the command is applied, and used both for receiving and for answering,
    // so the two agree on what the robot saw.
    const SensorReadings readings = senseLocked(it->second, true);
    b.robot.receive(slots[k].command, readings);
    ++b.commands;
    const std::array<std::uint8_t, 3> colour{b.robot.red(), b.robot.green(), b.robot.blue()};
    // Logs only changes of colour, so a controller that repeats the same command doesn't make the
    // list grow.
    if (colour != b.received) {
      b.received = colour;
      b.colours.push_back({time_, colour[0], colour[1], colour[2]});
    }
    // Moving isn't needed for a new point here: if the command changed the lit colour, the track
    // gets one at the current position.
    if (!b.fallen) recordPoint(b, false);
    replies[k] = b.robot.answer(readings);
    ++b.answers;
  }
}

// Takes no lock because it reads only spec_, which the methods here leave unchanged after
// construction. The order is that of the spec, which is also the order of bodies_.
std::vector<std::uint16_t> World::addresses() const {
  std::vector<std::uint16_t> result;
  for (const auto &r : spec_.robots) result.push_back(r.address);
  return result;
}

// Copies everything into a value, so the result stays as it was while the simulation moves on. The
// caller must hold mutex_.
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

// Takes all the states under one lock, so they belong to the same moment.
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

// Copies the run so far and can be called while it is still going; nothing in the world is
// changed.
RunRecord World::record() const {
  std::lock_guard lock(mutex_);
  RunRecord run;
  run.duration = time_;
  for (const Body &b : bodies_) {
    RobotRecord r;
    r.address = b.robot.address();
    r.track = b.track;
    const TrackPoint now{time_, b.position, normaliseDeg(degrees(b.heading)), b.robot.litColour()};
    // Track points are spaced out, so the last one may lag behind the robot. The present pose is
    // added to the copy unless it is already the last point. A fallen robot's track keeps ending
    // where it fell.
    if (!b.fallen && (r.track.empty() || r.track.back().position != now.position ||
                      r.track.back().headingDeg != now.headingDeg || r.track.back().colour != now.colour))
      r.track.push_back(now);
    r.coloursReceived = b.colours;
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

// Looks up the robot and applies the change under the lock, so it can't fall in the middle of a
// step. Returns false, without calling change, when the address is unknown.
template <class Change> bool World::changeRobot(std::uint16_t address, Change &&change) {
  std::lock_guard lock(mutex_);
  Body *b = find(address);
  if (!b) return false;
  change(*b);
  return true;
}

bool World::setAnswerLoss(std::uint16_t address, double probability) {
  return changeRobot(address, [&](Body &b) {
    // NaN needs its own case because std::clamp would pass it through; it is taken as no loss.
    // Values outside 0..1 are pulled to the nearer end.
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
  // A non-finite value is refused and changes nothing, while a finite one outside 0..4095 is
  // clamped and accepted.
  if (!b || !std::isfinite(adc)) return false;
  b->robot.setBatteryAdc(std::clamp(adc, 0.0, 4095.0));
  return true;
}

// Puts a robot down elsewhere, on its wheels again if it had fallen. The spot may overlap
// something: resolveCollisions then moves it, and possibly other robots, apart. The jump isn't
// added to the distance travelled.
bool World::setPose(std::uint16_t address, Vec2 position, double headingDeg) {
  std::lock_guard lock(mutex_);
  Body *b = find(address);
  if (!b || !finite(position) || !std::isfinite(headingDeg)) return false;
  b->position = position;
  b->heading = radians(normaliseDeg(headingDeg));
  b->fallen = false;
  b->contacts.clear();
  resolveCollisions();
  // Contacts where it was put down are not collisions, for it or for the robots it now touches.
  std::vector<unsigned> counts;
  for (const auto &body : bodies_) counts.push_back(body.collisions);
  // The zero velocities make any jolt zero. The contacts themselves are kept, so the next substep
  // sees them as already held and doesn't count them as new; the counters are put back just below.
  updateContacts(std::vector<Vec2>(bodies_.size()));
  for (std::size_t i = 0; i < bodies_.size(); ++i) bodies_[i].collisions = counts[i];
  // Forced, so that the track shows the new place even when it is close to the last point.
  recordPoint(*b, true);
  return true;
}

void World::pressTvRemote(std::uint8_t code) {
  std::lock_guard lock(mutex_);
  for (auto &b : bodies_) b.robot.receiveTvRemote(code);
}

// --- WorldRunner -------------------------------------------------------------------------------

WorldRunner::WorldRunner(World &world, std::chrono::microseconds period, double timeScale)
    : world_(world), period_(std::max(period, std::chrono::microseconds(100))),
      timeScale_(std::isfinite(timeScale) && timeScale > 0 ? timeScale : 1.0),
      thread_([this](std::stop_token stop) { run(stop); }) {}

// Ends the thread before the members it uses are destroyed. The World is held by reference and
// must outlive the runner.
WorldRunner::~WorldRunner() { stop(); }

// Asks the thread to end and waits for it, including a step in progress. A second call does
// nothing, as the thread is no longer joinable. It must not be called from the runner's own
// thread, which can't join itself.
void WorldRunner::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

// Steps the world by the time that really passed, not by the nominal period, so late wake-ups
// don't slow the simulation down.
void WorldRunner::run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  auto last = Clock::now();
  auto next = last + period_;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex_);
      // The predicate is always false, so a spurious wake-up doesn't cut the wait short: it ends
      // at the due time, or at once when a stop is requested.
      wake_.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) break;
    const auto now = Clock::now();
    // After a stall (a debugger, an overloaded machine) resume instead of racing to catch up.
    const double elapsed = std::min(0.1, std::chrono::duration<double>(now - last).count());
    last = now;
    // Keeps to a steady beat while on time, and drops missed beats when late. With a 10 ms period
    // and a 500 ms stall, one step of 0.1 s of real time is taken and the next is due at once,
    // instead of dozens following in a burst.
    next = std::max(next + period_, now);
    // The limit of 0.1 s applies before scaling, so at a time scale of 10 one call may cover a
    // whole simulated second; step() divides it into substeps.
    world_.step(elapsed * timeScale_);
  }
}

} // namespace swarmlink::sim
