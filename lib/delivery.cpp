// Delivery confirmation: reset a robot's delivery state, let the exchange cycle move it on, read
// it back; and the single-robot send built on it.
//
// The reset is a release store and the cycle's advance an acquire compare-and-swap: the command
// values written before the reset are visible to the thread no later than the reset itself, so
// the packet that a confirmation covers (built after the thread saw the reset) carries them.
#include "clock.h"
#include "robot-table.h"
#include "swarmlink-lib.h"

namespace swarmlink {
namespace {

// A waiting application thread checks again this often: short beside the 4 ms exchange, long
// enough that a wait does not hold a core.
constexpr std::int64_t kWaitPollUs = 50;

} // namespace
} // namespace swarmlink

using namespace swarmlink;

extern "C" {

void resetMessageIsSentFlag(int robotAddr) {
  const int r = findRobot(robotAddr);
  if (r < 0) return;
  lastMessageSentFlag[r].store(kDeliveryReset, std::memory_order_release);
}

signed char messageIsSent(int robotAddr) {
  const int r = findRobot(robotAddr);
  if (r < 0) return -1;
  return lastMessageSentFlag[r].load(std::memory_order_acquire) == kDeliveryConfirmed ? 1 : 0;
}

// An unknown robot cannot confirm anything: -1 at once, not the 0 that means "confirmed".
int waitForUpdate(int robotAddr, unsigned int us) {
  const ClockReading start = readClock();
  if (findRobot(robotAddr) < 0) return -1;
  resetMessageIsSentFlag(robotAddr);
  for (;;) {
    // The state before the clock: a confirmation that arrives with the time-out still counts.
    const signed char sent = messageIsSent(robotAddr);
    if (sent != 0) return sent == 1 ? 0 : -1;
    if (static_cast<std::uint64_t>(elapsedMicros(start, readClock())) > us) return 1;
    sleepMicros(kWaitPollUs);
  }
}

int sendMessageToRobot(int robotAddr, unsigned char red, unsigned char green, unsigned char blue,
                       const unsigned char *flags, signed char left, signed char right, unsigned char leds,
                       unsigned int us) {
  if (flags == nullptr) return -1;
  stopTransferData();
  put(currNumRobots, 1U);
  putRobotAddress(0, robotAddr);
  put(redLed[0], red);
  put(blueLed[0], blue);
  put(greenLed[0], green);
  flagsTX[0][0].store(flags[0]);
  flagsTX[0][1].store(flags[1]);
  put(leftSpeed[0], left);
  put(rightSpeed[0], right);
  put(smallLeds[0], leds);
  resumeTransferData();
  return waitForUpdate(robotAddr, us);
}

} // extern "C"
