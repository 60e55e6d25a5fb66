// The reply packet: four 16-byte blocks, block k answering slot k of the group just sent.
// Byte 0 of a block is its type; 0..2 mean the robot did not answer, 3..7 carry sensor data,
// 8..255 are answers without data. A block that did not arrive whole is no answer either.
//
// Two layout details are easy to get wrong: proximity sensor 4 travels in the ground block, not
// with the other seven, and ambient proximity 4 likewise in the ground-ambient block; and the
// heading arrives in tenths and is stored divided by ten, truncated toward zero.
#include "capture.h"
#include "clock.h"
#include "exchange.h"
#include "link-quality.h"
#include "robot-table.h"
#include "swarmlink-lib.h"
#include "usb-comm.h"

#include <cstddef>
#include <cstdio>

namespace swarmlink {
namespace {

enum BlockType : std::uint8_t {
  kProxBlock = 3,
  kGroundBlock = 4,
  kProxAmbientBlock = 5,
  kGroundAmbientBlock = 6,
  kOdomBlock = 7,
};

// Low byte unsigned, high byte signed: a signed 16-bit value, widened with its sign.
std::int32_t s16le(const std::uint8_t *block, int offset) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(block[offset] | (block[offset + 1] << 8)));
}

std::uint32_t u32le(const std::uint8_t *block, int offset) {
  return static_cast<std::uint32_t>(block[offset]) | static_cast<std::uint32_t>(block[offset + 1]) << 8 |
         static_cast<std::uint32_t>(block[offset + 2]) << 16 |
         static_cast<std::uint32_t>(block[offset + 3]) << 24;
}

// Seven values at offsets 1, 3, ... 13 fill sensor entries 0..3 and 5..7; entry 4 comes elsewhere.
void decodeSevenOfEight(Field<std::int32_t> (&row)[8], const std::uint8_t *block) {
  static constexpr int kEntries[] = {0, 1, 2, 3, 5, 6, 7};
  for (int n = 0; n < 7; ++n) put(row[kEntries[n]], s16le(block, 1 + 2 * n));
}

void decodeFour(Field<std::int32_t> (&row)[4], const std::uint8_t *block, int offset) {
  for (int n = 0; n < 4; ++n) put(row[n], s16le(block, offset + 2 * n));
}

// The answer belongs to the address the slot carried in this cycle's command packet. The
// application may put another robot into the row meanwhile (putRobotAddress clears the time after
// changing the address): the time is stored first and taken back when the row no longer holds the
// address that was sent, so an old robot's answer never passes for the new robot's.
void recordAnswer(int r, std::int32_t sentAddress) {
  std::int64_t time = microsOf(readClock());
  lastAnswerTime[r].store(time);
  if (robotAddress[r].load() != sentAddress) lastAnswerTime[r].compare_exchange_strong(time, 0);
}

} // namespace

void decodeReplyBlock(int r, const std::uint8_t *block) {
  switch (block[0]) {
  case kProxBlock:
    decodeSevenOfEight(proxValue[r], block);
    put(flagsRX[r], block[15]);
    break;
  case kGroundBlock:
    put(proxValue[r][4], s16le(block, 1));
    decodeFour(groundValue[r], block, 3);
    put(accX[r], s16le(block, 11));
    put(accY[r], s16le(block, 13));
    put(tvRemote[r], block[15]);
    break;
  case kProxAmbientBlock:
    decodeSevenOfEight(proxAmbientValue[r], block);
    put(selector[r], block[15]);
    break;
  case kGroundAmbientBlock:
    put(proxAmbientValue[r][4], s16le(block, 1));
    decodeFour(groundAmbientValue[r], block, 3);
    put(accZ[r], s16le(block, 11));
    put(batteryAdc[r], static_cast<std::uint32_t>(s16le(block, 13)));
    break;
  case kOdomBlock:
    put(leftMotSteps[r], static_cast<std::int32_t>(u32le(block, 1)));
    put(rightMotSteps[r], static_cast<std::int32_t>(u32le(block, 5)));
    put(robTheta[r], s16le(block, 9) / 10);
    put(robXPos[r], s16le(block, 11));
    put(robYPos[r], s16le(block, 13));
    break;
  default:
    break;
  }
}

int receiveReplyPacket(Report report) {
  const CaptureStamp submitted = captureSubmitted();
  const Transfer t = receiveFromBaseStation(RX_buffer, kReplyLength, report);
  // The reply ends the exchange: the capture writes it out with the command before it.
  captureTransfer(t.device, kEndpointIn, RX_buffer, kReplyLength, t.transferred, t.status, submitted);
  if (t.result < 0 && report == Report::Failures) std::printf("receive error!\n");
  // A failed transfer delivers nothing that can be trusted; a short one its first bytes.
  return t.status < 0 ? 0 : t.transferred;
}

int processReplyPacket(std::uint32_t group, const BuiltPacket &packet, int replyBytes) {
  const int first = firstRobotOfGroup(group);
  if (first < 0) return 0;
  int confirmed = 0;
  for (int k = 0; k < kRobotsPerGroup; ++k) {
    const int r = first + k;
    const std::uint8_t *block = RX_buffer + std::ptrdiff_t{kBlockSize} * k;
    // A block cut short would mix this reply's bytes with the previous one's, which belonged to
    // another group's robot.
    const bool whole = replyBytes >= kBlockSize * (k + 1);
    const bool answered = whole && block[0] > 2;
    countExchange(r, packet.addresses[k], answered);
    if (!answered) continue;
    // An answer after the second packet since a reset confirms the delivery. Compare-and-swap:
    // a reset that lands meanwhile must win. Sequentially consistent, as the waiters' reading of
    // the state: see the counts of waiting threads in delivery.cpp.
    std::uint8_t expected = kDeliveryTwoSent;
    if (deliveryState[r].compare_exchange_strong(expected, kDeliveryConfirmed, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed))
      ++confirmed;
    decodeReplyBlock(r, block);
    recordAnswer(r, packet.addresses[k]);
  }
  return confirmed;
}

} // namespace swarmlink
