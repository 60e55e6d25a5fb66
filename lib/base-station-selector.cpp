/*
 * Turns a selector text into a bus and device pair or a serial number, and matches attached
 * stations by whichever form it took.
 */
#include "base-station-selector.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace swarmlink {
namespace {

// One to three decimal digits, as lsusb's bus and device numbers (at most 255 on Linux).
std::optional<unsigned> busNumberField(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so the end check is what rejects
  // "12a"; 256 to 999 fail the range check.
  if (error != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
  return value;
}

} // namespace

std::optional<BaseStationSelector> parseBaseStationSelector(std::string_view text) {
  if (text.empty()) return std::nullopt;
  BaseStationSelector selector;
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    const auto bus = busNumberField(text.substr(0, colon));
    // A second colon stays in this part and fails it, so "1:2:3" is kept whole as a serial.
    const auto device = busNumberField(text.substr(colon + 1));
    if (bus && device) {
      selector.byBusAndDevice = true;
      selector.bus = *bus;
      selector.device = *device;
      return selector;
    }
  }
  selector.serial = std::string(text);
  return selector;
}

bool selects(const BaseStationSelector &selector, const AttachedBaseStation &station) {
  if (selector.byBusAndDevice) return selector.bus == station.bus && selector.device == station.device;
  // Stations without a serial never match here, even against an empty selector serial.
  return !station.serial.empty() && station.serial == selector.serial;
}

std::string busAndDeviceText(unsigned bus, unsigned device) {
  std::array<char, 16> text{};
  // Three is a minimum width, so larger numbers keep their digits within the array's bound.
  std::snprintf(text.data(), text.size(), "%03u:%03u", bus, device);
  return text.data();
}

} // namespace swarmlink
