// The facts of the wire format that live outside the library (the simulated robot's firmware, the
// Python package's checks and bit names, the Wireshark dissector) held against the library itself.
// Each copy is read the way it is used: the simulated robot receives the command bytes that the
// library built, the Python package is asked by python3 which speeds it lets through, and tshark
// decodes a capture of the library's packets with the dissector.
#include "child-process.h"
#include "exchange.h"
#include "robot-model.h"
#include "robot-queries.h"
#include "robot-table.h"
#include "swarmlink-lib.h"
#include "temp-dir.h"
#include "usbmon-capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using swarmlink::test::CaptureWriter;
using swarmlink::test::ChildInput;
using swarmlink::test::ChildProcess;
using swarmlink::test::environmentWith;
using swarmlink::test::TempDir;
namespace lib = swarmlink;
namespace sim = swarmlink::sim;

// What the library means a speed to do on the robot: the speed itself, except -128, which has no
// 7-bit magnitude, goes out as 0x00 and stops the wheel.
int meantSpeed(int v) { return v == -128 ? 0 : v; }

// One bit of the wire with its name in every copy (nullptr where a copy has no name for it).
struct Bit {
  const char *what;
  std::uint8_t library;
  std::uint8_t simulator;
  const char *dissectorField;
  const char *pythonName;
};

constexpr int kFlagByte0 = 0;
constexpr int kFlagByte1 = 1;
struct FlagBit : Bit {
  int flagByte;
};

const FlagBit kFlagBits[] = {
    {{"back IR", lib::kFlag0BackIR, sim::kFlag0BackIR, "swarmlink.slot.back_ir", "_BACK_IR"}, kFlagByte0},
    {{"front IRs", lib::kFlag0FrontIRs, sim::kFlag0FrontIRs, "swarmlink.slot.front_ir", "_FRONT_IRS"},
     kFlagByte0},
    {{"TV remote", lib::kFlag0TVRemote, sim::kFlag0TVRemote, "swarmlink.slot.tv_remote", "_TV_REMOTE"},
     kFlagByte0},
    {{"sleep", lib::kFlag0Sleep, sim::kFlag0Sleep, "swarmlink.slot.sleep", "_SLEEP"}, kFlagByte0},
    {{"sensor calibration", lib::kFlag0CalibrateSensors, sim::kFlag0CalibrateSensors,
      "swarmlink.slot.calibrate_sensors", nullptr},
     kFlagByte0},
    {{"obstacle avoidance", lib::kFlag0ObstacleAvoidance, sim::kFlag0ObstacleAvoidance,
      "swarmlink.slot.obstacle_avoidance", "_OBSTACLE_AVOIDANCE"},
     kFlagByte0},
    {{"cliff avoidance", lib::kFlag0CliffAvoidance, sim::kFlag0CliffAvoidance,
      "swarmlink.slot.cliff_avoidance", "_CLIFF_AVOIDANCE"},
     kFlagByte0},
    {{"odometry calibration", lib::kFlag1CalibrateOdometry, sim::kFlag1CalibrateOdometry,
      "swarmlink.slot.calibrate_odometry", nullptr},
     kFlagByte1},
};

const Bit kStatusBits[] = {
    {"charging", lib::kStatusCharging, sim::kStatusCharging, "swarmlink.block.charging", "_CHARGING"},
    {"button", lib::kStatusButton, sim::kStatusButton, "swarmlink.block.button", "_BUTTON"},
    {"charged", lib::kStatusCharged, sim::kStatusCharged, "swarmlink.block.charged", "_CHARGED"},
};

// --- The library's packets ----------------------------------------------------------------------

constexpr int kFirstAddress = 0x4000;

struct SlotCommand {
  int left = 0, right = 0;
  std::uint8_t flags0 = 0, flags1 = 0;
};

// The command packet the library builds for group 0 with these four slots, through the public
// calls and the library's own packet builder. Every slot lights red, so that no slot looks like
// the sleep form (all command bytes but flag byte 0 zero) whatever its speeds.
std::vector<std::uint8_t> libraryPacket(const std::array<SlotCommand, 4> &slots) {
  lib::resetRobotTableForTesting();
  const int addresses[4] = {kFirstAddress, kFirstAddress + 1, kFirstAddress + 2, kFirstAddress + 3};
  setRobotAddresses(addresses, 4);
  for (int k = 0; k < 4; ++k) {
    const SlotCommand &c = slots[static_cast<std::size_t>(k)];
    const unsigned char flags[2] = {c.flags0, c.flags1};
    setCompletePacket(addresses[k], 1, 0, 0, flags, static_cast<signed char>(c.left),
                      static_cast<signed char>(c.right), 0);
  }
  lib::TX_buffer[0] = lib::kHeaderByte; // as startCommunication writes it
  lib::buildCommandPacket(0);
  return {lib::TX_buffer, lib::TX_buffer + lib::kPacketSize};
}

constexpr std::size_t slotStart(int k) {
  return 1 + std::size_t{lib::kSlotSize} * static_cast<std::size_t>(k);
}

// Slot k's command bytes (slot offsets 0..7), as the base station relays them to the robot.
std::span<const std::uint8_t, sim::kCommandBytes> commandBytesOfSlot(const std::vector<std::uint8_t> &packet,
                                                                     int k) {
  return std::span<const std::uint8_t, sim::kCommandBytes>(slotStart(k) + packet.data(), sim::kCommandBytes);
}

// Every speed -128..127 once, two to a slot (right, then left), in packets of four slots.
struct SpeedPackets {
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<int> speeds; // in the order the slots carry them: right then left, slot by slot
};

SpeedPackets speedPackets() {
  SpeedPackets result;
  for (int v = -128; v <= 127; v += 8) {
    std::array<SlotCommand, 4> slots{};
    for (int k = 0; k < 4; ++k) {
      slots[static_cast<std::size_t>(k)].right = v + 2 * k;
      slots[static_cast<std::size_t>(k)].left = v + 2 * k + 1;
      result.speeds.push_back(v + 2 * k);
      result.speeds.push_back(v + 2 * k + 1);
    }
    result.packets.push_back(libraryPacket(slots));
  }
  return result;
}

// One slot per flag bit, that bit alone set.
std::vector<std::vector<std::uint8_t>> flagPackets() {
  std::vector<std::vector<std::uint8_t>> packets;
  std::array<SlotCommand, 4> slots{};
  std::size_t k = 0;
  for (const FlagBit &bit : kFlagBits) {
    (bit.flagByte == kFlagByte0 ? slots[k].flags0 : slots[k].flags1) = bit.library;
    if (++k == slots.size()) {
      packets.push_back(libraryPacket(slots));
      slots = {};
      k = 0;
    }
  }
  if (k > 0) packets.push_back(libraryPacket(slots));
  return packets;
}

// A reply packet whose four blocks are proximity blocks (type 3, the one that carries the status
// byte), block k with status bit k alone set (none in the last block).
std::vector<std::uint8_t> statusReply() {
  std::vector<std::uint8_t> reply(lib::kPacketSize);
  for (std::size_t k = 0; k < 4; ++k) {
    reply[16 * k] = 3;
    reply[16 * k + 15] = k < std::size(kStatusBits) ? kStatusBits[k].library : 0;
  }
  return reply;
}

// --- The dissector, through tshark -----------------------------------------------------------------

struct DissectedField {
  std::string name, show, showname;
};

// Every swarmlink field of the capture in document order, as tshark's PDML gives them.
std::vector<DissectedField> dissect(const std::filesystem::path &capture) {
  ChildProcess tshark({.argv = {TSHARK_PATH, "-n", "-r", capture.string(), "-X",
                                std::string("lua_script:") + DISSECTOR_PATH, "-T", "pdml"},
                       .environment = environmentWith({}),
                       .input = ChildInput::Null});
  const auto status = tshark.awaitExitCode(std::chrono::steady_clock::now() + 90s);
  EXPECT_EQ(status, 0) << tshark.err();
  std::vector<DissectedField> fields;
  const std::regex field(R"re(<field name="(swarmlink\.[^"]*)" showname="([^"]*)"[^>]*? show="([^"]*)")re");
  const std::string out = tshark.out();
  for (auto it = std::sregex_iterator(out.begin(), out.end(), field); it != std::sregex_iterator(); ++it)
    fields.push_back({(*it)[1], (*it)[3], (*it)[2]});
  return fields;
}

std::vector<DissectedField> named(const std::vector<DissectedField> &all, const std::string &name) {
  std::vector<DissectedField> result;
  std::copy_if(all.begin(), all.end(), std::back_inserter(result),
               [&](const DissectedField &f) { return f.name == name; });
  return result;
}

// --- The Python package, through python3 ----------------------------------------------------------

constexpr const char *kPythonProgram = R"py(
import json
from swarmlink import _validate, robot

def verdict(check):
    try:
        check()
        return "ok"
    except ValueError as e:
        return "ValueError: " + str(e)

speeds = {}
for v in range(-128, 128):
    speeds[v] = [verdict(lambda: _validate.in_range(v, _validate.SPEED_RANGE, "a wheel speed")),
                 verdict(lambda: _validate.per_robot([v], 1, _validate.SPEED_RANGE, "left speeds"))]
names = [n for n in vars(robot) if n[:1] == "_" and n[1:].isupper()]
print(json.dumps({"speeds": speeds, "bits": {n: getattr(robot, n) for n in names}}))
)py";

json askPython() {
  std::vector<std::string> settings = {"PYTHONPATH=" PYTHON_SOURCE_DIR, "PYTHONDONTWRITEBYTECODE=1",
                                       "SWARMLINK_LIBRARY=" SWARMLINK_LIBRARY_PATH};
  if (!std::string(PYTHON_PRELOAD).empty()) {
    // The interpreter's own allocations at exit are not this project's leaks.
    const char *asan = std::getenv("ASAN_OPTIONS");
    settings.push_back(std::string("LD_PRELOAD=") + PYTHON_PRELOAD);
    settings.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                       "detect_leaks=0:verify_asan_link_order=0");
  }
  ChildProcess python({.argv = {PYTHON3_PATH, "-c", kPythonProgram},
                       .environment = environmentWith(settings),
                       .input = ChildInput::Null});
  const auto status = python.awaitExitCode(std::chrono::steady_clock::now() + 60s);
  EXPECT_EQ(status, 0) << python.err();
  try {
    return json::parse(python.out());
  } catch (const json::exception &e) {
    ADD_FAILURE() << "python3's answer: " << e.what() << "\n" << python.out();
    return json::object();
  }
}

// --- The tests ----------------------------------------------------------------------------------------

TEST(WireFormatCopies, EverySpeedByteIsReadAsTheLibraryMeansIt) {
  const SpeedPackets library = speedPackets();
  ASSERT_EQ(library.speeds.size(), 256U);

  // The library itself: 0x00 for -128, and no two other speeds share a byte.
  std::map<std::uint8_t, int> byteOf;
  std::size_t s = 0;
  for (const auto &packet : library.packets) {
    for (int k = 0; k < 4; ++k) {
      for (int offset : {4, 5}) {
        const std::uint8_t byte = packet[slotStart(k) + static_cast<std::size_t>(offset)];
        const int v = library.speeds[s++];
        EXPECT_EQ(byte, speed(static_cast<signed char>(v))) << "speed " << v;
        const auto [it, fresh] = byteOf.emplace(byte, v);
        EXPECT_TRUE(fresh) << "speeds " << it->second << " and " << v << " both go out as " << int(byte);
      }
    }
  }
  EXPECT_EQ(speed(-128), 0x00);

  // The simulated robot: the wheel speed it runs for the bytes it received.
  s = 0;
  for (const auto &packet : library.packets) {
    for (int k = 0; k < 4; ++k) {
      sim::RobotModel robot(static_cast<std::uint16_t>(kFirstAddress + k), 1);
      robot.receive(commandBytesOfSlot(packet, k), sim::SensorReadings{});
      const int right = library.speeds[s++];
      const int left = library.speeds[s++];
      EXPECT_EQ(robot.rightSpeed(), meantSpeed(right)) << "simulated robot, right speed set to " << right;
      EXPECT_EQ(robot.leftSpeed(), meantSpeed(left)) << "simulated robot, left speed set to " << left;
    }
  }

  // The dissector: the value it shows, and the note beside a -128.
  TempDir dir;
  const auto capture = dir.path() / "speeds.pcap";
  {
    CaptureWriter w(capture);
    for (const auto &packet : library.packets) w.bulk(5, 0x01, packet);
  }
  const auto fields = dissect(capture);
  const auto rights = named(fields, "swarmlink.slot.right_speed");
  const auto lefts = named(fields, "swarmlink.slot.left_speed");
  ASSERT_EQ(rights.size(), 128U);
  ASSERT_EQ(lefts.size(), 128U);
  for (std::size_t i = 0; i < 256; ++i) {
    const int v = library.speeds[i];
    const DissectedField &f = i % 2 == 0 ? rights[i / 2] : lefts[i / 2];
    EXPECT_EQ(f.show, std::to_string(meantSpeed(v))) << "dissector, speed set to " << v;
    const bool noted = f.showname.find("(\u2212128 has no magnitude)") != std::string::npos;
    EXPECT_EQ(noted, v == -128) << "dissector, speed set to " << v << ": " << f.showname;
  }
  EXPECT_EQ(named(fields, "swarmlink.slot.sleep_form").size(), library.packets.size() * 4);
  for (const auto &f : named(fields, "swarmlink.slot.sleep_form")) EXPECT_EQ(f.show, "0") << f.showname;

  // The Python package: it lets through exactly the speeds that reach the robot as they are, and
  // says why it refuses -128.
  const json python = askPython();
  for (int v = -128; v <= 127; ++v) {
    const auto verdicts = python.at("speeds").at(std::to_string(v));
    for (const json &verdict : verdicts) {
      const std::string text = verdict.get<std::string>();
      if (meantSpeed(v) == v) {
        EXPECT_EQ(text, "ok") << "Python, speed " << v;
      } else {
        EXPECT_NE(text.find("ValueError:"), std::string::npos) << "Python, speed " << v << ": " << text;
        EXPECT_NE(text.find("-128 has no magnitude"), std::string::npos)
            << "Python, speed " << v << ": " << text;
      }
    }
  }
}

TEST(WireFormatCopies, EveryFlagAndStatusBitHasTheLibrarysValue) {
  const json python = askPython();
  const json &pythonBits = python.at("bits");
  std::vector<const Bit *> all;
  for (const FlagBit &b : kFlagBits) all.push_back(&b);
  for (const Bit &b : kStatusBits) all.push_back(&b);
  std::size_t pythonNamed = 0;
  for (const Bit *b : all) {
    SCOPED_TRACE(b->what);
    EXPECT_EQ(b->simulator, b->library) << "simulated robot";
    if (b->pythonName != nullptr) {
      ++pythonNamed;
      ASSERT_TRUE(pythonBits.contains(b->pythonName)) << pythonBits.dump();
      EXPECT_EQ(pythonBits.at(b->pythonName).get<int>(), b->library) << "Python's " << b->pythonName;
    }
  }
  // No bit name in the Python package that the table above does not hold against the library.
  EXPECT_EQ(pythonBits.size(), pythonNamed) << pythonBits.dump();

  // The simulated robot keeps the flag bytes it received, bit for bit.
  const auto packets = flagPackets();
  std::size_t slot = 0;
  for (const FlagBit &bit : kFlagBits) {
    const auto &packet = packets[slot / 4];
    sim::RobotModel robot(static_cast<std::uint16_t>(kFirstAddress), 1);
    robot.receive(commandBytesOfSlot(packet, static_cast<int>(slot % 4)), sim::SensorReadings{});
    if (bit.flagByte == kFlagByte0) {
      EXPECT_EQ(robot.flags0(), bit.library) << bit.what;
    } else {
      EXPECT_EQ(robot.flags1(), bit.library) << bit.what;
    }
    ++slot;
  }

  // The dissector: each named bit is set exactly in the slot (or reply block) that carries it.
  TempDir dir;
  const auto capture = dir.path() / "bits.pcap";
  {
    CaptureWriter w(capture);
    for (const auto &packet : packets) w.bulk(5, 0x01, packet);
    w.bulk(5, 0x81, statusReply());
  }
  const auto fields = dissect(capture);
  for (std::size_t i = 0; i < std::size(kFlagBits); ++i) {
    const auto shown = named(fields, kFlagBits[i].dissectorField);
    ASSERT_EQ(shown.size(), packets.size() * 4) << kFlagBits[i].dissectorField;
    for (std::size_t k = 0; k < shown.size(); ++k)
      EXPECT_EQ(shown[k].show, k == i ? "1" : "0") << kFlagBits[i].what << " in slot " << k;
  }
  for (std::size_t i = 0; i < std::size(kStatusBits); ++i) {
    const auto shown = named(fields, kStatusBits[i].dissectorField);
    ASSERT_EQ(shown.size(), 4U) << kStatusBits[i].dissectorField;
    for (std::size_t k = 0; k < shown.size(); ++k)
      EXPECT_EQ(shown[k].show, k == i ? "1" : "0") << kStatusBits[i].what << " in block " << k;
  }
}

TEST(WireFormatCopies, TheSimulatorShowsTheBatteryAsTheLibraryDoes) {
  // Every reading the simulated robot's 12-bit converter can give.
  for (std::uint32_t adc = 0; adc <= 4095; ++adc)
    EXPECT_EQ(sim::batteryPercent(adc), static_cast<int>(lib::batteryPercentFrom(adc))) << "reading " << adc;
}

} // namespace
