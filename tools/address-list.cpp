/*
 * Parses one comma-separated list of addresses and ranges onto a copy of the caller's vector,
 * which replaces the original once the whole text has passed. Each item is split at its first dash
 * and checked for form, order, total count and duplicates. The first failure writes its reason and
 * returns, so the copy is dropped.
 */
#include "address-list.h"

#include <algorithm>
#include <charconv>

namespace swarmlink::tools {
namespace {

// from_chars skips no spaces, and the check on end refuses leftovers, such as the x in 12x or
// 0x10.
std::optional<std::uint16_t> parseAddress(std::string_view text) {
  unsigned long value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || failure != std::errc() || end != text.data() + text.size() || value > 0xFFFF) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

} // namespace

bool appendAddressList(std::string_view text, std::vector<std::uint16_t> *addresses, std::string *error) {
  std::vector<std::uint16_t> all = *addresses;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::size_t dash = item.find('-');
    const std::string_view firstText = item.substr(0, dash);
    const std::string_view lastText = dash == std::string_view::npos ? firstText : item.substr(dash + 1);
    const auto first = parseAddress(firstText);
    const auto last = parseAddress(lastText);
    if (!first || !last) {
      *error = "'" + std::string(first ? lastText : firstText) + "' is no radio address (0..65535)";
      return false;
    }
    if (*last < *first) {
      *error = "the range '" + std::string(item) + "' runs backwards";
      return false;
    }
    // Checked before the range is expanded, so that 0-65535 costs nothing.
    if (all.size() + (*last - *first) + 1U > kMaxAddresses) {
      *error = "more than 100 robots";
      return false;
    }
    // The counter is wider than 16 bits: a uint16_t would wrap to 0 after 65535, and a range
    // ending there would never finish.
    for (unsigned a = *first; a <= *last; ++a) {
      const auto address = static_cast<std::uint16_t>(a);
      if (std::find(all.begin(), all.end(), address) != all.end()) {
        *error = "address " + std::to_string(address) + " is given twice";
        return false;
      }
      all.push_back(address);
    }
    if (comma == std::string_view::npos) break;
    // A trailing comma leaves an empty item, which the next round refuses.
    text.remove_prefix(comma + 1);
  }
  *addresses = std::move(all);
  return true;
}

} // namespace swarmlink::tools
