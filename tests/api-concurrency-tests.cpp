// Application threads racing the exchange cycle. Each application thread owns some bits of flag
// byte 0 and switches them on and off as fast as it can; one more thread makes calibration
// requests, which the exchange cycle counts and retires in the same bytes. Neither side takes a
// lock, so a read-modify-write that is not atomic, or a retirement that swallows a fresh request,
// shows as an owned bit that is not what its thread last set, or as a request that went out in
// fewer than three packets of its group.
#include "library-fixture.h"
#include "virtual-base-station.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace swarmlink;
using namespace std::chrono_literals;
using swarmlink::sim::RecordedPacket;
using Clock = std::chrono::steady_clock;

constexpr int kRobots = 8; // two groups
constexpr std::array<int, kRobots> kAddresses = {0x0301, 0x0302, 0x0303, 0x0304,
                                                 0x0305, 0x0306, 0x0307, 0x0308};

// How long the application threads hammer, and the fewest exchanges that must happen meanwhile for
// the run to mean anything.
constexpr auto kHammerTime = 1s;
constexpr std::size_t kFewestPacketsWhileHammering = 40;
// Each owner's fewest operations: a loaded machine gives some thread fewer turns in kHammerTime,
// so the hammering goes on until each has made them (within kDeadline).
constexpr long kFewestOperations = 100;
constexpr auto kDeadline = 10s;

// Packet bytes of a slot.
std::size_t flagByte0(int slot) { return 1 + 15 * static_cast<std::size_t>(slot) + 3; }
std::size_t flagByte1(int slot) { return 1 + 15 * static_cast<std::size_t>(slot) + 7; }
std::size_t addressLow(int slot) { return 1 + 15 * static_cast<std::size_t>(slot) + 14; }

// The group a packet served, from the address in its first slot.
int groupOf(const RecordedPacket &p) { return (p.bytes[addressLow(0)] - 1) / 4; }

// ---------------------------------------------------------------------------------------------
// Bit owners
// ---------------------------------------------------------------------------------------------

struct FlagOperation {
  void (*apply)(int robotAddr);
  std::uint8_t set;
  std::uint8_t cleared;
};

struct BitOwner {
  const char *name;
  std::vector<FlagOperation> operations;
};

const std::vector<BitOwner> kOwners = {
    {"infrared",
     {{turnOnBackIR, 0x01, 0},
      {turnOffBackIR, 0, 0x01},
      {turnOnFrontIRs, 0x02, 0},
      {turnOffFrontIRs, 0, 0x02},
      {turnOnAllIRs, 0x03, 0},
      {turnOffAllIRs, 0, 0x03}}},
    {"tv-remote", {{enableTVRemote, 0x04, 0}, {disableTVRemote, 0, 0x04}}},
    {"obstacle-avoidance", {{enableObstacleAvoidance, 0x40, 0}, {disableObstacleAvoidance, 0, 0x40}}},
    {"cliff-avoidance", {{enableCliffAvoidance, 0x80, 0}, {disableCliffAvoidance, 0, 0x80}}},
};

constexpr std::uint8_t kSensorRequest = 0x10;   // flag byte 0
constexpr std::uint8_t kOdometryRequest = 0x01; // flag byte 1

// What one bit owner saw: per robot its bits as it last set them, and how often a read of its own
// bits showed something else (only this thread changes them, so every read must show its own).
struct OwnerResult {
  std::array<std::uint8_t, kRobots> last{};
  long operations = 0;
  long mismatches = 0;
  std::atomic<long> progress{0}; // operations, for the test's thread to watch while it runs
};

// Switches its bits of every robot at random until told to stop, and reads them back after every
// change.
void hammer(const BitOwner &owner, unsigned seed, const std::atomic<bool> &stop, OwnerResult &result) {
  std::uint8_t owned = 0;
  for (const FlagOperation &op : owner.operations) owned |= static_cast<std::uint8_t>(op.set | op.cleared);
  std::minstd_rand random(seed);
  while (!stop.load(std::memory_order_relaxed)) {
    const auto robot = static_cast<std::size_t>(random() % kRobots);
    const FlagOperation &op = owner.operations[random() % owner.operations.size()];
    op.apply(kAddresses[robot]);
    std::uint8_t &last = result.last[robot];
    last = static_cast<std::uint8_t>((last & ~op.cleared) | op.set);
    ++result.operations;
    result.progress.store(result.operations, std::memory_order_relaxed);
    for (std::size_t r = 0; r < kRobots; ++r) {
      if ((getFlagTX(kAddresses[r], 0) & owned) != result.last[r]) ++result.mismatches;
    }
    std::this_thread::yield(); // leave the exchange some processor on a small machine
  }
}

// One calibration request and the number of command packets the base station had received when
// the request call began and once it had returned.
struct Request {
  int robot;
  bool odometry;
  std::size_t began;
  std::size_t returned;
};

void requestCalibrations(unsigned seed, const std::atomic<bool> &stop,
                         const std::atomic<std::size_t> &received, std::vector<Request> &requests) {
  std::minstd_rand random(seed);
  while (!stop.load(std::memory_order_relaxed)) {
    const auto robot = static_cast<int>(random() % kRobots);
    const std::size_t began = received.load();
    switch (random() % 5) {
    case 0:
      calibrateSensorsForAll();
      for (int r = 0; r < kRobots; ++r) requests.push_back({r, false, began, received.load()});
      break;
    case 1:
    case 2:
      calibrateSensors(kAddresses[static_cast<std::size_t>(robot)]);
      requests.push_back({robot, false, began, received.load()});
      break;
    default:
      startOdometryCalibration(kAddresses[static_cast<std::size_t>(robot)]);
      requests.push_back({robot, true, began, received.load()});
      break;
    }
    // Requests land at every point of a cycle and of a three-packet run.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
  }
}

// ---------------------------------------------------------------------------------------------
// The test
// ---------------------------------------------------------------------------------------------

enum class Driver { CommunicationThread, TransferLoop };

class ApiConcurrency : public WireTest, public testing::WithParamInterface<Driver> {
 protected:
  bool carries(const RecordedPacket &p, const Request &q) const {
    const int slot = q.robot % 4;
    return q.odometry ? (p.bytes[flagByte1(slot)] & kOdometryRequest) != 0
                      : (p.bytes[flagByte0(slot)] & kSensorRequest) != 0;
  }

  // The packets of a group near a request's mark, each numbered and marked + when it carried the bit.
  std::string around(const std::vector<RecordedPacket> &packets, const std::vector<std::size_t> &group,
                     const Request &q) const {
    std::string text;
    for (std::size_t n : group) {
      if (n + 12 >= q.began && n <= q.returned + 12)
        text += std::to_string(n) + (carries(packets[n], q) ? "+ " : "- ");
    }
    return text;
  }
};

TEST_P(ApiConcurrency, NoOwnedBitIsLostAndEveryCalibrationRequestGoesOutThreeTimes) {
  setRobotAddresses(kAddresses.data(), kRobots);

  // The base station answers nothing; it only counts the command packets as they arrive. The
  // count is shared with the responder, which may still run after an early return of this test
  // until the fixture stops the exchange.
  const auto counted = std::make_shared<std::atomic<std::size_t>>(0);
  const std::atomic<std::size_t> &received = *counted;
  station.setResponder([counted](std::span<const std::uint8_t>) {
    counted->fetch_add(1);
    return std::vector<std::uint8_t>(64, 0);
  });

  // The exchange: either the library's own communication thread, or this test's thread running
  // the cycle back to back with the same group rotation, for more cycles per second.
  std::jthread loop;
  if (GetParam() == Driver::CommunicationThread) {
    startCommunication(kAddresses.data(), kRobots);
  } else {
    loop = std::jthread([](std::stop_token stop) {
      while (!stop.stop_requested()) {
        transferData();
        put(currPacketId, get(currPacketId) == 0 ? 1U : 0U);
      }
    });
  }
  ASSERT_TRUE(station.waitForPackets(4, 5000ms)) << "the exchange does not run";

  // Hammer.
  std::atomic<bool> stop{false};
  std::vector<OwnerResult> owners(kOwners.size());
  std::vector<Request> requests;
  const std::size_t receivedBefore = received.load();
  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (std::size_t n = 0; n < kOwners.size(); ++n)
      threads.emplace_back([&, n] { hammer(kOwners[n], static_cast<unsigned>(n + 1), stop, owners[n]); });
    threads.emplace_back([&] { requestCalibrations(99, stop, received, requests); });
    const auto ownerBehind = [&owners] {
      return std::any_of(owners.begin(), owners.end(),
                         [](const OwnerResult &o) { return o.progress.load() <= kFewestOperations; });
    };
    while (Clock::now() - start < kDeadline &&
           (Clock::now() - start < kHammerTime ||
            received.load() - receivedBefore < kFewestPacketsWhileHammering || ownerBehind()))
      std::this_thread::sleep_for(10ms);
    stop.store(true);
  }
  const std::size_t whileHammering = received.load() - receivedBefore;
  ASSERT_GE(whileHammering, kFewestPacketsWhileHammering)
      << "too few exchanges ran beside the application threads";
  ASSERT_FALSE(requests.empty());

  // Let the exchange retire the last requests, then two more cycles of each group.
  const auto drainStart = Clock::now();
  auto pendingRequest = [] {
    for (int a : kAddresses) {
      if ((getFlagTX(a, 0) & kSensorRequest) != 0 || (getFlagTX(a, 1) & kOdometryRequest) != 0) return true;
    }
    return false;
  };
  while (pendingRequest() && Clock::now() - drainStart < 5s) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(pendingRequest()) << "calibration requests were never retired";
  EXPECT_TRUE(station.waitForPackets(received.load() + 4, 5000ms));
  if (GetParam() == Driver::CommunicationThread) {
    stopCommunication();
  } else {
    loop.request_stop();
    loop.join();
  }

  const std::vector<RecordedPacket> packets = station.packets();
  ASSERT_EQ(packets.size(), received.load());

  // No owner ever read its bits other than it had set them, and none sat idle.
  for (std::size_t n = 0; n < kOwners.size(); ++n) {
    EXPECT_EQ(owners[n].mismatches, 0) << kOwners[n].name << " in " << owners[n].operations << " operations";
    EXPECT_GT(owners[n].operations, kFewestOperations) << kOwners[n].name;
  }

  // Every owned bit is as its thread last set it, in the table and in the last packet of the group.
  std::array<const RecordedPacket *, 2> lastOfGroup{};
  for (const RecordedPacket &p : packets) {
    const int g = groupOf(p);
    ASSERT_TRUE(g == 0 || g == 1) << "a packet of no known group";
    lastOfGroup[static_cast<std::size_t>(g)] = &p;
  }
  for (int r = 0; r < kRobots; ++r) {
    std::uint8_t expected = 0;
    for (const OwnerResult &owner : owners) expected |= owner.last[static_cast<std::size_t>(r)];
    const int address = kAddresses[static_cast<std::size_t>(r)];
    EXPECT_EQ(getFlagTX(address, 0), expected) << "robot " << r;
    EXPECT_EQ(getFlagTX(address, 1), 0) << "robot " << r;
    const RecordedPacket &p = *lastOfGroup[static_cast<std::size_t>(r / 4)];
    EXPECT_EQ(p.bytes[flagByte0(r % 4)], expected) << "robot " << r << " in its group's last packet";
    EXPECT_EQ(p.bytes[flagByte1(r % 4)], 0) << "robot " << r << " in its group's last packet";
  }

  // No packet ever carried a bit that nobody set (a torn or misplaced write would).
  for (std::size_t n = 0; n < packets.size(); ++n) {
    for (int slot = 0; slot < 4; ++slot) {
      EXPECT_EQ(packets[n].bytes[flagByte0(slot)] & 0x28, 0) << "packet " << n << " slot " << slot;
      EXPECT_EQ(packets[n].bytes[flagByte1(slot)] & 0xFE, 0) << "packet " << n << " slot " << slot;
    }
  }

  // Every request: among the packets of its group received after the call began, three
  // consecutive ones carry its bit, starting no later than the second packet received after the call
  // returned (the first of those may have been built before the bit was set). Packets received while
  // the call ran may carry it too.
  std::array<std::vector<std::size_t>, 2> ofGroup;
  for (std::size_t n = 0; n < packets.size(); ++n)
    ofGroup[static_cast<std::size_t>(groupOf(packets[n]))].push_back(n);
  int failures = 0;
  std::array<std::array<const Request *, 2>, kRobots> lastRequest{};
  for (const Request &q : requests) {
    lastRequest[static_cast<std::size_t>(q.robot)][q.odometry ? 1 : 0] = &q;
    const std::vector<std::size_t> &group = ofGroup[static_cast<std::size_t>(q.robot / 4)];
    const auto began = std::lower_bound(group.begin(), group.end(), q.began);
    const auto returned = std::lower_bound(began, group.end(), q.returned);
    bool ok = false;
    for (auto run = began; !ok && run <= returned + 1 && group.end() - run >= 3; ++run)
      ok = carries(packets[run[0]], q) && carries(packets[run[1]], q) && carries(packets[run[2]], q);
    if (!ok && ++failures <= 5) {
      ADD_FAILURE() << (q.odometry ? "odometry" : "sensor") << " calibration request of robot " << q.robot
                    << " made while packets " << q.began << " to " << q.returned
                    << " arrived did not go out in three consecutive packets of its group; its group's"
                    << " packets around it (+ carried the bit):\n"
                    << around(packets, group, q);
    }
  }
  EXPECT_EQ(failures, 0) << "of " << requests.size() << " requests";

  // After the last request of a robot the bit goes out no more than three times, plus the packet
  // that may have been on its way and carried it from an earlier request.
  for (int r = 0; r < kRobots; ++r) {
    for (const Request *q : lastRequest[static_cast<std::size_t>(r)]) {
      if (q == nullptr) continue;
      const std::vector<std::size_t> &group = ofGroup[static_cast<std::size_t>(r / 4)];
      std::size_t carrying = 0;
      for (auto it = std::lower_bound(group.begin(), group.end(), q->returned); it != group.end(); ++it)
        carrying += carries(packets[*it], *q) ? 1U : 0U;
      EXPECT_LE(carrying, 4U) << "robot " << r << (q->odometry ? " odometry" : " sensor");
    }
  }

  RecordProperty("packets_while_hammering", static_cast<int>(whileHammering));
  RecordProperty("calibration_requests", static_cast<int>(requests.size()));
}

INSTANTIATE_TEST_SUITE_P(ApiConcurrency, ApiConcurrency,
                         testing::Values(Driver::CommunicationThread, Driver::TransferLoop),
                         [](const testing::TestParamInfo<Driver> &param) {
                           return param.param == Driver::CommunicationThread ? "CommunicationThread"
                                                                             : "TransferLoop";
                         });

// ---------------------------------------------------------------------------------------------
// Commands that change several fields of a row at once
// ---------------------------------------------------------------------------------------------

// Slot bytes by offset: red 0, flag byte 0 at 3, the address at 13 and 14.
std::uint8_t slotByte(const RecordedPacket &p, int slot, int offset) {
  return p.bytes[1 + 15 * static_cast<std::size_t>(slot) + static_cast<std::size_t>(offset)];
}

class WholeCommands : public WireTest {
 protected:
  // Runs `application` on a thread of its own, over and over, while this thread runs exchange
  // cycles of group 0 back to back; returns the packets sent meanwhile.
  template <class Application> std::vector<RecordedPacket> raceTheExchange(Application application) {
    std::atomic<bool> stop{false};
    std::thread app([&] {
      while (!stop.load()) application();
    });
    const auto deadline = Clock::now() + kDeadline;
    while ((Clock::now() < deadline && station.packets().size() < 400) || station.packets().size() < 40) {
      transferData();
      if (Clock::now() > deadline + kDeadline) break;
    }
    stop.store(true);
    app.join();
    return station.packets();
  }
};

// Sleeping and waking as fast as the application can: every packet shows the robot asleep (the
// sleep form, whose flag byte 0 is the sleep bit alone) or awake (the normal form without the sleep
// bit), never the sleep form without the sleep bit (a slot of zeros: stopped and dark, not asleep)
// nor the sleep bit in the normal form. The flag byte and the sleep form change in one step.
TEST_F(WholeCommands, SleepAndWakeNeverGoOutHalfDone) {
  const std::array<int, 4> robots = {0x0401, 0x0402, 0x0403, 0x0404};
  setRobotAddresses(robots.data(), 4);
  setRed(robots[1], 10);
  setLeftSpeed(robots[1], 20);
  const auto packets = raceTheExchange([&] {
    enableSleep(robots[1]);
    disableSleep(robots[1]);
  });
  ASSERT_GE(packets.size(), 40U);
  int asleep = 0;
  int halfDone = 0;
  for (const RecordedPacket &p : packets) {
    const bool sleepForm = slotByte(p, 1, 0) == 0 && slotByte(p, 1, 5) == 0;
    const std::uint8_t flags = slotByte(p, 1, 3);
    asleep += sleepForm ? 1 : 0;
    if (sleepForm ? flags != 0x08 : (flags & 0x08) != 0) ++halfDone;
  }
  EXPECT_EQ(halfDone, 0) << "of " << packets.size() << " packets, " << asleep << " asleep";
}

// A new swarm put into the rows with its commands, again and again (iteration n: the addresses
// 0x4000 + 4 (n mod 4096) + slot, red n mod 256). A packet may carry a row's earlier commands to
// its new robot, as for any newly registered row, but never a new robot's command to the robot
// before it: the address goes into the row before the commands.
TEST_F(WholeCommands, ACompletePacketForAllNeverGoesToTheRowsPreviousRobot) {
  std::array<int, 4> addresses{};
  std::array<unsigned char, 4> red{}, green{}, blue{}, leds{};
  std::array<signed char, 4> left{}, right{};
  std::array<unsigned char, 8> flags{};
  for (int i = 0; i < 4; ++i) addresses[static_cast<std::size_t>(i)] = 0x4000 + i;
  setRobotAddresses(addresses.data(), 4);
  unsigned n = 0;
  const auto packets = raceTheExchange([&] {
    ++n;
    for (std::size_t i = 0; i < 4; ++i) {
      addresses[i] = static_cast<int>(0x4000 + 4 * (n % 4096) + i);
      red[i] = static_cast<unsigned char>(n);
    }
    setCompletePacketForAll(addresses.data(), red.data(), green.data(), blue.data(), flags.data(),
                            left.data(), right.data(), leds.data());
    // About a microsecond per iteration: a packet read across many iterations stays rare.
    const auto until = Clock::now() + 1us;
    while (Clock::now() < until) {}
  });
  ASSERT_GE(packets.size(), 40U);
  int ahead = 0;
  for (const RecordedPacket &p : packets) {
    for (int k = 0; k < 4; ++k) {
      const int address = slotByte(p, k, 13) << 8 | slotByte(p, k, 14);
      const unsigned iteration = static_cast<unsigned>(address - 0x4000) / 4;
      const auto newer = static_cast<std::uint8_t>(slotByte(p, k, 0) - iteration);
      if (newer >= 1 && newer <= 16) ++ahead; // the command of a later swarm than the address
    }
  }
  EXPECT_EQ(ahead, 0) << "of " << 4 * packets.size() << " slots";
}

} // namespace
