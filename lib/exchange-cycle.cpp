// One exchange cycle: build the group's command packet (counting it against calibration requests)
// and send it, advance the delivery states, receive and decode the reply, retire calibration
// requests that have gone out three times. Runs on the communication thread only.
#include "delivery.h"
#include "exchange.h"
#include "robot-table.h"
#include "swarmlink-lib.h"

namespace swarmlink {
namespace {

constexpr std::uint8_t kRetirementCount = 2;

// The word with every request bit cleared whose counter has passed the retirement count.
std::uint32_t retired(std::uint32_t word) {
  if (byteOf(word, kSensorCounterLane) > kRetirementCount) {
    word = withByte(word, kFlagByte0Lane,
                    static_cast<std::uint8_t>(byteOf(word, kFlagByte0Lane) & ~kFlag0CalibrateSensors));
  }
  if (byteOf(word, kOdometryCounterLane) > kRetirementCount) {
    word = withByte(word, kFlagByte1Lane,
                    static_cast<std::uint8_t>(byteOf(word, kFlagByte1Lane) & ~kFlag1CalibrateOdometry));
  }
  return word;
}

// Clears bits only, and only from the word as it stands: a request or a store that lands after the
// read makes the exchange fail and the test run again on what the application left.
void retire(int r) {
  auto &word = flagsAndCounters[r];
  std::uint32_t seen = word.load();
  for (;;) {
    if (retirementHookForTesting != nullptr) retirementHookForTesting(r);
    const std::uint32_t next = retired(seen);
    if (next == seen || word.compare_exchange_weak(seen, next)) return;
  }
}

} // namespace

void (*retirementHookForTesting)(int robot) = nullptr;

void advanceDeliveryStates(std::uint32_t group) {
  const int first = firstRobotOfGroup(group);
  if (first < 0) return;
  for (int k = 0; k < kRobotsPerGroup; ++k) {
    auto &state = lastMessageSentFlag[first + k];
    // Compare-and-swap, so that a reset made by the application after our load stays in place.
    // Acquire: once this thread has seen a reset, the packets it builds carry every command value
    // written before that reset.
    std::uint8_t current = state.load(std::memory_order_acquire);
    if (current < kDeliveryTwoSent) {
      state.compare_exchange_strong(current, static_cast<std::uint8_t>(current + 1),
                                    std::memory_order_acq_rel, std::memory_order_acquire);
    }
  }
}

void retireCalibrationRequests(std::uint32_t group) {
  const int first = firstRobotOfGroup(group);
  if (first < 0) return;
  for (int k = 0; k < kRobotsPerGroup; ++k) retire(first + k);
}

} // namespace swarmlink

using namespace swarmlink;

extern "C" void transferData(void) {
  const std::uint32_t group = get(currPacketId);
  buildCommandPacket(group);
  sendCommandPacket();
  advanceDeliveryStates(group);
  announceReplyAwaited(group);
  receiveReplyPacket();
  announceReplyProcessed(processReplyPacket(group));
  retireCalibrationRequests(group);
}
