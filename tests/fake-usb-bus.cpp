// The libusb calls the library makes, answered from a list of fake devices. See fake-usb-bus.h.
#include "fake-usb-bus.h"

#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// The address of a Device doubles as the libusb_device pointer handed to the caller, so it must
// not move or be freed while a list or handle may still refer to it.
struct Device {
  swarmlink::test::FakeDevice fake;
  bool attached = true;
  // Starts at zero for each plugging, since plugging a device back creates a new Device.
  long transfers = 0;
};

// Allocated by libusb_open and deleted by libusb_close; it borrows the Device, which outlives it.
struct Handle {
  Device *device;
};

// Guards both lists, the handle count, and each device's attached flag and transfer count. It is
// not recursive, so a function holding it must not call another that locks it.
std::mutex busMutex;
// Every device ever plugged stays allocated, so that a stale handle still points somewhere.
std::vector<std::unique_ptr<Device>> everyDevice;
std::vector<Device *> attachedDevices;
int handlesOpen = 0;

// libusb_device is opaque to callers, so these casts only carry the pointer through the API and
// back.
Device *deviceOf(libusb_device *device) { return reinterpret_cast<Device *>(device); }
libusb_device *asLibusb(Device *device) { return reinterpret_cast<libusb_device *>(device); }

} // namespace

namespace swarmlink::test {

void plugDevices(const std::vector<FakeDevice> &devices) {
  const std::lock_guard lock(busMutex);
  // Handles still open on the old devices see this flag, and their later transfers fail with
  // LIBUSB_ERROR_NO_DEVICE.
  for (Device *d : attachedDevices) d->attached = false;
  attachedDevices.clear();
  for (const FakeDevice &fake : devices) {
    // The unique_ptr keeps each Device at a fixed address when the vector grows.
    everyDevice.push_back(std::make_unique<Device>(Device{fake}));
    attachedDevices.push_back(everyDevice.back().get());
  }
}

long transfersTo(std::uint8_t bus, std::uint8_t address) {
  const std::lock_guard lock(busMutex);
  long count = 0;
  for (const Device *d : attachedDevices) {
    if (d->fake.bus == bus && d->fake.address == address) count += d->transfers;
  }
  return count;
}

int openHandles() {
  const std::lock_guard lock(busMutex);
  return handlesOpen;
}

} // namespace swarmlink::test

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **) { return 0; }
void LIBUSB_CALL libusb_exit(libusb_context *) {}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *, libusb_device ***list) {
  const std::lock_guard lock(busMutex);
  // One slot more than the devices for the terminating null: two devices take an array of three,
  // and the function returns 2.
  auto *devices = new libusb_device *[attachedDevices.size() + 1];
  for (std::size_t i = 0; i < attachedDevices.size(); ++i) devices[i] = asLibusb(attachedDevices[i]);
  devices[attachedDevices.size()] = nullptr;
  *list = devices;
  return static_cast<ssize_t>(attachedDevices.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int) { delete[] list; }

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *device, libusb_device_descriptor *descriptor) {
  const std::lock_guard lock(busMutex);
  *descriptor = {};
  descriptor->idVendor = deviceOf(device)->fake.vendor;
  descriptor->idProduct = deviceOf(device)->fake.product;
  // Index 3 is the one libusb_get_string_descriptor_ascii answers; 0 is USB's way of saying there
  // is no such string.
  descriptor->iSerialNumber = deviceOf(device)->fake.serial.empty() ? 0 : 3;
  return 0;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *device) {
  return device != nullptr ? deviceOf(device)->fake.bus : 0;
}
uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *device) {
  return device != nullptr ? deviceOf(device)->fake.address : 0;
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device *device, uint8_t *ports, int length) {
  const auto &path = deviceOf(device)->fake.ports;
  // A path of three ports with room for two gives the overflow error and leaves the caller's array
  // untouched.
  if (static_cast<std::size_t>(length) < path.size()) return LIBUSB_ERROR_OVERFLOW;
  std::copy(path.begin(), path.end(), ports);
  return static_cast<int>(path.size());
}

int LIBUSB_CALL libusb_open(libusb_device *device, libusb_device_handle **handle) {
  const std::lock_guard lock(busMutex);
  // A device can be unplugged between being listed and being opened.
  if (!deviceOf(device)->attached) return LIBUSB_ERROR_NO_DEVICE;
  ++handlesOpen;
  *handle = reinterpret_cast<libusb_device_handle *>(new Handle{deviceOf(device)});
  return 0;
}

libusb_device_handle *LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context *, uint16_t vendor,
                                                                  uint16_t product) {
  Device *first = nullptr;
  {
    // The lock ends with this block because libusb_open takes the same mutex; holding it across
    // that call would deadlock.
    const std::lock_guard lock(busMutex);
    for (Device *d : attachedDevices) {
      if (d->fake.vendor == vendor && d->fake.product == product) {
        first = d;
        break;
      }
    }
  }
  libusb_device_handle *handle = nullptr;
  if (first == nullptr || libusb_open(asLibusb(first), &handle) != 0) return nullptr;
  return handle;
}

libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *handle) {
  return asLibusb(reinterpret_cast<Handle *>(handle)->device);
}

void LIBUSB_CALL libusb_close(libusb_device_handle *handle) {
  const std::lock_guard lock(busMutex);
  --handlesOpen;
  delete reinterpret_cast<Handle *>(handle);
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle *handle, uint8_t index,
                                                   unsigned char *data, int length) {
  const std::lock_guard lock(busMutex);
  const Device *device = reinterpret_cast<Handle *>(handle)->device;
  if (!device->attached) return LIBUSB_ERROR_NO_DEVICE;
  if (index != 3 || device->fake.serial.empty()) return LIBUSB_ERROR_INVALID_PARAM;
  // One byte is kept for the terminator: a serial of 10 characters with a length of 8 is cut to 7,
  // and 7 is returned.
  const int n = std::min(length - 1, static_cast<int>(device->fake.serial.size()));
  std::memcpy(data, device->fake.serial.data(), static_cast<std::size_t>(n));
  data[n] = 0;
  return n;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *handle, int) {
  const std::lock_guard lock(busMutex);
  // No claim is recorded, so two handles on one device can both succeed.
  return reinterpret_cast<Handle *>(handle)->device->attached ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *, int) { return 0; }
int LIBUSB_CALL libusb_clear_halt(libusb_device_handle *, unsigned char) { return 0; }

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle *handle, unsigned char endpoint,
                                     unsigned char *data, int length, int *transferred, unsigned int) {
  const std::lock_guard lock(busMutex);
  Device *device = reinterpret_cast<Handle *>(handle)->device;
  // Checked before counting, so a transfer that fails here adds nothing to the device's total.
  if (!device->attached) return LIBUSB_ERROR_NO_DEVICE;
  ++device->transfers;
  // The direction is the endpoint's top bit: 0x81 reads and gets a full-length reply of zeros,
  // while 0x01 writes and its data is ignored.
  if ((endpoint & LIBUSB_ENDPOINT_IN) != 0) std::memset(data, 0, static_cast<std::size_t>(length));
  *transferred = length;
  return 0;
}

} // extern "C"
