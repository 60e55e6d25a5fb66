// The base-station link over libusb's default context: open the base station by its identifiers,
// claim interface 0, one synchronous bulk transfer out and one in per exchange, close.
//
// Messages go to standard error, one line each.
#include "usb-comm.h"

#include "capture.h"
#include "swarmlink-lib.h"

#include <libusb.h>

#include <atomic>
#include <cstdio>

namespace swarmlink {
namespace {

// The open base station, or null. Written by the application thread in openCommunication and
// closeCommunication only; the communication thread reads it between the two, and thread creation
// and join order those accesses. It is atomic all the same, so that a stray transfer from another
// thread can never read a torn or stale pointer.
std::atomic<libusb_device_handle *> devh{nullptr};

// Whether openCommunication holds a reference on libusb's default context, so that close ends
// exactly what open began.
std::atomic<bool> contextHeld{false};

int find_nrf_device() {
  libusb_device_handle *handle = libusb_open_device_with_vid_pid(nullptr, kVendorId, kProductId);
  devh.store(handle);
  return handle != nullptr ? 0 : -1;
}

void endContext() {
  if (contextHeld.exchange(false)) libusb_exit(nullptr);
}

} // namespace

bool linkIsOpen() { return devh.load() != nullptr; }

} // namespace swarmlink

using namespace swarmlink;

extern "C" {

int openCommunication(void) {
  if (linkIsOpen()) return 0;

  const int initResult = libusb_init(nullptr);
  if (initResult < 0) {
    std::fprintf(stderr, "libusb_init error %d\n", initResult);
    return initResult;
  }
  contextHeld.store(true);

  if (find_nrf_device() < 0) {
    std::fprintf(stderr, "Could not find/open device\n");
    endContext();
    return -1;
  }

  // A claim that fails means another program or a kernel driver holds the interface: transfers on
  // it would fail or, worse, disturb the other user. Give everything back and report the failure.
  const int claimResult = libusb_claim_interface(devh.load(), kInterface);
  if (claimResult < 0) {
    std::fprintf(stderr, "usb_claim_interface error %d\n", claimResult);
    libusb_close(devh.exchange(nullptr));
    endContext();
    return claimResult;
  }
  return 0;
}

void closeCommunication(void) {
  libusb_device_handle *handle = devh.exchange(nullptr);
  if (handle != nullptr) {
    libusb_release_interface(handle, kInterface);
    libusb_close(handle);
  }
  endContext();
}

// The base station always takes a full 64-byte packet; len only says how much of it must have
// gone out for the send to count.
int usb_send(unsigned char *data, int len) {
  libusb_device_handle *handle = devh.load();
  int transferred = 0;
  const CaptureStamp submitted = captureSubmitted();
  const int result = handle != nullptr ? libusb_bulk_transfer(handle, kEndpointOut, data, 64, &transferred,
                                                              kTransferTimeoutMs)
                                       : LIBUSB_ERROR_NO_DEVICE;
  captureTransfer(handle, kEndpointOut, data, 64, transferred, result, submitted);
  if (result < 0) {
    std::fprintf(stderr, "bulk write error %d\n", result);
    return result;
  }
  if (transferred >= len) return 0;
  // The message carries the transfer's result code (0 here), not the byte count.
  std::fprintf(stderr, "short write (%d)\n", result);
  return -1;
}

int usb_receive(unsigned char *data, int len) {
  libusb_device_handle *handle = devh.load();
  int transferred = 0;
  const CaptureStamp submitted = captureSubmitted();
  const int result =
      handle == nullptr ? LIBUSB_ERROR_NO_DEVICE
      : len < 0         ? LIBUSB_ERROR_INVALID_PARAM
                : libusb_bulk_transfer(handle, kEndpointIn, data, len, &transferred, kTransferTimeoutMs);
  if (len >= 0) captureTransfer(handle, kEndpointIn, data, len, transferred, result, submitted);
  if (result < 0) {
    std::fprintf(stderr, "bulk read error %d\n", result);
    return result;
  }
  if (transferred >= len) return 0;
  std::fprintf(stderr, "short read (%d)\n", result);
  return -1;
}

} // extern "C"
