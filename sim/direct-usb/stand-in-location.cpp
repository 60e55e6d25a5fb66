#include "stand-in-location.h"

#include <system_error>

namespace swarmlink::direct_usb {

std::filesystem::path standInLibrary() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  // Relative to the program's folder, so that an installed tree may be moved and holds no path of
  // the build: first the install's, then the build tree's.
  for (const char *relative : {SWARMLINK_STAND_IN_FROM_BINDIR, SWARMLINK_STAND_IN_FROM_BUILD}) {
    const std::filesystem::path candidate = (self.parent_path() / relative).lexically_normal();
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return {};
}

} // namespace swarmlink::direct_usb
