// The base-station link over libusb's default context: open the base station by its identifiers
// (the one SWARMLINK_BASE_STATION chooses when several are attached), claim interface 0, one
// synchronous bulk transfer out and one in per exchange, close.
//
// Messages go to standard error, one line each. Reopening after the base station vanished, and
// clearing a stalled endpoint, print nothing: the communication thread says once that it was lost
// or stalled and once that it is back.
#include "usb-comm.h"

#include "swarmlink-lib.h"
#include "usb-choice.h"

#include <libusb.h>

#include <atomic>
#include <cstdio>
#include <utility>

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

// Endpoints whose transfer stalled and whose halt has not been cleared: bit 0 the command
// endpoint, bit 1 the reply endpoint. Set by the transfers, cleared by clearStalls and when a
// handle is opened.
constexpr unsigned kOutStalled = 1;
constexpr unsigned kInStalled = 2;
std::atomic<unsigned> stalled{0};

// The base station chosen by SWARMLINK_BASE_STATION at the last start, or the first one found.
libusb_device_handle *find_nrf_device() { return openChosenBaseStation(); }

// Records a vanished device and a stalled endpoint; every result passes through here.
int noted(int result, unsigned char endpoint) {
  if (result == LIBUSB_ERROR_NO_DEVICE) gone.store(true);
  if (result == LIBUSB_ERROR_PIPE) stalled.fetch_or(endpoint == kEndpointOut ? kOutStalled : kInStalled);
  return result;
}

// One synchronous bulk transfer on the current handle, and the result that usb_send and
// usb_receive give for it: `requested` bytes asked for, at least `len` of them needed.
Transfer bulkTransfer(unsigned char endpoint, unsigned char *data, int requested, int len, Report report) {
  const bool out = endpoint == kEndpointOut;
  Transfer t;
  t.device = devh.load();
  if (t.device == nullptr) {
    t.status = LIBUSB_ERROR_NO_DEVICE;
  } else if (requested < 0) {
    t.status = LIBUSB_ERROR_INVALID_PARAM;
  } else {
    t.status =
        noted(libusb_bulk_transfer(t.device, endpoint, data, requested, &t.transferred, kTransferTimeoutMs),
              endpoint);
  }
  const bool print = report == Report::Failures;
  if (t.status < 0) {
    if (print) std::fprintf(stderr, out ? "bulk write error %d\n" : "bulk read error %d\n", t.status);
    t.result = t.status;
  } else if (t.transferred >= len) {
    t.result = 0;
  } else {
    // The message carries the transfer's result code (0 here), not the byte count.
    if (print) std::fprintf(stderr, out ? "short write (%d)\n" : "short read (%d)\n", t.status);
    t.result = -1;
  }
  return t;
}

} // namespace

bool linkIsOpen() { return devh.load() != nullptr; }

bool baseStationGone() { return gone.load(); }

bool baseStationStalled() { return stalled.load() != 0; }

bool clearStalls() {
  libusb_device_handle *handle = devh.load();
  if (handle == nullptr) return false;
  for (const auto &[bit, endpoint] :
       {std::pair{kOutStalled, kEndpointOut}, std::pair{kInStalled, kEndpointIn}}) {
    if ((stalled.load() & bit) == 0) continue;
    const int result = noted(libusb_clear_halt(handle, endpoint), endpoint);
    if (result == LIBUSB_SUCCESS) stalled.fetch_and(~bit);
  }
  return stalled.load() == 0;
}

// The base station always takes a full 64-byte packet; len only says how much of it must have
// gone out for the send to count.
Transfer sendToBaseStation(unsigned char *data, int len, Report report) {
  return bulkTransfer(kEndpointOut, data, 64, len, report);
}

Transfer receiveFromBaseStation(unsigned char *data, int len, Report report) {
  return bulkTransfer(kEndpointIn, data, len, len, report);
}

bool reopenBaseStation() {
  libusb_device_handle *fresh = find_nrf_device();
  if (fresh == nullptr) return false;
  if (libusb_claim_interface(fresh, kInterface) < 0) {
    libusb_close(fresh);
    return false;
  }
  libusb_device_handle *old = devh.exchange(fresh);
  gone.store(false);
  stalled.store(0);
  if (old != nullptr) {
    libusb_release_interface(old, kInterface);
    libusb_close(old);
  }
  return true;
}

bool forgetLinkInChild() {
  gone.store(false);
  stalled.store(0);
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
  stalled.store(0);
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

int usb_send(unsigned char *data, int len) { return sendToBaseStation(data, len, Report::Failures).result; }

int usb_receive(unsigned char *data, int len) {
  return receiveFromBaseStation(data, len, Report::Failures).result;
}

} // extern "C"
