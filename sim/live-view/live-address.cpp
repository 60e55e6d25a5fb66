/*
 * Splits a listening address by its shape, checks each part, and joins host and port again for
 * display. The bracketed form is tried first, then a split at the last colon, and text with
 * neither is taken as a port on the default host. Nothing is looked up, so a well-formed but
 * unknown host name passes.
 */
#include "live-address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace swarmlink::sim {

namespace {

bool parsePort(std::string_view text, std::uint16_t &port) {
  unsigned value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first character that is no digit, so "80x" yields 80 and is refused only
  // because the end was not reached; "65536" parses whole but exceeds the range.
  if (text.empty() || failure != std::errc() || end != text.data() + text.size() || value > 0xFFFF) {
    return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Letters, digits, dots and dashes: what a host name or an IPv4 address is made of.
bool plausibleHostName(std::string_view host) {
  return !host.empty() && host.size() <= 253 && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

} // namespace

std::optional<LiveAddress> parseLiveAddress(std::string_view text, std::string *error) {
  const auto fail = [&](const std::string &why) -> std::optional<LiveAddress> {
    if (error) *error = "'" + std::string(text) + "' " + why;
    return std::nullopt;
  };
  LiveAddress address;
  std::string_view portText = text;
  if (text.starts_with('[')) {
    // An IPv6 address comes in brackets, as in a URL, since it holds colons itself.
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail("is no [IPv6]:PORT");
    }
    address.host = std::string(text.substr(1, close - 1));
    in6_addr ignored{};
    // inet_pton needs a terminated string, which a view into the text is not, so the copy in
    // address.host is checked.
    if (::inet_pton(AF_INET6, address.host.c_str(), &ignored) != 1) {
      return fail("holds no IPv6 address in its brackets");
    }
    portText = text.substr(close + 2);
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    // An unbracketed "::1:80" splits into "::1" and "80", and the name check then refuses the
    // colons.
    address.host = std::string(text.substr(0, colon));
    if (!plausibleHostName(address.host)) {
      return fail("holds no host name or address before the port (an IPv6 address goes in brackets)");
    }
    portText = text.substr(colon + 1);
  }
  if (!parsePort(portText, address.port)) {
    return fail("is no [HOST:]PORT with a port 0..65535");
  }
  return address;
}

std::string hostAndPort(std::string_view host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  const std::string text(host);
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

} // namespace swarmlink::sim
