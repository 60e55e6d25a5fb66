// The library across fork(): the child has a copy of the memory but only the thread that forked,
// so it must own no communication thread, no base station and no traffic capture. libusb is
// replaced by a stand-in here (fake-libusb.cpp): umockdev's worker does not survive a fork, and the
// stand-in counts in each process what the link asked of libusb. Every test runs with the capture
// on and with transfers that take half a millisecond, so that forks land inside transfers and
// while the capture has records that are not written yet.
#include "capture.h"
#include "delivery.h"
#include "fake-libusb.h"
#include "reliability-support.h"
#include "robot-table.h"
#include "swarmlink-lib.h"
#include "temp-dir.h"

#include <gtest/gtest.h>

#include <pcap/pcap.h>
#include <pcap/usb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  // The child must not write out the parent's buffered output again. Only the test's own
  // streams: flushing every stream would write out the library's buffers too, which a program
  // that forks does not do, and hide what the child does with them.
  std::fflush(stdout);
  std::fflush(stderr);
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
  void SetUp() override {
    ::setenv(swarmlink::kCaptureVariable, capture_.c_str(), 1);
    swarmlink::test::setFakeTransferTime(500us);
  }
  void TearDown() override {
    stopCommunication();
    swarmlink::test::setFakeTransferTime(0us);
    ::unsetenv(swarmlink::kCaptureVariable);
  }

  swarmlink::test::TempDir dir_{"swarmlink-fork"};
  const std::string capture_ = dir_ / "traffic.pcap";
};

// The usbmon records of a capture file: URB id, event type ('S' or 'C'), time stamp.
struct CapturedEvent {
  std::uint64_t urb;
  char type;
  std::int64_t micros;
};

std::vector<CapturedEvent> readEvents(const std::string &path, std::string &error) {
  std::vector<CapturedEvent> events;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t *reader = pcap_open_offline(path.c_str(), errbuf);
  if (reader == nullptr) {
    error = errbuf;
    return events;
  }
  pcap_pkthdr *packet = nullptr;
  const u_char *bytes = nullptr;
  int status = 0;
  while ((status = pcap_next_ex(reader, &packet, &bytes)) == 1 &&
         packet->caplen >= sizeof(pcap_usb_header_mmapped)) {
    pcap_usb_header_mmapped header{};
    std::memcpy(&header, bytes, sizeof header);
    events.push_back({header.id, static_cast<char>(header.event_type),
                      static_cast<std::int64_t>(packet->ts.tv_sec) * 1000000 + packet->ts.tv_usec});
  }
  if (status == -1) error = pcap_geterr(reader);
  pcap_close(reader);
  return events;
}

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

// A fork costs about a second under ThreadSanitizer, which looks for races, not for duplicates.
#if defined(__SANITIZE_THREAD__)
constexpr int kCapturingChildren = 8;
#else
constexpr int kCapturingChildren = 200;
#endif

// Many children forked while the parent exchanges and captures, each stopping communication as a
// program's clean-up would: none may hang on a lock the parent's threads held at the fork, and
// none may write the parent's records that were not written yet. The parent's file then holds
// each of its transfers once, a submission and a completion, in time order.
TEST_F(ForkTest, ChildrenOfACapturingParentLeaveItsCaptureAlone) {
  // Longer transfers: the command's records wait for the reply's for a third of each cycle.
  swarmlink::test::setFakeTransferTime(1500us);
  const long before = fakeUsbCalls().transfers.load();
  startCommunication(kRobots, 4);
  ASSERT_TRUE(waitUntil([&] { return fakeUsbCalls().transfers.load() >= before + 10; }, 2s));
  for (int i = 0; i < kCapturingChildren; ++i) {
    const auto status = inChild([] {
      stopCommunication();
      return getCommunicationState() == SWARMLINK_STOPPED ? 0 : 1;
    });
    ASSERT_TRUE(status.has_value()) << "child " << i << " hung in stopCommunication";
    ASSERT_EQ(*status, 0) << "child " << i;
    std::this_thread::sleep_for(std::chrono::microseconds(137 * (i % 7))); // forks at every point of a cycle
  }
  stopCommunication();
  const long transfers = fakeUsbCalls().transfers.load() - before;

  std::string error;
  const std::vector<CapturedEvent> events = readEvents(capture_, error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(static_cast<long>(events.size()), 2 * transfers) << "a submission and a completion per transfer";
  std::map<std::uint64_t, std::string> types;
  for (const CapturedEvent &e : events) types[e.urb] += e.type;
  for (const auto &[urb, seen] : types) ASSERT_EQ(seen, "SC") << "URB " << urb;
  for (std::size_t i = 1; i < events.size(); ++i)
    ASSERT_LE(events[i - 1].micros, events[i].micros) << "record " << i << " goes back in time";
}

// A child forked while another thread of the parent waits for a confirmation, in the middle of a
// cycle that awaits that thread's reply: the child has neither the waiting thread nor the cycle.
// A waiter of the child must not take the parent's awaited reply for its own (it would poll a core
// for a reply that never comes), nor its own cycles wake for the parent's waiter.
TEST_F(ForkTest, ChildForgetsTheParentsConfirmationWaits) {
  using namespace swarmlink;
  const int robots[8] = {0x1301, 0x1302, 0x1303, 0x1304, 0x1305, 0x1306, 0x1307, 0x1308};
  startCommunication(robots, 8); // as a program does before it waits; sets up the fork handlers
  stopCommunication();
  constexpr int kRow = 5;
  constexpr std::uint32_t kGroup = 1;
  deliveryState[kRow].store(kDeliveryTwoSent);
  std::thread waiter([&] { waitForUpdate(robots[kRow], 3'000'000); });
  // The waiter counts itself before it resets the state.
  ASSERT_TRUE(waitUntil([] { return deliveryState[kRow].load() == kDeliveryReset; }, 2s));
  announceReplyAwaited(kGroup); // the send of group 1 went out; its reply is not processed yet

  const auto status = inChild([] {
    ChildChecks c;
    // The child's own cycle of group 1 (were it running) announces the send; nobody in the child
    // waits, so nothing may be awaited.
    announceReplyAwaited(kGroup);
    std::atomic<int> tests{0};
    const auto start = Clock::now();
    ConfirmationWait wait(readClock(), 300'000, groupOf(kRow));
    wait.until([&] {
      if (Clock::now() - start < 100ms) ++tests;
      return Awaiting::Reply;
    });
    // A waiter that sleeps tests once or twice (a signal may wake it); one that believes the
    // reply awaited polls it for 5 ms, thousands of times.
    c.check(tests.load() <= 20, "the child's waiter sleeps: no reply of the parent's is awaited for it");
    return c.failed;
  });
  deliveryState[kRow].store(kDeliveryConfirmed); // lets the parent's waiter go
  announceReplyProcessed(1);
  ASSERT_TRUE(status.has_value()) << "the child hung";
  EXPECT_EQ(*status, 0);
  waiter.join();
}

} // namespace
