// A stand-in for libusb with a bus of several devices, for choosing one base station among many:
// each device has its bus, device number, hub ports and serial number, and can be unplugged and
// plugged back (with a new device number, as real hardware gets). The umockdev testbed of the
// virtual base station holds one base station; this one holds as many as a test plugs in.
// Transfers succeed at once with no robot answering, and are counted per device; on a device that
// is no longer plugged in they fail with LIBUSB_ERROR_NO_DEVICE. Every call is thread-safe.
#ifndef SWARMLINK_TESTS_FAKE_USB_BUS_H
#define SWARMLINK_TESTS_FAKE_USB_BUS_H

#include <cstdint>
#include <string>
#include <vector>

namespace swarmlink::test {

struct FakeDevice {
  std::uint8_t bus = 1;
  std::uint8_t address = 2;
  std::vector<std::uint8_t> ports{1};
  std::string serial; // empty: the device reports none
  std::uint16_t vendor = 0x1915;
  std::uint16_t product = 0x0101;
};

// The devices attached from now on, listed in this order; every device plugged in before is gone.
void plugDevices(const std::vector<FakeDevice> &devices);

// Transfers made on handles of the device attached at bus:address (0 when none is).
long transfersTo(std::uint8_t bus, std::uint8_t address);

// Handles opened and not closed yet.
int openHandles();

} // namespace swarmlink::test

#endif
