// Reads every sensor of one robot once a second and prints what it reported.
//
// Usage: example-read-sensors ADDRESS [COUNT]
//   ADDRESS  the robot's radio address (the number on its sticker)
//   COUNT    how many readings to print, one a second (default 10)
//
// The queries never wait for the radio: they return what the robot's last answers put into the
// library's table, which the communication thread refreshes about every 4 ms per group of four.
#include "swarmlink-lib.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

bool parseInt(const char *text, int *value) {
  char *end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || parsed < 0 || parsed > 0xFFFF) {
    return false;
  }
  *value = static_cast<int>(parsed);
  return true;
}

void printRow(const char *name, const int *values, int count) {
  std::printf("  %-15s", name);
  for (int i = 0; i < count; ++i) {
    std::printf(" %5d", values[i]);
  }
  std::printf("\n");
}

void printReading(int address) {
  int proximity[8];
  int proximityAmbient[8];
  int ground[4];
  int groundAmbient[4];
  getAllProximity(address, proximity);
  getAllProximityAmbient(address, proximityAmbient);
  getAllGround(address, ground);
  getAllGroundAmbient(address, groundAmbient);
  printRow("proximity", proximity, 8);
  printRow("ambient", proximityAmbient, 8);
  printRow("ground", ground, 4);
  printRow("ground ambient", groundAmbient, 4);
  std::printf("  %-15s %5d %5d %5d  (vertical angle %d degrees)\n", "accelerometer", getAccX(address),
              getAccY(address), getAccZ(address), getVerticalAngle(address));
  // getBatteryAdc also computes the percentage that getBatteryPercent returns.
  const int batteryAdc = getBatteryAdc(address);
  std::printf("  %-15s %5d raw, %d %%%s%s\n", "battery", batteryAdc, getBatteryPercent(address),
              robotIsCharging(address) != 0 ? ", charging" : "",
              robotIsCharged(address) != 0 ? ", charged" : "");
  std::printf("  %-15s x %d mm, y %d mm, heading %d degrees; steps left %d, right %d\n", "odometry",
              getOdomXpos(address), getOdomYpos(address), getOdomTheta(address), getLeftMotSteps(address),
              getRightMotSteps(address));
  std::printf("  %-15s selector %d, TV remote %d, button %s, status 0x%02x, radio %.1f %%\n", "other",
              getSelector(address), getTVRemoteCommand(address),
              buttonIsPressed(address) != 0 ? "pressed" : "up", static_cast<unsigned>(getFlagRX(address)),
              getRFQuality(address));
}

} // namespace

int main(int argc, char **argv) {
  int address = 0;
  int count = 10;
  if (argc < 2 || argc > 3 || !parseInt(argv[1], &address) || (argc == 3 && !parseInt(argv[2], &count))) {
    std::fprintf(stderr, "usage: %s ADDRESS [COUNT]\n", argv[0]);
    return 2;
  }

  startCommunication(&address, 1);
  // One answer from the robot shows that the radio works; without it every value would stay 0.
  if (waitForUpdate(address, 2000000) != 0) {
    std::fprintf(stderr,
                 "robot %d does not answer: is it switched on? If the line above says "
                 "\"Could not find/open device\", run swarmlink-doctor.\n",
                 address);
    stopCommunication();
    return 1;
  }
  // The robot reports its sensors in turns, one kind per answer: let every kind come in once.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    std::printf("robot %d, reading %d:\n", address, i + 1);
    printReading(address);
    std::fflush(stdout);
    next += std::chrono::seconds(1);
    if (i + 1 < count) {
      std::this_thread::sleep_until(next);
    }
  }
  stopCommunication();
  return 0;
}
