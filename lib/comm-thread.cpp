// The communication thread and the calls that start, stop, pause and resume it.
//
// The thread runs one exchange cycle after another, one group of four robots per cycle, paced so
// that a cycle starts only when more than 4000 us have passed since the previous pacing mark, and
// ends a link-quality period after every 5 s of exchange or a little more (link-quality.cpp).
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
// that succeeds it says so once and the exchange goes on from the table as it stands. A stalled
// endpoint (a transfer fails with "pipe": the endpoint halted, and every transfer on it will fail
// until the halt is cleared) is treated alike: one line, no transfers, every 500 ms the halt is
// cleared and one exchange tried without a word, one line once an exchange goes through again.
//
// After fork() the child has no communication thread, only a copy of its memory: the child forgets
// the thread, the link, the traffic capture and the confirmation waits (see forgetInChild), so that
// nothing it does joins a thread it does not have, releases the claim that the parent's open file
// description holds, writes the parent's capture, or polls for a reply of the parent's cycle.
#include "capture.h"
#include "clock.h"
#include "delivery.h"
#include "exchange.h"
#include "link-quality.h"
#include "robot-table.h"
#include "sleep-then-poll.h"
#include "swarmlink-lib.h"
#include "usb-comm.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <sys/prctl.h>

namespace swarmlink {

namespace {

constexpr std::int64_t kPacingIntervalUs = 4000;
// The cycle starts a fraction of a microsecond after the pacing mark is read, and both readings
// are truncated to whole microseconds: waiting this much longer keeps cycle starts, not just
// pacing marks, more than the pacing interval apart.
constexpr std::int64_t kPacingGuardUs = 2;
// The pacing sleeps with 1 us of timer slack: they wake some 50 us late on a virtual machine at
// first, and need no margin beyond what they learn.
constexpr double kPacingLatenessUs = 50;
constexpr std::int64_t kPacingMarginUs = 0;
// A vanished base station is looked for again, and a stalled endpoint cleared, this often.
constexpr std::int64_t kRecoveryIntervalUs = 500000;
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
void lockForFork() {
  lifecycleMutex.lock();
  captureLockForFork();
}
void unlockAfterFork() {
  captureUnlockAfterFork();
  lifecycleMutex.unlock();
}
void forgetInChild() {
  communicationState.store(SWARMLINK_STOPPED);
  endRequested.store(false);
  if (forgetLinkInChild()) linkBelongsToParent = true;
  captureForgetInChild();
  forgetConfirmationWaitsInChild();
  lifecycleMutex.unlock();
}
std::once_flag forkHandlersRegistered;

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

// A cycle while the base station is lost or stalled: nothing is sent or received, no delivery state
// or calibration counter moves, and each robot of the group counts one failed exchange.
void countLostCycle(std::uint32_t group) {
  const int first = firstRobotOfGroup(group);
  if (first < 0) return;
  for (int k = 0; k < kRobotsPerGroup; ++k) countExchange(first + k, get(robotAddress[first + k]), false);
}

// What keeps the thread from exchanging, apart from a pause.
enum class Trouble { None, Lost, Stalled };

} // namespace

std::uint32_t groupsInRotation() {
  const std::uint32_t robots = std::min<std::uint32_t>(get(currNumRobots), kMaxRobots);
  return std::max<std::uint32_t>(1, (robots + kRobotsPerGroup - 1) / kRobotsPerGroup);
}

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
  StatisticsPeriod period(readClock());
  bool wasPaused = false;
  Trouble trouble = Trouble::None;
  ClockReading lastRecovery{};

  const auto noticeLoss = [&] {
    trouble = Trouble::Lost;
    lastRecovery = readClock();
    std::fprintf(stderr, "Base station lost, reopening it every 500 ms\n");
    communicationState.store(SWARMLINK_BASE_STATION_LOST);
  };
  const auto noticeRecovery = [&] {
    trouble = Trouble::None;
    std::fprintf(stderr, "Base station back\n");
    communicationState.store(SWARMLINK_RUNNING);
  };

  for (;;) {
    const std::uint32_t seen = wakeups.load();
    if (endRequested.load()) break;
    const bool isPaused = get(paused);
    bool probe = false;
    if (trouble != Trouble::None && elapsedMicros(lastRecovery, readClock()) >= kRecoveryIntervalUs) {
      if (trouble == Trouble::Lost) {
        lastRecovery = readClock();
        if (reopenBaseStation()) {
          noticeRecovery();
          continue;
        }
      } else if (!isPaused) {
        lastRecovery = readClock();
        probe = clearStalls();
        if (baseStationGone()) noticeLoss();
      }
    }
    if (isPaused) {
      if (!wasPaused) period.pause(readClock());
      wasPaused = true;
      // Only a lost base station is looked for while paused; otherwise sleep until resume or stop.
      if (trouble == Trouble::Lost) {
        sleepMicros(kLostPausePollUs);
      } else {
        wakeups.wait(seen);
      }
      continue;
    }

    // The pacing mark is the cycle's own start: the next cycle starts more than 4000 us after it,
    // so cycle starts stay more than 4000 us apart even when the thread is held up between the
    // end of a wait and the start of the next cycle.
    const ClockReading pacingMark = readClock();
    if (wasPaused) period.resume(pacingMark);
    wasPaused = false;
    const std::uint32_t group = get(currPacketId);
    if (trouble != Trouble::None && !probe) {
      countLostCycle(group);
    } else {
      if (probe) {
        runExchangeCycle(group, Report::Nothing);
      } else {
        transferData();
      }
      if (baseStationGone()) {
        noticeLoss();
      } else if (baseStationStalled()) {
        lastRecovery = readClock();
        if (trouble == Trouble::None) {
          trouble = Trouble::Stalled;
          std::fprintf(stderr, "Base station stalled, clearing the halt every 500 ms\n");
          communicationState.store(SWARMLINK_BASE_STATION_LOST);
        }
      } else if (probe) {
        noticeRecovery();
      }
    }

    const std::uint32_t next = group + 1;
    put(currPacketId, next >= groupsInRotation() ? 0U : next);

    period.afterCycle(paceUntil(pacing, pacingMark, kPacingIntervalUs));
  }
  return nullptr;
}

void startCommunication(const int *robotAddr, int numRobots) {
  std::call_once(forkHandlersRegistered, [] { pthread_atfork(lockForFork, unlockAfterFork, forgetInChild); });
  // Before the thread exists, so that its very first packet goes to these robots and never to the
  // addresses (all 0 at the first start) that the table held before.
  setRobotAddresses(robotAddr, numRobots);
  const std::lock_guard<std::mutex> lock(lifecycleMutex);
  if (threadRunning()) return;
  // No base station, no thread: the link has said why, and a thread would only print a send and a
  // receive error every 4 ms.
  if (linkBelongsToParent) {
    std::fprintf(stderr, "Base station held by the parent process\n");
    communicationState.store(SWARMLINK_NO_BASE_STATION);
    return;
  }
  if (!linkIsOpen() && openCommunication() != 0) {
    communicationState.store(SWARMLINK_NO_BASE_STATION);
    return;
  }
  TX_buffer[0] = kHeaderByte;
  endRequested.store(false);
  // A fresh start exchanges: a pause left from before the last stop does not carry over.
  put(paused, false);
  // Before the thread exists: from here on only the thread switches it to "lost".
  communicationState.store(SWARMLINK_RUNNING);
  captureStart();
  if (pthread_create(&commThread, nullptr, CommThread, nullptr) != 0) {
    std::fprintf(stderr, "Error creating thread\n");
    // Nothing runs, so nothing stays held: the caller sees SWARMLINK_STOPPED and owes no stop.
    communicationState.store(SWARMLINK_STOPPED);
    captureStop();
    closeCommunication();
  }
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
  if (state == SWARMLINK_RUNNING && get(paused)) return SWARMLINK_PAUSED;
  return state;
}

void stopTransferData(void) {
  put(paused, true);
  wakeThread();
}

void resumeTransferData(void) {
  put(paused, false);
  wakeThread();
}

} // extern "C"
