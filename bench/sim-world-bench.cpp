// The simulator has to keep up with the library: 250 exchanges a second, at 100 robots, beside a
// physics thread stepping every few milliseconds. These measure both halves.
#include "world.h"
#include "base-station-model.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using namespace swarmlink::sim;

ArenaSpec arenaFor(std::size_t robots) {
  ArenaSpec spec = defaultArena();
  if (robots <= spec.robots.size()) {
    spec.robots.resize(robots);
    return spec;
  }
  spec.width = 3000;
  spec.height = 2500;
  std::vector<std::uint16_t> addresses;
  for (std::size_t i = spec.robots.size(); i < robots; ++i)
    addresses.push_back(static_cast<std::uint16_t>(2000 + i));
  placeRobots(spec, addresses);
  return spec;
}

// The command packet for group g, every robot driving forward with a slight curve; reflexes adds
// the on-board obstacle and cliff avoidance, which makes the physics step read the sensors.
std::vector<std::uint8_t> packetFor(const std::vector<std::uint16_t> &addresses, std::size_t group,
                                    bool reflexes) {
  std::vector<std::uint8_t> p(64, 0);
  p[0] = 0x27;
  for (std::size_t k = 0; k < 4 && 4 * group + k < addresses.size(); ++k) {
    const std::size_t b = 1 + 15 * k;
    const std::uint16_t a = addresses[4 * group + k];
    p[b] = 50;
    p[b + 3] = reflexes ? (kFlag0ObstacleAvoidance | kFlag0CliffAvoidance) : 0;
    p[b + 4] = 0x80 | 30;
    p[b + 5] = 0x80 | 26;
    p[b + 13] = static_cast<std::uint8_t>(a >> 8);
    p[b + 14] = static_cast<std::uint8_t>(a & 0xFF);
  }
  return p;
}

void commandAll(World &world, BaseStationModel &station, bool reflexes) {
  const auto addresses = world.addresses();
  for (std::size_t g = 0; 4 * g < addresses.size(); ++g) station.respond(packetFor(addresses, g, reflexes));
}

void physicsStep(benchmark::State &state, bool reflexes) {
  World world(arenaFor(static_cast<std::size_t>(state.range(0))));
  BaseStationModel station(world);
  commandAll(world, station, reflexes);
  for (int i = 0; i < 500; ++i) world.step(0.005); // let the swarm spread out and meet walls first
  for (auto _ : state) world.step(0.005);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PhysicsStep(benchmark::State &state) { physicsStep(state, false); }
void BM_PhysicsStepWithReflexes(benchmark::State &state) { physicsStep(state, true); }

void BM_PacketToReply(benchmark::State &state) {
  World world(arenaFor(static_cast<std::size_t>(state.range(0))));
  BaseStationModel station(world);
  const auto addresses = world.addresses();
  const std::size_t groups = (addresses.size() + 3) / 4;
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t g = 0; g < groups; ++g) packets.push_back(packetFor(addresses, g, false));
  for (int i = 0; i < 500; ++i) world.step(0.005);
  std::size_t g = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(station.respond(packets[g]));
    g = (g + 1) % groups;
  }
}

BENCHMARK(BM_PhysicsStep)->Arg(8)->Arg(100);
BENCHMARK(BM_PhysicsStepWithReflexes)->Arg(8)->Arg(100);
BENCHMARK(BM_PacketToReply)->Arg(8)->Arg(100);

} // namespace

BENCHMARK_MAIN();
