// The command packet: four 15-byte slots after the header byte, one per robot of the group.
//
//   byte 0        header 0x27 (written by startCommunication, never by the cycle)
//   1 + 15k + s   slot k, offset s:
//                 0 red, 1 blue, 2 green, 3 flag byte 0, 4 right speed, 5 left speed,
//                 6 small LEDs, 7 flag byte 1, 8..12 always 0, 13 address bits 8..15, 14 bits 0..7
//   61..63        always 0
//
// A sleeping robot gets the sleep form: only flag byte 0 and its address, every other command
// byte 0, so that it stays still and dark. The values stay in the table for when it wakes.
#include "exchange.h"
#include "robot-table.h"
#include "swarmlink-lib.h"

#include <cstddef>
#include <cstdio>

namespace swarmlink {
namespace {

std::uint8_t countedOnce(std::uint32_t word, unsigned lane) {
  return static_cast<std::uint8_t>(byteOf(word, lane) + 1);
}

// The robot's flag bytes for the packet, with both calibration counters raised by this packet in
// the same step (they wrap from 255 to 0 and count whether a request is pending or not).
std::uint32_t countPacket(int r) {
  return updateWord(flagsAndCounters[r], [](std::uint32_t w) {
    return withByte(withByte(w, kSensorCounterLane, countedOnce(w, kSensorCounterLane)), kOdometryCounterLane,
                    countedOnce(w, kOdometryCounterLane));
  });
}

} // namespace

void buildCommandPacket(std::uint32_t group) {
  const int first = firstRobotOfGroup(group);
  if (first < 0) return;
  for (int k = 0; k < kRobotsPerGroup; ++k) {
    const int i = first + k;
    std::uint8_t *slot = TX_buffer + 1 + std::ptrdiff_t{kSlotSize} * k;
    const std::uint32_t word = countPacket(i);
    if (get(sleepEnabledFlag[i]) == 1) {
      slot[0] = slot[1] = slot[2] = 0;
      slot[3] = byteOf(word, kFlagByte0Lane);
      slot[4] = slot[5] = slot[6] = slot[7] = 0;
    } else {
      slot[0] = get(redLed[i]);
      slot[1] = get(blueLed[i]);
      slot[2] = get(greenLed[i]);
      slot[3] = byteOf(word, kFlagByte0Lane);
      slot[4] = speed(get(rightSpeed[i]));
      slot[5] = speed(get(leftSpeed[i]));
      slot[6] = get(smallLeds[i]);
      slot[7] = byteOf(word, kFlagByte1Lane);
    }
    // The radio carries the low 16 bits of the address, most significant byte first.
    slot[13] = static_cast<std::uint8_t>(get(robotAddress[i]) >> 8);
    slot[14] = static_cast<std::uint8_t>(get(robotAddress[i]));
  }
}

int sendCommandPacket() {
  const int result = usb_send(TX_buffer, kCommandLength);
  if (result < 0) std::printf("send error!\n");
  return result;
}

int firstRobotOfGroup(std::uint32_t group) {
  if (group >= static_cast<std::uint32_t>(kMaxRobots / kRobotsPerGroup)) return -1;
  return static_cast<int>(group) * kRobotsPerGroup;
}

} // namespace swarmlink

extern "C" {

// Sign and magnitude: bit 7 set for forward, the low seven bits the magnitude. -128 has no 7-bit
// magnitude and comes out as 0x00, a stopped wheel.
unsigned char speed(signed char value) {
  if (value >= 0) return static_cast<unsigned char>(value | 0x80);
  return static_cast<unsigned char>(-value & 0x7F);
}

} // extern "C"
