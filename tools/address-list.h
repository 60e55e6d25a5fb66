// Radio addresses as the tools take them on their command lines, the same way as swarmsim's
// --addresses: "3000,3001,3005-3007", addresses and inclusive ranges, comma separated, each 0..65535.
#ifndef SWARMLINK_TOOLS_ADDRESS_LIST_H
#define SWARMLINK_TOOLS_ADDRESS_LIST_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace swarmlink::tools {

// The library drives at most this many robots.
inline constexpr std::size_t kMaxAddresses = 100;

// Appends the addresses of one list to *addresses. Fails, with the reason in *error, for an
// address outside 0..65535, a range that runs backwards, an address given twice (also in an
// earlier list) or more than 100 addresses in all; *addresses is then left as it was.
bool appendAddressList(std::string_view text, std::vector<std::uint16_t> *addresses, std::string *error);

} // namespace swarmlink::tools

#endif
