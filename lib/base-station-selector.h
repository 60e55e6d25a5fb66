// Which base station a program means when several are plugged in: the value of
// SWARMLINK_BASE_STATION, and the test of one attached device against it. No libusb here, so that
// swarmlink-doctor reads the variable exactly as the library does.
#ifndef SWARMLINK_BASE_STATION_SELECTOR_H
#define SWARMLINK_BASE_STATION_SELECTOR_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace swarmlink {

// The environment variable that chooses the base station.
inline constexpr const char *kBaseStationVariable = "SWARMLINK_BASE_STATION";

// "BUS:DEVICE" as lsusb prints them (001:007; leading zeros may be left out), or else the serial
// number the device reports.
struct BaseStationSelector {
  bool byBusAndDevice = false;
  unsigned bus = 0;
  unsigned device = 0;
  std::string serial;
};

// Parses the variable's value; nullopt for an empty value, which chooses nothing (the first base
// station found, as when the variable is unset). Text that is not two decimal numbers of at most
// three digits around one colon is a serial number.
std::optional<BaseStationSelector> parseBaseStationSelector(std::string_view text);

// One attached base station as the selector sees it. serial is empty when the device reports none
// (or it could not be read).
struct AttachedBaseStation {
  unsigned bus = 0;
  unsigned device = 0;
  std::string serial;
};

bool selects(const BaseStationSelector &selector, const AttachedBaseStation &station);

// "001:007", the form lsusb prints and the selector takes.
std::string busAndDeviceText(unsigned bus, unsigned device);

} // namespace swarmlink

#endif // SWARMLINK_BASE_STATION_SELECTOR_H
