// The base-station link: the only code that calls libusb. Internal header.
#ifndef SWARMLINK_USB_COMM_H
#define SWARMLINK_USB_COMM_H

struct libusb_device_handle;

namespace swarmlink {

// The base station's USB identity and transfer parameters.
inline constexpr int kVendorId = 0x1915;
inline constexpr int kProductId = 0x0101;
inline constexpr int kInterface = 0;
inline constexpr unsigned char kEndpointOut = 0x01;
inline constexpr unsigned char kEndpointIn = 0x81;
inline constexpr unsigned int kTransferTimeoutMs = 5000;

// Whether a transfer prints its failure ("bulk write error %d", "short read (%d)", ...) on standard
// error, as usb_send and usb_receive always do, or keeps quiet (a probe of a stalled endpoint).
enum class Report { Failures, Nothing };

// What one bulk transfer of the link did.
struct Transfer {
  int result = -1;                        // usb_send's / usb_receive's result: 0 whole, else negative
  int status = 0;                         // libusb's own result
  int transferred = 0;                    // bytes moved
  libusb_device_handle *device = nullptr; // the handle it ran on; null when no link was open
};

// usb_send and usb_receive, with everything the transfer did.
Transfer sendToBaseStation(unsigned char *data, int len, Report report);
Transfer receiveFromBaseStation(unsigned char *data, int len, Report report);

// True between a successful openCommunication and the matching closeCommunication: the link holds
// a device handle and a reference on libusb's default context. A handle whose device vanished
// still counts as open until it is closed or replaced.
bool linkIsOpen();

// True once a transfer on the current handle failed with "no device": the base station was
// unplugged (or reset) and this handle will never work again.
bool baseStationGone();

// True once a transfer on the current handle failed with a stall (the endpoint halted) and the
// halt has not been cleared since: every transfer on that endpoint fails until it is.
bool baseStationStalled();

// Clears the halt of every stalled endpoint (libusb_clear_halt), printing nothing. True when no
// endpoint is stalled any more. Communication thread only, while the link is open.
bool clearStalls();

// Opens the base station afresh and claims its interface, printing nothing; on success the new
// handle replaces the old one (which is released and closed) and baseStationGone() is false
// again. On failure nothing changes. Communication thread only, while the link is open.
bool reopenBaseStation();

// In a child made by fork(): forgets the parent's handle and context reference without touching
// them, so that nothing the child does closes or releases what the parent still uses. Returns
// whether there was a link to forget.
bool forgetLinkInChild();

} // namespace swarmlink

#endif // SWARMLINK_USB_COMM_H
