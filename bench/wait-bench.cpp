// How precisely waitForUpdate ends, and what its waiting costs, beside a polling loop in the same
// run. A program, not a test:
//
//   wait-bench [--samples N]
//
// Three measurements, each for waitForUpdate, for a loop that polls the delivery state and the
// clock without sleeping (what a wait costs that never sleeps) and for the same loop sleeping 50 us
// between polls:
//  1. waitForUpdate(robot, 0): how long the call takes;
//  2. time-outs of 200, 1000 and 5000 us that nothing ends: how long after the time-out the wait
//     returns, and the waiting thread's CPU time as a share of the time waited;
//  3. confirmations made by a stand-in for the exchange cycle, which sends every 4 ms and gets the
//     reply a fraction of a millisecond later, telling the waiters as the cycle does: how long
//     after the confirmation the wait returns, and the waiting thread's CPU time.
// No base station is needed: only the robot table and the delivery calls are used.
#include "clock.h"
#include "delivery.h"
#include "exchange.h"
#include "robot-table.h"
#include "swarmlink-lib.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace swarmlink;

constexpr int kRobot = 0x5100;

std::int64_t nowNs(clockid_t clock = CLOCK_MONOTONIC) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The polling loop: reset, then test the state and the clock until confirmed or timed out.
int pollingWait(int robotAddr, unsigned int us) {
  const ClockReading start = readClock();
  resetMessageIsSentFlag(robotAddr);
  for (;;) {
    if (messageIsSent(robotAddr) == 1) return 0;
    if (static_cast<std::uint64_t>(elapsedMicros(start, readClock())) > us) return 1;
  }
}

// The same loop sleeping 50 us between polls, as waitForUpdate once did: the figures to improve on.
int sleepingPollWait(int robotAddr, unsigned int us) {
  const ClockReading start = readClock();
  resetMessageIsSentFlag(robotAddr);
  for (;;) {
    if (messageIsSent(robotAddr) == 1) return 0;
    if (static_cast<std::uint64_t>(elapsedMicros(start, readClock())) > us) return 1;
    const timespec pause{0, 50'000};
    nanosleep(&pause, nullptr);
  }
}

using Wait = int (*)(int, unsigned int);

struct Figures {
  double median, p90, p99, max;
};

Figures figuresOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) {
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
  };
  return {at(0.5), at(0.9), at(0.99), v.back()};
}

void printRow(const char *what, const char *wait, const Figures &f, const std::string &extra = "") {
  std::printf("  %-32s %-14s median %7.1f  p90 %7.1f  p99 %7.1f  max %7.1f us%s\n", what, wait, f.median,
              f.p90, f.p99, f.max, extra.c_str());
}

void zeroTimeOut(const char *name, Wait wait, int samples) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(samples));
  for (int n = 0; n < samples; ++n) {
    const std::int64_t t0 = nowNs();
    wait(kRobot, 0);
    us.push_back(static_cast<double>(nowNs() - t0) / 1000.0);
  }
  printRow("time-out 0: duration", name, figuresOf(us));
}

void timeOuts(const char *name, Wait wait, unsigned timeoutUs, int samples) {
  std::vector<double> late;
  std::int64_t cpu = 0;
  std::int64_t wall = 0;
  for (int n = 0; n < samples; ++n) {
    const std::int64_t c0 = nowNs(CLOCK_THREAD_CPUTIME_ID);
    const std::int64_t t0 = nowNs();
    wait(kRobot, timeoutUs);
    const std::int64_t t1 = nowNs();
    cpu += nowNs(CLOCK_THREAD_CPUTIME_ID) - c0;
    wall += t1 - t0;
    late.push_back(static_cast<double>(t1 - t0) / 1000.0 - timeoutUs);
  }
  char what[64];
  std::snprintf(what, sizeof what, "time-out %u: end after it", timeoutUs);
  char extra[64];
  std::snprintf(extra, sizeof extra, "  CPU %5.1f %%",
                100.0 * static_cast<double>(cpu) / static_cast<double>(wall));
  printRow(what, name, figuresOf(late), extra);
}

// Stands in for the exchange cycle with the robot's group exchanged in every cycle, as with one
// robot registered: every 4 ms a send (the delivery state advances, the waiters are told that a
// reply is on its way), then the reply 300 to 900 us later (on the emulated base station a send and
// a receive take about 1.2 ms together), which confirms a delivery state 2 and is announced as
// processed. The moment of each confirmation is stamped.
void confirmations(const char *name, Wait wait, int samples) {
  std::atomic<std::int64_t> confirmedAt{0};
  std::atomic<bool> done{false};
  std::thread cycle([&] {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> replyUs(300, 900);
    std::int64_t sendAt = nowNs();
    while (!done.load()) {
      // The send's advance of the delivery state, as the cycle makes it.
      std::uint8_t sent = get(deliveryState[0]);
      if (sent < kDeliveryTwoSent) deliveryState[0].compare_exchange_strong(sent, static_cast<std::uint8_t>(sent + 1));
      announceReplyAwaited(0);
      std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
          std::chrono::nanoseconds(sendAt + std::int64_t{replyUs(random)} * 1000)));
      std::uint8_t state = kDeliveryTwoSent;
      const std::int64_t now = nowNs();
      const bool confirmed = deliveryState[0].compare_exchange_strong(state, kDeliveryConfirmed);
      if (confirmed) confirmedAt.store(now);
      announceReplyProcessed(confirmed ? 1 : 0);
      sendAt += 4'000'000;
      std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(sendAt)));
    }
  });
  std::mt19937 random(11);
  std::uniform_int_distribution<int> pauseUs(300, 4300);
  std::vector<double> late;
  std::int64_t cpu = 0;
  std::int64_t wall = 0;
  for (int n = 0; n < samples; ++n) {
    const std::int64_t c0 = nowNs(CLOCK_THREAD_CPUTIME_ID);
    const std::int64_t t0 = nowNs();
    if (wait(kRobot, 1'000'000) != 0) std::fprintf(stderr, "wait-bench: a confirmation was missed\n");
    const std::int64_t t1 = nowNs();
    cpu += nowNs(CLOCK_THREAD_CPUTIME_ID) - c0;
    wall += t1 - t0;
    late.push_back(static_cast<double>(t1 - confirmedAt.load()) / 1000.0);
    // The next wait starts at another point of the cycle.
    std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
  }
  done.store(true);
  put(deliveryState[0], kDeliveryReset);
  cycle.join();
  char extra[64];
  std::snprintf(extra, sizeof extra, "  CPU %5.1f %%",
                100.0 * static_cast<double>(cpu) / static_cast<double>(wall));
  printRow("confirmation: noticed after it", name, figuresOf(late), extra);
}

} // namespace

int main(int argc, char **argv) {
  int samples = 300;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--samples") == 0 && i + 1 < argc) {
      samples = std::max(10, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: wait-bench [--samples N]\n");
      return 2;
    }
  }
  setRobotAddresses(&kRobot, 1);
  std::printf("wait-bench: %d samples each, %u cores\n", samples, std::thread::hardware_concurrency());
  zeroTimeOut("waitForUpdate", waitForUpdate, samples * 10);
  zeroTimeOut("polling loop", pollingWait, samples * 10);
  zeroTimeOut("50 us polls", sleepingPollWait, samples);
  for (unsigned timeoutUs : {200U, 1000U, 5000U}) {
    timeOuts("waitForUpdate", waitForUpdate, timeoutUs, samples);
    timeOuts("polling loop", pollingWait, timeoutUs, samples);
    timeOuts("50 us polls", sleepingPollWait, timeoutUs, samples);
  }
  confirmations("waitForUpdate", waitForUpdate, samples);
  confirmations("polling loop", pollingWait, samples);
  confirmations("50 us polls", sleepingPollWait, samples);
  return 0;
}
