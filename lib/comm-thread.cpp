// The communication thread and the calls that start, stop, pause and resume it.
//
// The thread runs one exchange cycle after another, one group of four robots per cycle, paced so
// that a cycle starts only when more than 4000 us have passed since the previous pacing mark, and
// turns the error counts into per-robot error percentages every 5 s or a little more.
//
// Waiting: the pacing wait sleeps for most of the interval and polls the clock only over the last
// stretch, whose length follows how late this machine's sleeps wake up; a paused thread sleeps
// on a futex until resume or stop wakes it. The thread thus keeps the microsecond precision of a
// polling wait without burning a core: every wake-up costs CPU time (some 13 us each on a virtual
// machine), so the thread wakes about once per cycle, and not at all while paused.
#include "capture.h"
#include "clock.h"
#include "exchange.h"
#include "robot-table.h"
#include "swarmlink-lib.h"
#include "usb-comm.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <sys/prctl.h>

namespace swarmlink {

void sleepMicros(std::int64_t micros) {
  timespec remaining{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {}
}

namespace {

constexpr std::int64_t kPacingIntervalUs = 4000;
constexpr std::int64_t kStatisticsPeriodUs = 5000000;
// The cycle starts a fraction of a microsecond after the pacing mark is read, and both readings
// are truncated to whole microseconds: waiting this much longer keeps cycle starts, not just
// pacing marks, more than the pacing interval apart.
constexpr std::int64_t kPacingGuardUs = 2;
// Sleeps that woke up this late are outliers (a loaded machine), not the machine's usual lateness.
constexpr std::int64_t kMaxLatenessSampleUs = 200;

// Set by stopCommunication, read at the top of every loop turn.
std::atomic<bool> endRequested{false};

// Changed, with its waiters woken, whenever the pause flag or the end request changes. A paused
// thread reads it before testing the flags and sleeps until it differs: a resume or a stop that
// lands between the test and the sleep changes it first, so no wake-up is lost.
std::atomic<std::uint32_t> wakeups{0};

void wakeThread() {
  wakeups.fetch_add(1);
  wakeups.notify_all();
}

// Lifecycle of the thread and the link, changed only under lifecycleMutex so that concurrent
// start and stop calls can neither start two threads nor close a link another call still uses.
// The robot table itself is never behind this lock.
std::mutex lifecycleMutex;
bool threadRunning = false; // commThread holds a thread that must be joined
bool linkOpened = false;    // startCommunication opened the link and stop must close it

// Groups in rotation: every registered robot is served, a last partial group included; group 0
// alone while fewer than five robots are registered.
std::uint32_t groupsInRotation() {
  const std::uint32_t robots = std::min<std::uint32_t>(get(currNumRobots), kMaxRobots);
  return std::max<std::uint32_t>(1, (robots + kRobotsPerGroup - 1) / kRobotsPerGroup);
}

// Sleeps until more than `interval` us have passed since `mark` and returns the reading that
// showed it. The sleep ends early by the machine's usual lateness (a running average of how late
// sleeps wake up), and the rest of the wait is polled: the deadline is met within microseconds,
// while the polled stretch stays as short as the lateness allows.
class PacingWait {
 public:
  ClockReading until(const ClockReading &mark, std::int64_t interval) {
    for (;;) {
      const ClockReading now = readClock();
      const std::int64_t remaining = interval + kPacingGuardUs - elapsedMicros(mark, now);
      if (remaining < 0) return now;
      const std::int64_t sleepFor = remaining - static_cast<std::int64_t>(lateness_);
      if (sleepFor > 0) {
        sleepMicros(sleepFor);
        const std::int64_t late = elapsedMicros(now, readClock()) - sleepFor;
        lateness_ +=
            (static_cast<double>(std::clamp<std::int64_t>(late, 0, kMaxLatenessSampleUs)) - lateness_) / 8;
      }
    }
  }

 private:
  double lateness_ = 50;
};

void computeStatistics() {
  const double packets = get(numOfPackets);
  const std::uint32_t robots = std::min<std::uint32_t>(get(currNumRobots), kMaxRobots);
  for (std::uint32_t i = 0; i < robots; ++i) {
    put(errorPercentage[i], get(numOfErrors[i]) / packets * 100.0);
    put(numOfErrors[i], 0.0);
  }
  put(numOfPackets, 0.0);
}

} // namespace
} // namespace swarmlink

using namespace swarmlink;

extern "C" {

void *CommThread(void * /*arg*/) {
  // Timer slack is how much later than asked the kernel may wake a sleeping thread (50 us by
  // default). The pacing needs to wake on time, so ask for the minimum.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  PacingWait pacing;
  ClockReading now = readClock();
  ClockReading pacingMark = readClock();
  ClockReading statisticsMark = readClock();

  for (;;) {
    const std::uint32_t seen = wakeups.load();
    if (endRequested.load()) break;
    if (get(stopTransmissionFlag) == 1) {
      wakeups.wait(seen);
      continue;
    }

    // The pacing mark is the cycle's own start: the next cycle starts more than 4000 us after it,
    // so cycle starts stay more than 4000 us apart even when the thread is held up between the
    // end of a wait and the start of the next cycle.
    pacingMark = readClock();
    transferData();

    const std::uint32_t next = get(currPacketId) + 1;
    put(currPacketId, next >= groupsInRotation() ? 0U : next);

    now = pacing.until(pacingMark, kPacingIntervalUs);
    put(numOfPackets, get(numOfPackets) + 1.0);

    if (elapsedMicros(statisticsMark, now) > kStatisticsPeriodUs) {
      statisticsMark = readClock();
      computeStatistics();
    }
  }
  return nullptr;
}

void startCommunication(const int *robotAddr, int numRobots) {
  {
    const std::lock_guard<std::mutex> lock(lifecycleMutex);
    if (!threadRunning) {
      // No base station, no thread: the link has said why, and a thread would only print a
      // send and a receive error every 4 ms.
      if (!linkOpened && openCommunication() == 0) linkOpened = true;
      if (linkOpened) {
        TX_buffer[0] = kHeaderByte;
        endRequested.store(false);
        captureStart();
        if (pthread_create(&commThread, nullptr, CommThread, nullptr) == 0) {
          threadRunning = true;
        } else {
          std::fprintf(stderr, "Error creating thread\n");
        }
      }
    }
  }
  setRobotAddresses(robotAddr, numRobots);
}

void stopCommunication(void) {
  const std::lock_guard<std::mutex> lock(lifecycleMutex);
  if (threadRunning) {
    endRequested.store(true);
    wakeThread();
    pthread_join(commThread, nullptr);
    threadRunning = false;
  }
  captureStop();
  if (linkOpened) {
    closeCommunication();
    linkOpened = false;
  }
}

void stopTransferData(void) {
  put(stopTransmissionFlag, 1);
  wakeThread();
}

void resumeTransferData(void) {
  put(stopTransmissionFlag, 0);
  wakeThread();
}

} // extern "C"
