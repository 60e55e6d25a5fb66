// How large an arena description may be. An arena file comes from a user or from someone else, so
// everything that sizes the simulator's work is bounded here: the floor, how far shapes and lamps
// reach beyond it, the number of shapes, polygon points, lamps and robots, and the file itself.
// Within these limits one physics step, one exchange, the placement of a hundred robots and the
// pictures all take a bounded time (docs/performance.md has the figures at the limits).
#ifndef SWARMLINK_SIM_ARENA_LIMITS_H
#define SWARMLINK_SIM_ARENA_LIMITS_H

#include "arena.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace swarmlink::sim {

// 100 m: some 1400 robot diameters, six minutes across at full speed.
inline constexpr double kMaxArenaSideMm = 100000;
// Obstacles and floor patches together; what the physics step and the pictures keep up with.
inline constexpr std::size_t kMaxArenaShapes = 1000;
inline constexpr std::size_t kMaxPolygonPoints = 1000;
// All polygons of the arena together (a rectangle counts 4).
inline constexpr std::size_t kMaxArenaPoints = 10000;
inline constexpr std::size_t kMaxArenaLights = 100;
// The library drives at most this many robots: more in a file are refused (a World built in code
// may hold more).
inline constexpr std::size_t kMaxArenaRobots = 100;
inline constexpr std::size_t kMaxObstacleNameLength = 100;
// Far above any arena within the limits above, written out with generous white space.
inline constexpr std::uintmax_t kMaxArenaFileBytes = 8u << 20;
inline constexpr double kMaxLightIntensity = 1e6;

// The region that shapes and lamps must lie in: the floor with its own size again on every side.
// A lamp beside the table or a wall reaching past it is sensible; anything beyond only costs work.
struct ArenaReach {
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  bool contains(Vec2 p) const { return p.x >= minX && p.x <= maxX && p.y >= minY && p.y <= maxY; }
};
ArenaReach arenaReach(const ArenaSpec &spec);

// Why the description exceeds the limits (counts first, then every shape and lamp against the
// reach), or nullopt. The robots are not counted here: see kMaxArenaRobots. Needs finite, positive width and
// height no larger than kMaxArenaSideMm.
std::optional<std::string> checkArenaLimits(const ArenaSpec &spec);

} // namespace swarmlink::sim

#endif
