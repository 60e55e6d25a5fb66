// Traffic capture: when SWARMLINK_CAPTURE names a file at startCommunication, every bulk transfer
// of the link goes into that file in pcap format, as the kernel's usbmon would have recorded it
// (link type LINKTYPE_USB_LINUX_MMAPPED), so that Wireshark and tshark read it like a capture
// taken on the USB bus. A thread of the capture's own writes the file; the exchange only hands it
// the transfers. Internal header.
#ifndef SWARMLINK_CAPTURE_H
#define SWARMLINK_CAPTURE_H

#include <cstdint>

struct libusb_device_handle;

namespace swarmlink {

inline constexpr const char *kCaptureVariable = "SWARMLINK_CAPTURE";

// Microseconds since the epoch, the time base of pcap records; 0 while no capture runs.
using CaptureStamp = std::int64_t;

// Opens the file that SWARMLINK_CAPTURE names, when it is set and not empty, locks it and starts
// the capture's writer thread: truncated at the first start in this process, appended to after
// its last whole record when communication starts again with the same file. A FIFO or a device is
// written without blocking; a FIFO that no program reads is refused. A file that cannot be
// written, or that another program captures to, costs one line on standard error and nothing
// else. Never waits for a reader. Called before the communication thread starts.
void captureStart();

// Writes out what is left (a pipe's reader gets a quarter of a second to take it), ends the
// writer, closes and unlocks the file, and prints once how many records were dropped, if any.
// Called after the communication thread ended; does nothing when no capture runs.
void captureStop();

// The time a transfer is submitted at, taken just before it.
CaptureStamp captureSubmitted();

// Records one finished bulk transfer on `device` as usbmon shows it: a submission record (with the
// `requested` bytes of `data` for an OUT endpoint), then a completion record carrying the transfer's
// libusb `result` as a status and, for an IN endpoint, the `transferred` bytes of `data`. Copies
// the transfer into the capture's queue and returns: it never waits for the file and makes no
// system call. A reply (IN) ends an exchange and hands it and the command before it to the
// writer, which writes them within about 10 ms, so that a capture whose program crashed holds
// every exchange but the last few. When the queue is full the transfer is dropped and counted, a
// command together with its reply. Allocates nothing.
void captureTransfer(libusb_device_handle *device, unsigned char endpoint, const unsigned char *data,
                     int requested, int transferred, int result, CaptureStamp submitted);

// fork(): the library's fork handlers call these after taking their own lock, in this order: the
// first before the fork, the second in the parent after it, the third in the child (each of the
// last two releases what the first took). The child thereby leaves the parent's capture alone (it
// writes nothing of it, and the parent keeps the file's lock) and has none of its own until it
// starts one.
void captureLockForFork();
void captureUnlockAfterFork();
void captureForgetInChild();

} // namespace swarmlink

#endif // SWARMLINK_CAPTURE_H
