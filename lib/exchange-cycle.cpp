// One exchange cycle: build and send the group's command packet, advance the delivery states,
// count the packet against calibration requests, receive and decode the reply, retire calibration
// requests that have gone out three times. Runs on the communication thread only.
#include "exchange.h"
#include "robot-table.h"
#include "swarmlink-lib.h"

namespace swarmlink {
namespace {

// A calibration request is a bit in a flag byte plus a counter of the packets sent since the
// request. The application makes a request by zeroing the counter, setting the bit, counting the
// request in calibrationRequestsMade and zeroing the counter again (robot-commands.cpp); the cycle
// counts packets and clears the bit once the counter has passed 2. Neither side takes a lock, so
// both are written to stay right whatever the other does between any two of its steps:
//  - a packet built before a request must not count for it, or the request would go out in only
//    two packets: the count is a compare-and-swap from the value read while building, which fails
//    when a request zeroed the counter since. A counter that already stood at 0 (a request whose
//    first packet is still under way, or a wrap) does not change when zeroed, so the count is
//    taken back when the requests made, read before the counter while building, have changed
//    since. A request still between its first steps is caught by its own second zeroing;
//  - the retirement must not swallow a request made between its test and its clear: it tests the
//    counter again after clearing and restores the bit when a request zeroed it meanwhile.
// All operations here are sequentially consistent; the reasoning above depends on one total order.
struct CalibrationRequest {
  Field<std::uint8_t> (&counters)[kMaxRobots];
  int flagByte;
  std::uint8_t bit;
  std::uint8_t BuiltSlot::*builtCounter;
};

const CalibrationRequest kSensorCalibration{calibrationSent, 0, kFlag0CalibrateSensors,
                                            &BuiltSlot::sensorCounter};
const CalibrationRequest kOdometryCalibration{calibrateOdomSent, 1, kFlag1CalibrateOdometry,
                                              &BuiltSlot::odometryCounter};

void countPacket(const CalibrationRequest &request, int r, const BuiltSlot &built) {
  const std::uint8_t seen = built.*request.builtCounter;
  std::uint8_t expected = seen;
  if (!request.counters[r].compare_exchange_strong(expected, static_cast<std::uint8_t>(seen + 1))) return;
  const int kind = request.flagByte;
  if (seen == 0 && calibrationRequestsMade[r][kind].load() != built.requestsMade[kind]) {
    std::uint8_t counted = 1;
    request.counters[r].compare_exchange_strong(counted, 0);
  }
}

void retire(const CalibrationRequest &request, int r) {
  if (request.counters[r].load() <= 2) return;
  if (retirementHookForTesting != nullptr) retirementHookForTesting(r);
  auto &flags = flagsTX[r][request.flagByte];
  flags.fetch_and(static_cast<std::uint8_t>(~request.bit));
  if (request.counters[r].load() <= 2) flags.fetch_or(request.bit);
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

void countCalibrationPackets(std::uint32_t group) {
  const int first = firstRobotOfGroup(group);
  if (first < 0) return;
  for (int k = 0; k < kRobotsPerGroup; ++k) countPacket(kSensorCalibration, first + k, builtSlots[k]);
  for (int k = 0; k < kRobotsPerGroup; ++k) countPacket(kOdometryCalibration, first + k, builtSlots[k]);
}

void retireCalibrationRequests(std::uint32_t group) {
  const int first = firstRobotOfGroup(group);
  if (first < 0) return;
  for (int k = 0; k < kRobotsPerGroup; ++k) retire(kSensorCalibration, first + k);
  for (int k = 0; k < kRobotsPerGroup; ++k) retire(kOdometryCalibration, first + k);
}

} // namespace swarmlink

using namespace swarmlink;

extern "C" void transferData(void) {
  const std::uint32_t group = get(currPacketId);
  buildCommandPacket(group);
  sendCommandPacket();
  advanceDeliveryStates(group);
  countCalibrationPackets(group);
  receiveReplyPacket();
  processReplyPacket(group);
  retireCalibrationRequests(group);
}
