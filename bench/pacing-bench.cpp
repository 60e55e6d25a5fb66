// How evenly the communication thread paces its exchange cycles and what its waiting costs, on the
// virtual base station in this process with eight answering robots.
//
//   pacing-bench [--seconds S] [--paused S] [--pairs N]
//
// Four runs, one after another:
//  1. the library's thread exchanging for S seconds (default 10): intervals between cycle starts and
//     the thread's CPU time;
//  2. the same thread paused for the --paused seconds (default 3): its CPU time;
//  3. a thread of this program doing the same cycles with a pure polling wait (it spins on the clock
//     until more than 4000 us have passed) for S seconds: the figures to compare with;
//  4. N back-to-back usb_send/usb_receive pairs (default 2000): the CPU time of the transfers on
//     their own, which the emulated device makes far dearer than real hardware would.
//
// transferData and libusb_bulk_transfer are wrapped at link time (--wrap): each cycle's start is
// stamped by the exchanging thread itself, and the CPU time that thread spends inside the two
// transfers is counted as it exchanges, so that its CPU time beyond the transfers comes from the
// same cycles. The device's own time stamps are shown too; they add the jitter of the way through
// umockdev. The station's worker thread is not counted anywhere: it plays the hardware.
#include "exchange.h"
#include "robot-table.h"
#include "swarmlink-lib.h"
#include "usb-comm.h"
#include "virtual-base-station.h"

#include <libusb.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace swarmlink;

constexpr std::int64_t kIntervalNs = 4'000'000;
constexpr int kRobots = 8;

std::int64_t nowNs(clockid_t clock = CLOCK_MONOTONIC) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t threadCpuNs(pthread_t thread) {
  clockid_t clock{};
  if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
  return nowNs(clock);
}

// Cycle starts, stamped by whichever thread runs transferData while recording is on. Preallocated,
// so that stamping allocates nothing on the measured thread.
class CycleStamps {
 public:
  void start(std::size_t capacity) {
    stamps_.assign(capacity, 0);
    count_.store(0);
    recording_.store(true);
  }
  void stop() { recording_.store(false); }
  void stamp() {
    if (!recording_.load(std::memory_order_relaxed)) return;
    const std::size_t i = count_.fetch_add(1, std::memory_order_relaxed);
    if (i < stamps_.size()) stamps_[i] = nowNs();
  }
  std::vector<std::int64_t> taken() const {
    const auto n = static_cast<std::ptrdiff_t>(std::min(count_.load(), stamps_.size()));
    return {stamps_.begin(), stamps_.begin() + n};
  }

 private:
  std::vector<std::int64_t> stamps_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> recording_{false};
};

CycleStamps cycleStamps;

// CPU time spent inside the bulk transfers, by whichever thread transfers.
std::atomic<std::int64_t> transferCpuNs{0};

template <class Transfer> int countedTransfer(Transfer transfer) {
  const std::int64_t cpu0 = nowNs(CLOCK_THREAD_CPUTIME_ID);
  const int result = transfer();
  transferCpuNs.fetch_add(nowNs(CLOCK_THREAD_CPUTIME_ID) - cpu0, std::memory_order_relaxed);
  return result;
}

} // namespace

extern "C" {
void __real_transferData(void);
int __real_libusb_bulk_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data,
                                int length, int *transferred, unsigned int timeout);

void __wrap_transferData(void) {
  cycleStamps.stamp();
  __real_transferData();
}
int __wrap_libusb_bulk_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data,
                                int length, int *transferred, unsigned int timeout) {
  return countedTransfer(
      [&] { return __real_libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeout); });
}
} // extern "C"

namespace {

struct Intervals {
  std::size_t count = 0;
  double minUs = 0, medianUs = 0, p99Us = 0, maxUs = 0;
  std::size_t atOrUnder4000 = 0;
};

Intervals intervalsOf(const std::vector<std::int64_t> &stamps) {
  Intervals r;
  if (stamps.size() < 2) return r;
  std::vector<std::int64_t> d;
  for (std::size_t i = 1; i < stamps.size(); ++i) d.push_back(stamps[i] - stamps[i - 1]);
  std::sort(d.begin(), d.end());
  const auto us = [](std::int64_t ns) { return static_cast<double>(ns) / 1000.0; };
  r.count = d.size();
  r.minUs = us(d.front());
  r.medianUs = us(d[d.size() / 2]);
  r.p99Us = us(d[static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(d.size()))) - 1]);
  r.maxUs = us(d.back());
  r.atOrUnder4000 = static_cast<std::size_t>(
      std::count_if(d.begin(), d.end(), [](std::int64_t x) { return x <= kIntervalNs; }));
  return r;
}

double percentOf(std::int64_t cpuNs, std::int64_t wallNs) {
  return 100.0 * static_cast<double>(cpuNs) / static_cast<double>(wallNs);
}

struct Run {
  const char *name = "";
  bool exchanging = true;
  Intervals intervals;
  double cpuPercent = 0;       // of one core
  double transfersPercent = 0; // of that, inside the bulk transfers
  double cyclesPerSecond = 0;
};

// CPU time of one thread and of the transfers over a stretch of wall time.
class Window {
 public:
  explicit Window(std::function<std::int64_t()> cpu)
      : cpu_(std::move(cpu)), cpu0_(cpu_()), transfers0_(transferCpuNs.load()), wall0_(nowNs()) {}
  void close(Run &run, std::size_t cycles) const {
    const std::int64_t wall = nowNs() - wall0_;
    run.cpuPercent = percentOf(cpu_() - cpu0_, wall);
    run.transfersPercent = percentOf(transferCpuNs.load() - transfers0_, wall);
    run.cyclesPerSecond = static_cast<double>(cycles) * 1e9 / static_cast<double>(wall);
  }

 private:
  std::function<std::int64_t()> cpu_;
  std::int64_t cpu0_, transfers0_, wall0_;
};

void sleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

std::size_t stampCapacity(double seconds) { return static_cast<std::size_t>(seconds * 300) + 100; }

// Eight robots that always answer with a proximity block.
std::vector<std::uint8_t> answerAll(std::span<const std::uint8_t>) {
  std::vector<std::uint8_t> reply(kReplyLength, 0);
  for (int k = 0; k < kRobotsPerGroup; ++k) {
    reply[static_cast<std::size_t>(kBlockSize * k)] = 3;
    reply[static_cast<std::size_t>(kBlockSize * k + 1)] = static_cast<std::uint8_t>(40 + k);
  }
  return reply;
}

Run libraryExchanging(double seconds, sim::VirtualBaseStation &station, Intervals &deviceIntervals) {
  Run run;
  run.name = "library, exchanging";
  sleepSeconds(0.5); // the pacing wait settles its estimate of this machine's sleep lateness
  station.clearPackets();
  cycleStamps.start(stampCapacity(seconds));
  const Window window([] { return threadCpuNs(commThread); });
  sleepSeconds(seconds);
  cycleStamps.stop();
  const auto stamps = cycleStamps.taken();
  window.close(run, stamps.size());
  run.intervals = intervalsOf(stamps);

  std::vector<std::int64_t> deviceStamps;
  for (const auto &p : station.packets())
    deviceStamps.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(p.time.time_since_epoch()).count());
  deviceIntervals = intervalsOf(deviceStamps);
  return run;
}

Run libraryPaused(double seconds) {
  Run run;
  run.name = "library, paused";
  run.exchanging = false;
  stopTransferData();
  sleepSeconds(0.1); // the cycle under way ends
  const Window window([] { return threadCpuNs(commThread); });
  sleepSeconds(seconds);
  window.close(run, 0);
  resumeTransferData();
  return run;
}

// The same cycles and rotation as the library's thread, with the wait done by spinning on the
// clock: the reference for precision, and what a polling wait costs.
Run pollingWait(double seconds) {
  Run run;
  run.name = "pure polling wait";
  std::atomic<bool> stop{false};
  std::thread poller([&stop] {
    std::int64_t mark = nowNs();
    std::uint32_t group = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      put(currPacketId, group);
      transferData();
      group = (group + 1) % (kRobots / kRobotsPerGroup);
      while (nowNs() - mark <= kIntervalNs) {}
      mark = nowNs();
    }
  });
  sleepSeconds(0.5);
  cycleStamps.start(stampCapacity(seconds));
  const pthread_t handle = poller.native_handle();
  const Window window([handle] { return threadCpuNs(handle); });
  sleepSeconds(seconds);
  cycleStamps.stop();
  const auto stamps = cycleStamps.taken();
  window.close(run, stamps.size());
  stop.store(true);
  poller.join();
  run.intervals = intervalsOf(stamps);
  return run;
}

struct PairCost {
  double cpuUs = 0;
  double wallUs = 0;
};

PairCost transferPairs(int pairs) {
  PairCost cost;
  std::thread worker([&cost, pairs] {
    const std::int64_t cpu0 = nowNs(CLOCK_THREAD_CPUTIME_ID);
    const std::int64_t wall0 = nowNs();
    for (int i = 0; i < pairs; ++i) {
      usb_send(TX_buffer, kCommandLength);
      usb_receive(RX_buffer, kReplyLength);
    }
    cost.cpuUs = static_cast<double>(nowNs(CLOCK_THREAD_CPUTIME_ID) - cpu0) / 1000.0 / pairs;
    cost.wallUs = static_cast<double>(nowNs() - wall0) / 1000.0 / pairs;
  });
  worker.join();
  return cost;
}

void printRun(const Run &run) {
  if (run.exchanging) {
    std::printf("%-22s %7zu %9.1f %9.1f %9.1f %9.1f %9zu", run.name, run.intervals.count, run.intervals.minUs,
                run.intervals.medianUs, run.intervals.p99Us, run.intervals.maxUs,
                run.intervals.atOrUnder4000);
  } else {
    std::printf("%-22s %7s %9s %9s %9s %9s %9s", run.name, "-", "-", "-", "-", "-", "-");
  }
  std::printf(" %9.2f %9.2f %9.2f\n", run.cpuPercent, run.transfersPercent,
              run.cpuPercent - run.transfersPercent);
}

bool parseNumber(const char *text, double &value) {
  char *end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0' && value > 0 && value < 1e6;
}

int usage(const char *program) {
  std::fprintf(stderr, "usage: %s [--seconds S] [--paused S] [--pairs N]\n", program);
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  double seconds = 10;
  double paused = 3;
  double pairs = 2000;
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    double value = 0;
    if (i + 1 >= argc || !parseNumber(argv[i + 1], value)) return usage(argv[0]);
    if (option == "--seconds") {
      seconds = value;
    } else if (option == "--paused") {
      paused = value;
    } else if (option == "--pairs") {
      pairs = value;
    } else {
      return usage(argv[0]);
    }
  }

  sim::VirtualBaseStation station;
  station.setResponder(answerAll);
  int addresses[kRobots];
  for (int i = 0; i < kRobots; ++i) addresses[i] = 0x6000 + i;

  startCommunication(addresses, kRobots);
  if (!linkIsOpen()) return 1; // the link has said why
  Intervals device;
  const Run exchanging = libraryExchanging(seconds, station, device);
  const Run idle = libraryPaused(paused);
  stopCommunication();

  if (openCommunication() != 0) return 1;
  TX_buffer[0] = kHeaderByte;
  const Run polling = pollingWait(seconds);
  const PairCost pair = transferPairs(static_cast<int>(pairs));
  closeCommunication();

  std::printf(
      "Exchange pacing: %d robots on the virtual base station, %g s per run, %g s paused, %u cores\n\n",
      kRobots, seconds, paused, std::thread::hardware_concurrency());
  std::printf("%-22s %7s %9s %9s %9s %9s %9s %9s %9s %9s\n", "", "cycles", "min us", "median us", "p99 us",
              "max us", "<=4000us", "CPU %", "transfer%", "beyond %");
  printRun(exchanging);
  printRun(idle);
  printRun(polling);
  std::printf("%-22s %7zu %9.1f %9.1f %9.1f %9.1f %9zu\n", "  device time stamps", device.count, device.minUs,
              device.medianUs, device.p99Us, device.maxUs, device.atOrUnder4000);
  std::printf(
      "\nIntervals between cycle starts, stamped by the exchanging thread (the device's stamps of the\n"
      "library run below them). CPU %% is of one core: the thread's CPU time, its part inside the\n"
      "bulk transfers, and the rest. %g pairs back to back: %.1f us CPU, %.1f us wall per pair; at\n"
      "the library's %.1f cycles/s that would be %.2f %% of a core.\n\n",
      pairs, pair.cpuUs, pair.wallUs, exchanging.cyclesPerSecond,
      exchanging.cyclesPerSecond * pair.cpuUs / 1e4);

  const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  std::printf("median <= 4050 us: %s; p99 <= 4200 us: %s; none <= 4000 us: %s\n",
              verdict(exchanging.intervals.medianUs <= 4050), verdict(exchanging.intervals.p99Us <= 4200),
              verdict(exchanging.intervals.atOrUnder4000 == 0));
  std::printf("CPU beyond transfers <= 2%% exchanging: %s; <= 1%% paused: %s\n",
              verdict(exchanging.cpuPercent - exchanging.transfersPercent <= 2.0),
              verdict(idle.cpuPercent <= 1.0));
  return 0;
}
