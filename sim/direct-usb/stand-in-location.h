// Where swarmsim finds the stand-in for libusb that it preloads into its program under the direct
// transport: installed, in a private folder of the library directory (not on the loader's search
// path, so that no other program picks it up), or in the build tree, beside the simulator's build.
#ifndef SWARMLINK_SIM_DIRECT_USB_STAND_IN_LOCATION_H
#define SWARMLINK_SIM_DIRECT_USB_STAND_IN_LOCATION_H

#include <filesystem>

namespace swarmlink::direct_usb {

// The library's absolute path, found from the running program's own place (bin/ of an install, or its
// folder of the build tree); empty when it is in neither.
std::filesystem::path standInLibrary();

} // namespace swarmlink::direct_usb

#endif
