// What the traffic capture costs the communication thread per exchange cycle: the time stamp before
// each transfer and the hand-over of the transfer to the capture's writer thread after it, for one
// 64-byte command and one 64-byte reply, as usb_send and usb_receive make them. The transfers
// themselves are left out: through the emulated device they cost a thousand times more and would
// hide the figure.
//
//   capture-bench [--benchmark_repetitions=N] [CAPTURE_BENCH_DIR=folder for the file]
//
// Besides Google Benchmark's mean time per cycle, each run reports the 99th percentile and the
// maximum of the single cycles (p99_us, max_us), since one slow cycle is what would delay an
// exchange, and the CPU time the rest of the process (the writer thread; the emulated device's
// threads are idle without transfers) spent per cycle (writer_us). BM_CapturePerCycle runs the
// cycles back to back; BM_CapturePerPacedCycle leaves 2 ms between them, as the exchange's pacing
// does, so that the writer is asleep at each hand-over and every cycle wakes it. The file goes to
// CAPTURE_BENCH_DIR, or to the temporary folder.
#include "capture.h"
#include "virtual-base-station.h"

#include <libusb.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path captureFile() {
  const char *dir = std::getenv("CAPTURE_BENCH_DIR");
  return (dir != nullptr ? fs::path(dir) : fs::temp_directory_path()) / "capture-bench.pcap";
}

// One cycle's worth of capture work, as the link does it around its two transfers.
void captureOneCycle(libusb_device_handle *device, std::array<unsigned char, 64> &command,
                     std::array<unsigned char, 64> &reply) {
  const swarmlink::CaptureStamp sent = swarmlink::captureSubmitted();
  swarmlink::captureTransfer(device, 0x01, command.data(), 64, 64, 0, sent);
  const swarmlink::CaptureStamp received = swarmlink::captureSubmitted();
  swarmlink::captureTransfer(device, 0x81, reply.data(), 64, 64, 0, received);
}

double cpuMicros(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void measureCycles(benchmark::State &state, bool on, std::chrono::microseconds gap) {
  swarmlink::sim::VirtualBaseStation station;
  libusb_init(nullptr);
  libusb_device_handle *device = libusb_open_device_with_vid_pid(nullptr, 0x1915, 0x0101);
  if (device == nullptr) {
    state.SkipWithError("no virtual base station");
    libusb_exit(nullptr);
    return;
  }
  const fs::path file = captureFile();
  if (on) {
    ::setenv(swarmlink::kCaptureVariable, file.c_str(), 1);
  } else {
    ::unsetenv(swarmlink::kCaptureVariable);
  }
  swarmlink::captureStart();

  std::array<unsigned char, 64> command{}, reply{};
  command[0] = 0x27;
  std::vector<double> cycles;
  cycles.reserve(1 << 20);
  const double processBefore = cpuMicros(CLOCK_PROCESS_CPUTIME_ID);
  const double threadBefore = cpuMicros(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    const auto start = Clock::now();
    captureOneCycle(device, command, reply);
    const auto end = Clock::now();
    if (cycles.size() < cycles.capacity())
      cycles.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    ++command[1];
    ++reply[0];
    if (gap.count() > 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(gap);
      state.ResumeTiming();
    }
  }

  swarmlink::captureStop();
  const double others = (cpuMicros(CLOCK_PROCESS_CPUTIME_ID) - processBefore) -
                        (cpuMicros(CLOCK_THREAD_CPUTIME_ID) - threadBefore);
  ::unsetenv(swarmlink::kCaptureVariable);
  libusb_close(device);
  libusb_exit(nullptr);
  std::error_code ignored;
  fs::remove(file, ignored);
  if (!cycles.empty()) {
    state.counters["writer_us"] = others / static_cast<double>(cycles.size());
    std::sort(cycles.begin(), cycles.end());
    state.counters["p99_us"] = cycles[cycles.size() * 99 / 100];
    state.counters["max_us"] = cycles.back();
  }
}

void BM_CapturePerCycle(benchmark::State &state) { measureCycles(state, state.range(0) != 0, {}); }
BENCHMARK(BM_CapturePerCycle)->ArgName("capturing")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CapturePerPacedCycle(benchmark::State &state) {
  measureCycles(state, state.range(0) != 0, std::chrono::milliseconds(2));
}
BENCHMARK(BM_CapturePerPacedCycle)
    ->ArgName("capturing")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
