// Waiting for delivery confirmations without polling a core away. Internal header.
//
// A confirmation can come only in the reply to a packet of the robot's group, so the exchange
// cycle tells the waiters when that reply is on its way: once a group's packet has gone out whole it
// wakes the threads that wait for a robot of that group (a futex: no lock, nothing allocated; a
// send that failed wakes nobody, as its reply can confirm nothing). Those
// whose robot the reply can confirm poll the robot's state until the cycle has processed the reply
// (for at most kMaxReplyPollUs), then sleep again. A waiter thus notices a confirmation within
// microseconds, as a polling loop would, yet sleeps through the other groups' cycles and the rest
// of each cycle of its own: the wake-up of a sleeping thread overlaps the reply's way back. Between
// the replies a waiter sleeps until shortly before its deadline and polls the last stretch
// (SleepThenPoll), so that a time-out ends within microseconds too.
#ifndef SWARMLINK_DELIVERY_H
#define SWARMLINK_DELIVERY_H

#include "clock.h"
#include "robot-table.h"
#include "sleep-then-poll.h"

#include <cstdint>

namespace swarmlink {

// A set of groups of four robots, bit g for group g.
using GroupSet = std::uint32_t;
inline constexpr int kGroups = kMaxRobots / kRobotsPerGroup;
static_assert(kGroups <= 32, "a GroupSet holds one bit per group");

inline constexpr GroupSet kAllGroups = (GroupSet{1} << kGroups) - 1;

// The group of robot index `robot` as a set; empty for -1 (not registered).
constexpr GroupSet groupOf(int robot) {
  return robot < 0 || robot >= kMaxRobots ? 0 : GroupSet{1} << (robot / kRobotsPerGroup);
}

// Called by the exchange cycle once the packet of `group` has gone out whole and the delivery
// states advanced: its reply may confirm deliveries, and the threads that wait for a robot of the group
// poll until it is processed.
void announceReplyAwaited(std::uint32_t group);
// Called by the exchange cycle once the reply has been processed, with the number of deliveries
// it confirmed: the waiters stop polling, and sleepers are woken when something was confirmed
// (a waiter whose robot moved to another group, or that began waiting after the send, learns of it
// so).
void announceReplyProcessed(int confirmations);

// In a child made by fork(): only the thread that forked lives on, and it waits for nothing, so
// every waiting thread counted and the reply awaited are the parent's. Forgets them, so that the
// child's waiters poll only for its own cycles' replies and its cycles wake only its own waiters.
void forgetConfirmationWaitsInChild();

// Where a confirmation wait stands after a test of the robots' states.
enum class Awaiting {
  Nothing,    // every robot waited for is confirmed, or nothing more can confirm one
  Reply,      // the next reply of a group waited for can confirm a robot: it is polled for
  LaterReply, // only a later one can (a robot needs a second send first): the wait sleeps through it
};

// The longest a waiter polls for one reply: a reply comes within a few milliseconds of its send.
inline constexpr std::int64_t kMaxReplyPollUs = 5000;

// The longest a waiter sleeps on the futex before it looks at its clock again. The futex's time-out
// runs on the kernel's clock, which a program whose clock is sped up does not see (swarmsim --speed
// runs the program's clock N times faster with libfaketime, which scales nanosleep but not futex
// time-outs): without this, a wait that no exchange wakes (communication paused, stopped, or the
// base station lost) would last its time-out on the kernel's clock, N times too long.
inline constexpr std::int64_t kLongestFutexSleepUs = 5000;

// One thread's wait for confirmations of robots in `groups`, from `start` for at most `timeoutUs`
// microseconds. No sleep lasts longer than `longestSleepUs` (when above 0) or kLongestFutexSleepUs,
// so that the test also sees what changes without waking the waiters (the communication state, say).
class ConfirmationWait {
 public:
  ConfirmationWait(const ClockReading &start, std::uint64_t timeoutUs, GroupSet groups,
                   std::int64_t longestSleepUs = 0);
  ~ConfirmationWait();
  ConfirmationWait(const ConfirmationWait &) = delete;
  ConfirmationWait &operator=(const ConfirmationWait &) = delete;

  // Waits until `test()` says Awaiting::Nothing (or returns true) and then returns true, or until
  // the time-out has passed (then false). A test that returns a bool is taken to wait for the next
  // reply whenever it returns false. The test comes before the clock, so a confirmation that
  // arrives with the time-out counts.
  template <class Test> bool until(Test test) {
    std::uint32_t seen = 0;
    std::uint32_t polledGeneration = 0;
    bool polling = false;
    ClockReading pollStart{};
    return sleeps().until(
        start_, timeoutUs_,
        [&] {
          // In this order: a wake-up after the reading of the generation ends the sleep at once,
          // and a reply that stopped being awaited after its test has already left its
          // confirmation for the test of the states.
          seen = generation();
          const bool awaited = replyAwaited(groups_);
          const Awaiting awaiting = asAwaiting(test());
          if (awaiting == Awaiting::Nothing) return WaitStep::Done;
          if (!awaited || awaiting != Awaiting::Reply) {
            polling = false;
            return WaitStep::MaySleep;
          }
          if (!polling || seen != polledGeneration) {
            polling = true;
            pollStart = readClock();
            polledGeneration = seen;
          }
          // A reply that takes longer (a base station that does not answer keeps the receive
          // waiting for its time-out) is left to the wake-up that follows a confirmation.
          return elapsedMicros(pollStart, readClock()) <= kMaxReplyPollUs ? WaitStep::Poll
                                                                          : WaitStep::MaySleep;
        },
        [&](std::int64_t us) {
          // A sleep cut short here did not run the length asked: there is no lateness to learn.
          if (longestSleepUs_ > 0 && us > longestSleepUs_) {
            sleepAfter(seen, longestSleepUs_);
            return false;
          }
          return sleepAfter(seen, us);
        });
  }

 private:
  static constexpr Awaiting asAwaiting(Awaiting a) { return a; }
  static constexpr Awaiting asAwaiting(bool done) { return done ? Awaiting::Nothing : Awaiting::Reply; }
  static SleepThenPoll &sleeps();
  static std::uint32_t generation();
  static bool replyAwaited(GroupSet groups);
  // Sleeps for at most `us` while the generation is still `seen`. True when the sleep ran out.
  static bool sleepAfter(std::uint32_t seen, std::int64_t us);

  ClockReading start_;
  std::int64_t timeoutUs_;
  GroupSet groups_;
  std::int64_t longestSleepUs_;
};

} // namespace swarmlink

#endif // SWARMLINK_DELIVERY_H
