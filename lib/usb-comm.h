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

// True between a successful openCommunication and the matching closeCommunication.
bool linkIsOpen();

} // namespace swarmlink

#endif // SWARMLINK_USB_COMM_H
