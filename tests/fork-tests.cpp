// The library across fork(): the child has a copy of the memory but only the thread that forked,
// so it must own no communication thread and no base station. libusb is replaced by a stand-in
// here (fake-libusb.cpp): umockdev's worker does not survive a fork, and the stand-in counts in
// each process what the link asked of libusb.
#include "fake-libusb.h"
#include "reliability-support.h"
#include "swarmlink-lib.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using swarmlink::test::fakeUsbCalls;
using swarmlink::test::waitUntil;

const int kRobots[4] = {0x1201, 0x1202, 0x1203, 0x1204};

// Runs body in a forked child, which ends with exit(body()) so that atexit handlers run as in a
// real child. Returns the child's exit status, or nothing when it had not ended after the time-out
// (it is then killed): a child that waits for a thread it does not have never ends.
std::optional<int> inChild(const std::function<int()> &body, std::chrono::milliseconds timeout = 5s) {
  std::fflush(nullptr); // the child must not write out the parent's buffered output again
  const pid_t pid = fork();
  if (pid == 0) std::exit(body());
  int status = 0;
  const auto deadline = Clock::now() + timeout;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(1ms);
  }
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status))
                           : std::optional<int>(128 + WTERMSIG(status));
}

// The child reports each failed check as one bit of its exit status.
struct ChildChecks {
  int failed = 0;
  int next = 1;
  void check(bool ok, const char *what) {
    if (!ok) {
      failed |= next;
      std::fprintf(stderr, "in the child: %s\n", what);
    }
    next <<= 1;
  }
};

class ForkTest : public testing::Test {
 protected:
  void TearDown() override { stopCommunication(); }
};

TEST_F(ForkTest, ChildOfARunningParentOwnsNoThreadAndNoLinkAndLeavesTheParentExchanging) {
  startCommunication(kRobots, 4);
  ASSERT_EQ(getCommunicationState(), SWARMLINK_RUNNING);
  ASSERT_TRUE(waitUntil([] { return fakeUsbCalls().transfers.load() >= 10; }, 2s));

  const auto status = inChild([] {
    ChildChecks c;
    // A program's usual clean-up, which must be harmless in the child.
    std::atexit(stopCommunication);
    c.check(getCommunicationState() == SWARMLINK_STOPPED, "a forked child has no communication");
    const long transfers = fakeUsbCalls().transfers.load();
    std::this_thread::sleep_for(20ms);
    c.check(fakeUsbCalls().transfers.load() == transfers, "nothing exchanges in the child");

    stopCommunication();
    c.check(fakeUsbCalls().releases.load() == 0 && fakeUsbCalls().closes.load() == 0 &&
                fakeUsbCalls().exits.load() == 0,
            "stop in the child releases, closes and ends nothing of the parent's");

    const int inits = fakeUsbCalls().inits.load();
    const int opens = fakeUsbCalls().opens.load();
    startCommunication(kRobots, 4);
    c.check(getCommunicationState() == SWARMLINK_NO_BASE_STATION,
            "the child of a parent holding the base station cannot open it");
    c.check(fakeUsbCalls().inits.load() == inits && fakeUsbCalls().opens.load() == opens,
            "the child leaves the copy of libusb's state alone");
    c.check(getIdFromAddress(kRobots[3]) == 3, "the child's start registers the robots all the same");
    return c.failed;
  });
  ASSERT_TRUE(status.has_value()) << "the child hung: it waited for a thread that only the parent has";
  EXPECT_EQ(*status, 0);

  EXPECT_EQ(getCommunicationState(), SWARMLINK_RUNNING);
  EXPECT_EQ(fakeUsbCalls().releases.load(), 0);
  const long transfers = fakeUsbCalls().transfers.load();
  EXPECT_TRUE(waitUntil([&] { return fakeUsbCalls().transfers.load() >= transfers + 10; }, 2s))
      << "the parent's thread goes on exchanging";
}

TEST_F(ForkTest, ChildOfAStoppedParentStartsAndStopsItsOwnCommunication) {
  startCommunication(kRobots, 4);
  stopCommunication();
  ASSERT_EQ(getCommunicationState(), SWARMLINK_STOPPED);

  const auto status = inChild([] {
    ChildChecks c;
    const int opens = fakeUsbCalls().opens.load();
    const int releases = fakeUsbCalls().releases.load();
    const long transfers = fakeUsbCalls().transfers.load();
    startCommunication(kRobots, 4);
    c.check(getCommunicationState() == SWARMLINK_RUNNING, "the child starts its own communication");
    c.check(fakeUsbCalls().opens.load() == opens + 1, "the child opens the base station itself");
    c.check(waitUntil([&] { return fakeUsbCalls().transfers.load() >= transfers + 10; }, 2s),
            "the child's own thread exchanges");
    stopCommunication();
    c.check(fakeUsbCalls().releases.load() == releases + 1, "the child releases what it claimed");
    c.check(getCommunicationState() == SWARMLINK_STOPPED, "and is stopped");
    return c.failed;
  });
  ASSERT_TRUE(status.has_value()) << "the child hung";
  EXPECT_EQ(*status, 0);
}

} // namespace
