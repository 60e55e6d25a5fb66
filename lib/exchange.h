// The steps of one exchange cycle, each callable on its own so that it can be tested for one
// group without the communication thread. Internal header.
//
// The steps hand on what they did: the build says what each slot carried and counted, the send
// whether the packet went out whole, the receive how much of the reply came in; the bookkeeping
// after them uses exactly that, so a packet that never went out counts for nothing and a reply
// block that never arrived whole is no answer.
#ifndef SWARMLINK_EXCHANGE_H
#define SWARMLINK_EXCHANGE_H

#include "robot-table.h"
#include "usb-comm.h"

#include <cstdint>

namespace swarmlink {

inline constexpr std::uint8_t kHeaderByte = 0x27;
inline constexpr int kCommandLength = 61;
inline constexpr int kReplyLength = 64;
inline constexpr int kSlotSize = 15;
inline constexpr int kBlockSize = 16;

// What the build of a command packet read for each slot: the address the slot carries, and the
// robot's flags as the build left them (the calibration counters raised by this packet).
struct BuiltPacket {
  std::int32_t addresses[kRobotsPerGroup] = {};
  RobotFlags counted[kRobotsPerGroup] = {};
};

// What the transfers of one cycle did.
struct CycleResult {
  bool sent = false;  // the whole command packet went out
  int replyBytes = 0; // bytes of the reply that came in; 0 when the receive failed or was skipped
};

// Command packet: rewrites the four slots of TX_buffer from the rows of `group`, and counts the
// packet against each robot's calibration requests in the same atomic step that reads its flags:
// a request made after that step is not counted for a packet that did not carry it.
BuiltPacket buildCommandPacket(std::uint32_t group);
// Sends TX_buffer; prints "send error!" on failure (unless quiet). True when it went out whole.
bool sendCommandPacket(Report report = Report::Failures);
// After the send: a packet that went out moves the group's delivery states on; one that did not
// is taken back from the calibration counters (unless a new request restarted one meanwhile).
void recordSend(std::uint32_t group, const BuiltPacket &packet, bool sent);

// Reply packet: receives into RX_buffer and prints "receive error!" on failure (unless quiet).
// Returns the bytes that came in, 0 when the transfer failed.
int receiveReplyPacket(Report report = Report::Failures);
// Decodes one 16-byte reply block of type 3..7 into the sensor fields of `robot`; other types
// change nothing.
void decodeReplyBlock(int robot, const std::uint8_t *block);
// For each block of RX_buffer: a block within the first `replyBytes` bytes that carries an answer
// confirms a pending delivery and is decoded; a block without an answer, cut short or missing is
// a failed exchange for the robot of that slot. Returns the number of deliveries confirmed.
int processReplyPacket(std::uint32_t group, const BuiltPacket &packet, int replyBytes);
// End of the cycle: a request bit whose counter has passed 2 is cleared.
void retireCalibrationRequests(std::uint32_t group);
// Tests only: when set, the retirement calls it for each robot after reading the robot's
// bookkeeping and before changing it, so that a test can act in between.
extern void (*retirementHookForTesting)(int robot);

// One whole exchange cycle for `group`, the steps above in their order (transferData with a
// choice of reporting).
CycleResult runExchangeCycle(std::uint32_t group, Report report);

// Groups the communication thread takes in turn: every registered robot is served, a last
// partial group included; group 0 alone while fewer than five robots are registered.
std::uint32_t groupsInRotation();

// First robot index of a group, or -1 when the group lies outside the table.
int firstRobotOfGroup(std::uint32_t group);

} // namespace swarmlink

#endif // SWARMLINK_EXCHANGE_H
