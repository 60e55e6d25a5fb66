// The steps of one exchange cycle, each callable on its own so that it can be tested for one
// group without the communication thread. Internal header.
#ifndef SWARMLINK_EXCHANGE_H
#define SWARMLINK_EXCHANGE_H

#include <cstdint>

namespace swarmlink {

inline constexpr std::uint8_t kHeaderByte = 0x27;
inline constexpr int kCommandLength = 61;
inline constexpr int kReplyLength = 64;
inline constexpr int kSlotSize = 15;
inline constexpr int kBlockSize = 16;

// What the cycle read of each robot's calibration bookkeeping while it built the packet, in slot
// order: the requests made, then the counters, then the flag bytes (see exchange-cycle.cpp for why
// this order).
struct BuiltSlot {
  std::uint32_t requestsMade[2];
  std::uint8_t sensorCounter;
  std::uint8_t odometryCounter;
  std::uint8_t flags[2];
};
extern BuiltSlot builtSlots[4];

// Command packet: rewrites the four slots of TX_buffer from the rows of `group`.
void buildCommandPacket(std::uint32_t group);
// Sends TX_buffer; prints "send error!" on failure. Returns usb_send's result.
int sendCommandPacket();

// Reply packet: clears the four block-type bytes, receives into RX_buffer and prints
// "receive error!" on failure. Returns usb_receive's result.
int receiveReplyPacket();
// Decodes one 16-byte reply block of type 3..7 into the sensor fields of `robot`; other types
// change nothing.
void decodeReplyBlock(int robot, const std::uint8_t *block);
// For each block of RX_buffer: an answer confirms a pending delivery and is decoded, no answer is
// counted as an error for the robot of that slot.
void processReplyPacket(std::uint32_t group);

// Delivery states and calibration bookkeeping of the group after its packet went out.
void advanceDeliveryStates(std::uint32_t group);
void countCalibrationPackets(std::uint32_t group);
void retireCalibrationRequests(std::uint32_t group);
// Tests only: when set, the retirement calls it for each robot after reading the robot's
// bookkeeping and before changing it, so that a test can act in between.
extern void (*retirementHookForTesting)(int robot);

// First robot index of a group, or -1 when the group lies outside the table.
int firstRobotOfGroup(std::uint32_t group);

} // namespace swarmlink

#endif // SWARMLINK_EXCHANGE_H
