// Small tools shared by the stress and fault-injection tests: waiting with a deadline, reading
// captured console output line by line, and reply packets built block by block.
#ifndef SWARMLINK_TESTS_RELIABILITY_SUPPORT_H
#define SWARMLINK_TESTS_RELIABILITY_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace swarmlink::test {

using Clock = std::chrono::steady_clock;

// Polls `condition` until it holds or `timeout` passes; returns whether it held.
template <class Condition> bool waitUntil(Condition condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::size_t countLines(const std::vector<std::string> &lines, const std::string &line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Lines that begin with `prefix` (the messages of one kind, whatever number they carry).
inline std::size_t countPrefixed(const std::vector<std::string> &lines, const std::string &prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.starts_with(prefix); }));
}

// What the library printed while a capture was open, line by line. Both streams are captured
// together; the destructor closes a capture left open by a failed assertion, so the next test can
// capture again.
struct ConsoleLines {
  std::vector<std::string> out;
  std::vector<std::string> err;
};

class ConsoleCapture {
 public:
  ConsoleCapture() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  ~ConsoleCapture() {
    if (open_) finish();
  }
  ConsoleCapture(const ConsoleCapture &) = delete;
  ConsoleCapture &operator=(const ConsoleCapture &) = delete;

  ConsoleLines finish() {
    open_ = false;
    ConsoleLines lines;
    lines.out = linesOf(testing::internal::GetCapturedStdout());
    lines.err = linesOf(testing::internal::GetCapturedStderr());
    return lines;
  }

 private:
  bool open_ = true;
};

// A reply packet in which every block is a proximity block (type 3) whose first value is `value`
// and whose status byte is `status`: what four robots that all answered send back.
inline std::vector<std::uint8_t> proximityReply(std::int16_t value, std::uint8_t status = 0) {
  std::vector<std::uint8_t> reply(64, 0);
  for (std::size_t k = 0; k < 4; ++k) {
    std::uint8_t *block = reply.data() + 16 * k;
    block[0] = 3;
    block[1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xFF);
    block[2] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8);
    block[15] = status;
  }
  return reply;
}

} // namespace swarmlink::test

#endif // SWARMLINK_TESTS_RELIABILITY_SUPPORT_H
