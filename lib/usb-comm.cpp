// The base-station link over libusb's default context: open the base station by its identifiers
// (the one SWARMLINK_BASE_STATION chooses when several are attached), claim interface 0, one
// synchronous bulk transfer out and one in per exchange, close.
//
// Messages go to standard error, one line each. Reopening after the base station vanished prints
// nothing: the communication thread says once that it was lost and once that it is back.
#include "usb-comm.h"

#include "capture.h"
#include "swarmlink-lib.h"
#include "usb-choice.h"

#include <libusb.h>

#include <atomic>
#include <cstdio>

namespace swarmlink {
namespace {

// The open base station, or null; the link's one "open" state. Non-null means that this module
// holds a handle with interface 0 claimed and one reference on libusb's default context, both
// given back by closeCommunication. Written by openCommunication and closeCommunication on an
// application thread while no communication thread runs, and by the communication thread when it
// replaces a vanished handle (reopenBaseStation); pthread_create and pthread_join order those
// writes. Atomic so that the accesses are free of data races; it does not make a transfer safe
// against a concurrent close, which the callers rule out: only the communication thread transfers.
std::atomic<libusb_device_handle *> devh{nullptr};

// A transfer on the current handle reported "no device". Set by the transfers, cleared when a
// handle is opened.
std::atomic<bool> gone{false};

// The base station chosen by SWARMLINK_BASE_STATION at the last start, or the first one found.
libusb_device_handle *find_nrf_device() { return openChosenBaseStation(); }

// Records a vanished device; every result passes through here.
int noted(int result) {
  if (result == LIBUSB_ERROR_NO_DEVICE) gone.store(true);
  return result;
}

} // namespace

bool linkIsOpen() { return devh.load() != nullptr; }

bool baseStationGone() { return gone.load(); }

bool reopenBaseStation() {
  libusb_device_handle *fresh = find_nrf_device();
  if (fresh == nullptr) return false;
  if (libusb_claim_interface(fresh, kInterface) < 0) {
    libusb_close(fresh);
    return false;
  }
  libusb_device_handle *old = devh.exchange(fresh);
  gone.store(false);
  if (old != nullptr) {
    libusb_release_interface(old, kInterface);
    libusb_close(old);
  }
  return true;
}

bool forgetLinkInChild() {
  gone.store(false);
  return devh.exchange(nullptr) != nullptr;
}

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

  readBaseStationChoice();
  libusb_device_handle *handle = find_nrf_device();
  if (handle == nullptr) {
    std::fprintf(stderr, "Could not find/open device\n");
    libusb_exit(nullptr);
    return -1;
  }

  // A claim that fails means another program or a kernel driver holds the interface: transfers on
  // it would fail or, worse, disturb the other user. Give everything back and report the failure.
  const int claimResult = libusb_claim_interface(handle, kInterface);
  if (claimResult < 0) {
    std::fprintf(stderr, "usb_claim_interface error %d\n", claimResult);
    libusb_close(handle);
    libusb_exit(nullptr);
    return claimResult;
  }
  gone.store(false);
  devh.store(handle);
  return 0;
}

void closeCommunication(void) {
  libusb_device_handle *handle = devh.exchange(nullptr);
  if (handle == nullptr) return;
  libusb_release_interface(handle, kInterface);
  libusb_close(handle);
  libusb_exit(nullptr);
}

// The base station always takes a full 64-byte packet; len only says how much of it must have
// gone out for the send to count.
int usb_send(unsigned char *data, int len) {
  libusb_device_handle *handle = devh.load();
  int transferred = 0;
  const CaptureStamp submitted = captureSubmitted();
  const int result =
      handle != nullptr
          ? noted(libusb_bulk_transfer(handle, kEndpointOut, data, 64, &transferred, kTransferTimeoutMs))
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
      : len < 0
          ? LIBUSB_ERROR_INVALID_PARAM
          : noted(libusb_bulk_transfer(handle, kEndpointIn, data, len, &transferred, kTransferTimeoutMs));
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
