// Choosing one base station among several by SWARMLINK_BASE_STATION, and finding it again after an
// unplug.
#include "usb-choice.h"

#include "base-station-selector.h"
#include "usb-comm.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace swarmlink {
namespace {

// USB allows seven levels of hubs below the root port.
constexpr int kMaxPortDepth = 7;

// Where a base station is plugged in: its bus and the hub ports leading to it.
struct Port {
  std::uint8_t bus = 0;
  std::array<std::uint8_t, kMaxPortDepth> path{};
  int depth = 0;
  bool operator==(const Port &) const = default;
};

// The choice read at the last start (nullopt: the first base station found), and the device it
// opened. A replugged device comes back with a new device number, so the reopened one is
// recognised by its serial number when it has one, else by the port it is plugged into.
// Written by openCommunication on an application thread before the communication thread exists
// (the first open succeeds there, or no thread starts), read by that thread when it reopens:
// pthread_create orders the accesses.
std::optional<BaseStationSelector> choice;
bool chosenWasOpened = false;
Port chosenPort;
std::string chosenSerial;

Port portOf(libusb_device *device) {
  Port port;
  port.bus = libusb_get_bus_number(device);
  const int depth = libusb_get_port_numbers(device, port.path.data(), kMaxPortDepth);
  port.depth = depth > 0 ? depth : 0;
  return port;
}

std::string serialOf(libusb_device_handle *handle, const libusb_device_descriptor &descriptor) {
  if (descriptor.iSerialNumber == 0) return {};
  std::array<unsigned char, 256> text{};
  const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text.data(),
                                                        static_cast<int>(text.size()));
  return length > 0
             ? std::string(reinterpret_cast<const char *>(text.data()), static_cast<std::size_t>(length))
             : std::string();
}

// Opens device when it is the one wanted; null (and nothing left open) when not.
libusb_device_handle *openIfWanted(libusb_device *device, const libusb_device_descriptor &descriptor) {
  const bool needsSerial = chosenWasOpened ? !chosenSerial.empty() : !choice->byBusAndDevice;
  if (!needsSerial) {
    const bool wanted =
        chosenWasOpened
            ? portOf(device) == chosenPort
            : selects(*choice, {libusb_get_bus_number(device), libusb_get_device_address(device), {}});
    if (!wanted) return nullptr;
  }
  libusb_device_handle *handle = nullptr;
  if (libusb_open(device, &handle) != 0) return nullptr;
  // A device number is unique on its bus; the serial number is what stays the same across a replug.
  const std::string serial = serialOf(handle, descriptor);
  const bool wanted =
      !needsSerial || (chosenWasOpened ? serial == chosenSerial : selects(*choice, {0, 0, serial}));
  if (!wanted) {
    libusb_close(handle);
    return nullptr;
  }
  if (!chosenWasOpened) {
    chosenWasOpened = true;
    chosenPort = portOf(device);
    chosenSerial = serial;
  }
  return handle;
}

} // namespace

void readBaseStationChoice() {
  const char *value = std::getenv(kBaseStationVariable);
  choice = parseBaseStationSelector(value != nullptr ? value : "");
  chosenWasOpened = false;
  chosenPort = {};
  chosenSerial.clear();
}

libusb_device_handle *openChosenBaseStation() {
  if (!choice) return libusb_open_device_with_vid_pid(nullptr, kVendorId, kProductId);
  libusb_device **devices = nullptr;
  const ssize_t count = libusb_get_device_list(nullptr, &devices);
  if (count < 0) return nullptr;
  libusb_device_handle *handle = nullptr;
  for (ssize_t i = 0; i < count && handle == nullptr; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(devices[i], &descriptor) != 0) continue;
    if (descriptor.idVendor != kVendorId || descriptor.idProduct != kProductId) continue;
    handle = openIfWanted(devices[i], descriptor);
  }
  libusb_free_device_list(devices, 1);
  return handle;
}

} // namespace swarmlink
