// Choosing the base station with SWARMLINK_BASE_STATION: how its value is read, which of several
// attached base stations the library then drives, and that after an unplug it reopens that same
// one, also when it comes back with a new device number and another base station is listed first.
// The bus is the stand-in for libusb of fake-usb-bus.h, which holds as many devices as a case needs.
#include "base-station-selector.h"
#include "fake-usb-bus.h"
#include "robot-table.h"
#include "swarmlink-lib.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using swarmlink::BaseStationSelector;
using swarmlink::parseBaseStationSelector;
using swarmlink::test::FakeDevice;
using swarmlink::test::plugDevices;
using swarmlink::test::transfersTo;

struct ParseCase {
  const char *text;
  bool chooses;
  bool byBusAndDevice;
  unsigned bus, device;
  const char *serial;
};

TEST(BaseStationSelector, ReadsBusAndDeviceAsLsusbPrintsThemAndAnythingElseAsASerialNumber) {
  const ParseCase cases[] = {
      {"001:007", true, true, 1, 7, ""},           {"1:7", true, true, 1, 7, ""},
      {"255:255", true, true, 255, 255, ""},       {"003:000", true, true, 3, 0, ""},
      {"256:001", true, false, 0, 0, "256:001"},   {"0001:007", true, false, 0, 0, "0001:007"},
      {"001:", true, false, 0, 0, "001:"},         {":007", true, false, 0, 0, ":007"},
      {"1:2:3", true, false, 0, 0, "1:2:3"},       {"-1:7", true, false, 0, 0, "-1:7"},
      {"E4A1C0DE", true, false, 0, 0, "E4A1C0DE"}, {"", false, false, 0, 0, ""},
  };
  for (const ParseCase &c : cases) {
    const std::optional<BaseStationSelector> s = parseBaseStationSelector(c.text);
    ASSERT_EQ(s.has_value(), c.chooses) << c.text;
    if (!s) continue;
    EXPECT_EQ(s->byBusAndDevice, c.byBusAndDevice) << c.text;
    EXPECT_EQ(s->bus, c.bus) << c.text;
    EXPECT_EQ(s->device, c.device) << c.text;
    EXPECT_EQ(s->serial, c.serial) << c.text;
  }
}

TEST(BaseStationSelector, ASerialNumberNeverSelectsADeviceWithoutOne) {
  const auto any = parseBaseStationSelector("X");
  ASSERT_TRUE(any);
  EXPECT_FALSE(swarmlink::selects(*any, {1, 2, ""}));
  EXPECT_TRUE(swarmlink::selects(*any, {1, 2, "X"}));
  EXPECT_EQ(swarmlink::busAndDeviceText(1, 7), "001:007");
}

// Two base stations with serial numbers on bus 1, one without on bus 2, and a device of another
// kind in between.
const std::vector<FakeDevice> kAttached = {
    {1, 2, {1}, "AAA"},
    {1, 4, {3}, "OTHER", 0x046d, 0xc52b},
    {1, 5, {2}, "BBB"},
    {2, 3, {1}, ""},
};

class BaseStationChoice : public testing::Test {
 protected:
  void SetUp() override {
    swarmlink::resetRobotTableForTesting();
    unsetenv("SWARMLINK_BASE_STATION");
  }
  void TearDown() override {
    stopCommunication();
    unsetenv("SWARMLINK_BASE_STATION");
    EXPECT_EQ(swarmlink::test::openHandles(), 0) << "a handle was left open";
    swarmlink::resetRobotTableForTesting();
  }

  static void choose(const char *selector) {
    if (selector == nullptr) {
      unsetenv("SWARMLINK_BASE_STATION");
    } else {
      setenv("SWARMLINK_BASE_STATION", selector, 1);
    }
  }

  static void start() {
    const int robot = 1001;
    startCommunication(&robot, 1);
  }

  // Waits until the device at bus:address has seen more than `after` transfers.
  static bool exchangesWith(std::uint8_t bus, std::uint8_t address, long after = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (transfersTo(bus, address) <= after) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

struct ChoiceCase {
  const char *selector; // nullptr: unset
  std::uint8_t bus, address;
};

TEST_F(BaseStationChoice, DrivesTheSelectedBaseStationAndNoOther) {
  const ChoiceCase cases[] = {
      {nullptr, 1, 2}, // the first one found, as without the variable
      {"", 1, 2},      {"001:005", 1, 5}, {"1:5", 1, 5}, {"002:003", 2, 3}, {"BBB", 1, 5}, {"AAA", 1, 2},
  };
  for (const ChoiceCase &c : cases) {
    SCOPED_TRACE(c.selector == nullptr ? "(unset)" : c.selector);
    plugDevices(kAttached);
    choose(c.selector);
    start();
    ASSERT_EQ(getCommunicationState(), SWARMLINK_RUNNING);
    ASSERT_TRUE(exchangesWith(c.bus, c.address));
    stopCommunication();
    long elsewhere = 0;
    for (const FakeDevice &d : kAttached) {
      if (d.bus != c.bus || d.address != c.address) elsewhere += transfersTo(d.bus, d.address);
    }
    EXPECT_EQ(elsewhere, 0);
  }
}

TEST_F(BaseStationChoice, ASelectionThatMatchesNoAttachedBaseStationFindsNoDevice) {
  // 001:004 is attached, but it is not a base station; 001:009 is not attached at all.
  for (const char *selector : {"001:009", "001:004", "OTHER", "CCC", "aaa"}) {
    SCOPED_TRACE(selector);
    plugDevices(kAttached);
    choose(selector);
    testing::internal::CaptureStderr();
    start();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Could not find/open device\n");
    EXPECT_EQ(getCommunicationState(), SWARMLINK_NO_BASE_STATION);
    EXPECT_EQ(getIdFromAddress(1001), 0) << "the addresses are registered all the same";
    stopCommunication();
  }
  long anywhere = 0;
  for (const FakeDevice &d : kAttached) anywhere += transfersTo(d.bus, d.address);
  EXPECT_EQ(anywhere, 0);
}

TEST_F(BaseStationChoice, TheVariableIsReadAtEachStart) {
  plugDevices(kAttached);
  choose("001:005");
  start();
  ASSERT_TRUE(exchangesWith(1, 5));
  choose("002:003"); // no effect until the next start
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(transfersTo(2, 3), 0);
  stopCommunication();
  start();
  EXPECT_TRUE(exchangesWith(2, 3));
}

struct ReplugCase {
  const char *name;
  const char *selector;
  std::vector<FakeDevice> after; // what is attached once the chosen one comes back
  std::uint8_t bus, address;     // where the chosen one is then
};

void PrintTo(const ReplugCase &c, std::ostream *os) { *os << c.name; }

class ReplugChosen : public BaseStationChoice, public testing::WithParamInterface<ReplugCase> {};

TEST_P(ReplugChosen, RecoveryReopensTheSameBaseStation) {
  const ReplugCase &c = GetParam();
  plugDevices(kAttached);
  choose(c.selector);
  testing::internal::CaptureStderr();
  start();
  ASSERT_EQ(getCommunicationState(), SWARMLINK_RUNNING);
  const long before = transfersTo(c.bus, c.address);

  plugDevices({}); // unplugged
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (getCommunicationState() != SWARMLINK_BASE_STATION_LOST &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(getCommunicationState(), SWARMLINK_BASE_STATION_LOST);
  plugDevices(c.after);
  EXPECT_TRUE(exchangesWith(c.bus, c.address, before));
  stopCommunication();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Base station back"), std::string::npos) << err;
  for (const FakeDevice &d : c.after) {
    if (d.bus != c.bus || d.address != c.address) {
      EXPECT_EQ(transfersTo(d.bus, d.address), 0) << int(d.address);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplugChosen,
    testing::Values(
        // Back in its port with a new device number, the other base station now listed first.
        ReplugCase{"by_device_number_back_with_a_new_one",
                   "001:005",
                   {{1, 6, {1}, "AAA2"}, {1, 7, {2}, "BBB"}},
                   1,
                   7},
        // With a serial number it is recognised by that, in whichever port it comes back.
        ReplugCase{"by_serial_in_another_port", "BBB", {{1, 8, {2}, "AAA"}, {1, 9, {4, 1}, "BBB"}}, 1, 9},
        // Without one, by its port: another serial-less base station listed first is not it.
        ReplugCase{"without_serial_by_its_port", "002:003", {{2, 10, {3}, ""}, {2, 11, {1}, ""}}, 2, 11}),
    [](const testing::TestParamInfo<ReplugCase> &param) { return std::string(param.param.name); });

} // namespace
