// Which of the attached base stations the link opens. Internal header.
#ifndef SWARMLINK_USB_CHOICE_H
#define SWARMLINK_USB_CHOICE_H

#include <libusb.h>

namespace swarmlink {

// Reads SWARMLINK_BASE_STATION afresh and forgets the base station that an earlier start opened.
// openCommunication calls it before it opens anything.
void readBaseStationChoice();

// Opens the base station: with no choice, the first one libusb finds (libusb's open by vendor and
// product); with a choice, the one it selects, and from then on, when the link reopens it after an
// unplug, that same device. Null when it is not attached or cannot be opened. Prints nothing.
libusb_device_handle *openChosenBaseStation();

} // namespace swarmlink

#endif // SWARMLINK_USB_CHOICE_H
