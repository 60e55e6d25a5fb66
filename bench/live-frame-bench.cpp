// What one frame of the live view costs swarmsim: the frame of the tail of the world's stream (no
// lock of the world, no sensing) and the frame's text, 30 times a second while pages watch.
#include "bench-arena.h"
#include "live-feed.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace swarmlink::sim;

void BM_Snapshot(benchmark::State &state) {
  World world(benchArenaFor(static_cast<std::size_t>(state.range(0))));
  FrameFanout fanout;
  LiveFeed feed(world, fanout, std::chrono::milliseconds(100000));
  world.step(0.1);
  for (auto _ : state) benchmark::DoNotOptimize(feed.latestFrame());
}
BENCHMARK(BM_Snapshot)->Arg(8)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_FrameText(benchmark::State &state) {
  World world(benchArenaFor(static_cast<std::size_t>(state.range(0))));
  FrameFanout fanout;
  LiveFeed feed(world, fanout, std::chrono::milliseconds(100000));
  world.step(0.1);
  const Frame frame = feed.latestFrame();
  std::string text;
  for (auto _ : state) {
    text.clear();
    appendFrameEvent(frame, text);
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_FrameText)->Arg(8)->Arg(100)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
