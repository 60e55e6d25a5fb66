// The live view's page and its files, built into swarmsim (page/ and the charting library from
// npm, embedded at build time by embed-page.cmake): nothing is read from the disk at run time.
#ifndef SWARMLINK_SIM_LIVE_ASSETS_H
#define SWARMLINK_SIM_LIVE_ASSETS_H

#include <span>
#include <string_view>

namespace swarmlink::sim {

struct LiveAsset {
  std::string_view path; // as requested: "/index.html", "/live.js", ...
  std::string_view contentType;
  std::string_view body;
};

// Empty in a swarmsim built without the live view (cmake -DSWARMLINK_LIVE_VIEW=OFF, which needs no
// npm); --live then says so.
std::span<const LiveAsset> liveAssets();
inline constexpr const char *kLiveViewNotBuilt =
    "this swarmsim was built without the live view (cmake -DSWARMLINK_LIVE_VIEW=ON builds it)";

} // namespace swarmlink::sim

#endif
