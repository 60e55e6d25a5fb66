// The USB radio base station as the simulated robots see it: it takes one 64-byte command packet,
// relays each of its four slots over the radio to the robot whose address the slot carries, and
// returns the 64-byte reply packet in which block k holds the answer to slot k.
//
// Command packet: byte 0 header, slot k at bytes 1 + 15k .. 15 + 15k (offsets 0..7 the command,
// 8..12 unused, 13 and 14 the radio address, most significant byte first), bytes 61..63 unused.
// Reply packet: block k at bytes 16k .. 16k + 15, byte 0 of a block its type (0: no answer).
//
// respond() may be called from any thread (the virtual base station calls it on umockdev's worker
// thread); the World serialises it with the physics, and counts the exchanges (World::exchanges).
#ifndef SWARMLINK_SIM_BASE_STATION_MODEL_H
#define SWARMLINK_SIM_BASE_STATION_MODEL_H

#include "world.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace swarmlink::sim {

inline constexpr std::size_t kPacketBytes = 64;
inline constexpr std::size_t kSlotsPerPacket = 4;
inline constexpr std::size_t kSlotBytes = 15;
inline constexpr std::size_t kSlotAddressOffset = 13;

class BaseStationModel {
 public:
  // `station`: the number of this base station among those that serve the world, 1..kMaxBaseStations.
  explicit BaseStationModel(World &world, int station = 1) : world_(world), station_(station) {}

  // The reply to one command packet, always 64 bytes. A slot that the packet does not hold in full
  // (a packet shorter than 61 bytes) is not relayed and its block stays type 0.
  std::vector<std::uint8_t> respond(std::span<const std::uint8_t> command);

  // respond() as a function object for the virtual base station's setResponder(); the model must
  // outlive it.
  std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)> responder();

 private:
  World &world_;
  int station_;
};

} // namespace swarmlink::sim

#endif
