// What the traffic capture costs the communication thread per exchange cycle: the time stamp before
// each transfer and the records after it, for one 64-byte command and one 64-byte reply, written
// and flushed to a file, as usb_send and usb_receive make them. The transfers themselves are left
// out: through the emulated device they cost a thousand times more and would hide the figure.
//
//   capture-bench [--benchmark_repetitions=N] [CAPTURE_BENCH_DIR=folder for the file]
//
// Besides Google Benchmark's mean time per cycle, each run reports the 99th percentile and the
// maximum of the single cycles (p99_us, max_us), since one slow write is what would delay an
// exchange. The file goes to CAPTURE_BENCH_DIR, or to the temporary folder.
#include "capture.h"
#include "virtual-base-station.h"

#include <libusb.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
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

void BM_CapturePerCycle(benchmark::State &state) {
  const bool on = state.range(0) != 0;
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
  for (auto _ : state) {
    const auto start = Clock::now();
    captureOneCycle(device, command, reply);
    const auto end = Clock::now();
    if (cycles.size() < cycles.capacity())
      cycles.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    ++command[1];
    ++reply[0];
  }

  swarmlink::captureStop();
  ::unsetenv(swarmlink::kCaptureVariable);
  libusb_close(device);
  libusb_exit(nullptr);
  std::error_code ignored;
  fs::remove(file, ignored);
  if (!cycles.empty()) {
    std::sort(cycles.begin(), cycles.end());
    state.counters["p99_us"] = cycles[cycles.size() * 99 / 100];
    state.counters["max_us"] = cycles.back();
  }
}
BENCHMARK(BM_CapturePerCycle)->ArgName("capturing")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
