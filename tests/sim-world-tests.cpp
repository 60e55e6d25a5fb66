// The simulated robots, their arena and their base station, driven with command packets built by
// hand and checked by decoding the reply packets field by field.
#include "arena-file.h"
#include "base-station-model.h"
#include "hex-diff.h"
#include "patch-grid.h"
#include "render.h"
#include "robot-model.h"
#include "run-capture.h"
#include "world.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <numbers>
#include <optional>
#include <sstream>
#include <thread>

namespace swarmlink::sim {
namespace {

// --- Command packets, as the library lays them out -------------------------------------------

struct Command {
  // Zero is the address of an empty row. A default Command still writes 0x80 into both speed
  // bytes, since that is how speedByte codes 0, so it differs on the wire from a slot left as
  // std::nullopt, which stays zero throughout.
  std::uint16_t address = 0;
  // Blue comes before green here because the slot has them in that order; the robot snapshot holds
  // red, green, blue, so a test that mixes the two up sees swapped values.
  std::uint8_t red = 0, blue = 0, green = 0, flags0 = 0;
  // The right wheel comes first, as in the slot, while drive() takes the left speed first. Both
  // are signed values in -127..127, the range speedByte can code.
  int rightSpeed = 0, leftSpeed = 0;
  std::uint8_t smallLeds = 0, flags1 = 0;
  // Selects the short slot layout: packet() then writes flags0 and the address and drops the
  // colours, speeds, small LEDs and flags1, even if they are set.
  bool sleepForm = false;
};

// Bit 7 is set for forward and clear for backward, and the low seven bits hold the magnitude: 30
// becomes 0x9E and -20 becomes 0x14. Values must stay within -127..127, because nothing is
// clamped: -128 would lose its magnitude and come out as 0x00, which reads as standing still.
std::uint8_t speedByte(int v) {
  return v >= 0 ? static_cast<std::uint8_t>(v | 0x80) : static_cast<std::uint8_t>((-v) & 0x7F);
}

// Builds the fixed 64-byte packet: one leading byte, then four slots of 15 bytes starting at 1,
// 16, 31 and 46. The last slot ends at byte 60, so bytes 61 to 63 stay zero. A slot given as
// std::nullopt keeps its zeros.
std::vector<std::uint8_t> packet(const std::array<std::optional<Command>, 4> &slots) {
  std::vector<std::uint8_t> p(64, 0);
  p[0] = 0x27;
  for (std::size_t k = 0; k < 4; ++k) {
    if (!slots[k]) continue;
    const Command &c = *slots[k];
    const std::size_t b = 1 + 15 * k;
    // The sleep form leaves its speed bytes at 0x00, not 0x80. Both decode to 0, so a test that
    // wants to know whether the robot took the slot as a command must look at another field, such
    // as the colour.
    if (c.sleepForm) {
      p[b + 3] = c.flags0;
    } else {
      p[b] = c.red;
      p[b + 1] = c.blue;
      p[b + 2] = c.green;
      p[b + 3] = c.flags0;
      p[b + 4] = speedByte(c.rightSpeed);
      p[b + 5] = speedByte(c.leftSpeed);
      p[b + 6] = c.smallLeds;
      p[b + 7] = c.flags1;
    }
    // Both forms carry the address, high byte first, in the last two bytes of the slot. In slot 0,
    // 0x1234 puts 0x12 in byte 14 and 0x34 in byte 15. The reply blocks use the other byte order
    // for their numbers.
    p[b + 13] = static_cast<std::uint8_t>(c.address >> 8);
    p[b + 14] = static_cast<std::uint8_t>(c.address & 0xFF);
  }
  return p;
}

// For the tests with one robot: the command travels in slot 0, so the answer is in the first 16
// bytes of the reply.
std::vector<std::uint8_t> packet(const Command &slot0) {
  return packet({slot0, std::nullopt, std::nullopt, std::nullopt});
}

// --- Reply blocks, decoded as the library decodes them ---------------------------------------

struct Decoded {
  int type = 0;
  // -1 marks a reading that no block has brought yet, which keeps it apart from a genuine 0. A row
  // needs several answers before it is complete, so a test must exchange often enough for the
  // field it checks.
  std::array<int, 8> prox{-1, -1, -1, -1, -1, -1, -1, -1}, proxAmbient{-1, -1, -1, -1, -1, -1, -1, -1};
  std::array<int, 4> ground{-1, -1, -1, -1}, groundAmbient{-1, -1, -1, -1};
  int accX = 0, accY = 0, accZ = 0, battery = 0, flagsRX = -1, tvRemote = -1, selector = -1;
  std::int32_t leftSteps = 0, rightSteps = 0;
  // Whole degrees and millimetres. The heading loses its tenths in decodeInto, so tests that need
  // them read the block itself with s16.
  int theta = 0, x = 0, y = 0;
};

// Little-endian, with the sign taken from the high byte alone. The bytes D4 FE give 212 + (-2) *
// 256 = -300; reading the high byte as unsigned would give 65236 instead.
int s16(std::span<const std::uint8_t> b, std::size_t n) {
  return static_cast<std::int8_t>(b[n + 1]) * 256 + b[n];
}

// Puts four little-endian bytes together and returns them as a signed counter, so a wheel that ran
// backwards comes out negative. The casts before the shifts matter: a byte would otherwise be
// promoted to int, and shifting it by 24 could reach the sign bit.
std::int32_t u32(std::span<const std::uint8_t> b, std::size_t n) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(b[n]) | static_cast<std::uint32_t>(b[n + 1]) << 8 |
      static_cast<std::uint32_t>(b[n + 2]) << 16 | static_cast<std::uint32_t>(b[n + 3]) << 24);
}

// Accumulates blocks into one robot row, like the library's table.
void decodeInto(Decoded &d, std::span<const std::uint8_t> b) {
  // The type is overwritten even by an all-zero block, so after a lost answer it reads 0 while the
  // readings keep their earlier values.
  d.type = b[0];
  // A block has room for seven proximity values before its last byte, so sensor 4 is left out here
  // and rides in the ground blocks. The fifth value, at bytes 9 and 10, therefore belongs to
  // sensor 5, not to sensor 4.
  constexpr std::array<std::size_t, 7> seven{0, 1, 2, 3, 5, 6, 7};
  switch (b[0]) {
  case 3:
    for (std::size_t i = 0; i < 7; ++i) d.prox[seven[i]] = s16(b, 1 + 2 * i);
    d.flagsRX = b[15];
    break;
  case 4:
    d.prox[4] = s16(b, 1);
    for (std::size_t i = 0; i < 4; ++i) d.ground[i] = s16(b, 3 + 2 * i);
    d.accX = s16(b, 11);
    d.accY = s16(b, 13);
    d.tvRemote = b[15];
    break;
  case 5:
    for (std::size_t i = 0; i < 7; ++i) d.proxAmbient[seven[i]] = s16(b, 1 + 2 * i);
    d.selector = b[15];
    break;
  case 6:
    d.proxAmbient[4] = s16(b, 1);
    for (std::size_t i = 0; i < 4; ++i) d.groundAmbient[i] = s16(b, 3 + 2 * i);
    d.accZ = s16(b, 11);
    d.battery = s16(b, 13);
    break;
  case 7:
    d.leftSteps = u32(b, 1);
    d.rightSteps = u32(b, 5);
    // The wire carries tenths of a degree, and the division truncates towards zero: 573 becomes 57
    // and -573 becomes -57.
    d.theta = s16(b, 9) / 10;
    d.x = s16(b, 11);
    d.y = s16(b, 13);
    break;
  default:
    break;
  }
}

// --- Worlds to test in -------------------------------------------------------------------------

constexpr std::uint16_t kA = 0x1234, kB = 0x0567;

// The lights are cleared so that the ambient sensors see only the room light unless a test adds a
// lamp. The walls stay as ArenaSpec sets them; tests that need a table edge switch them off
// themselves.
ArenaSpec emptyArena(std::vector<RobotPlacement> robots, double width = 2000, double height = 1500) {
  ArenaSpec spec;
  spec.width = width;
  spec.height = height;
  spec.lights.clear();
  spec.robots = std::move(robots);
  return spec;
}

RobotPlacement at(std::uint16_t address, double x, double y, double headingDeg = 0) {
  RobotPlacement r;
  r.address = address;
  r.position = {x, y};
  r.headingDeg = headingDeg;
  return r;
}

// Sends the same command n times, stepping dt between exchanges; returns the decoded row.
Decoded exchange(BaseStationModel &station, World &world, const Command &c, int n, double dt = 0.004) {
  // One row serves for the whole call, since each answer brings just one of five block types.
  // Counting from a fresh robot, two exchanges bring proximity and ground, a third the ambient
  // values, and five fill the row whatever block comes first.
  Decoded row;
  for (int i = 0; i < n; ++i) {
    const auto reply = station.respond(packet(c));
    // The command goes out in slot 0, so only the first of the four 16-byte blocks can hold this
    // robot's answer.
    decodeInto(row, std::span(reply).first(16));
    // The step comes after the reply, so the last row returned shows the world before the final
    // step. Passing dt = 0 lets a test collect several blocks from a world that does not move.
    world.step(dt);
  }
  return row;
}

Command drive(std::uint16_t address, int left, int right) {
  Command c;
  c.address = address;
  c.leftSpeed = left;
  c.rightSpeed = right;
  return c;
}

// --- The wire ----------------------------------------------------------------------------------

TEST(SimSpeedByte, SignAndMagnitude) {
  struct Case {
    std::uint8_t wire;
    int speed;
  };
  // Zero has two codes, 0x80 and 0x00, and both must stop the wheel. 0x9E is 0x80 plus 30; 0x7F
  // has the top bit clear and so means -127, not +127.
  for (const Case c :
       {Case{0x80, 0}, {0x81, 1}, {0xFF, 127}, {0x01, -1}, {0x7F, -127}, {0x00, 0}, {0x9E, 30}})
    EXPECT_EQ(decodeSpeed(c.wire), c.speed) << "wire byte " << int(c.wire);
}

TEST(SimBaseStation, BlockKAnswersSlotKAndUnknownAddressesGetNothing) {
  World world(emptyArena({at(kA, 300, 300), at(kB, 900, 300)}));
  BaseStationModel station(world);
  // Slot 2 holds robot A, slot 0 robot B, slot 1 an address nobody has, slot 3 the empty row (address 0).
  const auto reply =
      station.respond(packet({drive(kB, 0, 0), drive(0x0999, 0, 0), drive(kA, 0, 0), Command{}}));
  // Fatal on purpose: the subspans below would read past the end of a shorter reply.
  ASSERT_EQ(reply.size(), 64u);
  EXPECT_EQ(reply[0], kProxBlock);
  EXPECT_EQ(reply[32], kProxBlock);
  const std::vector<std::uint8_t> zeros(16, 0);
  // The whole block must be zero, not just its type byte, so that no stale reading is passed on
  // under a slot that nobody answered.
  EXPECT_TRUE(test::samePacket(zeros, std::span(reply).subspan(16, 16)));
  EXPECT_TRUE(test::samePacket(zeros, std::span(reply).subspan(48, 16)));
  EXPECT_EQ(world.robot(kA)->commandsReceived, 1u);
  EXPECT_EQ(world.robot(kB)->commandsReceived, 1u);
  // The packet is the unit of counting: four slots, two of them answered, make one exchange.
  EXPECT_EQ(world.exchanges(), 1u);
}

// Two base stations serve one world: a robot hears only the stations the arena lets reach it, obeys
// whichever command reached it last, and its snapshot names the station of that exchange.
TEST(SimBaseStation, EachStationReachesOnlyItsRobotsAndTheLastCommandWins) {
  RobotPlacement onlySecond = at(kB, 900, 300);
  // One bit per station, with station n at bit n - 1, so 0b10 lets station 2 reach B and keeps
  // station 1 out.
  onlySecond.stations = 0b10;
  World world(emptyArena({at(kA, 300, 300), onlySecond}));
  BaseStationModel first(world, 1);
  BaseStationModel second(world, 2);
  const std::vector<std::uint8_t> zeros(16, 0);

  const auto fromFirst = first.respond(packet({drive(kA, 10, 10), drive(kB, 20, 20), Command{}, Command{}}));
  EXPECT_EQ(fromFirst[0], kProxBlock);
  EXPECT_TRUE(test::samePacket(zeros, std::span(fromFirst).subspan(16, 16)))
      << "B is out of station 1's reach";
  EXPECT_EQ(world.robot(kB)->commandsReceived, 0u);
  const auto unknown = world.unknownAddresses();
  // Being out of reach and being unknown look the same in the reply, a zero block, so the world's
  // own list has to tell them apart.
  EXPECT_EQ(std::count(unknown.begin(), unknown.end(), kB), 0) << "a robot out of reach is no unknown address";
  EXPECT_EQ(world.robot(kA)->station, 1);

  const auto fromSecond =
      second.respond(packet({drive(kA, 30, 30), drive(kB, 40, 40), Command{}, Command{}}));
  // Compared with 0 rather than with kProxBlock, because A has already given its first answer
  // through the other station and its rotation has moved on to the next block type.
  EXPECT_NE(fromSecond[0], 0) << "A answered";
  EXPECT_NE(fromSecond[16], 0) << "B answered";
  EXPECT_EQ(world.robot(kA)->leftSpeed, 30) << "the later command, from the other station, wins";
  EXPECT_EQ(world.robot(kA)->station, 2);
  EXPECT_EQ(world.robot(kB)->station, 2);
  EXPECT_EQ(world.robot(kB)->leftSpeed, 40);
}

TEST(SimBaseStation, OnlyTheLow16BitsAddressARobot) {
  World world(emptyArena({at(0x0102, 300, 300)}));
  BaseStationModel station(world);
  // The packet is kept so that one address byte can be altered in place. Changing byte 15 from
  // 0x02 to 0x03 addresses 0x0103, which no robot has, and the same slot gets no answer.
  auto p = packet(drive(0x0102, 0, 0));
  ASSERT_EQ(p[14], 0x01);
  ASSERT_EQ(p[15], 0x02);
  EXPECT_EQ(station.respond(p)[0], kProxBlock);
  p[15] = 0x03;
  EXPECT_EQ(station.respond(p)[0], kBlockNoAnswer);
}

TEST(SimBaseStation, ShortPacketsRelayOnlyTheSlotsTheyHold) {
  World world(emptyArena({at(kA, 300, 300), at(kB, 900, 300)}));
  BaseStationModel station(world);
  const auto full = packet({drive(kA, 0, 0), drive(kB, 0, 0), std::nullopt, std::nullopt});
  // 20 bytes: slot 0 (bytes 1..15) complete, slot 1 cut off.
  const auto reply = station.respond(std::span(full).first(20));
  ASSERT_EQ(reply.size(), 64u);
  EXPECT_EQ(reply[0], kProxBlock);
  // The reply keeps its full 64 bytes however short the command was, so a cut-off slot shows as a
  // zero block at its usual place.
  EXPECT_EQ(reply[16], kBlockNoAnswer);
  EXPECT_EQ(world.robot(kB)->commandsReceived, 0u);
  // An empty packet is the limit case: there is not even a leading byte, and the reply is still 64
  // zeros.
  const auto nothing = station.respond({});
  EXPECT_TRUE(test::samePacket(std::vector<std::uint8_t>(64, 0), nothing));
}

TEST(SimRobot, AnswersRotateThroughTheFiveBlockTypes) {
  World world(emptyArena({at(kA, 300, 300)}));
  BaseStationModel station(world);
  std::vector<int> types;
  // The world is never stepped here, so it is the answers that turn the rotation, not the passing
  // of time. Eleven of them run through the five types twice and begin a third round.
  for (int i = 0; i < 11; ++i) types.push_back(station.respond(packet(drive(kA, 0, 0)))[0]);
  EXPECT_EQ(types, (std::vector<int>{3, 4, 5, 6, 7, 3, 4, 5, 6, 7, 3}));
}

TEST(SimRobot, CommandFieldsLandWhereTheSlotPutsThem) {
  World world(emptyArena({at(kA, 300, 300)}));
  BaseStationModel station(world);
  // Opposite signs on the two wheels show at once if left and right are swapped, which equal
  // speeds would hide.
  Command c = drive(kA, -5, 5);
  c.red = 10;
  c.blue = 20;
  c.green = 30;
  c.smallLeds = 0xA5;
  c.flags0 = kFlag0FrontIRs | kFlag0BackIR;
  c.flags1 = 0x02;
  station.respond(packet(c));
  const auto s = *world.robot(kA);
  // The command is filled as red 10, blue 20, green 30, and the snapshot lists red, green, blue.
  // The expected order 10, 30, 20 is therefore no slip.
  EXPECT_EQ(s.colour, (std::array<std::uint8_t, 3>{10, 30, 20}));
  EXPECT_EQ(s.rightSpeed, 5);
  EXPECT_EQ(s.leftSpeed, -5);
  EXPECT_EQ(s.smallLeds, 0xA5);
  EXPECT_EQ(s.flags0, 0x03);
  EXPECT_EQ(s.flags1, 0x02);
  EXPECT_DOUBLE_EQ(s.leftMmPerS, 0); // the wheels follow at the next physics step
  world.step(0.01);
  EXPECT_DOUBLE_EQ(world.robot(kA)->leftMmPerS, -5 * kWheelSpeedUnitMmPerS);
  EXPECT_DOUBLE_EQ(world.robot(kA)->rightMmPerS, 5 * kWheelSpeedUnitMmPerS);
}

TEST(SimRobot, ReplyBlocksCarryEveryFieldInItsPlace) {
  // The robot model alone, fed readings chosen so that every field has its own value.
  RobotModel robot(kA, 3, 901);
  robot.setSelector(9);
  robot.setButtonPressed(true);
  // The command part of a slot without its address: byte 3 holds flags0 and bytes 4 and 5 the
  // speeds, where 0x80 is a standstill. The remote flag has to arrive before the code does,
  // because a receiver that is not enabled ignores it.
  std::array<std::uint8_t, kCommandBytes> command{0, 0, 0, kFlag0TVRemote, 0x80, 0x80, 0, 0};
  SensorReadings in;
  robot.receive(command, in);
  robot.receiveTvRemote(42);
  for (std::size_t i = 0; i < 8; ++i) {
    // Proximity runs from 100 to 800 and ambient from 1000 to 1700, so two sensors swapped in a
    // block miss their tolerance.
    in.proximity[i] = 100.0 * static_cast<double>(i + 1);
    in.proximityAmbient[i] = 1000.0 + 100.0 * static_cast<double>(i);
  }
  in.ground = {850, 300, 120, 0};
  in.groundAmbient = {40, 50, 60, 70};
  in.acceleration = {-300, 200, 1024};
  // One second with the left wheel at -20 mm/s and the right at 30 mm/s. This gives the step
  // counters opposite signs and turns the robot, so heading, x and y have something to carry.
  robot.advance(1, -20, 30); // backwards on the left: a negative step counter
  Decoded row;
  std::array<ReplyBlock, 5> blocks;
  // Five answers in a row pass through the whole rotation, so blocks[0] to blocks[4] are
  // proximity, ground, ambient, ground ambient and odometry. The checks further down rely on these
  // positions.
  for (auto &b : blocks) {
    b = robot.answer(in);
    decodeInto(row, b);
  }
  auto near = [](int actual, double expected, double tolerance) {
    return std::abs(actual - expected) <= tolerance;
  };
  for (std::size_t i = 0; i < 8; ++i) {
    // The tolerance grows with the reading: 100 may be off by 4, 800 by 18. That stays well below
    // the distance of 100 between neighbouring sensors.
    EXPECT_TRUE(near(row.prox[i], in.proximity[i], 2 + 0.02 * in.proximity[i]))
        << "proximity " << i << ": " << row.prox[i];
    EXPECT_TRUE(near(row.proxAmbient[i], in.proximityAmbient[i], 2 + 0.01 * in.proximityAmbient[i]))
        << "ambient " << i << ": " << row.proxAmbient[i];
  }
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(near(row.ground[i], in.ground[i], 3 + 0.01 * in.ground[i]))
        << "ground " << i << ": " << row.ground[i];
    EXPECT_TRUE(near(row.groundAmbient[i], in.groundAmbient[i], 3)) << "ground ambient " << i;
  }
  EXPECT_TRUE(near(row.accX, -300, 8)) << row.accX;
  EXPECT_EQ(blocks[1][12], 0xFE); // -300 is 0xFED4: the high byte carries the sign
  EXPECT_TRUE(near(row.accY, 200, 8)) << row.accY;
  EXPECT_TRUE(near(row.accZ, 1024, 8)) << row.accZ;
  EXPECT_TRUE(near(row.battery, 901, 1)) << row.battery;
  EXPECT_EQ(row.flagsRX, kStatusButton);
  EXPECT_EQ(row.tvRemote, 42);
  EXPECT_EQ(row.selector, 9);
  EXPECT_EQ(row.leftSteps, robot.leftSteps());
  EXPECT_LT(row.leftSteps, 0);
  EXPECT_EQ(row.rightSteps, robot.rightSteps());
  // Only whole steps count. The right wheel rolled 30 mm, and the part of a step left over must
  // not be rounded up.
  EXPECT_EQ(row.rightSteps, static_cast<std::int32_t>(std::floor(30 * kStepsPerMm)));
  // The heading travels as tenths of a degree.
  EXPECT_EQ(s16(blocks[4], 9), static_cast<int>(std::lround(robot.odometryThetaDeg() * 10)));
  // The wheels moved 50 mm relative to each other, which turns the robot by 50 / kWheelBaseMm
  // radians. The bound makes sure that the heading compared just above is not trivially 0.
  EXPECT_GT(robot.odometryThetaDeg(), 50);
  EXPECT_EQ(row.x, static_cast<int>(std::lround(robot.odometryXMm())));
  EXPECT_EQ(row.y, static_cast<int>(std::lround(robot.odometryYMm())));
  // Byte 15 of the ground-ambient and odometry blocks is unused.
  EXPECT_EQ(blocks[3][15], 0);
  EXPECT_EQ(blocks[4][15], 0);
}

TEST(SimRobot, ClockwiseHeadingAndNegativePositionsTravelSigned) {
  RobotModel robot(kA, 1);
  robot.advance(1, 20, -20);  // turning clockwise on the spot
  robot.advance(1, -40, -40); // then backwards
  // The first four answers are thrown away because the odometry block comes fifth in the rotation.
  // The ASSERT on the type below catches a change in that order.
  for (int i = 0; i < 4; ++i) robot.answer({});
  const auto block = robot.answer({});
  ASSERT_EQ(block[0], kOdomBlock);
  EXPECT_LT(s16(block, 9), 0);
  EXPECT_EQ(s16(block, 9), static_cast<int>(std::lround(robot.odometryThetaDeg() * 10)));
  EXPECT_EQ(s16(block, 11), static_cast<int>(std::lround(robot.odometryXMm())));
  EXPECT_EQ(s16(block, 13), static_cast<int>(std::lround(robot.odometryYMm())));
  // Without this, the signed comparison could pass on a position that never became negative.
  EXPECT_LT(robot.odometryXMm(), 0);
}

// --- Motion ------------------------------------------------------------------------------------

struct MotionCase {
  const char *name;
  int left, right;
  double seconds;
  double forwardMm; // along the start heading
  double turnDeg;   // counter-clockwise
};

class SimMotion : public ::testing::TestWithParam<MotionCase> {};

TEST_P(SimMotion, DifferentialDriveFollowsTheWheelSpeeds) {
  const MotionCase c = GetParam();
  World world(emptyArena({at(kA, 1000, 750, 30)}));
  BaseStationModel station(world);
  station.respond(packet(drive(kA, c.left, c.right)));
  // The quotient is rounded rather than truncated: 0.01 has no exact binary form, so a division
  // may land just below the whole number and cost a step. Two seconds give 200 steps.
  for (int i = 0; i < static_cast<int>(std::lround(c.seconds / 0.01)); ++i) world.step(0.01);
  const auto s = *world.robot(kA);
  const double h = 30 * std::numbers::pi / 180;
  const Vec2 moved{s.position.x - 1000, s.position.y - 750};
  if (c.turnDeg == 0) {
    // The displacement is projected on the start heading of 30 degrees and then on the direction
    // to its left. The first must equal the distance driven, the second must vanish, which catches
    // a drive that runs along the wrong axis.
    EXPECT_NEAR(moved.x * std::cos(h) + moved.y * std::sin(h), c.forwardMm, 0.5);
    EXPECT_NEAR(-moved.x * std::sin(h) + moved.y * std::cos(h), 0, 0.5);
  } else {
    // With opposite wheel speeds the centre must stay where it is, however long the robot spins.
    EXPECT_NEAR(std::hypot(moved.x, moved.y), 0, 0.5);
  }
  // The remainder folds the difference into -180..180, so a heading that wrapped past a full turn
  // still compares with the angle the case expects.
  EXPECT_NEAR(std::remainder(s.headingDeg - 30 - c.turnDeg, 360.0), 0, 0.5);
  // Wheel speed times time times steps per millimetre, with the sign kept. The tolerance of 1.5
  // leaves room for the fraction of a step that has not been counted yet.
  EXPECT_NEAR(s.leftSteps, c.left * kWheelSpeedUnitMmPerS * c.seconds * kStepsPerMm, 1.5);
  EXPECT_NEAR(s.rightSteps, c.right * kWheelSpeedUnitMmPerS * c.seconds * kStepsPerMm, 1.5);
  // In free space the dead reckoning agrees with where the robot really is, in its start frame.
  EXPECT_NEAR(s.odometryXMm, c.turnDeg == 0 ? c.forwardMm : 0, 0.5);
  EXPECT_NEAR(s.odometryYMm, 0, 0.5);
  EXPECT_NEAR(s.odometryThetaDeg, std::remainder(c.turnDeg, 360.0), 0.5);
  EXPECT_EQ(s.collisions, 0u);
}

// Wheels at 20 units in opposite directions differ by 40 units, and that speed difference over the
// wheel base is the turning rate in radians per second. The rest converts it to degrees.
constexpr double kSpinDegPerS = 2 * 20 * kWheelSpeedUnitMmPerS / kWheelBaseMm * 180 / std::numbers::pi;

// A speed unit is 2 mm/s, so 30 units for two seconds make 120 mm and 127 units for one second
// make 254 mm. The expected distances are written out instead of being computed from
// kWheelSpeedUnitMmPerS, so a change to that constant fails here.
INSTANTIATE_TEST_SUITE_P(Cases, SimMotion,
                         ::testing::Values(MotionCase{"Forward", 30, 30, 2, 120, 0},
                                           MotionCase{"Backward", -50, -50, 1, -100, 0},
                                           MotionCase{"FullSpeed", 127, 127, 1, 254, 0},
                                           MotionCase{"Still", 0, 0, 1, 0, 0},
                                           MotionCase{"SpinLeft", -20, 20, 1, 0, kSpinDegPerS},
                                           MotionCase{"SpinRight", 20, -20, 1, 0, -kSpinDegPerS}),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(SimMotion, ArcTurnsTowardsTheSlowerWheel) {
  World world(emptyArena({at(kA, 500, 500, 0)}));
  BaseStationModel station(world);
  station.respond(packet(drive(kA, 20, 40)));
  for (int i = 0; i < 100; ++i) world.step(0.01);
  const auto s = *world.robot(kA);
  // Left and right run at 40 and 80 mm/s, so the middle of the robot follows an arc of 60 mm
  // during this second. The bounds are loose: they test the side it turns to, not the exact curve.
  EXPECT_GT(s.headingDeg, 30);
  EXPECT_GT(s.position.y, 510); // a left arc from heading east bends north
  EXPECT_GT(s.position.x, 530);
}

// --- Collisions --------------------------------------------------------------------------------

struct CollisionCase {
  const char *name;
  // An empty list means that the arena walls are what the robot runs into; the test then checks
  // the walls and ignores minClearance.
  std::vector<Obstacle> obstacles;
  RobotPlacement robot;
  double minClearance; // the robot centre's distance from the obstacle outline never falls below
  // Things touched, not edges: a corner is two walls and so two contacts, whereas a notch counts
  // once although the robot can meet more than one of its sides.
  unsigned contacts = 1;
};

// Negative inside the obstacle: a body pushed through an outline must not pass for one beside it.
double clearance(const Obstacle &o, Vec2 p) { return signedDistance(o.shape, p); }

// A block with a notch 60 mm deep and 100 mm wide open to the west, its centre line at y = 750.
Polygon notch(bool clockwise) {
  // The points run counter-clockwise, and the last four cut the notch into the west side: it is
  // open at x = 1000, ends at x = 1060 and lies between y = 700 and y = 800.
  Polygon p{{{1000, 600},
             {1100, 600},
             {1100, 900},
             {1000, 900},
             {1000, 800},
             {1060, 800},
             {1060, 700},
             {1000, 700}}};
  // Reversing the points leaves the shape as it is and only turns its winding round, so inside and
  // outside must come out the same either way.
  if (clockwise) std::reverse(p.points.begin(), p.points.end());
  return p;
}

class SimCollision : public ::testing::TestWithParam<CollisionCase> {};

TEST_P(SimCollision, BodiesStayApartAndTheContactCountsOnce) {
  const CollisionCase &c = GetParam();
  ArenaSpec spec = emptyArena({c.robot});
  spec.obstacles = c.obstacles;
  World world(spec);
  BaseStationModel station(world);
  station.respond(packet(drive(kA, 100, 100)));
  // Three seconds at 200 mm/s would take a free robot 600 mm, farther than any of the cases leaves
  // it room for. The position is checked after each step, so passing through an obstacle and
  // coming out again would fail as well.
  for (int i = 0; i < 300; ++i) {
    world.step(0.01);
    const auto s = *world.robot(kA);
    if (c.obstacles.empty()) {
      // The centre has to keep one radius away from each wall. The 1e-6 allows for rounding only.
      ASSERT_GE(s.position.x, kRobotRadiusMm - 1e-6);
      ASSERT_LE(s.position.x, spec.width - kRobotRadiusMm + 1e-6);
      ASSERT_GE(s.position.y, kRobotRadiusMm - 1e-6);
      ASSERT_LE(s.position.y, spec.height - kRobotRadiusMm + 1e-6);
    } else {
      ASSERT_GE(clearance(c.obstacles[0], s.position), c.minClearance) << "at step " << i;
    }
  }
  const auto s = *world.robot(kA);
  EXPECT_EQ(s.collisions, c.contacts); // pushing on for seconds is one contact per thing touched
  // The wheels could turn 600 mm in this time, and 540 mm is asked for. The body must have covered
  // less than that same 540 mm, so slipping wheels cannot pass as distance travelled.
  EXPECT_GT(s.leftSteps, static_cast<std::int32_t>(0.9 * 3 * 200 * kStepsPerMm)); // the wheels slipped on
  EXPECT_LT(s.distanceMm, 3 * 200 * 0.9);                                         // while the body stopped
}

// Each start leaves a clear run-up before the hit. In the notch cases the robot comes in at y =
// 720, only 20 mm from the lower side at y = 700 and so closer than its radius: it strikes the
// edge of the opening and has to be pushed aside before it can enter.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimCollision,
    ::testing::Values(
        CollisionCase{"Wall", {}, at(kA, 1700, 750, 0), 0},
        CollisionCase{"Corner", {}, at(kA, 1700, 1200, 45), 0, 2},
        CollisionCase{
            "Pillar", {{"pillar", Circle{{1000, 750}, 80}}}, at(kA, 700, 750, 0), kRobotRadiusMm - 1e-6},
        CollisionCase{
            "Box", {{"box", rectangle({1000, 750}, 200, 300)}}, at(kA, 700, 800, 0), kRobotRadiusMm - 1e-6},
        CollisionCase{"TurnedCrateEdge",
                      {{"crate", rectangle({1000, 750}, 300, 100, 60)}},
                      at(kA, 650, 650, 10),
                      kRobotRadiusMm - 1e-6},
        CollisionCase{"WedgeTip",
                      {{"wedge", Polygon{{{900, 650}, {1200, 750}, {900, 850}}}}},
                      at(kA, 1500, 750, 180),
                      kRobotRadiusMm - 1e-6},
        // Into a notch, past its inside corners, with the points running either way round.
        CollisionCase{"Notch", {{"notch", notch(false)}}, at(kA, 700, 720, 0), kRobotRadiusMm - 0.01},
        CollisionCase{
            "NotchClockwise", {{"notch", notch(true)}}, at(kA, 700, 720, 0), kRobotRadiusMm - 0.01}),
    [](const auto &param) { return std::string(param.param.name); });

TEST(SimCollision, RobotsHeadOnPushNotPassAndEachCountsTheContact) {
  World world(emptyArena({at(kA, 800, 750, 0), at(kB, 1200, 750, 180)}));
  BaseStationModel station(world);
  // A drives at 120 mm/s and B at 60 mm/s towards each other, so the 400 mm between their centres
  // close at 180 mm/s and most of the five seconds is left for pushing.
  station.respond(packet({drive(kA, 60, 60), drive(kB, 30, 30), std::nullopt, std::nullopt}));
  std::optional<double> contactAt;
  for (int i = 0; i < 500; ++i) {
    world.step(0.01);
    const auto a = *world.robot(kA), b = *world.robot(kB);
    ASSERT_GE(std::hypot(a.position.x - b.position.x, a.position.y - b.position.y), 2 * kRobotRadiusMm - 0.5);
    ASSERT_LT(a.position.x, b.position.x); // never through each other
    // Remembers where B stood at the first contact. B drives west until then, so the later check
    // that its x has grown by 50 mm can only come from A pushing it back.
    if (!contactAt && b.collisions > 0) contactAt = b.position.x;
  }
  EXPECT_EQ(world.robot(kA)->collisions, 1u);
  EXPECT_EQ(world.robot(kB)->collisions, 1u);
  // The faster robot pushes the slower one back.
  ASSERT_TRUE(contactAt);
  // At equal force the pair would stand still; this asks for a clear push in A's direction.
  EXPECT_GT(world.robot(kB)->position.x, *contactAt + 50);
}

TEST(SimCollision, JitterAgainstAWallIsOneContactBackingOffAndReturningIsTwo) {
  World world(emptyArena({at(kA, 1900, 750, 0)}));
  BaseStationModel station(world);
  // Sends one command and then only steps: the speed holds until the next command arrives, so the
  // physics needs no packets in between.
  auto run = [&](int speed, double seconds) {
    station.respond(packet(drive(kA, speed, speed)));
    for (int i = 0; i < static_cast<int>(std::lround(seconds / 0.01)); ++i) world.step(0.01);
  };
  run(50, 1);
  // At 100 mm/s the robot reaches the wall within this second and goes on pushing, which must
  // still count once.
  ASSERT_EQ(world.robot(kA)->collisions, 1u);
  run(-20, 0.05); // 2 mm back: still touching as far as the count goes
  run(50, 0.5);
  // The count needs some distance before it treats a contact as ended. Between them, the 2 mm and
  // the 20 mm retreats fix where that distance may lie; without it, a robot trembling at a wall
  // would run the counter up.
  EXPECT_EQ(world.robot(kA)->collisions, 1u);
  run(-20, 0.5); // 20 mm back: clear of the wall
  run(50, 0.5);
  EXPECT_EQ(world.robot(kA)->collisions, 2u);
}

TEST(SimCollision, AJoltShowsOnTheAccelerometerAndFades) {
  World world(emptyArena({at(kA, 1800, 750, 0)}));
  BaseStationModel station(world);
  // At rest the forward axis reads nothing and the vertical axis reads one g, which is why the
  // third value is not zero.
  EXPECT_NEAR(world.sensors(kA)->acceleration[0], 0, 1e-9);
  EXPECT_NEAR(world.sensors(kA)->acceleration[2], kAccCountsPerG, 1e-9);
  // The steps that follow are only 2 ms long and end at the first contact, so the jolt is read
  // before it has faded. The limit of five simulated seconds keeps a missed wall from looping for
  // good; the ASSERT then reports it.
  station.respond(packet(drive(kA, 100, 100)));
  while (world.robot(kA)->collisions == 0 && world.time() < 5) world.step(0.002);
  ASSERT_EQ(world.robot(kA)->collisions, 1u);
  // Hitting a wall ahead decelerates: a strong negative jolt along the robot's forward axis.
  EXPECT_LT(world.sensors(kA)->acceleration[0], -500);
  // A further second of pushing against the wall. The wheels still turn, but the body no longer
  // decelerates, so the reading must come back to about 0.
  for (int i = 0; i < 100; ++i) world.step(0.01);
  EXPECT_NEAR(world.sensors(kA)->acceleration[0], 0, 5);
}

// The deepest overlap now between two robots, or a robot and a wall or an obstacle, in mm.
double worstOverlap(const World &world) {
  const ArenaSpec &spec = world.spec();
  const auto robots = world.robots();
  // Starting from 0 means that bodies standing apart report no overlap instead of a negative one.
  double worst = 0;
  for (std::size_t i = 0; i < robots.size(); ++i) {
    const Vec2 p = robots[i].position;
    if (spec.walls)
      for (const double gap : {p.x, spec.width - p.x, p.y, spec.height - p.y})
        worst = std::max(worst, kRobotRadiusMm - gap);
    // The signed distance turns negative inside a shape, so a centre that has been pushed into an
    // obstacle gives an overlap larger than the radius.
    for (const auto &o : spec.obstacles) worst = std::max(worst, kRobotRadiusMm - signedDistance(o.shape, p));
    for (std::size_t j = 0; j < i; ++j)
      worst = std::max(worst, 2 * kRobotRadiusMm - length(robots[j].position - p));
  }
  return worst;
}

// Every robot at full speed, all in one command packet per group.
void driveAll(World &world, BaseStationModel &station, int left, int right) {
  // Addresses are taken in groups of four. The last group may be short, and its remaining slots
  // stay std::nullopt: 12 robots need three packets, 100 need 25, and 10 would need three with two
  // slots unused.
  const auto addresses = world.addresses();
  for (std::size_t g = 0; 4 * g < addresses.size(); ++g) {
    std::array<std::optional<Command>, 4> slots;
    for (std::size_t k = 0; k < 4 && 4 * g + k < addresses.size(); ++k)
      slots[k] = drive(addresses[4 * g + k], left, right);
    station.respond(packet(slots));
  }
}

// Bodies pushed by others into a wall, an obstacle or a third body: the contacts are resolved
// until none is left, however many bodies press on one another. (Four passes of pushes left
// 0.97 mm in a row pushing east and 1.1 mm in a crowd.)
TEST(SimCollision, NoOverlapInACrowdOrARowPushingIntoAWall) {
  ArenaSpec row = emptyArena({});
  // Twelve robots 75 mm apart, from x = 1000 to x = 1825, all facing the east wall at x = 2000.
  // The first one stops there and the others close up behind it, so the push has to pass through
  // the entire row.
  for (std::uint16_t k = 0; k < 12; ++k) row.robots.push_back(at(100 + k, 1000 + 75.0 * k, 750, 0));
  ArenaSpec crowd = emptyArena({});
  // The obstacles must be in the spec before placeRobots runs, so that it can keep the hundred
  // robots clear of them.
  crowd.obstacles = {{"pillar", Circle{{1000, 750}, 100}}, {"box", rectangle({300, 300}, 200, 120, 20)}};
  std::vector<std::uint16_t> addresses;
  for (std::uint16_t a = 1; a <= 100; ++a) addresses.push_back(a);
  ASSERT_TRUE(placeRobots(crowd, addresses));
  for (auto &r : crowd.robots) // every robot heads for the pillar
    r.headingDeg = degrees(std::atan2(750 - r.position.y, 1000 - r.position.x));
  for (const auto &[name, spec] : {std::pair{"row", row}, std::pair{"crowd", crowd}}) {
    SCOPED_TRACE(name);
    World world(spec);
    BaseStationModel station(world);
    driveAll(world, station, 127, 127);
    double worst = 0;
    for (int i = 0; i < 1500; ++i) {
      world.step(0.004);
      worst = std::max(worst, worstOverlap(world));
      // Halfway, after three of the six seconds, the right wheel slows down and the bodies start
      // to turn clockwise. That shifts the contact points while the pressure is still on.
      if (i == 750) driveAll(world, station, 127, 90); // and then turning as they push
    }
    // Taken over all steps, not just the final state, so an overlap that appears for a single step
    // fails too.
    EXPECT_LE(worst, 0.01);
    std::cout << name << ": worst overlap " << worst << " mm\n";
  }
}

// --- Proximity sensors -------------------------------------------------------------------------

struct ProxCase {
  double bearingDeg;  // where the obstacle stands, relative to the heading, counter-clockwise
  std::size_t sensor; // the sensor that must see it most
};

class SimProximity : public ::testing::TestWithParam<ProxCase> {};

TEST_P(SimProximity, TheSensorFacingAnObstacleSeesItMost) {
  const ProxCase c = GetParam();
  // A heading other than 0 shows that the sensors turn with the robot; with 0, a mix-up of world
  // and body angles would go unnoticed.
  const double heading = 20;
  const double bearing = (heading + c.bearingDeg) * std::numbers::pi / 180;
  const double gap = 25; // between the bodies
  const double radius = 40;
  // Distance between the centres: the robot's radius, the 25 mm gap and the post's own 40 mm. The
  // gap between the bodies is thus the same in whichever direction the post stands.
  const Vec2 centre{1000 + (kRobotRadiusMm + gap + radius) * std::cos(bearing),
                    750 + (kRobotRadiusMm + gap + radius) * std::sin(bearing)};
  ArenaSpec spec = emptyArena({at(kA, 1000, 750, heading)});
  spec.obstacles = {{"post", Circle{centre, radius}}};
  World world(spec);
  const auto p = world.sensors(kA)->proximity;
  // max_element returns the first of equal values, so the index is unambiguous as long as one
  // sensor clearly leads.
  const auto best = static_cast<std::size_t>(std::max_element(p.begin(), p.end()) - p.begin());
  EXPECT_EQ(best, c.sensor);
  EXPECT_GT(p[c.sensor], 200);
  // A post seen by one sensor is out of sight of the sensors on the far side.
  EXPECT_EQ(p[(c.sensor + 4) % 8], 0);
}

// Sensors are numbered clockwise from the front in steps of 45 degrees, while bearings count
// counter-clockwise. Sensor 1 therefore stands at -45 degrees and sensor 7 at +45.
INSTANTIATE_TEST_SUITE_P(Directions, SimProximity,
                         ::testing::Values(ProxCase{0, 0}, ProxCase{-45, 1}, ProxCase{-90, 2},
                                           ProxCase{-135, 3}, ProxCase{180, 4}, ProxCase{135, 5},
                                           ProxCase{90, 6}, ProxCase{45, 7}));

TEST(SimProximity, ReadingsGrowAsAWallNearsFromNothingToAboutAThousand) {
  World world(emptyArena({at(kA, 1000, 750, 0)}));
  // Lower than any reading, so the first one within range always counts as growth.
  double previous = -1;
  for (double gap = 80; gap >= 0; gap -= 5) {
    // The pose is set directly, without a step, and the sensors are read from it at once. At gap 0
    // the body touches the wall, and that last reading is the one compared with 900 and 1000.
    world.setPose(kA, {2000 - kRobotRadiusMm - gap, 750}, 0);
    const double front = world.sensors(kA)->proximity[0];
    if (gap >= kProximityRangeMm) {
      EXPECT_EQ(front, 0) << "gap " << gap;
    } else {
      EXPECT_GT(front, previous) << "gap " << gap;
    }
    previous = front;
  }
  EXPECT_GE(previous, 900);
  EXPECT_LE(previous, 1000);
}

TEST(SimProximity, AnotherRobotIsSeenAndTheReplyCarriesIt) {
  // B stands 20 mm in front-right of A. Proximity 4 rides in the ground block: put C behind A.
  const double d = 2 * kRobotRadiusMm + 20;
  // -0.785 radians is -45 degrees, the direction of sensor 1. The third robot stands straight
  // behind, where sensor 4 looks.
  World world(
      emptyArena({at(kA, 1000, 750, 0), at(kB, 1000 + d * std::cos(-0.785), 750 + d * std::sin(-0.785)),
                  at(0x0777, 1000 - d, 750)}));
  BaseStationModel station(world);
  // Two exchanges are the least that will do: the first answer holds seven proximity values, the
  // second is the ground block with sensor 4. With dt = 0 nobody moves in between.
  const Decoded row = exchange(station, world, drive(kA, 0, 0), 2, 0);
  EXPECT_GT(row.prox[1], 200);
  EXPECT_EQ(row.prox[7], 0);
  EXPECT_GT(row.prox[4], 200);
  EXPECT_EQ(row.prox[6], 0);
}

TEST(SimProximity, CalibrationTakesTheCurrentViewAsZero) {
  // 20 mm from the wall, near enough for a strong front reading before the calibration.
  World world(emptyArena({at(kA, 2000 - kRobotRadiusMm - 20, 750, 0)}));
  BaseStationModel station(world);
  Command c = drive(kA, 0, 0);
  EXPECT_GT(exchange(station, world, c, 1, 0).prox[0], 300);
  c.flags0 = kFlag0CalibrateSensors;
  exchange(station, world, c, 3, 0); // the library repeats a request three times
  c.flags0 = 0;
  // Five answers are sure to include a new proximity block, whatever the rotation has reached.
  // With fewer, the row might still hold its initial -1, which would pass the check below without
  // showing anything.
  const Decoded row = exchange(station, world, c, 5, 0);
  // Three packets with the flag set count as one calibration: it is the flag going from 0 to 1
  // that starts it. Once a packet without the flag has been heard, the next one that has it
  // calibrates again, which is what the second count shows.
  EXPECT_EQ(world.robot(kA)->sensorCalibrations, 1u);
  EXPECT_LE(row.prox[0], 25);
  c.flags0 = kFlag0CalibrateSensors;
  exchange(station, world, c, 1, 0);
  EXPECT_EQ(world.robot(kA)->sensorCalibrations, 2u);
}

// --- Ground, light, remote, battery ------------------------------------------------------------

TEST(SimGround, FloorPatchesAndTheTableEdgeShowUnderTheSensors) {
  ArenaSpec spec = emptyArena({at(kA, 500, 500, 0)});
  spec.floorPatches = {{Circle{{1000, 750}, 150}, 300}};
  World world(spec);
  const auto onFloor = world.sensors(kA)->ground;
  // Exact equality holds because these readings come straight from the world and have not been
  // through a reply block.
  for (double g : onFloor) EXPECT_EQ(g, spec.floorReflectance);
  world.setPose(kA, {1000, 750}, 0);
  const auto onPatch = world.sensors(kA)->ground;
  for (double g : onPatch) EXPECT_EQ(g, 300);

  // The centre is 10 mm from the east edge of a table 1000 mm wide. With the walls switched off
  // this is a valid place although part of the body hangs over.
  ArenaSpec table = emptyArena({at(kA, 1000 - 10, 500, 0)}, 1000, 1000);
  table.walls = false;
  World edge(table);
  const auto g = edge.sensors(kA)->ground; // the front sensors overhang the edge
  // Beyond the edge nothing reflects, so the two sensors in front read 0, lower than any floor.
  // The cliff reflex depends on that difference.
  EXPECT_EQ(g[1], 0);
  EXPECT_EQ(g[2], 0);
}

// The patch grid answers from the patches whose outline runs through a point's cell and the one
// that covers the cell whole: it must name the same patch as a look at every patch does, for
// patches of every size and kind, on top of one another, in and out of each other's holes.
TEST(SimGround, ThePatchOnTopIsTheLastThatHoldsThePointAsALookAtEveryPatchFinds) {
  Polygon shifted = notch(true);
  // The shift of 40 by 50 mm makes this copy overlap the first notch in part, so either of the two
  // can be the topmost somewhere.
  for (Vec2 &p : shifted.points) p = p + Vec2{40, 50};
  std::vector<Shape> patches = {
      rectangle({5000, 5000}, 20000, 20000), // larger than the rest: covers whole cells
      Circle{{3000, 3000}, 2500},            // a large circle, many cells inside
      rectangle({4000, 2000}, 6000, 40, 30), // a thin stripe across, turned
      notch(false),                          // small and concave
      shifted,                               // the same, clockwise, partly on top
      Polygon{{{100, 100}, {9000, 100}, {9000, 130}, {130, 130}, {130, 9000}, {100, 9000}}}, // thin L
      Circle{{3000, 3000}, 300},                    // inside the large circle
      rectangle({7000, 7000}, 2999.5, 1000.25, 45), // edges off the cell lines
  };
  // A star of many points with a deep hole between its arms.
  Polygon star;
  // Forty points, 9 degrees apart, alternate between a radius of 1500 and one of 300. The narrow
  // arms send many outline edges through neighbouring cells.
  for (int j = 0; j < 40; ++j)
    star.points.push_back(Vec2{6500, 3000} + unit(2 * kPi * j / 40) * (j % 2 ? 300 : 1500));
  patches.push_back(star);
  const PatchGrid grid(patches);
  std::size_t differing = 0, onTop[16] = {};
  // The odd step widths keep the sample points from falling into a regular pattern with the round
  // coordinates of the shapes. The range starts below 0 and ends above 10000, so points outside
  // most of the patches are looked up too.
  for (double y = -700; y <= 10700; y += 37.3) {
    for (double x = -700; x <= 10700; x += 41.1) {
      // The plain reference answer: each patch is tried in order and a later hit replaces an
      // earlier one, which makes the last patch in the list the one on top.
      std::optional<std::size_t> expected;
      for (std::size_t k = 0; k < patches.size(); ++k)
        if (contains(patches[k], {x, y})) expected = k;
      if (grid.topAt({x, y}) != expected) ++differing;
      if (expected) ++onTop[*expected];
    }
  }
  EXPECT_EQ(differing, 0u);
  // Guards the test itself. A patch that is hidden everywhere would never be compared, and the
  // grid could be wrong about it unnoticed.
  for (std::size_t k = 0; k < patches.size(); ++k)
    EXPECT_GT(onTop[k], 0u) << "patch " << k << " never on top";
  // With no patches at all there are no cells to look in, and the lookup still has to answer with
  // nothing.
  EXPECT_EQ(PatchGrid(std::span<const Shape>()).topAt({0, 0}), std::nullopt);
}

TEST(SimLight, TheSensorsFacingALampReadMoreAmbientLight) {
  ArenaSpec spec = emptyArena({at(kA, 1000, 750, 0)});
  // The lamp stands 400 mm straight ahead, so sensor 0 faces it and sensor 4 faces away.
  spec.lights = {{{1400, 750}, 3000}};
  World world(spec);
  const auto a = world.sensors(kA)->proximityAmbient;
  EXPECT_GT(a[0], a[4] + 500);
  EXPECT_NEAR(a[4], spec.ambientLight, 1e-9); // facing away, only the room light
  // Ambient proximity 4 rides in the ground-ambient block, the other seven in their own.
  BaseStationModel station(world);
  world.setPose(kA, {1000, 750}, 180);
  // Turned round, sensor 4 now looks at the lamp. Five exchanges are needed because the two values
  // compared travel in different blocks, the third and the fourth of the rotation.
  const Decoded row = exchange(station, world, drive(kA, 0, 0), 5, 0);
  EXPECT_GT(row.proxAmbient[4], row.proxAmbient[0] + 500);
}

TEST(SimLight, AnotherRobotsInfraredEmittersLightTheAmbientChannel) {
  World world(emptyArena({at(kA, 1000, 750, 0), at(kB, 1200, 750, 180)}));
  BaseStationModel station(world);
  // The reference without emitters, taken before B gets any command. No step follows: the sensors
  // are worked out from the present state when they are read.
  const double dark = world.sensors(kA)->proximityAmbient[0];
  Command b = drive(kB, 0, 0);
  b.flags0 = kFlag0FrontIRs;
  station.respond(packet(b));
  EXPECT_GT(world.sensors(kA)->proximityAmbient[0], dark + 50);
  // The assignment replaces the front flag rather than adding to it, so this packet also switches
  // the front emitters off.
  b.flags0 = kFlag0BackIR; // B's back faces away from A
  station.respond(packet(b));
  EXPECT_NEAR(world.sensors(kA)->proximityAmbient[0], dark, 1e-9);
}

TEST(SimRemote, OnlyAnEnabledReceiverTakesTheCode) {
  World world(emptyArena({at(kA, 500, 500), at(kB, 900, 500)}));
  BaseStationModel station(world);
  Command a = drive(kA, 0, 0);
  a.flags0 = kFlag0TVRemote;
  // A's receiver has to be enabled before the button is pressed, since the code is taken at that
  // moment. This is also A's first answer, so the ground block, which carries the code, comes
  // next.
  station.respond(packet({a, drive(kB, 0, 0), std::nullopt, std::nullopt}));
  world.pressTvRemote(42);
  Decoded row = exchange(station, world, a, 2, 0);
  EXPECT_EQ(row.tvRemote, 42);
  // B heard a command without the flag, so the same press leaves it at 0.
  EXPECT_EQ(world.robot(kB)->tvRemote, 0);
}

TEST(SimBattery, DrainsWithTimeAndMotionWithinTheConverterRange) {
  World world(emptyArena({at(kA, 1000, 750, 0), at(kB, 1000, 300, 0)}));
  BaseStationModel station(world);
  // A turns on the spot at the demo's speed for three minutes, B stands still.
  station.respond(packet({drive(kA, -30, 30), drive(kB, 0, 0), std::nullopt, std::nullopt}));
  // 3600 steps of 50 ms make the three minutes. Turning on the spot keeps A away from the walls
  // for that long.
  for (int i = 0; i < 180 * 20; ++i) world.step(0.05);
  const Decoded row = exchange(station, world, drive(kA, -30, 30), 5, 0);
  const auto a = *world.robot(kA), b = *world.robot(kB);
  EXPECT_LT(a.batteryAdc, kBatteryStartAdc - 8);
  // Separates the cost of driving from the drain a robot has at rest: A must lose noticeably more
  // than B over the same time.
  EXPECT_LT(a.batteryAdc, b.batteryAdc - 3);
  EXPECT_LT(b.batteryAdc, kBatteryStartAdc - 3);
  EXPECT_GT(a.batteryAdc, 780);
  // The wire carries whole counts, so the decoded value may differ from the exact one by the
  // rounding and a little more.
  EXPECT_NEAR(row.battery, a.batteryAdc, 1.6);
}

TEST(SimBattery, ChargingFillsItAndReportsChargingThenCharged) {
  World world(emptyArena({at(kA, 500, 500)}));
  BaseStationModel station(world);
  world.setBatteryAdc(kA, 920);
  world.setCharging(kA, true);
  // One exchange is enough, because the status byte is in the proximity block, the first of the
  // rotation.
  EXPECT_EQ(exchange(station, world, drive(kA, 0, 0), 1, 0).flagsRX, kStatusCharging);
  for (int i = 0; i < 40; ++i) world.step(1);
  EXPECT_GE(world.robot(kA)->batteryAdc, kBatteryFullAdc);
  // Uses up the four other block types, so that the next exchange brings a proximity block again,
  // and with it a new status byte. The same is done once more before the last check.
  for (int i = 0; i < 4; ++i) station.respond(packet(drive(kA, 0, 0)));
  EXPECT_EQ(exchange(station, world, drive(kA, 0, 0), 1, 0).flagsRX, kStatusCharging | kStatusCharged);
  world.setButtonPressed(kA, true);
  world.setCharging(kA, false);
  for (int i = 0; i < 4; ++i) station.respond(packet(drive(kA, 0, 0)));
  // Both charging bits must go once the robot leaves the charger, although the battery is still
  // full; the button's bit then stands alone.
  EXPECT_EQ(exchange(station, world, drive(kA, 0, 0), 1, 0).flagsRX, kStatusButton);
}

TEST(SimBattery, AFlatBatteryStopsTheMotors) {
  World world(emptyArena({at(kA, 500, 500)}));
  BaseStationModel station(world);
  // One count below the cutoff is the least that must stop the motors.
  world.setBatteryAdc(kA, kBatteryCutoffAdc - 1);
  station.respond(packet(drive(kA, 50, 50)));
  for (int i = 0; i < 100; ++i) world.step(0.01);
  // Compared exactly: at 100 mm/s a running robot would have covered 100 mm in this second, and a
  // stopped one must not creep at all.
  EXPECT_EQ(world.robot(kA)->position, (Vec2{500, 500}));
}

// --- Sleep, odometry reset, selector ------------------------------------------------------------

TEST(SimSleep, TheSleepFormStopsTheRobotAndItsLedsUntilANormalSlotWakesIt) {
  World world(emptyArena({at(kA, 500, 500, 0)}));
  BaseStationModel station(world);
  // Made before the first command, so that the track holds the whole run and the colour can be
  // followed from the start.
  test::RunCapture capture(world);
  Command c = drive(kA, 40, 40);
  c.red = 80;
  station.respond(packet(c));
  // Half a second at 80 mm/s is 40 mm, which takes the robot to about x = 540. It also fixes the
  // moment of falling asleep at t = 0.5, which the search in the track uses.
  world.step(0.5);
  const double x = world.robot(kA)->position.x;
  EXPECT_GT(x, 530);
  Command sleep;
  sleep.address = kA;
  sleep.flags0 = kFlag0Sleep;
  sleep.sleepForm = true;
  EXPECT_EQ(station.respond(packet(sleep))[0] != 0, true); // a sleeping robot still listens
  world.step(1);
  auto s = *world.robot(kA);
  EXPECT_TRUE(s.asleep);
  EXPECT_DOUBLE_EQ(s.position.x, x);
  // The colour commanded earlier is kept although the LEDs are dark. A robot that read the short
  // slot as a full command would show 0 here.
  EXPECT_EQ(s.colour[0], 80); // the sleep form's zeros are not commands
  station.respond(packet(c));
  world.step(0.5);
  EXPECT_FALSE(world.robot(kA)->asleep);
  EXPECT_GT(world.robot(kA)->position.x, x + 30);
  // The picture's track: dark where the robot slept, lit again once awake.
  const auto track = capture.summary().robots[0].track;
  // The point is found by its time, with a small tolerance because the times are sums of steps. If
  // there is none, find_if returns end(), and the ASSERT stops the test before it is dereferenced.
  const auto asleep = std::find_if(track.begin(), track.end(),
                                   [](const TrackPoint &p) { return std::abs(p.time - 0.5) < 1e-6; });
  ASSERT_NE(asleep, track.end());
  EXPECT_EQ(asleep->colour, (std::array<std::uint8_t, 3>{0, 0, 0}));
  EXPECT_EQ(track.back().colour, (std::array<std::uint8_t, 3>{80, 0, 0}));
}

TEST(SimOdometry, ACalibrationRequestResetsTheOdometry) {
  World world(emptyArena({at(kA, 500, 500, 0)}));
  BaseStationModel station(world);
  // Two seconds at 60 and 80 mm/s make a gentle arc of about 140 mm, enough to give x, y, heading
  // and both step counters something to lose.
  exchange(station, world, drive(kA, 30, 40), 200, 0.01);
  ASSERT_GT(world.robot(kA)->odometryXMm, 50);
  Command c = drive(kA, 0, 0);
  c.flags1 = kFlag1CalibrateOdometry;
  exchange(station, world, c, 3, 0);
  c.flags1 = 0;
  // Speed 0 and dt = 0 keep the odometry at its reset value while five answers go by, one of which
  // is the odometry block.
  const Decoded row = exchange(station, world, c, 5, 0);
  // The request went out three times and must count once, like the sensor calibration.
  EXPECT_EQ(world.robot(kA)->odometryResets, 1u);
  EXPECT_EQ(row.x, 0);
  EXPECT_EQ(row.y, 0);
  EXPECT_EQ(row.theta, 0);
  EXPECT_EQ(row.leftSteps, 0);
  EXPECT_EQ(row.rightSteps, 0);
}

TEST(SimSelector, TheSelectorPositionTravelsInTheAmbientBlock) {
  World world(emptyArena({at(kA, 500, 500)}));
  BaseStationModel station(world);
  EXPECT_TRUE(world.setSelector(kA, 13));
  // Setters report an unknown address through their return value and leave the world as it is.
  EXPECT_FALSE(world.setSelector(0x4444, 1));
  EXPECT_EQ(exchange(station, world, drive(kA, 0, 0), 3, 0).selector, 13);
  // 0x1F is 31, above the highest position; what is stored must be 15.
  world.setSelector(kA, 0x1F); // a four-position switch: 0..15
  EXPECT_EQ(world.robot(kA)->selector, 15);
}

// --- Reflexes ----------------------------------------------------------------------------------

struct ReflexCase {
  const char *name;
  std::uint8_t flags0;
  bool expectCollision;
};

class SimObstacleReflex : public ::testing::TestWithParam<ReflexCase> {};

TEST_P(SimObstacleReflex, TheRobotTurnsAwayFromAWallOnlyWithTheFlag) {
  const ReflexCase c = GetParam();
  // At 120 mm/s for four seconds the robot can cover 480 mm, and the east wall is closer than that
  // along its heading of 30 degrees. Without the flag it is sure to hit, so a run with no contact
  // shows the reflex at work.
  World world(emptyArena({at(kA, 1600, 750, 30)}));
  BaseStationModel station(world);
  Command cmd = drive(kA, 60, 60);
  cmd.flags0 = c.flags0;
  station.respond(packet(cmd));
  for (int i = 0; i < 400; ++i) world.step(0.01);
  const auto s = *world.robot(kA);
  EXPECT_EQ(s.collisions > 0, c.expectCollision) << s.collisions;
  if (!c.expectCollision) {
    EXPECT_GT(std::abs(s.headingDeg - 30), 60) << s.headingDeg; // turned away
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SimObstacleReflex,
                         ::testing::Values(ReflexCase{"Off", 0, true},
                                           ReflexCase{"On", kFlag0ObstacleAvoidance, false}),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(SimCliffReflex, WithTheFlagTheRobotStopsAtTheTableEdgeWithoutItFallsOff) {
  for (const bool reflex : {false, true}) {
    // The edge is 300 mm ahead, three seconds at 100 mm/s, and the run lasts five. A robot without
    // the reflex therefore gets well past the edge before the check.
    ArenaSpec table = emptyArena({at(kA, 700, 500, 0)}, 1000, 1000);
    table.walls = false;
    World world(table);
    BaseStationModel station(world);
    test::RunCapture capture(world);
    Command c = drive(kA, 50, 50);
    c.flags0 = reflex ? kFlag0CliffAvoidance : 0;
    station.respond(packet(c));
    for (int i = 0; i < 500; ++i) world.step(0.01);
    const auto s = *world.robot(kA);
    EXPECT_EQ(s.fallen, !reflex);
    // The fall has to reach the recorded run as well as the snapshot, since the pictures are drawn
    // from the record.
    EXPECT_EQ(capture.summary().robots[0].fallen, !reflex);
    if (reflex) {
      EXPECT_LT(s.position.x, 1000);
      // The lower bound excludes a robot that never came near the edge and so stopped for some
      // other reason.
      EXPECT_GT(s.position.x, 900);
    }
  }
}

// --- Radio loss and repeatability --------------------------------------------------------------

TEST(SimRadio, AnswerLossRunsAtTheSetRateAndALostExchangeIsNotHeard) {
  World world(emptyArena({at(kA, 500, 500), at(kB, 900, 500)}));
  BaseStationModel station(world);
  ASSERT_TRUE(world.setAnswerLoss(kA, 0.3));
  int lostA = 0, lostB = 0;
  constexpr int kExchanges = 4000;
  for (int i = 0; i < kExchanges; ++i) {
    const auto reply =
        station.respond(packet({drive(kA, 0, 0), drive(kB, 0, 0), std::nullopt, std::nullopt}));
    // Adds 1 for each block whose type is 0. Only A has a loss rate, so B must answer in all 4000
    // exchanges and shows that a loss stays with its own robot.
    lostA += reply[0] == 0;
    lostB += reply[16] == 0;
  }
  // With 4000 tries at 0.3 the standard deviation of the share is about 0.007, so the allowance of
  // 0.05 is some seven times that and chance hardly ever fails the test.
  EXPECT_NEAR(lostA / double(kExchanges), 0.3, 0.05);
  EXPECT_EQ(lostB, 0);
  const auto a = *world.robot(kA);
  EXPECT_EQ(a.answersLost, static_cast<std::uint64_t>(lostA));
  EXPECT_EQ(a.answersGiven, static_cast<std::uint64_t>(kExchanges - lostA));
  // A lost exchange fails in both directions: the robot did not hear the command either, so the
  // two counts stay equal.
  EXPECT_EQ(a.commandsReceived, a.answersGiven);
  EXPECT_FALSE(world.setAnswerLoss(0x4444, 0.1));
}

// A scripted run: a few robots, commands that change, steps between the exchanges.
std::vector<std::vector<std::uint8_t>> scriptedRun(World &world) {
  BaseStationModel station(world);
  std::vector<std::vector<std::uint8_t>> replies;
  for (int i = 0; i < 600; ++i) {
    // The commands depend on nothing but i, not on the replies. Two runs can therefore differ only
    // through the world itself.
    Command a = drive(1001, 30 + i % 7, 30), b = drive(1002, -20, 25), c = drive(1003, 60, 60);
    // Integer division first, so red rises in steps: 0 for the first hundred exchanges, then 10,
    // and 50 at the end.
    a.red = static_cast<std::uint8_t>(i / 100 * 10);
    replies.push_back(station.respond(packet({a, b, c, drive(1004, 0, 0)})));
    world.step(0.004 * (1 + i % 3));
  }
  return replies;
}

TEST(SimRadio, TheSameSeedRepeatsARunToTheByte) {
  ArenaSpec spec = defaultArena();
  // The loss rate brings chance into which answers arrive, so the seed affects more than the
  // readings.
  for (auto &r : spec.robots) r.answerLoss = 0.1;
  WorldOptions seven;
  seven.seed = 7;
  World first(spec, seven), second(spec, seven);
  test::RunCapture firstRun(first), secondRun(second);
  const auto a = scriptedRun(first);
  const auto b = scriptedRun(second);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(test::samePacket(a[i], b[i])) << "reply " << i;
  const auto ra = firstRun.summary(), rb = secondRun.summary();
  for (std::size_t i = 0; i < ra.robots.size(); ++i) {
    EXPECT_EQ(ra.robots[i].track.size(), rb.robots[i].track.size());
    EXPECT_EQ(ra.robots[i].track.back().position, rb.robots[i].track.back().position);
    // Equal loss counts show that the captured record repeats as well, not just the bytes of the
    // replies.
    EXPECT_EQ(ra.robots[i].answersLost, rb.robots[i].answersLost);
  }
  WorldOptions eight;
  eight.seed = 8;
  World other(spec, eight);
  const auto c = scriptedRun(other);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differing += a[i] != c[i];
  // Another seed must change more than half of the 600 replies. A world that ignored its seed
  // would pass the comparison above and fail here.
  EXPECT_GT(differing, a.size() / 2);
}

// --- The record of a run -----------------------------------------------------------------------

TEST(SimRecord, TracksColoursAndCountersTellWhatHappened) {
  World world(emptyArena({at(kA, 400, 750, 0), at(kB, 400, 300, 0)}));
  BaseStationModel station(world);
  test::RunCapture capture(world);
  Command a = drive(kA, 40, 40);
  // With the step of 4 ms, 250 exchanges are one second. The colour thus changes at t = 1 and t =
  // 2, the two times used below.
  exchange(station, world, a, 250, 0.004); // one second, dark
  a.red = 90;
  a.green = 10;
  exchange(station, world, a, 250, 0.004);
  a.blue = 250; // beyond what the LED shows
  exchange(station, world, a, 250, 0.004);
  const RunSummary run = capture.summary();
  EXPECT_NEAR(run.duration, 3, 1e-6);
  ASSERT_EQ(run.robots.size(), 2u);
  const RobotSummary &r = run.robots[0];
  EXPECT_EQ(r.address, kA);
  EXPECT_NEAR(r.distanceMm, 3 * 80, 2);
  EXPECT_EQ(r.answersGiven, 750u);
  // Only changes are listed: the darkness at the start is no entry, and 250 repeats of one colour
  // make one.
  ASSERT_EQ(r.coloursReceived.size(), 2u);
  EXPECT_NEAR(r.coloursReceived[0].time, 1, 0.01);
  EXPECT_EQ(r.coloursReceived[0].red, 90);
  EXPECT_EQ(r.coloursReceived[0].green, 10);
  // The record keeps the value as it was sent, 250, while the track further down shows 100, the
  // most the LED gives.
  EXPECT_EQ(r.coloursReceived[1].blue, 250);
  // Points every few millimetres, each with the colour the LED showed there.
  ASSERT_GT(r.track.size(), 40u);
  EXPECT_EQ(r.track.front().position, (Vec2{400, 750}));
  EXPECT_NEAR(r.track.back().position.x, 400 + 240, 2);
  for (const auto &p : r.track) {
    // The limits are set a hair below 1 and 2 seconds, so a point recorded exactly when the colour
    // changed must already show the new one.
    const std::array<std::uint8_t, 3> expected = p.time < 1 - 1e-9 ? std::array<std::uint8_t, 3>{0, 0, 0}
                                                 : p.time < 2 - 1e-9
                                                     ? std::array<std::uint8_t, 3>{90, 10, 0}
                                                     : std::array<std::uint8_t, 3>{90, 10, 100};
    EXPECT_EQ(p.colour, expected) << "at " << p.time;
  }
  // B never heard from: no answers, no colours, one point.
  EXPECT_EQ(run.robots[1].answersGiven, 0u);
  EXPECT_TRUE(run.robots[1].coloursReceived.empty());
  EXPECT_EQ(run.robots[1].track.size(), 1u);
  // B got no command in these three seconds and still pays the idle drain.
  EXPECT_NEAR(run.robots[1].batteryFinalAdc, run.robots[1].batteryStartAdc - 3 * kBatteryIdleDrainPerS, 1e-6);
}

// The demo's steering rule, to drive eight robots the way the obstacle-avoidance demo does.
void demoSteer(const std::array<int, 8> &prox, int &left, int &right) {
  auto u = [](int v) { return static_cast<std::uint32_t>(v); };
  // The shift works on unsigned values. Half of the front reading plus the front-right one, over
  // five: 200 in front and 100 on the right give (100 + 100) / 5 = 40. The left wheel then runs at
  // 30 - 40 = -10 and the right one, with nothing on the left, at 30 - 20 = 10, so the robot turns
  // left, away from the obstacle.
  int rightSum = static_cast<int>((u(prox[0]) >> 1) + u(prox[1])) / 5;
  int leftSum = static_cast<int>((u(prox[0]) >> 1) + u(prox[7])) / 5;
  // Capping the sums at 60 keeps the speeds between -30 and 30, however near the obstacle is.
  rightSum = std::min(rightSum, 60);
  leftSum = std::min(leftSum, 60);
  right = static_cast<std::int8_t>(30 - leftSum);
  left = static_cast<std::int8_t>(30 - rightSum);
}

TEST(SimRecord, EightRobotsSteeredLikeTheDemoRoamTheDefaultArena) {
  World world(defaultArena());
  BaseStationModel station(world);
  test::RunCapture capture(world);
  const auto addresses = world.addresses();
  std::array<Decoded, 8> rows;
  std::array<int, 8> left{}, right{};
  // Two minutes of simulated time, a group of four every 4 ms as the library exchanges them.
  for (int cycle = 0; cycle < 120 * 250; ++cycle) {
    // The two groups take turns, so a robot gets a command every 8 ms and steers by the readings
    // of its latest answers.
    const std::size_t g = static_cast<std::size_t>(cycle % 2);
    std::array<std::optional<Command>, 4> slots;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t i = 4 * g + k;
      demoSteer(rows[i].prox, left[i], right[i]);
      Command c = drive(addresses[i], left[i], right[i]);
      // The LEDs stay without red for the first 30 simulated seconds and then turn to 70, which
      // gives the record a change of colour to hold.
      c.red = cycle < 30 * 250 ? 0 : 70;
      c.blue = 40;
      slots[k] = c;
    }
    const auto reply = station.respond(packet(slots));
    for (std::size_t k = 0; k < 4; ++k) decodeInto(rows[4 * g + k], std::span(reply).subspan(16 * k, 16));
    // A row that has had no answer yet still holds -1, and shifted as an unsigned number that is
    // over two thousand million, which would steer like a wall right in front. Raising it to 0
    // makes it read as nothing seen.
    for (auto &r : rows)
      r.prox = {std::max(r.prox[0], 0),
                r.prox[1],
                r.prox[2],
                r.prox[3],
                r.prox[4],
                r.prox[5],
                r.prox[6],
                r.prox[7]};
    world.step(0.004);
    if (cycle % 1000 == 0) capture.sync();
  }
  const RunSummary run = capture.summary();
  unsigned collisions = 0;
  for (const auto &r : run.robots) {
    // Two minutes at up to 60 mm/s allow 7200 mm, so 1500 mm is far below a free run but more than
    // a robot stuck in a corner would reach.
    EXPECT_GT(r.distanceMm, 1500) << r.address; // they keep moving
    EXPECT_EQ(r.coloursReceived.back().red, 70);
    collisions += r.collisions;
  }
  // Avoiding works most of the time: far fewer contacts than robots times minutes of driving.
  EXPECT_LT(collisions, 40u);
}

// --- Arena files -------------------------------------------------------------------------------

std::string readFile(const std::filesystem::path &p) {
  // A file that cannot be opened gives an empty string, not an error, so callers have to check for
  // content.
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The directory comes from the build as a macro, so the tests find the sample arenas whatever the
// working directory is.
const std::filesystem::path kArenas = SWARMLINK_SIM_ARENAS;

TEST(SimArenaFile, TheSampleFileIsTheBuiltInArena) {
  std::string error;
  const auto spec = loadArenaFile(kArenas / "default.json", &error);
  ASSERT_TRUE(spec) << error;
  // Ties the file to the code: a change to defaultArena() or to default.json alone fails here, so
  // the two must be edited together.
  EXPECT_TRUE(*spec == defaultArena());
  EXPECT_EQ(validateArena(defaultArena()), std::nullopt);
  EXPECT_EQ(defaultArena().robots.size(), 8u);
}

TEST(SimArenaFile, EverySampleFileLoadsAndSurvivesARoundTrip) {
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(kArenas)) {
    std::string error;
    const auto spec = loadArenaFile(entry.path(), &error);
    ASSERT_TRUE(spec) << entry.path() << ": " << error;
    // Written out and read back, an arena must compare equal. A field that the reader knows but
    // the writer forgets shows up here, provided that a sample file sets it to something other
    // than its default.
    const auto again = parseArena(arenaToJson(*spec), &error);
    ASSERT_TRUE(again) << error;
    EXPECT_TRUE(*again == *spec) << entry.path();
    ++files;
  }
  // A loop over an empty directory would pass without checking anything.
  EXPECT_GE(files, 2);
}

TEST(SimArenaFile, DefaultsFillWhatAFileLeavesOut) {
  std::string error;
  // Only an address and a position are given for the robot; the expected values come from a
  // default ArenaSpec and the constants, so they follow if the defaults change.
  const auto spec = parseArena(R"({"robots": [{"address": 7, "x": 100, "y": 100}]})", &error);
  ASSERT_TRUE(spec) << error;
  EXPECT_EQ(spec->width, ArenaSpec{}.width);
  EXPECT_TRUE(spec->walls);
  EXPECT_EQ(spec->robots[0].batteryAdc, kBatteryStartAdc);
  EXPECT_EQ(spec->robots[0].selector, 0);
}

struct BadFile {
  const char *name;
  const char *json;
  const char *mention; // the error must point here
};

class SimArenaFileErrors : public ::testing::TestWithParam<BadFile> {};

TEST_P(SimArenaFileErrors, AreRefusedWithTheirPlace) {
  std::string error;
  EXPECT_FALSE(parseArena(GetParam().json, &error));
  // Looks for a part of the message, so its wording may change around the place it names.
  EXPECT_NE(error.find(GetParam().mention), std::string::npos) << error;
}

// Most of the mentions are a path such as obstacles[0].circle.radius, counted from 0, so a list
// needs a correct first entry to show that the index is the right one. Address 70000 is above the
// 65535 that 16 bits hold, and the two overlapping robots stand just 50 mm apart. A control
// character in a key must appear in the message in its escaped form.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimArenaFileErrors,
    ::testing::Values(
        BadFile{"NotJson", R"({"width": 20)", "parse error"},
        BadFile{"NotAnObject", R"([1, 2])", "must be an object"},
        BadFile{"UnknownKey", R"({"widht": 2000})", "widht: unknown key"},
        BadFile{"WrongType", R"({"walls": "yes"})", "walls: must be true or false"},
        BadFile{"NegativeSize", R"({"width": -5})", "width and height"},
        BadFile{"MissingRadius", R"({"obstacles": [{"circle": {"x": 1, "y": 2}}]})",
                "obstacles[0].circle.radius: missing"},
        BadFile{"TwoShapes", R"({"obstacles": [{"circle": {"x": 1, "y": 2, "radius": 3}, "polygon": []}]})",
                "exactly one"},
        BadFile{"FlatPolygon", R"({"obstacles": [{"polygon": [[0, 0], [1, 1], [2, 2]]}]})", "no area"},
        BadFile{"BadPoint", R"({"obstacles": [{"polygon": [[0, 0], [1], [2, 2]]}]})",
                "polygon[1]: must be a point"},
        BadFile{"AddressRange", R"({"robots": [{"address": 70000, "x": 100, "y": 100}]})",
                "robots[0].address"},
        BadFile{"AddressFraction", R"({"robots": [{"address": 1.5, "x": 100, "y": 100}]})",
                "robots[0].address"},
        BadFile{"MissingPosition", R"({"robots": [{"address": 1, "x": 100}]})", "robots[0].y: missing"},
        BadFile{"DuplicateAddress",
                R"({"robots": [{"address": 1, "x": 100, "y": 100}, {"address": 1, "x": 500, "y": 100}]})",
                "already used"},
        BadFile{"RobotsOverlap",
                R"({"robots": [{"address": 1, "x": 100, "y": 100}, {"address": 2, "x": 150, "y": 100}]})",
                "overlaps robots[0]"},
        BadFile{
            "RobotInObstacle",
            R"({"obstacles": [{"name": "rock", "circle": {"x": 100, "y": 100, "radius": 30}}], "robots": [{"address": 1, "x": 150, "y": 100}]})",
            "overlaps obstacle \"rock\""},
        BadFile{"RobotOffTheFloor", R"({"robots": [{"address": 1, "x": 10, "y": 100}]})", "does not fit"},
        BadFile{"LossAboveOne", R"({"robots": [{"address": 1, "x": 100, "y": 100, "answerLoss": 1.5}]})",
                "answerLoss"},
        BadFile{"SelectorRange", R"({"robots": [{"address": 1, "x": 100, "y": 100, "selector": 16}]})",
                "selector"},
        BadFile{"DuplicateKey", R"({"width": 2000, "height": 1500, "width": 3000})", "width: given twice"},
        BadFile{"DuplicateNestedKey",
                R"({"obstacles": [{"circle": {"x": 1, "y": 2, "radius": 3}},
                                  {"circle": {"x": 1, "radius": 2, "y": 5, "radius": 3}}]})",
                "obstacles[1].circle.radius: given twice"},
        BadFile{
            "DuplicateRobotKey",
            R"({"robots": [{"address": 1, "x": 100, "y": 100}, {"address": 2, "x": 500, "y": 100, "address": 3}]})",
            "robots[1].address: given twice"},
        BadFile{"UnknownKeyInAList", R"({"lights": [{"x": 1, "y": 2, "intensity": 3, "colour": 4}]})",
                "lights[0].colour: unknown key"},
        BadFile{"UnknownKeyInAShape", R"({"floorPatches": [{"circle": {"x": 1, "y": 2, "r": 3}}]})",
                "floorPatches[0].circle.r: unknown key"},
        BadFile{"ObjectWhereANumberBelongs", R"({"width": {"mm": 2000}})", "width.mm: unknown key"},
        BadFile{"ControlCharacterInKey", R"({"width\u0000": 2000})", "width\\u0000: unknown key"},
        BadFile{"StationOutOfRange", R"({"robots": [{"address": 1, "x": 100, "y": 100, "stations": [9]}]})",
                "robots[0].stations[0]: must be a base station number, 1..8"},
        BadFile{"StationNotANumber", R"({"robots": [{"address": 1, "x": 100, "y": 100, "stations": ["2"]}]})",
                "robots[0].stations[0]: must be a base station number"},
        BadFile{"StationTwice", R"({"robots": [{"address": 1, "x": 100, "y": 100, "stations": [2, 2]}]})",
                "robots[0].stations[1]: names a base station twice"},
        BadFile{"NoStation", R"({"robots": [{"address": 1, "x": 100, "y": 100, "stations": []}]})",
                "robots[0].stations: must name at least one base station"},
        BadFile{"StationsNotAList", R"({"robots": [{"address": 1, "x": 100, "y": 100, "stations": 2}]})",
                "robots[0].stations: must be an array"},
        BadFile{"NumberOverflow", R"({"width": 1e400})", "number overflow parsing '1e400'"}),
    [](const auto &param) { return std::string(param.param.name); });

TEST(SimArenaFile, MessagesCarryNoCodesOfTheJsonLibrary) {
  // Four ways to fail while parsing: a number out of range, text that ends too early, no text at
  // all and text after the end. Each must still produce a message.
  for (const char *text : {R"({"width": 1e400})", R"({"width": 20)", "", R"({"width": 1} x)"}) {
    std::string error;
    EXPECT_FALSE(parseArena(text, &error));
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(error.find("json.exception"), std::string::npos) << error;
  }
}

// The JSON library's object finds a key by a linear search, so an object of hundreds of thousands of
// keys took minutes to build. An unknown key is refused as it is read: this document, whose syntax
// fails only at its very end, is refused at its first key, before the parser gets there.
TEST(SimArenaFile, AnObjectOfManyKeysIsRefusedAtItsFirstUnknownKey) {
  std::string text = "{";
  // Not one of these keys belongs to the format, so the first, k0, is the one the message must
  // name.
  for (int k = 0; k < 200000; ++k) text += "\"k" + std::to_string(k) + "\": 0, ";
  text += "oops";
  std::string error;
  EXPECT_FALSE(parseArena(text, &error));
  EXPECT_NE(error.find("k0: unknown key"), std::string::npos) << error.substr(0, 200);

  // A known key given again is refused as soon: no object grows past the keys of the format.
  std::string twice = R"({"robots": [{"address": 1)";
  // The first x is accepted and the second is the error; the other copies must never be read. The
  // message is cut to 200 characters so that a failure does not print the whole document.
  for (int k = 0; k < 200000; ++k) twice += R"(, "x": 1)";
  twice += "oops";
  EXPECT_FALSE(parseArena(twice, &error));
  EXPECT_NE(error.find("robots[0].x: given twice"), std::string::npos) << error.substr(0, 200);
}

TEST(SimArenaFile, AMissingFileSaysWhich) {
  std::string error;
  EXPECT_FALSE(loadArenaFile("/nonexistent/arena.json", &error));
  EXPECT_NE(error.find("/nonexistent/arena.json"), std::string::npos) << error;
}

TEST(SimArena, PlaceRobotsFindsRoomForAHundredOrSaysThereIsNone) {
  ArenaSpec spec = defaultArena();
  // The arena is enlarged to make room for a hundred robots beside the eight already in it. Their
  // new addresses, 1 to 100, must not be in use there.
  spec.width = 3000;
  spec.height = 2500;
  std::vector<std::uint16_t> addresses;
  for (std::uint16_t a = 1; a <= 100; ++a) addresses.push_back(a);
  std::string error;
  ASSERT_TRUE(placeRobots(spec, addresses, &error)) << error;
  EXPECT_EQ(spec.robots.size(), 100u + 8u); // the eight of the default arena stay
  EXPECT_EQ(validateArena(spec), std::nullopt);

  ArenaSpec small = emptyArena({}, 300, 300);
  // A floor of 300 by 300 mm cannot hold a hundred robots, so the search must end and report this
  // rather than go on trying.
  EXPECT_FALSE(placeRobots(small, addresses, &error));
  EXPECT_NE(error.find("no free room"), std::string::npos);
}

TEST(SimArena, AnInvalidSpecIsRefusedByTheWorld) {
  // The two stand 400 mm apart, so the shared address is the only thing wrong with this spec.
  ArenaSpec spec = emptyArena({at(1, 100, 100), at(1, 500, 100)});
  EXPECT_THROW(World{spec}, std::invalid_argument);
}

// --- Pictures ----------------------------------------------------------------------------------

// cairo and fontconfig keep their font caches for the life of the process; free them at the end so
// that the leak checker of a sanitizer build reports only what the simulator leaks.
class ReleaseFontCaches : public ::testing::Environment {
  void TearDown() override {
    // cairo goes first because its font caches hold fontconfig objects; FcFini can free its own
    // data only once those have been let go.
    cairo_debug_reset_static_data();
    FcFini();
  }
};
// googletest takes ownership of the environment and deletes it, hence the bare new. The
// initialiser does the registering before main runs, and the variable is there only to make that
// happen.
[[maybe_unused]] ::testing::Environment *const releaseFontCaches =
    ::testing::AddGlobalTestEnvironment(new ReleaseFontCaches);

// Owns a surface read from a PNG file. Copying is ruled out because two owners would both destroy
// it.
struct PngPixels {
  cairo_surface_t *surface;
  explicit PngPixels(const std::filesystem::path &p)
      : surface(cairo_image_surface_create_from_png(p.c_str())) {}
  ~PngPixels() { cairo_surface_destroy(surface); }
  PngPixels(const PngPixels &) = delete;
  PngPixels &operator=(const PngPixels &) = delete;
  // cairo hands back an error surface rather than a null pointer when it cannot read a file, so
  // the status is the thing to ask, and it has to be asked before at().
  bool ok() const { return cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS; }
  // Rows are found by the stride in bytes, which may be more than the width needs, and pixels as
  // 32-bit words with red in bits 16 to 23. x and y must lie within the picture; nothing checks
  // them.
  std::array<int, 3> at(int x, int y) const {
    const unsigned char *row =
        cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    const std::uint32_t px = reinterpret_cast<const std::uint32_t *>(row)[x];
    return {static_cast<int>(px >> 16 & 0xFF), static_cast<int>(px >> 8 & 0xFF), static_cast<int>(px & 0xFF)};
  }
};

class SimRender : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock value makes the name differ from run to run, so tests running side by side do not
    // write into each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("sim-render-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SimRender, APngShowsTheTrackInTheLedColour) {
  World world(emptyArena({at(kA, 300, 750, 0)}));
  BaseStationModel station(world);
  test::RunCapture capture(world);
  Command c = drive(kA, 60, 60);
  c.green = 100;
  exchange(station, world, c, 500, 0.004); // 2 s at 120 mm/s: x from 300 to 540
  const RunSummary run = capture.summary();
  const auto file = dir_ / "run.png";
  std::string error;
  RenderOptions options;
  // Half a pixel per millimetre makes the 2000 mm arena 1000 pixels wide without its margins, and
  // puts x = 450 mm at 225 pixels from the floor's edge.
  options.pixelsPerMm = 0.5;
  options.trackColour = TrackColour::Led;
  ASSERT_TRUE(renderRun(world.spec(), run, file, ImageFormat::Png, options, &error)) << error;
  PngPixels png(file);
  ASSERT_TRUE(png.ok());
  EXPECT_GT(cairo_image_surface_get_width(png.surface), 1000);
  // On the track between two time ticks, x = 450 mm, y = 750 mm, in picture coordinates (20 px margin).
  const auto pixel = png.at(20 + 225, 20 + 375);
  EXPECT_LT(pixel[0], 60);
  // The LED got green 100 and nothing else, so the track must be bright in green and dark in red
  // and blue.
  EXPECT_GT(pixel[1], 200);
  EXPECT_LT(pixel[2], 60);
  // An obstacle-free floor far from the track stays floor-coloured (dark, grey).
  const auto floor = png.at(20 + 800, 20 + 100);
  EXPECT_LT(floor[1], 100);
  EXPECT_NEAR(floor[0], floor[1], 10);
}

TEST_F(SimRender, AnSvgOfTheDefaultArenaNamesEveryRobot) {
  World world(defaultArena());
  // The world has not been stepped, so this is the record of a run without length. The summary is
  // a value and outlives the temporary capture.
  const RunSummary run = test::RunCapture(world).summary();
  // The upper-case extension is deliberate: the format must be recognised whatever the case.
  const auto file = dir_ / "run.SVG";
  ASSERT_EQ(imageFormatForPath(file), ImageFormat::Svg);
  std::string error;
  RenderOptions options;
  options.title = "swarm";
  ASSERT_TRUE(renderRun(world.spec(), run, file, ImageFormat::Svg, options, &error)) << error;
  const std::string svg = readFile(file);
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
  EXPECT_GT(svg.size(), 2000u);
}

TEST_F(SimRender, FailuresAreReportedAndLeaveNoFile) {
  World world(defaultArena());
  const RunSummary run = test::RunCapture(world).summary();
  std::string error;
  EXPECT_FALSE(renderRun(world.spec(), run, dir_ / "missing" / "run.png", ImageFormat::Png, {}, &error));
  // The directory does not exist, and the message has to contain its name so that the user can see
  // which path failed.
  EXPECT_NE(error.find("missing"), std::string::npos);
  RenderOptions none;
  none.pixelsPerMm = 0;
  EXPECT_FALSE(renderRun(world.spec(), run, dir_ / "none.png", ImageFormat::Png, none, &error));
  // A scale of 0 must be refused before the file is created, or an empty picture would be left
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none.png"));
  // A scale too large for any picture is lowered until the arena fits.
  RenderOptions huge;
  huge.pixelsPerMm = 100;
  ASSERT_TRUE(renderRun(world.spec(), run, dir_ / "huge.png", ImageFormat::Png, huge, &error)) << error;
  PngPixels png(dir_ / "huge.png");
  ASSERT_TRUE(png.ok());
  // The floor itself may take up to 4096 pixels, and 400 more are allowed for what is drawn around
  // it. The lower bound checks that the scale is not cut by more than it has to be.
  EXPECT_LE(cairo_image_surface_get_width(png.surface), 4096 + 400);
  EXPECT_GE(cairo_image_surface_get_width(png.surface), 3000);
  EXPECT_EQ(imageFormatForPath("run.jpeg"), std::nullopt);
  EXPECT_EQ(imageFormatForPath("run.Png"), ImageFormat::Png);
}

// --- Threads -----------------------------------------------------------------------------------

// Holds the physics once, for a while, at its next step: as a debugger, a stopped process or a
// machine too busy for swarmsim would.
class PhysicsStall final : public WorldSubscriber {
 public:
  // Called from the test's thread while another thread steps the world, which is why the duration
  // is atomic.
  void holdFor(std::chrono::milliseconds d) { hold_.store(d.count()); }
  void published(const RobotSnapshot &) noexcept override {
    // Swapping in 0 takes the request exactly once, so one call of holdFor gives one stall. The
    // sleep happens inside the callback, and the thread that steps the world waits with it.
    if (const auto ms = hold_.exchange(0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  void happened(const WorldEvent &) noexcept override {}
  void exchanged(double, std::uint64_t) noexcept override {}

 private:
  std::atomic<long long> hold_{0};
};

// After a stall the simulated time catches up with the clock (it used to stay behind by the stall
// for good); what lies more than WorldRunner::kMaxLagSeconds behind is given up, and counted.
TEST(SimThreads, AfterAStallTheSimulatedTimeCatchesUpOrCountsWhatItGaveUp) {
  using Clock = std::chrono::steady_clock;
  World world(emptyArena({at(kA, 500, 500, 0)}));
  PhysicsStall stall;
  // The capture of steps starts before the runner does. stall is declared after world and so is
  // destroyed first, which is why it has to be unsubscribed at the end.
  world.subscribe(stall, 0.001);
  const auto start = Clock::now();
  const auto wall = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  {
    // The inner block ends the runner before stall is unsubscribed, so no step is running at that
    // point.
    WorldRunner runner(world);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stall.holdFor(std::chrono::milliseconds(700));
    // The stall takes 700 ms of this wait, and the 600 ms that remain are for catching up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    // Behind by the stall for good, it would be 0.6 s behind; a loaded machine may be late by a little.
    EXPECT_NEAR(world.time(), wall(), 0.4) << "caught up";
    // A lag of 0.7 s is below the limit, so nothing may be given up.
    EXPECT_EQ(runner.lostSeconds(), 0);
    stall.holdFor(std::chrono::milliseconds(2800));
    std::this_thread::sleep_for(std::chrono::milliseconds(3400));
    // 0.8 s beyond the 2 s that are caught up; a loaded machine's late wake-ups add a little.
    EXPECT_GT(runner.lostSeconds(), 0.5);
    EXPECT_LT(runner.lostSeconds(), 1.6);
    // The rule behind both halves of the test: simulated time and time given up together make the
    // time on the clock.
    EXPECT_NEAR(world.time() + runner.lostSeconds(), wall(), 0.4);
  }
  world.unsubscribe(stall);
}

TEST(SimThreads, ExchangesAndPhysicsRunSideBySide) {
  World world(defaultArena());
  BaseStationModel station(world);
  std::atomic<bool> done{false};
  std::atomic<int> replies{0};
  std::thread radio([&] {
    // The address list is fetched once, before the loop; the physics thread moves the robots but
    // their addresses stay the same.
    const auto addresses = world.addresses();
    std::size_t g = 0;
    while (!done.load()) {
      std::array<std::optional<Command>, 4> slots;
      for (std::size_t k = 0; k < 4; ++k) slots[k] = drive(addresses[4 * g + k], 30, 25);
      if (station.respond(packet(slots))[0] != 0) replies.fetch_add(1);
      // Flips between the groups 0 and 1, so the eight robots of the default arena take turns in
      // one packet of four.
      g ^= 1;
    }
  });
  {
    WorldRunner runner(world, std::chrono::microseconds(500), 20.0);
    // A limit in real time, so a hang ends in failed checks after ten seconds rather than in a
    // test that never returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((world.time() < 2 || replies.load() < 200) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    runner.stop();
    const double stoppedAt = world.time();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(world.time(), stoppedAt); // a stopped runner steps no more
  }
  // The flag and the join must come before the end of the test: the radio thread uses world and
  // station, and destroying a std::thread that has not been joined ends the program.
  done = true;
  radio.join();
  EXPECT_GE(world.time(), 2);
  EXPECT_GE(replies.load(), 200);
  for (const auto &r : world.robots()) EXPECT_GT(r.distanceMm, 20) << r.address;
}

} // namespace
} // namespace swarmlink::sim
