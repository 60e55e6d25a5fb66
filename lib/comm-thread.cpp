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
// machine), so the thread wakes about once per cycle, and not at all while paused (except while
// the base station is lost: then every 10 ms, to look for it every 500 ms).
//
// A base station that vanishes (a transfer fails with "no device") is not used again: the thread
// says so once, stops transferring, still counts each cycle as failed for the robots of its group
// so that their link quality falls, and tries every 500 ms to open the base station again. When
// that succeeds it says so once and the exchange goes on from the table as it stands.
//
// After fork() the child has no communication thread, only a copy of its memory: the child forgets
// the thread and the link (see forgetInChild), so that nothing it does joins a thread it does not
// have or releases the claim that the parent's open file description holds.
#include "capture.h"
#include "clock.h"
#include "exchange.h"
#include "robot-table.h"
#include "sleep-then-poll.h"
#include "swarmlink-lib.h"
#include "usb-comm.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <pthread.h>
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
// The pacing sleeps with 1 us of timer slack: they wake some 50 us late on a virtual machine at
// first, and need no margin beyond what they learn.
constexpr double kPacingLatenessUs = 50;
constexpr std::int64_t kPacingMarginUs = 0;
// A vanished base station is looked for again this often.
constexpr std::int64_t kReopenIntervalUs = 500000;
// While the base station is lost and the exchange paused, the thread checks this often for a stop,
// a resume and the next reopen: a stop still returns within about this long.
constexpr std::int64_t kLostPausePollUs = 10000;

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

// Serialises start, stop and fork, so that concurrent calls can neither start two threads nor
// close a link that another call still uses. The robot table is never behind this lock, and the
// communication thread never takes it.
std::mutex lifecycleMutex;

// What getCommunicationState reports, apart from a pause: SWARMLINK_STOPPED,
// SWARMLINK_NO_BASE_STATION, or, while commThread holds a thread that must be joined,
// SWARMLINK_RUNNING or SWARMLINK_BASE_STATION_LOST. Start and stop write it under lifecycleMutex;
// while the thread runs, only the thread switches it between running and lost.
std::atomic<int> communicationState{SWARMLINK_STOPPED};

bool threadRunning() {
  const int state = communicationState.load();
  return state == SWARMLINK_RUNNING || state == SWARMLINK_BASE_STATION_LOST;
}

// fork() copies the calling thread alone. Holding the lock across it means the child never
// inherits a start or stop half done; the child then forgets the thread and the link it does not
// own. The handle, the claim and libusb's default context stay the parent's. libusb's copy in the
// child may hold locks of threads that the child does not have (the parent's transfer under way,
// libusb's own event thread), so a child that inherited an open link never calls libusb.
bool linkBelongsToParent = false; // in a forked child; under lifecycleMutex
void lockForFork() { lifecycleMutex.lock(); }
void unlockAfterFork() { lifecycleMutex.unlock(); }
void forgetInChild() {
  communicationState.store(SWARMLINK_STOPPED);
  endRequested.store(false);
  if (forgetLinkInChild()) linkBelongsToParent = true;
  lifecycleMutex.unlock();
}
std::once_flag forkHandlersRegistered;

// Groups in rotation: every registered robot is served, a last partial group included; group 0
// alone while fewer than five robots are registered.
std::uint32_t groupsInRotation() {
  const std::uint32_t robots = std::min<std::uint32_t>(get(currNumRobots), kMaxRobots);
  return std::max<std::uint32_t>(1, (robots + kRobotsPerGroup - 1) / kRobotsPerGroup);
}

// Sleeps until more than `interval` us have passed since `mark` and returns the reading that
// showed it: the deadline is met within microseconds, while the polled stretch stays as short as
// the lateness of the thread's sleeps allows.
ClockReading paceUntil(SleepThenPoll &pacing, const ClockReading &mark, std::int64_t interval) {
  ClockReading end{};
  pacing.until(
      mark, interval + kPacingGuardUs, [] { return WaitStep::MaySleep; },
      [](std::int64_t us) {
        sleepMicros(us);
        return true;
      },
      &end);
  return end;
}

// A cycle while the base station is lost: nothing is sent or received, no delivery state or
// calibration counter moves, and each robot of the group counts one failed exchange.
void countLostCycle(std::uint32_t group) {
  const int first = firstRobotOfGroup(group);
  if (first < 0) return;
  for (int k = 0; k < kRobotsPerGroup; ++k) put(numOfErrors[first + k], get(numOfErrors[first + k]) + 1.0);
}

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
  // The name that top -H, gdb and /proc show for this thread.
  pthread_setname_np(pthread_self(), "swarmlink-comm");

  SleepThenPoll pacing(kPacingLatenessUs, kPacingMarginUs);
  ClockReading statisticsMark = readClock();
  bool lost = false;
  ClockReading lastReopen = statisticsMark;

  for (;;) {
    const std::uint32_t seen = wakeups.load();
    if (endRequested.load()) break;
    const bool paused = get(stopTransmissionFlag) == 1;
    if (lost) {
      if (elapsedMicros(lastReopen, readClock()) >= kReopenIntervalUs) {
        lastReopen = readClock();
        if (reopenBaseStation()) {
          lost = false;
          std::fprintf(stderr, "Base station back\n");
          communicationState.store(SWARMLINK_RUNNING);
          continue;
        }
      }
      if (paused) {
        sleepMicros(kLostPausePollUs);
        continue;
      }
    } else if (paused) {
      wakeups.wait(seen);
      continue;
    }

    // The pacing mark is the cycle's own start: the next cycle starts more than 4000 us after it,
    // so cycle starts stay more than 4000 us apart even when the thread is held up between the
    // end of a wait and the start of the next cycle.
    const ClockReading pacingMark = readClock();
    const std::uint32_t group = get(currPacketId);
    if (lost) {
      countLostCycle(group);
    } else {
      transferData();
      if (baseStationGone()) {
        lost = true;
        lastReopen = readClock();
        std::fprintf(stderr, "Base station lost, reopening it every 500 ms\n");
        communicationState.store(SWARMLINK_BASE_STATION_LOST);
      }
    }

    const std::uint32_t next = group + 1;
    put(currPacketId, next >= groupsInRotation() ? 0U : next);

    const ClockReading now = paceUntil(pacing, pacingMark, kPacingIntervalUs);
    put(numOfPackets, get(numOfPackets) + 1.0);

    if (elapsedMicros(statisticsMark, now) > kStatisticsPeriodUs) {
      statisticsMark = readClock();
      computeStatistics();
    }
  }
  return nullptr;
}

void startCommunication(const int *robotAddr, int numRobots) {
  std::call_once(forkHandlersRegistered, [] { pthread_atfork(lockForFork, unlockAfterFork, forgetInChild); });
  {
    const std::lock_guard<std::mutex> lock(lifecycleMutex);
    if (!threadRunning()) {
      // No base station, no thread: the link has said why, and a thread would only print a
      // send and a receive error every 4 ms.
      if (linkBelongsToParent) {
        std::fprintf(stderr, "Base station held by the parent process\n");
        communicationState.store(SWARMLINK_NO_BASE_STATION);
      } else if (!linkIsOpen() && openCommunication() != 0) {
        communicationState.store(SWARMLINK_NO_BASE_STATION);
      } else {
        TX_buffer[0] = kHeaderByte;
        endRequested.store(false);
        // Before the thread exists: from here on only the thread switches it to "lost".
        communicationState.store(SWARMLINK_RUNNING);
        captureStart();
        if (pthread_create(&commThread, nullptr, CommThread, nullptr) != 0) {
          communicationState.store(SWARMLINK_STOPPED);
          std::fprintf(stderr, "Error creating thread\n");
        }
      }
    }
  }
  setRobotAddresses(robotAddr, numRobots);
}

void stopCommunication(void) {
  const std::lock_guard<std::mutex> lock(lifecycleMutex);
  if (threadRunning()) {
    endRequested.store(true);
    wakeThread();
    pthread_join(commThread, nullptr);
  }
  captureStop();
  communicationState.store(SWARMLINK_STOPPED);
  closeCommunication();
}

int getCommunicationState(void) {
  const int state = communicationState.load();
  if (state == SWARMLINK_RUNNING && get(stopTransmissionFlag) == 1) return SWARMLINK_PAUSED;
  return state;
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
