// One exchange cycle: build the group's command packet (counting it against calibration requests)
// and send it; then the bookkeeping of what the transfers did: the delivery states move on for a
// packet that went out, the reply blocks that arrived whole are decoded, every exchange is counted
// for the link quality, and calibration requests that have gone out three times are retired.
// Runs on the communication thread only.
#include "delivery.h"
#include "exchange.h"
#include "robot-table.h"
#include "swarmlink-lib.h"
#include "usb-comm.h"

namespace swarmlink {
namespace {

constexpr std::uint8_t kRetirementCount = 2;

bool sensorRequest(const RobotFlags &f) { return (f.flags[0] & kFlag0CalibrateSensors) != 0; }
bool odometryRequest(const RobotFlags &f) { return (f.flags[1] & kFlag1CalibrateOdometry) != 0; }

// Takes back the count of a packet that did not go out, but only while the counter and its request
// bit are as the build left them: a request made since then restarted the counter, and stands.
void uncount(std::uint8_t &counter, std::uint8_t counted, bool requestNow, bool requestCounted) {
  if (counter == counted && requestNow == requestCounted) --counter;
}

// The flags with every request bit cleared whose counter has passed the retirement count.
RobotFlags retired(RobotFlags f) {
  if (f.sensorCalibrationPackets > kRetirementCount)
    f.flags[0] &= static_cast<std::uint8_t>(~kFlag0CalibrateSensors);
  if (f.odometryCalibrationPackets > kRetirementCount)
    f.flags[1] &= static_cast<std::uint8_t>(~kFlag1CalibrateOdometry);
  return f;
}

// Clears bits only, and only from the flags as they stand: a request or a store that lands after
// the read makes the exchange fail and the test run again on what the application left.
void retire(int r) {
  auto &word = robotFlags[r];
  RobotFlags seen = word.load();
  for (;;) {
    if (retirementHookForTesting != nullptr) retirementHookForTesting(r);
    const RobotFlags next = retired(seen);
    if (next == seen || word.compare_exchange_weak(seen, next)) return;
  }
}

} // namespace

void (*retirementHookForTesting)(int robot) = nullptr;

void recordSend(std::uint32_t group, const BuiltPacket &packet, bool sent) {
  const int first = firstRobotOfGroup(group);
  if (first < 0) return;
  for (int k = 0; k < kRobotsPerGroup; ++k) {
    const int r = first + k;
    if (sent) {
      auto &state = deliveryState[r];
      // Compare-and-swap, so that a reset made by the application after our load stays in place.
      // Acquire: once this thread has seen a reset, the packets it builds carry every command
      // value written before that reset.
      std::uint8_t current = state.load(std::memory_order_acquire);
      if (current < kDeliveryTwoSent) {
        state.compare_exchange_strong(current, static_cast<std::uint8_t>(current + 1),
                                      std::memory_order_acq_rel, std::memory_order_acquire);
      }
    } else {
      const RobotFlags &counted = packet.counted[k];
      changeFlags(r, [&counted](RobotFlags &f) {
        uncount(f.sensorCalibrationPackets, counted.sensorCalibrationPackets, sensorRequest(f),
                sensorRequest(counted));
        uncount(f.odometryCalibrationPackets, counted.odometryCalibrationPackets, odometryRequest(f),
                odometryRequest(counted));
      });
    }
  }
}

void retireCalibrationRequests(std::uint32_t group) {
  const int first = firstRobotOfGroup(group);
  if (first < 0) return;
  for (int k = 0; k < kRobotsPerGroup; ++k) retire(first + k);
}

CycleResult runExchangeCycle(std::uint32_t group, Report report) {
  CycleResult result;
  const BuiltPacket packet = buildCommandPacket(group);
  result.sent = sendCommandPacket(report);
  recordSend(group, packet, result.sent);
  // Waiters of this group poll from here until the reply is processed: it is the one that can
  // confirm their robots.
  if (result.sent) announceReplyAwaited(group);
  // A send that found the base station gone or its command endpoint stalled brings no reply:
  // waiting for one would only cost the receive's time-out.
  if (result.sent || !(baseStationGone() || baseStationStalled()))
    result.replyBytes = receiveReplyPacket(report);
  announceReplyProcessed(processReplyPacket(group, packet, result.replyBytes));
  retireCalibrationRequests(group);
  return result;
}

} // namespace swarmlink

using namespace swarmlink;

extern "C" void transferData(void) { runExchangeCycle(get(currPacketId), Report::Failures); }
