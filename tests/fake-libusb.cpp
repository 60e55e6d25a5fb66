// The libusb calls of the link, answered by a device that takes every packet and whose robots never
// answer. See fake-libusb.h.
#include "fake-libusb.h"

#include <libusb.h>

#include <cstring>
#include <ctime>

namespace swarmlink::test {

FakeUsbCalls &fakeUsbCalls() {
  static FakeUsbCalls calls;
  return calls;
}

} // namespace swarmlink::test

namespace {

// Handles are addresses inside this array: each open gets a new one, as libusb's would be.
char handles[1024];

std::atomic<long> transferMicros{0};

} // namespace

namespace swarmlink::test {

void setFakeTransferTime(std::chrono::microseconds duration) { transferMicros.store(duration.count()); }

} // namespace swarmlink::test

using swarmlink::test::fakeUsbCalls;

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **) {
  ++fakeUsbCalls().inits;
  return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context *) { ++fakeUsbCalls().exits; }

libusb_device_handle *LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context *, uint16_t, uint16_t) {
  const int n = fakeUsbCalls().opens++;
  return reinterpret_cast<libusb_device_handle *>(&handles[static_cast<std::size_t>(n) % sizeof handles]);
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *, int) {
  ++fakeUsbCalls().claims;
  return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *, int) {
  ++fakeUsbCalls().releases;
  return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle *) { ++fakeUsbCalls().closes; }

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle *, unsigned char) { return 0; }
// Choosing a base station by SWARMLINK_BASE_STATION lists the devices; these tests never set it, so
// the list is empty and nothing is opened by it.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *, libusb_device ***list) {
  static libusb_device *none[1] = {nullptr};
  *list = none;
  return 0;
}
void LIBUSB_CALL libusb_free_device_list(libusb_device **, int) {}
int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *, libusb_device_descriptor *) {
  return LIBUSB_ERROR_NO_DEVICE;
}
int LIBUSB_CALL libusb_get_port_numbers(libusb_device *, uint8_t *, int) { return LIBUSB_ERROR_NO_DEVICE; }
int LIBUSB_CALL libusb_open(libusb_device *, libusb_device_handle **) { return LIBUSB_ERROR_NO_DEVICE; }
int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle *, uint8_t, unsigned char *, int) {
  return LIBUSB_ERROR_NO_DEVICE;
}

// Where the device sits, for the traffic capture's records: bus 1, device 2.
libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *) { return nullptr; }
uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *) { return 1; }
uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *) { return 2; }

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle *, unsigned char endpoint, unsigned char *data,
                                     int length, int *transferred, unsigned int) {
  const long micros = transferMicros.load();
  if (micros > 0) {
    timespec duration{micros / 1000000, (micros % 1000000) * 1000};
    while (nanosleep(&duration, &duration) != 0) {}
  }
  ++fakeUsbCalls().transfers;
  // A reply in which no robot answered: every block type 0.
  if ((endpoint & LIBUSB_ENDPOINT_IN) != 0) std::memset(data, 0, static_cast<std::size_t>(length));
  *transferred = length;
  return 0;
}

} // extern "C"
