/*
 * Builds candidate paths from the running program's location under /proc and turns the first that
 * is a regular file into environment settings. A failed search travels as an empty path, which
 * becomes an empty optional with a message for the caller.
 */
#include "stand-in-location.h"

#include <cstdlib>
#include <system_error>

namespace swarmlink::direct_usb {

std::filesystem::path standInLibrary() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  // Relative to the program's folder, so that an installed tree may be moved and holds no path of
  // the build: first the install's, then the build tree's.
  for (const char *relative : {SWARMLINK_STAND_IN_FROM_BINDIR, SWARMLINK_STAND_IN_FROM_BUILD}) {
    std::filesystem::path candidate = (self.parent_path() / relative).lexically_normal();
    // The overload with an error code does not throw on a missing file, so the loop goes on to the
    // next candidate.
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return {};
}

std::optional<StandInPreload> standInPreload(std::string *why) {
  StandInPreload preload{.library = standInLibrary()};
  const std::string path = preload.library.string();
  if (path.empty()) {
    *why = "cannot find libswarmsim-direct-usb.so, which the direct transport preloads into the program";
    return std::nullopt;
  }
  if (path.find(':') != std::string::npos) {
    *why = "cannot preload " + path + " into the program: LD_PRELOAD cannot hold a path with a colon";
    return std::nullopt;
  }
  preload.entry = path;
  if (path.find(' ') != std::string::npos) {
    const char *inherited = std::getenv("LD_LIBRARY_PATH");
    // For "/a b/l.so" with "/x" inherited this gives "/a b:/x". An empty inherited value adds no
    // colon, because the loader reads an empty item as the current directory.
    preload.variables.push_back(
        "LD_LIBRARY_PATH=" + preload.library.parent_path().string() +
        (inherited != nullptr && *inherited != '\0' ? ":" + std::string(inherited) : ""));
    preload.entry = preload.library.filename().string();
  }
  return preload;
}

} // namespace swarmlink::direct_usb
