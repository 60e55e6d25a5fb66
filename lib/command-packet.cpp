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
#include "capture.h"
#include "exchange.h"
#include "robot-table.h"
#include "swarmlink-lib.h"
#include "usb-comm.h"

#include <cstddef>
#include <cstdio>

namespace swarmlink {
namespace {

// The robot's flags for the packet, with both calibration counters raised by this packet in the
// same step (they wrap from 255 to 0 and count whether a request is pending or not). Returns the
// flags as this step left them.
RobotFlags countPacket(int r) {
  RobotFlags counted;
  changeFlags(r, [&counted](RobotFlags &f) {
    ++f.sensorCalibrationPackets;
    ++f.odometryCalibrationPackets;
    counted = f;
  });
  return counted;
}

// Acquire: a command value stored with release after the row's address (setCompletePacketForAll
// puts the new robot's address first) brings that address with it, so a packet never carries a
// new robot's command to the old robot's address.
template <class T> T command(const Field<T> &field) { return field.load(std::memory_order_acquire); }

} // namespace

BuiltPacket buildCommandPacket(std::uint32_t group) {
  BuiltPacket packet;
  const int first = firstRobotOfGroup(group);
  if (first < 0) return packet;
  for (int k = 0; k < kRobotsPerGroup; ++k) {
    const int i = first + k;
    std::uint8_t *slot = TX_buffer + 1 + std::ptrdiff_t{kSlotSize} * k;
    const RobotFlags flags = countPacket(i);
    packet.counted[k] = flags;
    if (flags.sleepForm == 1) {
      slot[0] = slot[1] = slot[2] = 0;
      slot[3] = flags.flags[0];
      slot[4] = slot[5] = slot[6] = slot[7] = 0;
    } else {
      slot[0] = command(redLed[i]);
      slot[1] = command(blueLed[i]);
      slot[2] = command(greenLed[i]);
      slot[3] = flags.flags[0];
      slot[4] = speed(command(rightSpeed[i]));
      slot[5] = speed(command(leftSpeed[i]));
      slot[6] = command(smallLeds[i]);
      slot[7] = flags.flags[1];
    }
    // The radio carries the low 16 bits of the address, most significant byte first. Read once,
    // after the commands: the slot's two bytes and the address its answer is counted for agree.
    const std::int32_t address = get(robotAddress[i]);
    packet.addresses[k] = address;
    slot[13] = static_cast<std::uint8_t>(address >> 8);
    slot[14] = static_cast<std::uint8_t>(address);
  }
  return packet;
}

bool sendCommandPacket(Report report) {
  const CaptureStamp submitted = captureSubmitted();
  const Transfer t = sendToBaseStation(TX_buffer, kCommandLength, report);
  captureTransfer(t.device, kEndpointOut, TX_buffer, 64, t.transferred, t.status, submitted);
  if (t.result < 0 && report == Report::Failures) std::printf("send error!\n");
  return t.result == 0;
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
