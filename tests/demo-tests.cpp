// The obstacle-avoidance demo: its steering and colour functions in-process (the demo's own
// module is compiled into this test with its main renamed), and its console dialogue through the
// real swarmavoid binary run as a child process.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base-station-model.h"
#include "child-process.h"
#include "virtual-base-station.h"
#include "world.h"

// The demo's own functions, from demo/main.cpp.
void avoidObstacles(std::uint32_t *prox, signed char *left, signed char *right);
std::uint8_t updateRGB(signed char *red, signed char *green, signed char *blue);

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Wheel speeds
// ---------------------------------------------------------------------------------------------

// A reading as the library delivers it: a signed word, which the demo holds as unsigned.
constexpr std::uint32_t reading(int value) { return static_cast<std::uint32_t>(value); }

struct AvoidCase {
  const char *name;
  std::array<std::uint32_t, 8> prox;
  int left;
  int right;
};

void PrintTo(const AvoidCase &c, std::ostream *os) { *os << c.name; }

class AvoidObstacles : public testing::TestWithParam<AvoidCase> {};

TEST_P(AvoidObstacles, SteersAwayFromWhatTheFrontSensorsSee) {
  AvoidCase c = GetParam();
  // Values no case expects, so a speed left unwritten shows.
  signed char left = 99;
  signed char right = -99;
  avoidObstacles(c.prox.data(), &left, &right);
  EXPECT_EQ(left, c.left);
  EXPECT_EQ(right, c.right);
}

// Index 0 looks straight ahead (half weight to both sums), 1 front right (right sum, slows the left
// wheel), 7 front left (left sum, slows the right wheel); 2 to 6 are not used.
INSTANTIATE_TEST_SUITE_P(
    Demo, AvoidObstacles,
    testing::Values(AvoidCase{"nothing_seen", {}, 30, 30},
                    AvoidCase{"front_304_stops", {304, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
                    AvoidCase{"right_500_capped_turns_on_the_spot", {0, 500, 0, 0, 0, 0, 0, 0}, -30, 30},
                    AvoidCase{"left_500_capped_turns_on_the_spot", {0, 0, 0, 0, 0, 0, 0, 500}, 30, -30},
                    AvoidCase{"front_1_halves_to_nothing", {1, 0, 0, 0, 0, 0, 0, 0}, 30, 30},
                    AvoidCase{"right_sum_4_below_one_step", {0, 4, 0, 0, 0, 0, 0, 0}, 30, 30},
                    AvoidCase{"right_sum_5_first_step", {0, 5, 0, 0, 0, 0, 0, 0}, 29, 30},
                    AvoidCase{"right_sum_100_slows_left_wheel", {0, 100, 0, 0, 0, 0, 0, 0}, 10, 30},
                    AvoidCase{"left_sum_100_slows_right_wheel", {0, 0, 0, 0, 0, 0, 0, 100}, 30, 10},
                    AvoidCase{"right_sum_154_still_standing", {0, 154, 0, 0, 0, 0, 0, 0}, 0, 30},
                    AvoidCase{"right_sum_155_backwards", {0, 155, 0, 0, 0, 0, 0, 0}, -1, 30},
                    AvoidCase{"right_sum_299", {0, 299, 0, 0, 0, 0, 0, 0}, -29, 30},
                    AvoidCase{"right_sum_300", {0, 300, 0, 0, 0, 0, 0, 0}, -30, 30},
                    AvoidCase{"right_sum_309", {0, 309, 0, 0, 0, 0, 0, 0}, -30, 30},
                    AvoidCase{"left_sum_299", {0, 0, 0, 0, 0, 0, 0, 299}, 30, -29},
                    AvoidCase{"front_and_sides_add", {200, 200, 0, 0, 0, 0, 0, 20}, -30, 6},
                    AvoidCase{"values_2_to_6_ignored", {0, 0, 5000, 5000, 5000, 5000, 5000, 0}, 30, 30},
                    AvoidCase{"values_2_to_6_ignored_beside_readings",
                              {100, 50, reading(-1), 999, 999, 999, reading(-1), 20},
                              10,
                              16},
                    AvoidCase{"front_minus_2_is_huge", {reading(-2), 0, 0, 0, 0, 0, 0, 0}, -30, -30},
                    AvoidCase{"right_minus_5_not_capped", {0, reading(-5), 0, 0, 0, 0, 0, 0}, 31, 30},
                    // The unsigned sum wraps: 0x7fffffff + 0x80000001 is 0 on the right side.
                    AvoidCase{"sum_wraps_unsigned", {reading(-1), 0x80000001U, 0, 0, 0, 0, 0, 0}, 30, -30},
                    // INT_MIN / 5 = -429496729, 30 + 429496729 = 0x199999b7: only the low byte 0xb7 is kept.
                    AvoidCase{"speed_keeps_low_8_bits", {0, 0x80000000U, 0, 0, 0, 0, 0, 0}, -73, 30}),
    [](const testing::TestParamInfo<AvoidCase> &param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------------------------
// Colour changes
// ---------------------------------------------------------------------------------------------

constexpr std::uint64_t colourPeriod = 65000;

// updateRGB counts its calls in a static that cannot be reset, so every call in this process goes
// through here: the counter's phase is then known whatever order the tests run in. ctest runs each
// test in a process of its own, where the phase starts at 0 as it does when the program starts.
std::uint64_t updateCalls = 0;

std::uint8_t callUpdateRGB(signed char *red, signed char *green, signed char *blue) {
  ++updateCalls;
  return updateRGB(red, green, blue);
}

struct Colour {
  int red;
  int green;
  int blue;
  bool operator==(const Colour &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Colour &c) {
  return os << "{red " << c.red << ", green " << c.green << ", blue " << c.blue << "}";
}

// Colour outputs set to values updateRGB never draws (0..99), so a written component shows.
constexpr signed char untouchedRed = -1;
constexpr signed char untouchedGreen = -2;
constexpr signed char untouchedBlue = 101;

// Calls updateRGB until the call that draws a colour; fails if it does not come within one period.
Colour drawNextColour() {
  signed char red = untouchedRed;
  signed char green = untouchedGreen;
  signed char blue = untouchedBlue;
  for (std::uint64_t n = 0; n < colourPeriod; n++) {
    if (callUpdateRGB(&red, &green, &blue) == 1) {
      return {red, green, blue};
    }
  }
  ADD_FAILURE() << "no colour drawn within " << colourPeriod << " calls";
  return {red, green, blue};
}

// One draw from the generator as it stands: rand() % 400 picks the quarter, then one rand() % 100
// per drawn component in the order red, green, blue; the component that is not drawn is 0.
Colour nextDraw() {
  // Which of red, green and blue each quarter of 0..399 draws.
  constexpr std::array<std::array<bool, 3>, 4> drawnInQuarter{
      {{true, true, false}, {true, false, true}, {false, true, true}, {true, true, true}}};
  const std::array<bool, 3> drawn = drawnInQuarter[static_cast<std::size_t>((std::rand() % 400) / 100)];
  std::array<int, 3> rgb{};
  for (std::size_t c = 0; c < 3; c++) {
    rgb[c] = drawn[c] ? std::rand() % 100 : 0;
  }
  return {rgb[0], rgb[1], rgb[2]};
}

// What the first draw gives after srand(seed).
Colour expectedColour(unsigned int seed) {
  std::srand(seed);
  return nextDraw();
}

// The first seed whose first rand() % 400 is rndNum.
std::optional<unsigned int> seedForRndNum(int rndNum) {
  for (unsigned int seed = 1; seed < 1000000; seed++) {
    std::srand(seed);
    if (std::rand() % 400 == rndNum) {
      return seed;
    }
  }
  return std::nullopt;
}

TEST(DemoColour, ChangesOnEvery65000thCallAndOtherwiseTouchesNothing) {
  // From the program's start (phase 0) the first 64999 calls return 0 and the 65000th returns 1.
  const std::uint64_t callsToFirst = colourPeriod - updateCalls % colourPeriod;
  for (int round = 0; round < 2; round++) {
    const std::uint64_t calls = round == 0 ? callsToFirst : colourPeriod;
    signed char red = untouchedRed;
    signed char green = untouchedGreen;
    signed char blue = untouchedBlue;
    std::uint64_t firstWrongCall = 0;
    for (std::uint64_t n = 1; n < calls && firstWrongCall == 0; n++) {
      const std::uint8_t result = callUpdateRGB(&red, &green, &blue);
      if (result != 0 || red != untouchedRed || green != untouchedGreen || blue != untouchedBlue) {
        firstWrongCall = n;
      }
    }
    ASSERT_EQ(firstWrongCall, 0U) << "round " << round << ": call " << firstWrongCall
                                  << " returned 1 or wrote a colour";
    ASSERT_EQ(callUpdateRGB(&red, &green, &blue), 1) << "round " << round << ", call " << calls;
    for (const signed char component : {red, green, blue}) {
      EXPECT_GE(component, 0);
      EXPECT_LE(component, 99);
    }
  }
}

TEST(DemoColour, SameSeedGivesTheSameColoursInTheFixedDrawOrder) {
  std::array<bool, 4> quartersSeen{};
  for (unsigned int seed = 1; seed <= 40; seed++) {
    const Colour expected = expectedColour(seed);
    std::srand(seed);
    const Colour first = drawNextColour();
    std::srand(seed);
    const Colour again = drawNextColour();
    EXPECT_EQ(first, expected) << "seed " << seed;
    EXPECT_EQ(again, first) << "seed " << seed;
    std::srand(seed);
    quartersSeen[static_cast<std::size_t>((std::rand() % 400) / 100)] = true;
  }
  // The seeds above exercise every branch of the draw.
  EXPECT_EQ(quartersSeen, (std::array<bool, 4>{true, true, true, true}));
}

struct ForcedZeroCase {
  int rndNum;
  bool redZero;
  bool greenZero;
  bool blueZero;
};

void PrintTo(const ForcedZeroCase &c, std::ostream *os) { *os << "rndNum " << c.rndNum; }

class DemoColourForcedZero : public testing::TestWithParam<ForcedZeroCase> {};

TEST_P(DemoColourForcedZero, QuarterDecidesWhichComponentIsZero) {
  const ForcedZeroCase c = GetParam();
  const std::optional<unsigned int> seed = seedForRndNum(c.rndNum);
  ASSERT_TRUE(seed.has_value()) << "no seed gives rand() % 400 == " << c.rndNum;
  // After the draw of rndNum, the components that are not forced to 0 take one rand() % 100 each,
  // in the order red, green, blue.
  std::srand(*seed);
  static_cast<void>(std::rand());
  const auto next = [](bool zero) { return zero ? 0 : std::rand() % 100; };
  const int red = next(c.redZero);
  const int green = next(c.greenZero);
  const int blue = next(c.blueZero);
  std::srand(*seed);
  EXPECT_EQ(drawNextColour(), (Colour{red, green, blue})) << "seed " << *seed;
}

INSTANTIATE_TEST_SUITE_P(
    Demo, DemoColourForcedZero,
    testing::Values(ForcedZeroCase{0, false, false, true}, ForcedZeroCase{99, false, false, true},
                    ForcedZeroCase{100, false, true, false}, ForcedZeroCase{199, false, true, false},
                    ForcedZeroCase{200, true, false, false}, ForcedZeroCase{299, true, false, false},
                    ForcedZeroCase{300, false, false, false}, ForcedZeroCase{399, false, false, false}),
    [](const testing::TestParamInfo<ForcedZeroCase> &param) {
      return "rndNum_" + std::to_string(param.param.rndNum);
    });

// ---------------------------------------------------------------------------------------------
// The console dialogue, through the real program
// ---------------------------------------------------------------------------------------------

std::string prompt(int k) { return "\r\nInsert the robot address " + std::to_string(k) + ": "; }

std::string prompts(const std::vector<int> &numbers) {
  std::string all;
  for (const int k : numbers) {
    all += prompt(k);
  }
  return all;
}

std::string badAddressLine(int k) {
  return "swarmavoid: robot address " + std::to_string(k) +
         " must be a decimal integer, please type it again\n";
}

std::string outOfRangeLine(int k) {
  return "swarmavoid: robot address " + std::to_string(k) +
         " must lie between -2147483648 and 2147483647, please type it again\n";
}

std::string endOfInputLine(int k) {
  return "swarmavoid: input ended before robot address " + std::to_string(k) + " was given\n";
}

// swarmavoid as a child process with all three standard streams on pipes.
class Swarmavoid : public swarmlink::test::ChildProcess {
 public:
  // extraEnv: "NAME=value" entries added to (or replacing those of) this process's environment.
  explicit Swarmavoid(const std::vector<std::string> &extraEnv = {})
      : ChildProcess({.argv = {SWARMAVOID_PATH},
                      .environment = swarmlink::test::environmentWith(extraEnv),
                      .input = swarmlink::test::ChildInput::Pipe}) {}

  // The whole input goes at once: it is far smaller than a pipe's buffer.
  void type(const std::string &text) {
    const ssize_t n = writeInput(text);
    EXPECT_EQ(n, static_cast<ssize_t>(text.size())) << std::strerror(errno);
  }

  // Collects output until stdout has reached the length of text, the child ends, or the deadline
  // passes; then compares.
  bool awaitStdout(const std::string &text, Clock::time_point deadline) {
    pumpUntil(deadline, [&] { return out().size() >= text.size() || status().has_value(); });
    return out() == text;
  }
};

// An entry refused at robot k: not a decimal integer, or one outside the range of int.
struct Rejected {
  // Implicit, so that a bare robot number in the table below stands for "not a decimal integer".
  Rejected(int k, bool aboveRange = false)
      : robot(k), outOfRange(aboveRange) {} // NOLINT(google-explicit-constructor)
  int robot;
  bool outOfRange;
};

struct DialogueCase {
  const char *name;
  std::string input;
  std::vector<int> prompted;      // robot numbers of the prompts, in order
  std::vector<Rejected> rejected; // the entries refused, in order
  int endedAt;                    // the robot the input ended at
};

Rejected outOfRange(int robot) { return {robot, true}; }

void PrintTo(const DialogueCase &c, std::ostream *os) { *os << c.name; }

class DemoDialogue : public testing::TestWithParam<DialogueCase> {};

TEST_P(DemoDialogue, AsksAgainForBadEntriesAndStopsWhenInputEnds) {
  const DialogueCase c = GetParam();
  Swarmavoid demo;
  demo.type(c.input);
  demo.closeInput();
  // The program ends promptly; the wide deadline only guards against it hanging.
  ASSERT_TRUE(demo.awaitExit(Clock::now() + 20s))
      << "still running; stdout so far: " << testing::PrintToString(demo.out());
  EXPECT_EQ(demo.out(), prompts(c.prompted));
  std::string expectedErr;
  for (const Rejected &r : c.rejected) {
    expectedErr += r.outOfRange ? outOfRangeLine(r.robot) : badAddressLine(r.robot);
  }
  expectedErr += endOfInputLine(c.endedAt);
  EXPECT_EQ(demo.err(), expectedErr);
  ASSERT_TRUE(demo.status().has_value());
  EXPECT_TRUE(WIFEXITED(*demo.status())) << "status " << *demo.status();
  EXPECT_NE(WEXITSTATUS(*demo.status()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Demo, DemoDialogue,
    testing::Values(
        DialogueCase{
            "bad_token_asks_same_robot_again", "12 x 13 14 15 16 17 18", {0, 1, 1, 2, 3, 4, 5, 6, 7}, {1}, 7},
        DialogueCase{"no_input", "", {0}, {}, 0},
        DialogueCase{"ends_after_three", "5\n6\n7\n", {0, 1, 2, 3}, {}, 3},
        DialogueCase{"digits_then_letters_is_one_bad_token", "12abc 13", {0, 0, 1}, {0}, 1},
        DialogueCase{"several_bad_tokens", "x -y 3.5 4", {0, 0, 0, 0, 1}, {0, 0, 0}, 1},
        DialogueCase{"signed_addresses_accepted", "-7 +8 ?", {0, 1, 2, 2}, {2}, 2},
        // "%d" would overflow here, which is undefined; the whole token must be refused.
        DialogueCase{"above_int_asks_again", "99999999999 5", {0, 0, 1}, {outOfRange(0)}, 1},
        DialogueCase{"hundred_thousand_digits_ask_again",
                     std::string(100000, '9') + " 5",
                     {0, 0, 1},
                     {outOfRange(0)},
                     1},
        DialogueCase{"just_outside_int_both_ways",
                     "2147483648 -2147483649 1",
                     {0, 0, 0, 1},
                     {outOfRange(0), outOfRange(0)},
                     1},
        DialogueCase{"int_limits_and_leading_zeros_accepted",
                     "2147483647 -2147483648 0000000000000000000012",
                     {0, 1, 2, 3},
                     {},
                     3},
        DialogueCase{"too_long_and_letters_is_not_an_integer", "99999999999x 5", {0, 0, 1}, {0}, 1}),
    [](const testing::TestParamInfo<DialogueCase> &param) { return std::string(param.param.name); });

// A person at a terminal types only after seeing the prompt: each prompt must reach the pipe
// before the program waits for its answer, though it ends in no line feed.
TEST(DemoDialogue, EachPromptArrivesBeforeItsAnswerIsTyped) {
  Swarmavoid demo;
  std::string expectedOut;
  std::string expectedErr;
  for (int k = 0; k < 8; k++) {
    expectedOut += prompt(k);
    ASSERT_TRUE(demo.awaitStdout(expectedOut, Clock::now() + 20s))
        << "stdout: " << testing::PrintToString(demo.out());
    if (k == 3) {
      demo.type("three\n");
      expectedOut += prompt(k);
      expectedErr += badAddressLine(k);
      ASSERT_TRUE(demo.awaitStdout(expectedOut, Clock::now() + 20s))
          << "stdout: " << testing::PrintToString(demo.out());
      ASSERT_TRUE(demo.awaitStderr(expectedErr, Clock::now() + 20s))
          << "stderr: " << testing::PrintToString(demo.err());
    }
    demo.type(std::to_string(100 + k) + "\n");
  }
  ASSERT_TRUE(demo.awaitStderr("Could not find/open device\n", Clock::now() + 20s))
      << "stderr: " << testing::PrintToString(demo.err());
  EXPECT_EQ(demo.out(), expectedOut);
}

TEST(DemoDialogue, EightAddressesStartCommunicationAndKeepRunningWithoutBaseStation) {
  Swarmavoid demo;
  demo.type("3001 3002 3003 3004 3005 3006 3007 3008\n");
  demo.closeInput();
  ASSERT_TRUE(demo.awaitStderr("Could not find/open device\n", Clock::now() + 20s))
      << "stderr: " << testing::PrintToString(demo.err());
  // With no base station the demo still enters its loop; it must neither end nor crash.
  EXPECT_FALSE(demo.awaitExit(Clock::now() + 500ms)) << "ended with status " << demo.status().value_or(-1);
  EXPECT_EQ(demo.out(), prompts({0, 1, 2, 3, 4, 5, 6, 7}));
  demo.kill(SIGKILL);
  ASSERT_TRUE(demo.awaitExit(Clock::now() + 20s));
  ASSERT_TRUE(demo.status().has_value());
  EXPECT_TRUE(WIFSIGNALED(*demo.status()) && WTERMSIG(*demo.status()) == SIGKILL)
      << "status " << *demo.status();
}

// ---------------------------------------------------------------------------------------------
// On the wire: the real program, the real library, a virtual base station
// ---------------------------------------------------------------------------------------------

namespace sim = swarmlink::sim;

constexpr std::uint8_t proxBlock = 3;

// The radio encoding of a wheel speed: sign and magnitude, bit 7 set for forward.
constexpr std::uint8_t wire(int speed) {
  return speed >= 0 ? static_cast<std::uint8_t>(speed | 0x80) : static_cast<std::uint8_t>(-speed);
}

// What one robot's slot of a command packet carries, by slot offset.
struct SlotView {
  std::uint8_t red;
  std::uint8_t blue;
  std::uint8_t green;
  std::uint8_t right;
  std::uint8_t left;
};

std::size_t slotBase(std::size_t k) { return 1 + 15 * k; }

int slotAddress(std::span<const std::uint8_t> packet, std::size_t k) {
  return packet[slotBase(k) + 13] << 8 | packet[slotBase(k) + 14];
}

// Robots that answer every command with a proximity block holding their fixed readings.
sim::Responder proximityRobots(const std::map<int, std::array<std::int16_t, 8>> &readings) {
  return [readings](std::span<const std::uint8_t> command) {
    std::vector<std::uint8_t> reply(sim::kPacketSize, 0);
    if (command.size() < 61) {
      return reply;
    }
    for (std::size_t k = 0; k < 4; k++) {
      const auto robot = readings.find(slotAddress(command, k));
      std::uint8_t *block = &reply[16 * k];
      block[0] = proxBlock;
      if (robot == readings.end()) {
        continue;
      }
      // Proximity 4 travels in another block; the proximity block carries 0..3 and 5..7.
      std::size_t at = 1;
      for (const std::size_t sensor : std::array<std::size_t, 7>{0, 1, 2, 3, 5, 6, 7}) {
        const auto value = static_cast<std::uint16_t>(robot->second[sensor]);
        block[at++] = static_cast<std::uint8_t>(value & 0xFF);
        block[at++] = static_cast<std::uint8_t>(value >> 8);
      }
    }
    return reply;
  };
}

const std::vector<int> wireAddresses = {3001, 3002, 3003, 3004, 3005, 3006, 3007, 3008};

std::string typedAddresses() {
  std::string all;
  for (const int address : wireAddresses) {
    all += std::to_string(address) + "\n";
  }
  return all;
}

using Slots = std::map<int, SlotView>;

// Follows the packets swarmavoid sends through the virtual base station until the latest slots of
// the eight robots satisfy want, the program ends, or the deadline passes. Returns the latest slot
// seen for each robot, by address.
Slots awaitSlots(const sim::VirtualBaseStation &station, Swarmavoid &demo,
                 const std::function<bool(const Slots &)> &want, Clock::time_point deadline) {
  Slots latest;
  std::size_t seen = 0;
  while (!(latest.size() == wireAddresses.size() && want(latest)) && Clock::now() < deadline &&
         demo.running()) {
    station.waitForPackets(seen + 1, 100ms);
    const std::vector<sim::RecordedPacket> packets = station.packets();
    for (; seen < packets.size(); seen++) {
      const std::span<const std::uint8_t> bytes(packets[seen].bytes);
      for (std::size_t k = 0; k < 4; k++) {
        const int address = slotAddress(bytes, k);
        const std::size_t b = slotBase(k);
        if (std::find(wireAddresses.begin(), wireAddresses.end(), address) != wireAddresses.end()) {
          latest[address] = {bytes[b], bytes[b + 1], bytes[b + 2], bytes[b + 4], bytes[b + 5]};
        }
      }
    }
    // Keeps the child's pipes drained and notices its end.
    demo.awaitExit(Clock::now());
  }
  return latest;
}

std::string hex(std::uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

std::string describe(const Slots &slots) {
  std::string text;
  for (const auto &[address, slot] : slots) {
    text += "\n  robot " + std::to_string(address) + ": left " + hex(slot.left) + ", right " +
            hex(slot.right) + ", red " + std::to_string(slot.red) + ", green " + std::to_string(slot.green) +
            ", blue " + std::to_string(slot.blue);
  }
  return text;
}

// The colours each of the eight robots' slots carried, in the order they went out: black ones (also
// the colour before the first draw) left out, and a colour repeated by the next packets counted once.
std::map<int, std::vector<Colour>> awaitColours(const sim::VirtualBaseStation &station, Swarmavoid &demo,
                                                std::size_t perRobot, Clock::time_point deadline) {
  std::map<int, std::vector<Colour>> seen;
  std::size_t scanned = 0;
  const auto enough = [&] {
    return seen.size() == wireAddresses.size() &&
           std::all_of(seen.begin(), seen.end(),
                       [&](const auto &robot) { return robot.second.size() >= perRobot; });
  };
  while (!enough() && Clock::now() < deadline && demo.running()) {
    station.waitForPackets(scanned + 1, 100ms);
    const std::vector<sim::RecordedPacket> packets = station.packets();
    for (; scanned < packets.size(); scanned++) {
      const std::span<const std::uint8_t> bytes(packets[scanned].bytes);
      for (std::size_t k = 0; k < 4; k++) {
        const std::size_t b = slotBase(k);
        // Only the eight robots': a slot the library sends before the table is complete, or one
        // with an address that no robot has, says nothing about the demo's colours.
        const int address = slotAddress(bytes, k);
        if (std::find(wireAddresses.begin(), wireAddresses.end(), address) == wireAddresses.end()) {
          continue;
        }
        // On the wire the colours go red, blue, green.
        const Colour colour{bytes[b], bytes[b + 2], bytes[b + 1]};
        std::vector<Colour> &robot = seen[address];
        if (colour != Colour{0, 0, 0} && (robot.empty() || robot.back() != colour)) {
          robot.push_back(colour);
        }
      }
    }
    demo.awaitExit(Clock::now());
  }
  return seen;
}

// The colours swarmavoid draws after srand(seed), in order; more than any test run can reach.
std::vector<Colour> drawSequence(unsigned int seed) {
  std::srand(seed);
  std::vector<Colour> draws(200000);
  for (Colour &c : draws) {
    c = nextDraw();
  }
  return draws;
}

// Whether each robot's colours are draws of the sequence, each at or after the one before it.
// A slot may be built while the demo is between setRed and setBlue of its robot, mixing two
// draws; that is rare, so a few colours that match no draw are allowed.
bool followsDraws(const std::vector<Colour> &draws, const std::map<int, std::vector<Colour>> &seen,
                  std::string &why) {
  std::size_t total = 0;
  std::size_t unmatched = 0;
  for (const auto &[address, colours] : seen) {
    std::size_t cursor = 0;
    for (const Colour &c : colours) {
      total++;
      const auto found = std::find(draws.begin() + static_cast<std::ptrdiff_t>(cursor), draws.end(), c);
      if (found == draws.end()) {
        unmatched++;
        why += " robot " + std::to_string(address) + " " + testing::PrintToString(c) +
               " is no draw after draw " + std::to_string(cursor) + ";";
      } else {
        cursor = static_cast<std::size_t>(found - draws.begin());
      }
    }
  }
  return total > 0 && unmatched * 10 <= total;
}

// The child's device files diverted to the station, under AddressSanitizer too.
std::vector<std::string> virtualUsbEnvironment(const sim::VirtualBaseStation &station) {
  std::vector<std::string> env = swarmlink::test::virtualUsbEnvironment(station.rootDir());
  env.push_back(swarmlink::test::asanOptionsAcceptingPreload());
  return env;
}

TEST(DemoOnTheWire, NothingSeenDrivesEveryRobotStraightAtThirty) {
  sim::VirtualBaseStation station;
  station.setResponder(proximityRobots({}));
  Swarmavoid demo(virtualUsbEnvironment(station));
  demo.type(typedAddresses());
  const auto straight = [](const Slots &slots) {
    return std::all_of(slots.begin(), slots.end(), [](const auto &robot) {
      return robot.second.left == wire(30) && robot.second.right == wire(30);
    });
  };
  const Slots slots = awaitSlots(station, demo, straight, Clock::now() + 30s);
  ASSERT_EQ(slots.size(), 8U) << describe(slots);
  for (const auto &[address, slot] : slots) {
    EXPECT_EQ(slot.left, 0x9E) << "robot " << address << describe(slots);
    EXPECT_EQ(slot.right, 0x9E) << "robot " << address << describe(slots);
  }
  EXPECT_TRUE(demo.running()) << "ended; stderr: " << demo.err();
}

TEST(DemoOnTheWire, RobotsTurnAwayFromObstaclesAndTakeTheDrawnColours) {
  // 3002 sees something front left, 3005 front right, 3007 straight ahead; the others see nothing.
  std::map<int, std::array<std::int16_t, 8>> readings;
  readings[3002] = {0, 0, 0, 0, 0, 0, 0, 500};
  readings[3005] = {0, 500, 0, 0, 0, 0, 0, 0};
  readings[3007] = {304, 0, 0, 0, 0, 0, 0, 0};
  // Left and right wheel speed of each robot.
  const std::map<int, std::pair<int, int>> expectedSpeeds = {
      {3001, {30, 30}},  {3002, {30, -30}}, {3003, {30, 30}}, {3004, {30, 30}},
      {3005, {-30, 30}}, {3006, {30, 30}},  {3007, {0, 0}},   {3008, {30, 30}}};

  sim::VirtualBaseStation station;
  station.setResponder(proximityRobots(readings));
  const std::time_t startedAt = std::time(nullptr);
  Swarmavoid demo(virtualUsbEnvironment(station));
  ASSERT_TRUE(demo.awaitStdout(prompt(0), Clock::now() + 20s)) << "stderr: " << demo.err();
  const std::time_t promptedAt = std::time(nullptr);
  demo.type(typedAddresses());

  const auto steered = [&](const Slots &slots) {
    return std::all_of(slots.begin(), slots.end(), [&](const auto &robot) {
      const auto [left, right] = expectedSpeeds.at(robot.first);
      return robot.second.left == wire(left) && robot.second.right == wire(right);
    });
  };
  Slots slots = awaitSlots(station, demo, steered, Clock::now() + 30s);
  ASSERT_EQ(slots.size(), 8U) << describe(slots);
  EXPECT_TRUE(steered(slots)) << describe(slots);

  // The demo seeds its generator with the calendar second of its start, before the first prompt.
  const auto seen = awaitColours(station, demo, 10, Clock::now() + 30s);
  ASSERT_EQ(seen.size(), 8U);
  std::size_t fewest = SIZE_MAX;
  for (const auto &[address, colours] : seen) {
    fewest = std::min(fewest, colours.size());
  }
  ASSERT_GE(fewest, 10U) << "too few colours went out";
  std::string why;
  bool explained = false;
  for (auto seed = static_cast<unsigned int>(startedAt);
       seed <= static_cast<unsigned int>(promptedAt) && !explained; seed++) {
    why += "\n  seed " + std::to_string(seed) + ":";
    explained = followsDraws(drawSequence(seed), seen, why);
  }
  EXPECT_TRUE(explained)
      << "the colours on the wire are not the demo's draws, red, green and blue each to its own "
         "byte, for all eight robots:"
      << why;
  EXPECT_TRUE(demo.running()) << "ended; stderr: " << demo.err();
}

// An address typed out of range is asked for again, and the next entries still go to the right
// robots: 4294970297 is 2^32 + 3001, which an overflowing read would have taken for 3001.
TEST(DemoOnTheWire, AnAddressOutOfRangeIsAskedAgainAndAllEightRobotsAreDriven) {
  sim::VirtualBaseStation station;
  station.setResponder(proximityRobots({}));
  Swarmavoid demo(virtualUsbEnvironment(station));
  demo.type("4294970297\n" + typedAddresses());
  const auto straight = [](const Slots &slots) {
    return std::all_of(slots.begin(), slots.end(),
                       [](const auto &robot) { return robot.second.left == wire(30); });
  };
  const Slots slots = awaitSlots(station, demo, straight, Clock::now() + 30s);
  EXPECT_EQ(slots.size(), 8U) << "every typed robot is driven" << describe(slots);
  EXPECT_EQ(demo.out(), prompts({0, 0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(demo.err(), outOfRangeLine(0));
  // Robot index k is the address typed at prompt k, so it travels in slot k mod 4.
  for (const sim::RecordedPacket &p : station.packets()) {
    for (std::size_t k = 0; k < 4; k++) {
      const int address = slotAddress(std::span<const std::uint8_t>(p.bytes), k);
      if (address != 0) {
        EXPECT_EQ(static_cast<std::size_t>(address - 3001) % 4, k) << "robot " << address;
      }
    }
  }
}

// The robots of the simulator's default arena (1001..1008) answer every exchange; the demo drives
// them until a signal asks it to end.
class DemoEnding : public testing::TestWithParam<int> {};

TEST_P(DemoEnding, StopsEveryRobotThenCommunicationAndExitsWith128PlusTheSignal) {
  const int signal = GetParam();
  sim::World world(sim::defaultArena());
  sim::BaseStationModel model(world);
  sim::VirtualBaseStation station;
  station.setResponder(model.responder());
  Swarmavoid demo(virtualUsbEnvironment(station));
  for (const std::uint16_t address : world.addresses()) {
    demo.type(std::to_string(address) + "\n");
  }
  const auto driving = [&] {
    const auto robots = world.robots();
    return std::all_of(robots.begin(), robots.end(),
                       [](const sim::RobotSnapshot &r) { return r.leftSpeed != 0; });
  };
  ASSERT_TRUE(demo.pumpUntil(Clock::now() + 30s, [&] { return driving() || !demo.running(); }) && driving())
      << "stderr: " << demo.err();

  const auto signalled = Clock::now();
  demo.kill(signal);
  ASSERT_TRUE(demo.awaitExit(Clock::now() + 20s)) << "still running after the signal";
  EXPECT_EQ(demo.exitCode(), 128 + signal);
  EXPECT_TRUE(WIFEXITED(demo.status().value_or(0))) << "it ended itself, the signal did not kill it";
  // Half a second at most for the robots to confirm, then the stop of communication; the margin
  // is for a loaded machine.
  EXPECT_LT(Clock::now() - signalled, 5s);
  EXPECT_EQ(demo.out(), prompts({0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(demo.err(), "") << "every robot confirmed the stop";
  for (const sim::RobotSnapshot &r : world.robots()) {
    EXPECT_EQ(r.leftSpeed, 0) << "robot " << r.address << ": its last command left it driving";
    EXPECT_EQ(r.rightSpeed, 0) << "robot " << r.address;
  }
  // And on the wire: the last slot sent to each robot carries speed 0 on both wheels.
  std::map<int, std::pair<std::uint8_t, std::uint8_t>> last;
  for (const sim::RecordedPacket &p : station.packets()) {
    const std::span<const std::uint8_t> bytes(p.bytes);
    for (std::size_t k = 0; k < 4; k++) {
      last[slotAddress(bytes, k)] = {bytes[slotBase(k) + 5], bytes[slotBase(k) + 4]};
    }
  }
  for (const std::uint16_t address : world.addresses()) {
    EXPECT_EQ(last[address], std::make_pair(wire(0), wire(0))) << "robot " << address;
  }
}

INSTANTIATE_TEST_SUITE_P(Demo, DemoEnding, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int> &param) {
                           return std::string(sigabbrev_np(param.param));
                         });

TEST(DemoEnding, WithoutBaseStationASignalEndsItAtOnceAndSaysNoRobotConfirmed) {
  Swarmavoid demo;
  demo.type(typedAddresses());
  ASSERT_TRUE(demo.awaitStderr("Could not find/open device\n", Clock::now() + 20s)) << demo.err();
  demo.kill(SIGINT);
  ASSERT_TRUE(demo.awaitExit(Clock::now() + 20s));
  EXPECT_EQ(demo.exitCode(), 128 + SIGINT);
  EXPECT_EQ(demo.err(), "Could not find/open device\nswarmavoid: 8 of 8 robots did not confirm the stop\n");
  EXPECT_EQ(demo.out(), prompts({0, 1, 2, 3, 4, 5, 6, 7}));
}

// Ctrl-C, and the SIGTERM of a supervisor that passes it on, may both be pending before the demo
// runs again (here: it is stopped meanwhile). The first signal is the one that counts.
TEST(DemoEnding, SigintAndSigtermPendingTogetherEndItWithSigintsStatus) {
  Swarmavoid demo;
  demo.type(typedAddresses());
  ASSERT_TRUE(demo.awaitStderr("Could not find/open device\n", Clock::now() + 20s)) << demo.err();
  demo.kill(SIGSTOP);
  demo.kill(SIGINT);
  demo.kill(SIGTERM);
  demo.kill(SIGCONT);
  ASSERT_TRUE(demo.awaitExit(Clock::now() + 20s));
  EXPECT_EQ(demo.exitCode(), 128 + SIGINT);
}

} // namespace
