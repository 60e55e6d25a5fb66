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

// Command packet: rewrites the four slots of TX_buffer from the rows of `group`, and counts the
// packet against each robot's calibration requests in the same atomic step that reads its flag
// bytes: a request made after that step is not counted for a packet that did not carry it.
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
// counted as an error for the robot of that slot. Returns the number of deliveries confirmed.
int processReplyPacket(std::uint32_t group);

// After the packet went out: the delivery states of the group move on.
void advanceDeliveryStates(std::uint32_t group);
// End of the cycle: a request bit whose counter has passed 2 is cleared.
void retireCalibrationRequests(std::uint32_t group);
// Tests only: when set, the retirement calls it for each robot after reading the robot's
// bookkeeping and before changing it, so that a test can act in between.
extern void (*retirementHookForTesting)(int robot);

// First robot index of a group, or -1 when the group lies outside the table.
int firstRobotOfGroup(std::uint32_t group);

} // namespace swarmlink

#endif // SWARMLINK_EXCHANGE_H
