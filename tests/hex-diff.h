// Packets side by side in hex, so that a failing wire test shows what arrived beside what was expected.
//
//   EXPECT_TRUE(swarmlink::test::samePacket(expected, actual));
//
// fails with, for instance:
//
//   2 of 64 bytes differ (expected 64 bytes, actual 64 bytes)
//   0000  expected 27 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
//         actual   27 00 00 94 00 00 00 00 00 00 00 00 00 00 00 00
//                           ^^
//   ...
//
// Rows of 16 bytes, offset first; a "^^" under every byte that differs or that only one side has ("--"
// stands for a byte that side lacks). Rows without a difference are shown too, for context.
#ifndef SWARMLINK_TESTS_HEX_DIFF_H
#define SWARMLINK_TESTS_HEX_DIFF_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace swarmlink::test {

namespace hex_diff_detail {

inline std::string byteCell(std::span<const std::uint8_t> bytes, std::size_t at) {
  if (at >= bytes.size()) return "--";
  char cell[3];
  std::snprintf(cell, sizeof cell, "%02x", static_cast<unsigned>(bytes[at]));
  return cell;
}

inline bool differsAt(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t at) {
  return at >= a.size() || at >= b.size() || a[at] != b[at];
}

} // namespace hex_diff_detail

// The number of byte positions at which expected and actual differ, a missing byte counting as a difference.
inline std::size_t differingBytes(std::span<const std::uint8_t> expected,
                                  std::span<const std::uint8_t> actual) {
  const std::size_t length = std::max(expected.size(), actual.size());
  std::size_t count = 0;
  for (std::size_t at = 0; at < length; ++at) {
    if (hex_diff_detail::differsAt(expected, actual, at)) ++count;
  }
  return count;
}

// Both byte strings as rows of 16 in hex, with the differing bytes marked (see the top of this file).
inline std::string hexDiff(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> actual) {
  using namespace hex_diff_detail;
  constexpr std::size_t kRow = 16;
  const std::size_t length = std::max(expected.size(), actual.size());
  std::string text = std::to_string(differingBytes(expected, actual)) + " of " + std::to_string(length) +
                     " bytes differ (expected " + std::to_string(expected.size()) + " bytes, actual " +
                     std::to_string(actual.size()) + " bytes)\n";
  for (std::size_t row = 0; row < length; row += kRow) {
    const std::size_t end = std::min(row + kRow, length);
    char offset[24];
    std::snprintf(offset, sizeof offset, "%04zx", row);
    std::string wanted = std::string(offset) + "  expected";
    std::string got = "      actual  ";
    std::string marks = "              ";
    bool marked = false;
    for (std::size_t at = row; at < end; ++at) {
      wanted += " " + byteCell(expected, at);
      got += " " + byteCell(actual, at);
      const bool differs = differsAt(expected, actual, at);
      marks += differs ? " ^^" : "   ";
      marked = marked || differs;
    }
    text += wanted + "\n" + got + "\n";
    if (marked) text += marks.substr(0, marks.find_last_not_of(' ') + 1) + "\n";
  }
  return text;
}

// A GoogleTest assertion on two packets: succeeds when they are equal byte for byte (and in length);
// otherwise fails with hexDiff() as its message.
inline ::testing::AssertionResult samePacket(std::span<const std::uint8_t> expected,
                                             std::span<const std::uint8_t> actual) {
  if (differingBytes(expected, actual) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "packets differ:\n" << hexDiff(expected, actual);
}

} // namespace swarmlink::test

#endif // SWARMLINK_TESTS_HEX_DIFF_H
