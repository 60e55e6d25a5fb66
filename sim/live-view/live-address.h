// Where the live view listens: "[HOST:]PORT" from the command line.
#ifndef SWARMLINK_SIM_LIVE_ADDRESS_H
#define SWARMLINK_SIM_LIVE_ADDRESS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace swarmlink::sim {

// The live view shows the run to whoever can reach it, so it stays on this machine unless the user
// names another address.
inline constexpr const char *kLiveDefaultHost = "127.0.0.1";

struct LiveAddress {
  std::string host = kLiveDefaultHost; // a numeric IPv4 or IPv6 address, or a host name
  std::uint16_t port = 0;              // 0: a free port, chosen when the server binds
  friend bool operator==(const LiveAddress &, const LiveAddress &) = default;
};

// "8080", "0", "127.0.0.1:8080", "localhost:0", "[::1]:8080" or "0.0.0.0:8080"; nothing, with
// the reason in *error, for anything else.
std::optional<LiveAddress> parseLiveAddress(std::string_view text, std::string *error);

// "HOST:PORT" as a user writes it: an IPv6 address in brackets ("[::]:8080"), for messages and URLs.
std::string hostAndPort(std::string_view host, std::uint16_t port);

// Whether a host is this machine only (127.0.0.0/8, ::1, localhost).
bool isLoopbackHost(std::string_view host);

} // namespace swarmlink::sim

#endif
