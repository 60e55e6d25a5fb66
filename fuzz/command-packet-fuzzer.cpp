// Arbitrary command packets into the simulated base station and its robots: any length, any bytes,
// any time step in between. The reply is always one 64-byte packet, a block answers only a slot
// that was relayed to a robot the world holds, and the robots stay on the floor with finite poses.
//
// Input: byte 0 the number of simulated milliseconds (mod 64) to step after each packet, then one or more
// command packets of 64 bytes each (the last one may be shorter, as a short transfer would be).
#include "base-station-model.h"
#include "world.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using namespace swarmlink::sim;

void require(bool condition) {
  if (!condition) std::abort(); // libFuzzer keeps the input that got here
}

bool isRobot(const World &world, std::uint16_t address) {
  const auto addresses = world.addresses();
  return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

void checkReply(const World &world, std::span<const std::uint8_t> command,
                const std::vector<std::uint8_t> &reply) {
  require(reply.size() == kPacketBytes);
  for (std::size_t k = 0; k < kSlotsPerPacket; ++k) {
    const std::uint8_t *block = reply.data() + kBlockBytes * k;
    const std::size_t slot = 1 + kSlotBytes * k;
    const bool relayed = command.size() >= slot + kSlotBytes;
    const auto address = relayed ? static_cast<std::uint16_t>(command[slot + kSlotAddressOffset] << 8 |
                                                              command[slot + kSlotAddressOffset + 1])
                                 : std::uint16_t{0};
    const bool answerable = relayed && isRobot(world, address);
    const std::uint8_t type = block[0];
    if (!answerable || type == kBlockNoAnswer) {
      require(std::all_of(block, block + kBlockBytes, [](std::uint8_t b) { return b == 0; }));
    } else {
      require(type >= kProxBlock && type <= kOdomBlock);
    }
  }
}

void checkRobots(const World &world) {
  const ArenaSpec &arena = world.spec();
  for (const RobotSnapshot &robot : world.robots()) {
    require(std::isfinite(robot.position.x) && std::isfinite(robot.position.y));
    require(std::isfinite(robot.headingDeg) && robot.headingDeg >= -180.0 && robot.headingDeg <= 180.0);
    if (arena.walls) {
      require(robot.position.x >= 0 && robot.position.x <= arena.width);
      require(robot.position.y >= 0 && robot.position.y <= arena.height);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const double step = (data[0] % 64) * 0.001;
  World world(defaultArena());
  BaseStationModel station(world);
  for (std::size_t at = 1; at < size; at += kPacketBytes) {
    const std::span<const std::uint8_t> command(data + at, std::min(kPacketBytes, size - at));
    checkReply(world, command, station.respond(command));
    world.step(step);
    checkRobots(world);
  }
  return 0;
}
