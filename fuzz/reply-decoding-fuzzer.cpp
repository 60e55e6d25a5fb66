// Arbitrary reply packets into the reply decoding, for any group: nothing may be written outside the
// four rows of the group, and each row must hold exactly what its block's type carries.
//
// Input: bytes 0..3 the group (little-endian, any 32-bit value, most of them beyond the table),
// byte 4 the four robots' delivery states before the reply (two bits each), then up to 64 bytes
// of reply packet, as many as came in; a block the input does not bring whole is no answer.
#include "exchange.h"
#include "robot-table.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using namespace swarmlink;

// One row as the wire's byte tables say it must end after one block, on a table that was all zero.
struct ExpectedRow {
  std::int32_t prox[8] = {}, ambient[8] = {}, ground[4] = {}, groundAmbient[4] = {};
  std::int32_t accX = 0, accY = 0, accZ = 0, leftSteps = 0, rightSteps = 0, theta = 0, x = 0, y = 0;
  std::uint32_t battery = 0;
  std::uint8_t status = 0, tv = 0, selector = 0, delivery = 0;
  int errors = 0;
};

std::int32_t s16(const std::uint8_t *b, int at) {
  return static_cast<std::int8_t>(b[at + 1]) * 256 + static_cast<std::int32_t>(b[at]);
}
std::int32_t u32(const std::uint8_t *b, int at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | b[at + i];
  return static_cast<std::int32_t>(v);
}

ExpectedRow expectedRow(const std::uint8_t *block, std::uint8_t deliveryBefore) {
  ExpectedRow e;
  const std::uint8_t type = block[0];
  e.delivery = deliveryBefore;
  if (type <= 2) {
    e.errors = 1;
    return e;
  }
  if (deliveryBefore == kDeliveryTwoSent) e.delivery = kDeliveryConfirmed;
  static constexpr int kSeven[] = {0, 1, 2, 3, 5, 6, 7};
  switch (type) {
  case 3:
    for (int n = 0; n < 7; ++n) e.prox[kSeven[n]] = s16(block, 1 + 2 * n);
    e.status = block[15];
    break;
  case 4:
    e.prox[4] = s16(block, 1);
    for (int n = 0; n < 4; ++n) e.ground[n] = s16(block, 3 + 2 * n);
    e.accX = s16(block, 11);
    e.accY = s16(block, 13);
    e.tv = block[15];
    break;
  case 5:
    for (int n = 0; n < 7; ++n) e.ambient[kSeven[n]] = s16(block, 1 + 2 * n);
    e.selector = block[15];
    break;
  case 6:
    e.ambient[4] = s16(block, 1);
    for (int n = 0; n < 4; ++n) e.groundAmbient[n] = s16(block, 3 + 2 * n);
    e.accZ = s16(block, 11);
    e.battery = static_cast<std::uint32_t>(s16(block, 13));
    break;
  case 7:
    e.leftSteps = u32(block, 1);
    e.rightSteps = u32(block, 5);
    e.theta = s16(block, 9) / 10;
    e.x = s16(block, 11);
    e.y = s16(block, 13);
    break;
  default:
    break; // an answer without sensor data
  }
  return e;
}

void require(bool condition) {
  if (!condition) std::abort(); // libFuzzer keeps the input that got here
}

template <class T, std::size_t N>
void requireRow(const Field<T> (&row)[N], const std::int32_t (&expected)[N]) {
  for (std::size_t i = 0; i < N; ++i) require(static_cast<std::int32_t>(get(row[i])) == expected[i]);
}

void requireRow(int r, const ExpectedRow &e) {
  requireRow(proxValue[r], e.prox);
  requireRow(proxAmbientValue[r], e.ambient);
  requireRow(groundValue[r], e.ground);
  requireRow(groundAmbientValue[r], e.groundAmbient);
  require(get(accX[r]) == e.accX && get(accY[r]) == e.accY && get(accZ[r]) == e.accZ);
  require(get(leftMotSteps[r]) == e.leftSteps && get(rightMotSteps[r]) == e.rightSteps);
  require(get(robTheta[r]) == e.theta && get(robXPos[r]) == e.x && get(robYPos[r]) == e.y);
  require(get(batteryAdc[r]) == e.battery);
  require(get(flagsRX[r]) == e.status && get(tvRemote[r]) == e.tv && get(selector[r]) == e.selector);
  require(get(deliveryState[r]) == e.delivery && get(periodCounts[r]).failed == e.errors);
  // What the decoding rules can produce at all, whatever the bytes.
  require(get(robTheta[r]) >= -3276 && get(robTheta[r]) <= 3276);
  require(get(batteryAdc[r]) < 32768U || get(batteryAdc[r]) >= 0xFFFF8000U);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 5) return 0;
  std::uint32_t group = 0;
  for (int i = 3; i >= 0; --i) group = group << 8 | data[i];
  const std::uint8_t states = data[4];

  resetRobotTableForTesting();
  const int replyBytes = static_cast<int>(size - 5 < kPacketSize ? size - 5 : kPacketSize);
  std::memcpy(RX_buffer, data + 5, static_cast<std::size_t>(replyBytes));
  const int first = firstRobotOfGroup(group);
  std::uint8_t before[4] = {};
  for (int k = 0; k < 4; ++k) before[k] = static_cast<std::uint8_t>(states >> (2 * k) & 3);
  if (first >= 0) {
    for (int k = 0; k < 4; ++k) put(deliveryState[first + k], before[k]);
  }

  std::uint8_t reply[kPacketSize];
  std::memcpy(reply, RX_buffer, sizeof reply);
  processReplyPacket(group, BuiltPacket{}, replyBytes);
  require(std::memcmp(reply, RX_buffer, sizeof reply) == 0); // decoding only reads the packet

  const ExpectedRow untouched;
  static constexpr std::uint8_t kNoAnswer[kBlockSize] = {};
  for (int r = 0; r < kMaxRobots; ++r) {
    const bool inGroup = first >= 0 && r >= first && r < first + 4;
    if (!inGroup) {
      requireRow(r, untouched);
      continue;
    }
    const int k = r - first;
    const bool whole = replyBytes >= kBlockSize * (k + 1);
    requireRow(r, expectedRow(whole ? reply + kBlockSize * k : kNoAnswer, before[k]));
  }

  // The block decoder on its own, for any row: it writes that row only.
  const int robot = static_cast<int>(group % kMaxRobots);
  resetRobotTableForTesting();
  decodeReplyBlock(robot, reply);
  for (int r = 0; r < kMaxRobots; ++r) {
    ExpectedRow e = r == robot ? expectedRow(reply, 0) : untouched;
    e.errors = 0; // counting is the packet's business, not the block's
    requireRow(r, e);
  }
  return 0;
}
