// Cost of the robot API calls. An application may call them on every pass of a tight control loop,
// so a per-address call must stay well under the exchange's 4 ms (the aim: under 100 ns) and a
// whole-table call under 1 us. Every per-address call looks its address up afresh, so the worst
// case is a full table with the robot in the last row; that is what these measure.
#include "robot-table.h"
#include "swarmlink-lib.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr int kRobots = swarmlink::kMaxRobots;
constexpr int kFirstAddress = 1000;
constexpr int kLastRobot = kFirstAddress + kRobots - 1; // registered in row 99
constexpr int kUnknownRobot = 99999;

void registerFullTable() {
  swarmlink::resetRobotTableForTesting();
  std::vector<int> addresses;
  for (int r = 0; r < kRobots; ++r) addresses.push_back(kFirstAddress + r);
  setRobotAddresses(addresses.data(), kRobots);
}

// Arrays of one entry per robot, for the ForAll and FromAll calls.
struct Arrays {
  int addresses[kRobots];
  unsigned char colours[kRobots];
  signed char speeds[kRobots];
  unsigned char flags[2 * kRobots];
  unsigned char leds[kRobots];
  int rows8[kRobots][8];
  int rows4[kRobots][4];
};
Arrays arrays;

void fillArrays() {
  for (int r = 0; r < kRobots; ++r) {
    arrays.addresses[r] = kFirstAddress + r;
    arrays.colours[r] = static_cast<unsigned char>(r * 7 % 256); // some above 100, cut on every call
    arrays.speeds[r] = static_cast<signed char>(r - 50);
    arrays.leds[r] = static_cast<unsigned char>(r);
    arrays.flags[2 * r] = 0x03;
    arrays.flags[2 * r + 1] = 0x00;
  }
}

const unsigned char kFlags[2] = {0x43, 0x00};

struct Call {
  const char *name;
  void (*run)();
};

// Results go through DoNotOptimize so that a query is not dropped as unused.
const std::vector<Call> kPerAddressCalls = {
    {"getIdFromAddress", [] { benchmark::DoNotOptimize(getIdFromAddress(kLastRobot)); }},
    {"setLeftSpeed", [] { setLeftSpeed(kLastRobot, 20); }},
    {"setRed", [] { setRed(kLastRobot, 150); }},
    {"turnOnBackIR", [] { turnOnBackIR(kLastRobot); }},
    {"enableObstacleAvoidance", [] { enableObstacleAvoidance(kLastRobot); }},
    {"enableSleep", [] { enableSleep(kLastRobot); }},
    {"setSmallLed", [] { setSmallLed(kLastRobot, 3, 1); }},
    {"calibrateSensors", [] { calibrateSensors(kLastRobot); }},
    {"setCompletePacket", [] { setCompletePacket(kLastRobot, 10, 20, 30, kFlags, 5, -5, 0xFF); }},
    {"setLeftSpeed_unknown_robot", [] { setLeftSpeed(kUnknownRobot, 20); }},
    {"setLeftSpeed_first_row", [] { setLeftSpeed(kFirstAddress, 20); }},
    {"getProximity", [] { benchmark::DoNotOptimize(getProximity(kLastRobot, 7)); }},
    {"getAllProximity", [] { getAllProximity(kLastRobot, arrays.rows8[0]); }},
    {"getAccX", [] { benchmark::DoNotOptimize(getAccX(kLastRobot)); }},
    {"getBatteryAdc", [] { benchmark::DoNotOptimize(getBatteryAdc(kLastRobot)); }},
    {"getVerticalAngle", [] { benchmark::DoNotOptimize(getVerticalAngle(kLastRobot)); }},
    {"robotIsCharging", [] { benchmark::DoNotOptimize(robotIsCharging(kLastRobot)); }},
    {"getFlagTX", [] { benchmark::DoNotOptimize(getFlagTX(kLastRobot, 1)); }},
    {"getRFQuality", [] { benchmark::DoNotOptimize(getRFQuality(kLastRobot)); }},
    {"getProximity_unknown_robot", [] { benchmark::DoNotOptimize(getProximity(kUnknownRobot, 7)); }},
    {"getProximity_first_row", [] { benchmark::DoNotOptimize(getProximity(kFirstAddress, 7)); }},
};

const std::vector<Call> kWholeTableCalls = {
    {"setLeftSpeedForAll", [] { setLeftSpeedForAll(arrays.speeds); }},
    {"setRightSpeedForAll", [] { setRightSpeedForAll(arrays.speeds); }},
    {"setRedForAll", [] { setRedForAll(arrays.colours); }},
    {"setGreenForAll", [] { setGreenForAll(arrays.colours); }},
    {"setBlueForAll", [] { setBlueForAll(arrays.colours); }},
    {"calibrateSensorsForAll", [] { calibrateSensorsForAll(); }},
    {"setCompletePacketForAll",
     [] {
       setCompletePacketForAll(arrays.addresses, arrays.colours, arrays.colours, arrays.colours, arrays.flags,
                               arrays.speeds, arrays.speeds, arrays.leds);
     }},
    {"getAllProximityFromAll", [] { getAllProximityFromAll(arrays.rows8); }},
    {"getAllProximityAmbientFromAll", [] { getAllProximityAmbientFromAll(arrays.rows8); }},
    {"getAllGroundFromAll", [] { getAllGroundFromAll(arrays.rows4); }},
    {"getAllGroundAmbientFromAll", [] { getAllGroundAmbientFromAll(arrays.rows4); }},
};

void measure(benchmark::State &state, const Call &call) {
  registerFullTable();
  fillArrays();
  for (auto _ : state) {
    call.run();
    benchmark::ClobberMemory();
  }
}

} // namespace

int main(int argc, char **argv) {
  for (const Call &call : kPerAddressCalls)
    benchmark::RegisterBenchmark((std::string("PerAddress/") + call.name).c_str(), measure, call);
  for (const Call &call : kWholeTableCalls)
    benchmark::RegisterBenchmark((std::string("WholeTable/") + call.name).c_str(), measure, call);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
