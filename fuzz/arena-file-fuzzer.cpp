// Arbitrary arena files: the parser refuses them with a reason or takes them, and what it takes
// must survive writing and reading again unchanged, take further robots on free floor, and run: a
// world built from it steps with every robot driving, its reflexes on, and keeps finite poses on
// the floor (inside the walls when there are walls).
//
// Input: the file's bytes, as swarmsim would read them.
#include "arena-file.h"
#include "arena-limits.h"
#include "base-station-model.h"
#include "world.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace swarmlink::sim;

void require(bool condition) {
  if (!condition) std::abort(); // libFuzzer keeps the input that got here
}

// Every robot of group g forward with a curve, obstacle and cliff avoidance on.
std::vector<std::uint8_t> drivePacket(const std::vector<std::uint16_t> &addresses, std::size_t group) {
  std::vector<std::uint8_t> p(64, 0);
  p[0] = 0x27;
  for (std::size_t k = 0; k < 4 && 4 * group + k < addresses.size(); ++k) {
    const std::size_t b = 1 + 15 * k;
    const std::uint16_t a = addresses[4 * group + k];
    p[b] = 80;
    p[b + 3] = kFlag0ObstacleAvoidance | kFlag0CliffAvoidance;
    p[b + 4] = static_cast<std::uint8_t>(0x80 | (60 + 10 * k));
    p[b + 5] = static_cast<std::uint8_t>(0x80 | 50);
    p[b + 13] = static_cast<std::uint8_t>(a >> 8);
    p[b + 14] = static_cast<std::uint8_t>(a & 0xFF);
  }
  return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  std::string error;
  auto spec = parseArena(text, &error);
  if (!spec) {
    require(!error.empty());
    return 0;
  }
  require(validateArena(*spec) == std::nullopt);

  std::string again;
  const auto reread = parseArena(arenaToJson(*spec), &again);
  require(reread.has_value());
  require(*reread == *spec);

  // Up to four more robots where the floor has room; the description must stay valid either way.
  std::vector<std::uint16_t> more;
  for (std::uint16_t a = 60001; more.size() < 4 && spec->robots.size() + more.size() < kMaxArenaRobots; ++a)
    more.push_back(a);
  if (placeRobots(*spec, more, &error))
    require(validateArena(*spec) == std::nullopt);
  else
    spec = reread;

  World world(*spec);
  BaseStationModel station(world);
  const auto addresses = world.addresses();
  const std::size_t groups = (addresses.size() + 3) / 4;
  for (int round = 0; round < 6; ++round) {
    for (std::size_t g = 0; g < groups; ++g) require(station.respond(drivePacket(addresses, g)).size() == 64);
    world.step(0.05);
  }
  for (const RobotSnapshot &r : world.robots()) {
    require(finite(r.position) && std::isfinite(r.headingDeg));
    if (spec->walls) {
      require(r.position.x >= kRobotRadiusMm - 1e-6 && r.position.x <= spec->width - kRobotRadiusMm + 1e-6);
      require(r.position.y >= kRobotRadiusMm - 1e-6 && r.position.y <= spec->height - kRobotRadiusMm + 1e-6);
    }
  }
  for (const RobotSnapshot &r : world.robots()) require(finite(r.position) && std::isfinite(r.headingDeg));
  return 0;
}
