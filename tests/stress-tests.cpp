// Concurrency stress: application threads call every command, query and delivery call on eight
// registered robots while the communication thread exchanges with the virtual base station and
// another thread pauses, resumes, stops and starts communication.
//
// Every field a thread writes has one owner, which keeps its own record of what it last wrote. The
// run stops all application threads at a rendezvous a few times per second; there the table must
// match the owners' records exactly (a lost read-modify-write or a stray store shows as a
// difference), the rows no call may touch must match their snapshot, and every calibration request
// made must have gone out in at least three command packets (counted in the packets the device
// recorded). The main thread then makes the whole-table writes (the ForAll setters, the complete
// packets for all, the single-robot send) that no owner could race with, and lets the run go on.
//
// Rows 0..3 (group 0) are shared bit by bit: one thread owns the infrared bits of their flag byte 0,
// another the remote, obstacle and cliff bits, a third their calibration requests, a fourth their
// colours, speeds and small LEDs. Rows 4..7 (group 1) belong to one thread for every command field,
// so that it can also make the whole-byte writes (sleep, flag reset, complete packet).
//
// Runs SWARMLINK_STRESS_SECONDS seconds (3 by default).
#include "library-fixture.h"
#include "reliability-support.h"
#include "robot-flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using namespace std::chrono_literals;
using swarmlink::get;
using swarmlink::put;
using swarmlink::test::flagByte;
using swarmlink::test::sleepForm;
using swarmlink::test::waitUntil;
using Clock = std::chrono::steady_clock;

constexpr int kRobots = 8;
constexpr std::array<int, kRobots> kAddresses{0x3301, 0x3302, 0x3303, 0x3304, 0x3305, 0x3306, 0x3307, 0x3308};
constexpr int kUnknownAddress = 0x7777;
constexpr std::uint8_t kIrBits = swarmlink::kFlag0BackIR | swarmlink::kFlag0FrontIRs;
constexpr std::uint8_t kBehaviourBits =
    swarmlink::kFlag0TVRemote | swarmlink::kFlag0ObstacleAvoidance | swarmlink::kFlag0CliffAvoidance;
constexpr std::uint8_t kUnnamedBit0 = 0x20;  // flag byte 0 bit 5: no call sets it
constexpr std::uint8_t kUnnamedBits1 = 0xFE; // flag byte 1 bits 1..7: no call sets them

double stressSeconds() {
  const char *text = std::getenv("SWARMLINK_STRESS_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 0.0;
  return seconds > 0 ? seconds : 3.0;
}

std::uint8_t byteFrom(std::mt19937 &random) { return static_cast<std::uint8_t>(random()); }
std::uint8_t colourStored(std::uint8_t value) { return std::min<std::uint8_t>(value, 100); }
std::uint8_t ledMask(int index) {
  return static_cast<std::uint8_t>((1U << (static_cast<unsigned>(index) & 31U)) & 0xFFU);
}

// Every per-robot field of row r, in a fixed order.
template <class Visit> void forEachField(int r, Visit &&visit) {
  using namespace swarmlink;
  visit(robotAddress[r]);
  visit(redLed[r]);
  visit(greenLed[r]);
  visit(blueLed[r]);
  visit(leftSpeed[r]);
  visit(rightSpeed[r]);
  visit(smallLeds[r]);
  visit(deliveryState[r]);
  for (auto &f : proxValue[r]) visit(f);
  for (auto &f : proxAmbientValue[r]) visit(f);
  for (auto &f : groundValue[r]) visit(f);
  for (auto &f : groundAmbientValue[r]) visit(f);
  visit(accX[r]);
  visit(accY[r]);
  visit(accZ[r]);
  visit(batteryAdc[r]);
  visit(batteryPercent[r]);
  visit(flagsRX[r]);
  visit(tvRemote[r]);
  visit(selector[r]);
  visit(leftMotSteps[r]);
  visit(rightMotSteps[r]);
  visit(robTheta[r]);
  visit(robXPos[r]);
  visit(robYPos[r]);
}

// Odometry: the responder never sends an odometry block, so these stay as filled in every row.
template <class Visit> void forEachOdometryField(int r, Visit &&visit) {
  using namespace swarmlink;
  visit(leftMotSteps[r]);
  visit(rightMotSteps[r]);
  visit(robTheta[r]);
  visit(robXPos[r]);
  visit(robYPos[r]);
}

// The fields that are made of several values: a robot's flags and its link-quality counts.
std::vector<double> compoundFields(int r) {
  using namespace swarmlink;
  const RobotFlags f = readFlags(r);
  const ExchangeCounts period = get(periodCounts[r]);
  const ExchangeCounts last = get(linkQuality[r]);
  return {static_cast<double>(f.flags[0]),
          static_cast<double>(f.flags[1]),
          static_cast<double>(f.sleepForm),
          static_cast<double>(f.sensorCalibrationPackets),
          static_cast<double>(f.odometryCalibrationPackets),
          static_cast<double>(period.address),
          static_cast<double>(period.exchanges),
          static_cast<double>(period.failed),
          static_cast<double>(last.address),
          static_cast<double>(last.exchanges),
          static_cast<double>(last.failed)};
}

std::vector<double> snapshot(int r, bool odometryOnly) {
  std::vector<double> values;
  const auto read = [&](auto &field) { values.push_back(static_cast<double>(field.load())); };
  if (odometryOnly) {
    forEachOdometryField(r, read);
  } else {
    forEachField(r, read);
    const std::vector<double> compound = compoundFields(r);
    values.insert(values.end(), compound.begin(), compound.end());
  }
  return values;
}

// A recognisable value in every field, so that a stray write anywhere shows.
void fillPattern(int r, bool odometryOnly) {
  int n = 0;
  const auto fill = [&](auto &field) {
    using T = typename std::remove_reference_t<decltype(field)>::value_type;
    field.store(static_cast<T>(r * 37 + 11 * ++n));
  };
  if (odometryOnly) {
    forEachOdometryField(r, fill);
  } else {
    forEachField(r, fill);
    const auto byte = [&] { return static_cast<std::uint8_t>(r * 37 + 11 * ++n); };
    swarmlink::RobotFlags flags;
    flags.flags[0] = byte();
    flags.flags[1] = byte();
    flags.sleepForm = byte();
    flags.sensorCalibrationPackets = byte();
    flags.odometryCalibrationPackets = byte();
    swarmlink::robotFlags[r].store(flags);
    const auto counts = [&] {
      return swarmlink::ExchangeCounts{r * 37 + 11 * ++n, static_cast<std::uint16_t>(byte()),
                                       static_cast<std::uint16_t>(byte())};
    };
    put(swarmlink::periodCounts[r], counts());
    put(swarmlink::linkQuality[r], counts());
  }
}

// Application threads stop here between calls when the main thread asks; every wait has a deadline.
class Rendezvous {
 public:
  explicit Rendezvous(int workers) : workers_(workers) {}

  // Between two calls of a worker: parks while a stop is asked for. False when the run is over
  // (or the main thread never came back, which the test then reports).
  bool checkpoint() {
    std::unique_lock lock(mutex_);
    if (!stopAsked_) return !over_;
    ++parked_;
    changed_.notify_all();
    const unsigned round = round_;
    if (!changed_.wait_for(lock, 60s, [&] { return round_ != round; })) {
      abandoned_ = true;
      return false;
    }
    return !over_;
  }

  // All workers parked: their records and the table are the main thread's until release().
  bool stopAll(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    stopAsked_ = true;
    return changed_.wait_for(lock, timeout, [&] { return parked_ == workers_; });
  }

  void release(bool over) {
    const std::lock_guard lock(mutex_);
    stopAsked_ = false;
    parked_ = 0;
    over_ = over;
    ++round_;
    changed_.notify_all();
  }

  bool abandoned() {
    const std::lock_guard lock(mutex_);
    return abandoned_;
  }

 private:
  const int workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopAsked_ = false;
  bool over_ = false;
  bool abandoned_ = false;
  int parked_ = 0;
  unsigned round_ = 0;
};

// Command values as their owner last wrote them.
struct CommandValues {
  std::uint8_t red = 0, green = 0, blue = 0, leds = 0;
  std::int8_t left = 0, right = 0;
};

struct WholeRow {
  CommandValues values;
  std::uint8_t flags0 = 0, flags1 = 0, sleep = 0;
};

// One calibration request and the span of time in which its packets must have gone out: from a
// moment the request bit was seen clear before it, to the moment it was seen clear again (cleared
// by the exchange cycle, after the packets that carried it had reached the device).
struct CalibrationWindow {
  int row;
  bool odometry;
  Clock::time_point from;
  Clock::time_point to;
};

class StressTest : public LibraryTest {
 protected:
  static constexpr int kWorkers = 8;

  void SetUp() override {
    LibraryTest::SetUp();
    for (int r = kRobots; r < swarmlink::kMaxRobots; ++r) {
      fillPattern(r, false);
      untouched[static_cast<std::size_t>(r)] = snapshot(r, false);
    }
    for (int r = 0; r < kRobots; ++r) {
      fillPattern(r, true);
      odometry[static_cast<std::size_t>(r)] = snapshot(r, true);
    }
  }

  // --- The owners ---------------------------------------------------------------------------

  void irOwner() {
    std::mt19937 random(1);
    while (rendezvous.checkpoint()) {
      const auto j = static_cast<std::size_t>(random() % 4);
      const int address = kAddresses[j];
      std::uint8_t &bits = irBits[j];
      switch (random() % 6) {
      case 0:
        turnOnBackIR(address), bits |= swarmlink::kFlag0BackIR;
        break;
      case 1:
        turnOffBackIR(address), bits &= static_cast<std::uint8_t>(~swarmlink::kFlag0BackIR);
        break;
      case 2:
        turnOnFrontIRs(address), bits |= swarmlink::kFlag0FrontIRs;
        break;
      case 3:
        turnOffFrontIRs(address), bits &= static_cast<std::uint8_t>(~swarmlink::kFlag0FrontIRs);
        break;
      case 4:
        turnOnAllIRs(address), bits = kIrBits;
        break;
      default:
        turnOffAllIRs(address), bits = 0;
        break;
      }
      ++calls;
    }
  }

  void behaviourOwner() {
    std::mt19937 random(2);
    while (rendezvous.checkpoint()) {
      const auto j = static_cast<std::size_t>(random() % 4);
      const int address = kAddresses[j];
      std::uint8_t &bits = behaviourBits[j];
      const auto on = [&](std::uint8_t bit) { bits |= bit; };
      const auto off = [&](std::uint8_t bit) { bits &= static_cast<std::uint8_t>(~bit); };
      switch (random() % 7) {
      case 0:
        enableTVRemote(address), on(swarmlink::kFlag0TVRemote);
        break;
      case 1:
        disableTVRemote(address), off(swarmlink::kFlag0TVRemote);
        break;
      case 2:
        enableObstacleAvoidance(address), on(swarmlink::kFlag0ObstacleAvoidance);
        break;
      case 3:
        disableObstacleAvoidance(address), off(swarmlink::kFlag0ObstacleAvoidance);
        break;
      case 4:
        enableCliffAvoidance(address), on(swarmlink::kFlag0CliffAvoidance);
        break;
      case 5:
        disableCliffAvoidance(address), off(swarmlink::kFlag0CliffAvoidance);
        break;
      default:
        disableSleep(address);
        break; // clears bit 3, which nobody sets on these rows
      }
      ++calls;
    }
  }

  // Asks for a calibration only while the request bit is clear, so that each request's packets
  // fall in a window of their own.
  void calibrationOwner() {
    std::mt19937 random(3);
    while (rendezvous.checkpoint()) {
      if (random() % 16 == 0) {
        bool allClear = true;
        for (int r = 0; r < 4; ++r) allClear = allClear && !requestPending(r, false);
        if (allClear) {
          const auto now = Clock::now();
          for (int r = 0; r < 4; ++r) closeWindow(r, false, now);
          calibrateSensorsForAll();
          for (int r = 0; r < 4; ++r) open[r][0] = now;
          requests += 4;
        }
      } else {
        const int r = static_cast<int>(random() % 4);
        const bool odo = random() % 2 == 1;
        if (!requestPending(r, odo)) {
          const auto now = Clock::now();
          closeWindow(r, odo, now);
          if (odo) {
            startOdometryCalibration(kAddresses[static_cast<std::size_t>(r)]);
          } else {
            calibrateSensors(kAddresses[static_cast<std::size_t>(r)]);
          }
          open[r][odo ? 1 : 0] = now;
          ++requests;
        }
      }
      ++calls;
      std::this_thread::sleep_for(200us); // a request lives for three cycles of its group
    }
  }

  void valueOwner() {
    std::mt19937 random(4);
    while (rendezvous.checkpoint()) {
      const auto j = static_cast<std::size_t>(random() % 4);
      const int address = kAddresses[j];
      CommandValues &v = values[j];
      const std::uint8_t byte = byteFrom(random);
      const auto signedByte = static_cast<std::int8_t>(byte);
      switch (random() % 9) {
      case 0:
        setLeftSpeed(address, signedByte), v.left = signedByte;
        break;
      case 1:
        setRightSpeed(address, signedByte), v.right = signedByte;
        break;
      case 2:
        setRed(address, byte), v.red = colourStored(byte);
        break;
      case 3:
        setGreen(address, byte), v.green = colourStored(byte);
        break;
      case 4:
        setBlue(address, byte), v.blue = colourStored(byte);
        break;
      case 5:
        turnOnSmallLeds(address), v.leds = 0xFF;
        break;
      case 6:
        turnOffSmallLeds(address), v.leds = 0;
        break;
      default: {
        const int index = static_cast<int>(random() % 12); // 8..11 fall outside the byte
        const bool state = random() % 2 == 1;
        setSmallLed(address, index, state ? 1 : 0);
        v.leds = state ? static_cast<std::uint8_t>(v.leds | ledMask(index))
                       : static_cast<std::uint8_t>(v.leds & ~ledMask(index));
        break;
      }
      }
      ++calls;
    }
  }

  void wholeRowOwner() {
    std::mt19937 random(5);
    while (rendezvous.checkpoint()) {
      const auto j = static_cast<std::size_t>(random() % 4);
      const int address = kAddresses[4 + j];
      WholeRow &w = whole[j];
      switch (random() % 9) {
      case 0: {
        const std::uint8_t flags[2] = {byteFrom(random), byteFrom(random)};
        CommandValues v{byteFrom(random),
                        byteFrom(random),
                        byteFrom(random),
                        byteFrom(random),
                        static_cast<std::int8_t>(random()),
                        static_cast<std::int8_t>(random())};
        setCompletePacket(address, v.red, v.green, v.blue, flags, v.left, v.right, v.leds);
        w.values = v; // stored unchanged: colours are not cut here
        w.flags0 = flags[0];
        w.flags1 = flags[1];
        break;
      }
      case 1:
        enableSleep(address), w.flags0 = swarmlink::kFlag0Sleep, w.sleep = 1;
        break;
      case 2:
        disableSleep(address), w.flags0 &= static_cast<std::uint8_t>(~swarmlink::kFlag0Sleep), w.sleep = 0;
        break;
      case 3:
        resetFlagTX(address), w.flags0 = 0, w.flags1 = 0;
        break;
      case 4:
        turnOnAllIRs(address), w.flags0 |= kIrBits;
        break;
      case 5:
        enableCliffAvoidance(address), w.flags0 |= swarmlink::kFlag0CliffAvoidance;
        break;
      case 6:
        startOdometryCalibration(address), w.flags1 |= swarmlink::kFlag1CalibrateOdometry;
        break;
      case 7: {
        const std::uint8_t red = byteFrom(random);
        setRed(address, red), w.values.red = colourStored(red);
        const auto left = static_cast<std::int8_t>(random());
        setLeftSpeed(address, left), w.values.left = left;
        break;
      }
      default: {
        const int index = static_cast<int>(random() % 8);
        setSmallLed(address, index, 1), w.values.leds |= ledMask(index);
        break;
      }
      }
      ++calls;
    }
  }

  // Queries race the decoding: each value must still be one the wire can carry, and the lookup
  // must always find the row each address was registered in.
  void querier(unsigned seed) {
    std::mt19937 random(seed);
    while (rendezvous.checkpoint()) {
      const auto i = static_cast<std::size_t>(random() % kRobots);
      const int a = kAddresses[i];
      const auto s16 = [](int v) { return v >= -32768 && v <= 32767; };
      const auto byte = [](int v) { return v >= 0 && v <= 255; };
      const auto bit = [](int v) { return v == 0 || v == 1; };
      bool ok = getIdFromAddress(a) == static_cast<int>(i) && getIdFromAddress(kUnknownAddress) == -1;
      const int index = static_cast<int>(random() % 8);
      ok = ok && s16(getProximity(a, index)) && s16(getProximityAmbient(a, index));
      ok = ok && s16(getGround(a, index % 4)) && s16(getGroundAmbient(a, index % 4));
      ok = ok && s16(getAccX(a)) && s16(getAccY(a)) && s16(getAccZ(a)) && s16(getBatteryAdc(a));
      const int percent = getBatteryPercent(a);
      const int angle = getVerticalAngle(a);
      ok = ok && percent >= 0 && percent <= 100 && angle >= 0 && angle <= 359;
      ok = ok && byte(getSelector(a)) && byte(getTVRemoteCommand(a)) && byte(getFlagRX(a));
      ok = ok && byte(getFlagTX(a, 0)) && byte(getFlagTX(a, 1));
      ok = ok && bit(robotIsCharging(a)) && bit(robotIsCharged(a)) && bit(buttonIsPressed(a));
      const double quality = getRFQuality(a);
      ok = ok && quality >= 0.0 && quality <= 100.0;
      // Odometry is never reported here: the filled values must read back unchanged.
      const std::vector<double> &odo = odometry[i];
      ok = ok && getLeftMotSteps(a) == odo[0] && getRightMotSteps(a) == odo[1] && getOdomTheta(a) == odo[2];
      ok = ok && getOdomXpos(a) == odo[3] && getOdomYpos(a) == odo[4];
      int one[8] = {};
      getAllProximity(a, one);
      getAllProximityAmbient(a, one);
      getAllGround(a, one);
      getAllGroundAmbient(a, one);
      ok = ok && std::all_of(one, one + 4, s16);
      // Exactly as many rows as are registered are written; the sentinel row behind them stays.
      int all[kRobots + 1][8];
      int ground[kRobots + 1][4];
      for (auto &row : all) std::fill(std::begin(row), std::end(row), 0x55555);
      for (auto &row : ground) std::fill(std::begin(row), std::end(row), 0x55555);
      switch (random() % 4) {
      case 0:
        getAllProximityFromAll(all);
        break;
      case 1:
        getAllProximityAmbientFromAll(all);
        break;
      case 2:
        getAllGroundFromAll(ground);
        break;
      default:
        getAllGroundAmbientFromAll(ground);
        break;
      }
      ok = ok && all[kRobots][0] == 0x55555 && ground[kRobots][0] == 0x55555;
      ok = ok && getProximity(kUnknownAddress, 0) == -1 && getRFQuality(kUnknownAddress) == -1.0;
      if (!ok) ++violations;
      ++calls;
    }
  }

  // A confirmation, once given, holds until this thread (the only one resetting) resets it again.
  void deliveryUser() {
    std::mt19937 random(7);
    while (rendezvous.checkpoint()) {
      const int a = kAddresses[random() % kRobots];
      bool ok = messageIsSent(kUnknownAddress) == -1 && waitForUpdate(kUnknownAddress, 1000) == -1;
      if (random() % 2 == 0) {
        resetMessageIsSentFlag(a);
        const signed char sent = messageIsSent(a);
        ok = ok && (sent == 0 || sent == 1);
      } else {
        const int result = waitForUpdate(a, 30000);
        ok = ok && (result == 0 || result == 1);
        if (result == 0) {
          ok = ok && messageIsSent(a) == 1;
          ++confirmations;
        }
      }
      if (!ok) ++violations;
      ++calls;
    }
  }

  // Leaves communication running and unpaused whenever it reaches the rendezvous.
  void controller() {
    std::mt19937 random(8);
    while (rendezvous.checkpoint()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2 + random() % 20));
      if (random() % 3 == 0) {
        stopCommunication();
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
        startCommunication(kAddresses.data(), kRobots);
        ++restarts;
      } else {
        stopTransferData();
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 10));
        resumeTransferData();
        ++pauses;
      }
    }
  }

  // --- The main thread at the rendezvous ---------------------------------------------------

  bool requestPending(int r, bool odo) {
    const int flags = getFlagTX(kAddresses[static_cast<std::size_t>(r)], odo ? 1 : 0);
    return (flags & (odo ? swarmlink::kFlag1CalibrateOdometry : swarmlink::kFlag0CalibrateSensors)) != 0;
  }

  void closeWindow(int r, bool odo, Clock::time_point now) {
    auto &from = open[r][odo ? 1 : 0];
    if (from == Clock::time_point{}) return;
    windows.push_back({r, odo, from, now});
    from = {};
  }

  void checkTable(int round) {
    using namespace swarmlink;
    SCOPED_TRACE("rendezvous " + std::to_string(round));
    EXPECT_EQ(get(currNumRobots), static_cast<std::uint32_t>(kRobots));
    for (int r = 0; r < kRobots; ++r) {
      const auto j = static_cast<std::size_t>(r % 4);
      SCOPED_TRACE("row " + std::to_string(r));
      EXPECT_EQ(get(robotAddress[r]), kAddresses[static_cast<std::size_t>(r)]);
      EXPECT_EQ(snapshot(r, true), odometry[static_cast<std::size_t>(r)]);
      const CommandValues &v = r < 4 ? values[j] : whole[j].values;
      EXPECT_EQ(get(redLed[r]), v.red);
      EXPECT_EQ(get(greenLed[r]), v.green);
      EXPECT_EQ(get(blueLed[r]), v.blue);
      EXPECT_EQ(get(smallLeds[r]), v.leds);
      EXPECT_EQ(get(leftSpeed[r]), v.left);
      EXPECT_EQ(get(rightSpeed[r]), v.right);
      if (r < 4) {
        // Every request retired, every owner's bits as it left them.
        EXPECT_EQ(flagByte(r, 0), irBits[j] | behaviourBits[j] | unnamed0[j]);
        EXPECT_EQ(flagByte(r, 1), unnamed1[j]);
        EXPECT_EQ(sleepForm(r), 0);
      } else {
        // Calibration bits are the exchange cycle's to clear (and the calibration owner's to set).
        EXPECT_EQ(flagByte(r, 0) & ~kFlag0CalibrateSensors, whole[j].flags0 & ~kFlag0CalibrateSensors);
        EXPECT_EQ(flagByte(r, 1) & ~kFlag1CalibrateOdometry, whole[j].flags1 & ~kFlag1CalibrateOdometry);
        EXPECT_EQ(sleepForm(r), whole[j].sleep);
      }
    }
    for (int r = kRobots; r < kMaxRobots; ++r)
      EXPECT_EQ(snapshot(r, false), untouched[static_cast<std::size_t>(r)]) << "row " << r;
  }

  // The writes that cover several owners' fields at once, made while every owner is parked; the
  // owners' records follow them.
  void wholeTableWrites(std::mt19937 &random) {
    std::array<signed char, kRobots> left{}, right{};
    std::array<unsigned char, kRobots> red{}, green{}, blue{}, leds{};
    std::array<unsigned char, 2 * kRobots> flags{};
    const auto fill = [&](auto &array) {
      for (auto &x : array) x = static_cast<std::remove_reference_t<decltype(x)>>(random());
    };
    fill(left), fill(right), fill(red), fill(green), fill(blue);
    setLeftSpeedForAll(left.data());
    setRightSpeedForAll(right.data());
    setRedForAll(red.data()); // cuts the caller's array to what it stored
    setGreenForAll(green.data());
    setBlueForAll(blue.data());
    for (std::size_t i = 0; i < kRobots; ++i) {
      CommandValues &v = i < 4 ? values[i] : whole[i - 4].values;
      v = {red[i], green[i], blue[i], v.leds, left[i], right[i]};
    }

    if (random() % 2 == 0) {
      fill(left), fill(right), fill(red), fill(green), fill(blue), fill(leds), fill(flags);
      for (std::size_t i = 0; i < 4; ++i) {
        // No request, no sleep on the shared rows: their bookkeeping stays the owners'.
        flags[2 * i] &=
            static_cast<unsigned char>(~(swarmlink::kFlag0CalibrateSensors | swarmlink::kFlag0Sleep));
        flags[2 * i + 1] &= static_cast<unsigned char>(~swarmlink::kFlag1CalibrateOdometry);
      }
      setCompletePacketForAll(kAddresses.data(), red.data(), green.data(), blue.data(), flags.data(),
                              left.data(), right.data(), leds.data());
      for (std::size_t i = 0; i < kRobots; ++i) {
        const CommandValues v{red[i], green[i], blue[i], leds[i], left[i], right[i]};
        if (i < 4) {
          values[i] = v;
          adoptSharedFlags(i, flags[2 * i], flags[2 * i + 1]);
        } else {
          whole[i - 4].values = v;
          whole[i - 4].flags0 = flags[2 * i];
          whole[i - 4].flags1 = flags[2 * i + 1];
        }
      }
    }

    if (random() % 3 == 0) {
      // The single-robot send registers robot 0 alone; the swarm is registered again after it.
      const unsigned char f[2] = {static_cast<unsigned char>(byteFrom(random) & 0xE7),
                                  static_cast<unsigned char>(byteFrom(random) & 0xFE)};
      const CommandValues v{byteFrom(random),
                            byteFrom(random),
                            byteFrom(random),
                            byteFrom(random),
                            static_cast<std::int8_t>(random()),
                            static_cast<std::int8_t>(random())};
      EXPECT_EQ(
          sendMessageToRobot(kAddresses[0], v.red, v.green, v.blue, f, v.left, v.right, v.leds, 3000000), 0);
      values[0] = v;
      adoptSharedFlags(0, f[0], f[1]);
      setRobotAddresses(kAddresses.data(), kRobots);
      ++singleSends;
    }
    for (int r = 0; r < kRobots; ++r) setRobotAddress(r, kAddresses[static_cast<std::size_t>(r)]);
  }

  void adoptSharedFlags(std::size_t j, std::uint8_t flags0, std::uint8_t flags1) {
    irBits[j] = flags0 & kIrBits;
    behaviourBits[j] = flags0 & kBehaviourBits;
    unnamed0[j] = flags0 & kUnnamedBit0;
    unnamed1[j] = flags1 & kUnnamedBits1;
  }

  // Each request went out in at least three packets of its group within its window.
  void checkCalibrationPackets() {
    const auto packets = station.packets();
    std::size_t shortest = 1000;
    for (const CalibrationWindow &w : windows) {
      std::size_t carried = 0;
      for (const auto &p : packets) {
        const std::uint8_t *slot = p.bytes.data() + 1 + 15 * w.row;
        // A packet of group 0 carries row 0's address in slot 0.
        if (p.bytes[1 + 13] != 0x33 || p.bytes[1 + 14] != 0x01) continue;
        if (p.time <= w.from || p.time > w.to) continue;
        const bool bit = w.odometry ? (slot[7] & swarmlink::kFlag1CalibrateOdometry) != 0
                                    : (slot[3] & swarmlink::kFlag0CalibrateSensors) != 0;
        if (bit) ++carried;
      }
      shortest = std::min(shortest, carried);
      EXPECT_GE(carried, 3U) << "row " << w.row << (w.odometry ? " odometry" : " sensor") << " request";
    }
    std::cout << "calibration requests checked: " << windows.size()
              << ", fewest packets carrying one: " << shortest << "\n";
  }

  // Answers with random sensor blocks (types 3..6), blocks without data (8..255) and now and then no
  // answer; never an odometry block.
  std::vector<std::uint8_t> respond(std::mt19937 &random) {
    std::vector<std::uint8_t> reply(64);
    for (auto &b : reply) b = byteFrom(random);
    for (std::size_t k = 0; k < 4; ++k) {
      const auto pick = static_cast<unsigned>(random() % 10);
      reply[16 * k] = pick == 0   ? 0
                      : pick <= 8 ? static_cast<std::uint8_t>(3 + pick % 4)
                                  : static_cast<std::uint8_t>(8 + random() % 248);
    }
    return reply;
  }

  swarmlink::sim::VirtualBaseStation station;
  Rendezvous rendezvous{kWorkers};

  std::array<std::vector<double>, swarmlink::kMaxRobots> untouched;
  std::array<std::vector<double>, kRobots> odometry; // filled before the threads start, then read only

  // The owners' records (read and written by the main thread only at the rendezvous).
  std::array<std::uint8_t, 4> irBits{}, behaviourBits{}, unnamed0{}, unnamed1{};
  std::array<CommandValues, 4> values{};
  std::array<WholeRow, 4> whole{};
  Clock::time_point open[4][2]{};
  std::vector<CalibrationWindow> windows;

  std::atomic<std::uint64_t> calls{0}, violations{0}, confirmations{0}, requests{0};
  std::atomic<unsigned> restarts{0}, pauses{0}, singleSends{0};
};

TEST_F(StressTest, ThreadsFaultlessWhileTheExchangeRunsPausesAndRestarts) {
  std::mt19937 replies(99);
  station.setResponder([&](std::span<const std::uint8_t>) { return respond(replies); });
  startCommunication(kAddresses.data(), kRobots);

  std::vector<std::thread> threads;
  threads.emplace_back([this] { irOwner(); });
  threads.emplace_back([this] { behaviourOwner(); });
  threads.emplace_back([this] { calibrationOwner(); });
  threads.emplace_back([this] { valueOwner(); });
  threads.emplace_back([this] { wholeRowOwner(); });
  threads.emplace_back([this] { querier(6); });
  threads.emplace_back([this] { deliveryUser(); });
  threads.emplace_back([this] { controller(); });
  ASSERT_EQ(threads.size(), static_cast<std::size_t>(kWorkers));

  std::mt19937 random(10);
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stressSeconds()));
  int round = 0;
  bool over = false;
  while (!over) {
    std::this_thread::sleep_for(250ms); // the threads run freely meanwhile
    over = Clock::now() >= end;
    if (!rendezvous.stopAll(30s)) {
      ADD_FAILURE() << "an application thread did not reach the rendezvous";
      rendezvous.release(true);
      break;
    }
    // Communication runs (the controller left it so): every pending request retires within a few
    // cycles of its group.
    const bool retired = waitUntil(
        [this] {
          for (int r = 0; r < 4; ++r)
            if (requestPending(r, false) || requestPending(r, true)) return false;
          return true;
        },
        5s);
    EXPECT_TRUE(retired) << "a calibration request was never retired";
    const auto now = Clock::now();
    for (int r = 0; r < 4; ++r) closeWindow(r, false, now), closeWindow(r, true, now);
    checkTable(++round);
    if (!over) wholeTableWrites(random);
    rendezvous.release(over);
  }
  for (auto &t : threads) t.join();
  stopCommunication();
  EXPECT_FALSE(rendezvous.abandoned());

  EXPECT_EQ(violations.load(), 0U);
  checkCalibrationPackets();
  EXPECT_GT(confirmations.load(), 0U);
  EXPECT_GT(restarts.load(), 0U);
  std::cout << "stress: " << kWorkers << " application threads for "
            << std::chrono::duration<double>(Clock::now() - start).count() << " s, " << calls.load()
            << " calls, " << round << " rendezvous, " << station.packets().size() << " packets, "
            << requests.load() << " calibration requests, " << confirmations.load() << " confirmations, "
            << restarts.load() << " restarts, " << pauses.load() << " pauses, " << singleSends.load()
            << " single-robot sends\n";
}

} // namespace
