// Where swarmsim finds the stand-in for libusb that it preloads into its program under the direct
// transport: installed, in a private folder of the library directory (not on the loader's search
// path, so that no other program picks it up), or in the build tree, beside the simulator's build.
#ifndef SWARMLINK_SIM_DIRECT_USB_STAND_IN_LOCATION_H
#define SWARMLINK_SIM_DIRECT_USB_STAND_IN_LOCATION_H

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace swarmlink::direct_usb {

// The library's absolute path, found from the running program's own place (bin/ of an install, or its
// folder of the build tree); empty when it is in neither.
std::filesystem::path standInLibrary();

// How the program's environment names the stand-in.
struct StandInPreload {
  std::filesystem::path library{};      // its absolute path
  std::string entry{};                  // what goes first in LD_PRELOAD
  std::vector<std::string> variables{}; // what else the environment needs ("NAME=value")
};

// The stand-in found by standInLibrary, as the program's environment names it. LD_PRELOAD splits at
// spaces and colons: a path with a space is named by the library's file name alone, and its folder
// (which holds nothing else) goes first on the library path, which splits at colons only; a path with
// a colon cannot be preloaded. Nothing, with the reason in `why`, when it is not found or cannot be.
std::optional<StandInPreload> standInPreload(std::string *why);

} // namespace swarmlink::direct_usb

#endif
