// Traffic capture: when SWARMLINK_CAPTURE names a file at startCommunication, every bulk transfer
// of the link goes into that file in pcap format, as the kernel's usbmon would have recorded it
// (link type LINKTYPE_USB_LINUX_MMAPPED), so that Wireshark and tshark read it like a capture
// taken on the USB bus. Internal header.
#ifndef SWARMLINK_CAPTURE_H
#define SWARMLINK_CAPTURE_H

#include <cstdint>

struct libusb_device_handle;

namespace swarmlink {

inline constexpr const char *kCaptureVariable = "SWARMLINK_CAPTURE";

// Microseconds since the epoch, the time base of pcap records; 0 while no capture runs.
using CaptureStamp = std::int64_t;

// Opens the file that SWARMLINK_CAPTURE names, when it is set and not empty: truncated at the
// first start in this process, appended to when communication starts again with the same file.
// A file that cannot be written costs one line on standard error and nothing else. Called before
// the communication thread starts.
void captureStart();

// Writes out what is left and closes the file. Called after the communication thread ended; does
// nothing when no capture runs.
void captureStop();

// The time a transfer is submitted at, taken just before it.
CaptureStamp captureSubmitted();

// Records one finished bulk transfer on `device` as usbmon shows it: a submission record (with the
// `requested` bytes of `data` for an OUT endpoint), then a completion record carrying the transfer's
// libusb `result` as a status and, for an IN endpoint, the `transferred` bytes of `data`. A reply
// (IN) ends an exchange: its records and the command's before it are written out before it
// returns, so that a capture whose program crashed holds every exchange up to the last one that
// finished. Allocates nothing.
void captureTransfer(libusb_device_handle *device, unsigned char endpoint, const unsigned char *data,
                     int requested, int transferred, int result, CaptureStamp submitted);

} // namespace swarmlink

#endif // SWARMLINK_CAPTURE_H
