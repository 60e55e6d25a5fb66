// The base-station link: the only code that calls libusb. Internal header.
#ifndef SWARMLINK_USB_COMM_H
#define SWARMLINK_USB_COMM_H

namespace swarmlink {

// The base station's USB identity and transfer parameters.
inline constexpr int kVendorId = 0x1915;
inline constexpr int kProductId = 0x0101;
inline constexpr int kInterface = 0;
inline constexpr unsigned char kEndpointOut = 0x01;
inline constexpr unsigned char kEndpointIn = 0x81;
inline constexpr unsigned int kTransferTimeoutMs = 5000;

// True between a successful openCommunication and the matching closeCommunication: the link holds
// a device handle and a reference on libusb's default context. A handle whose device vanished
// still counts as open until it is closed or replaced.
bool linkIsOpen();

// True once a transfer on the current handle failed with "no device": the base station was
// unplugged (or reset) and this handle will never work again.
bool baseStationGone();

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
