// Sends one complete command to one robot and tells whether the robot confirmed it.
//
// Usage: example-send-message ADDRESS
//
// sendMessageToRobot stores the whole command (colour, flags, wheel speeds, small LEDs) and waits
// until the robot has answered an exchange that carried it, or until the time-out. The
// communication thread must run for anything to go out: startCommunication first.
#include "swarmlink-lib.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
  char *end = nullptr;
  const long parsed = argc == 2 ? std::strtol(argv[1], &end, 10) : -1;
  if (argc != 2 || end == argv[1] || *end != '\0' || parsed < 0 || parsed > 0xFFFF) {
    std::fprintf(stderr, "usage: %s ADDRESS\n", argv[0]);
    return 2;
  }
  int address = static_cast<int>(parsed);
  startCommunication(&address, 1);

  // Green, standing still, all eight small LEDs on, no behaviour flags.
  const unsigned char flags[2] = {0, 0};
  constexpr unsigned int timeoutUs = 500000;
  const int result = sendMessageToRobot(address, 0, 60, 0, flags, 0, 0, 0xFF, timeoutUs);
  if (result == 0) {
    std::printf("robot %d confirmed the command\n", address);
  } else {
    std::printf("robot %d did not confirm the command within %u ms\n", address, timeoutUs / 1000);
  }
  stopCommunication();
  return result == 0 ? 0 : 1;
}
