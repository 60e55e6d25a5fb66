/*
 * Cuts a command packet into its radio slots, has the World exchange them with the robots in one
 * call, and lays the answers end to end in a reply of fixed size.
 */
#include "base-station-model.h"

#include <algorithm>

namespace swarmlink::sim {

std::vector<std::uint8_t> BaseStationModel::respond(std::span<const std::uint8_t> command) {
  std::array<RadioSlot, kSlotsPerPacket> slots{};
  std::size_t complete = 0;
  // Slot k needs 16 + 15k bytes, so a 40-byte packet yields slots 0 and 1 and stops at slot 2,
  // which would need 46.
  for (std::size_t k = 0; k < kSlotsPerPacket; ++k) {
    const std::size_t base = 1 + kSlotBytes * k;
    if (command.size() < base + kSlotBytes) break;
    // The radio address travels as its low 16 bits, most significant byte first.
    slots[k].address = static_cast<std::uint16_t>(command[base + kSlotAddressOffset] << 8 |
                                                  command[base + kSlotAddressOffset + 1]);
    std::copy_n(command.begin() + static_cast<std::ptrdiff_t>(base), kCommandBytes, slots[k].command.begin());
    complete = k + 1;
  }
  // Zeroed first, so that the blocks of slots left out of the exchange go back as type 0.
  std::array<ReplyBlock, kSlotsPerPacket> blocks{};
  world_.radioExchange(std::span(slots).first(complete), blocks, station_);

  std::vector<std::uint8_t> reply(kPacketBytes, 0);
  for (std::size_t k = 0; k < kSlotsPerPacket; ++k)
    std::copy(blocks[k].begin(), blocks[k].end(),
              reply.begin() + static_cast<std::ptrdiff_t>(kBlockBytes * k));
  return reply;
}

std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)> BaseStationModel::responder() {
  return [this](std::span<const std::uint8_t> command) { return respond(command); };
}

} // namespace swarmlink::sim
