// The simulator has to keep up with the library: 250 exchanges a second, at 100 robots, beside a
// physics thread stepping every few milliseconds. These measure both halves.
#include "base-station-model.h"
#include "bench-arena.h"
#include "largest-arena.h"
#include "world.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using namespace swarmlink::sim;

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

// range(0): the number of robots in the default arena, or 1000 and 1001 for the largest arena that
// the limits accept, spread over the floor and crowded around the robots, or 1002 for the hundred
// thin L-shaped obstacles.
ArenaSpec benchArena(std::int64_t which) {
  if (which == 1002) return test::thinLArena();
  if (which >= 1000) return test::largestArena(which == 1001);
  return benchArenaFor(static_cast<std::size_t>(which));
}

void physicsStep(benchmark::State &state, bool reflexes) {
  World world(benchArena(state.range(0)));
  BaseStationModel station(world);
  commandAll(world, station, reflexes);
  for (int i = 0; i < 500; ++i) world.step(0.005); // let the swarm spread out and meet walls first
  for (auto _ : state) world.step(0.005);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(world.addresses().size()));
}

void BM_PhysicsStep(benchmark::State &state) { physicsStep(state, false); }
void BM_PhysicsStepWithReflexes(benchmark::State &state) { physicsStep(state, true); }

void BM_PacketToReply(benchmark::State &state) {
  World world(benchArena(state.range(0)));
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

// How long an exchange waits for the world while a physics thread steps it every 2 ms, reflexes
// on, as swarmsim's runner does: the 99.9th percentile and the longest answer of a command packet
// (counters p999_us and max_us; the longest includes the machine's own scheduling hiccups).
void BM_ExchangeBesideThePhysics(benchmark::State &state) {
  World world(benchArena(state.range(0)));
  BaseStationModel station(world);
  commandAll(world, station, true);
  const auto addresses = world.addresses();
  std::vector<double> waits;
  waits.reserve(1 << 20);
  std::size_t g = 0;
  {
    WorldRunner physics(world);
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(station.respond(packetFor(addresses, g, true)));
      if (waits.size() < waits.capacity())
        waits.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      g = (g + 1) % ((addresses.size() + 3) / 4);
    }
  }
  std::sort(waits.begin(), waits.end());
  state.counters["p999_us"] = waits[waits.size() * 999 / 1000];
  state.counters["max_us"] = waits.back();
}

BENCHMARK(BM_ExchangeBesideThePhysics)->Arg(100)->Arg(1000)->Arg(1001)->Arg(1002)->MinTime(3);
BENCHMARK(BM_PhysicsStep)->Arg(8)->Arg(100)->Arg(1000)->Arg(1001)->Arg(1002);
BENCHMARK(BM_PhysicsStepWithReflexes)->Arg(8)->Arg(100)->Arg(1000)->Arg(1001)->Arg(1002);
BENCHMARK(BM_PacketToReply)->Arg(8)->Arg(100)->Arg(1000)->Arg(1001)->Arg(1002);

} // namespace

BENCHMARK_MAIN();
