// A stand-in for libusb, for the tests that fork: umockdev's worker thread does not survive a fork,
// so a child process cannot use the virtual base station. These definitions replace libusb's for
// the calls the link makes; every call is counted in this process's memory (a forked child counts
// in its own copy), transfers succeed (at once, unless told to take time), and no robot ever
// answers.
#ifndef SWARMLINK_TESTS_FAKE_LIBUSB_H
#define SWARMLINK_TESTS_FAKE_LIBUSB_H

#include <atomic>
#include <chrono>

namespace swarmlink::test {

struct FakeUsbCalls {
  std::atomic<int> inits{0};
  std::atomic<int> exits{0};
  std::atomic<int> opens{0};
  std::atomic<int> claims{0};
  std::atomic<int> releases{0};
  std::atomic<int> closes{0};
  std::atomic<long> transfers{0};
};

FakeUsbCalls &fakeUsbCalls();

// How long each bulk transfer takes (0 at first): an exchange that spends its time in transfers,
// as one on a real base station does.
void setFakeTransferTime(std::chrono::microseconds duration);

} // namespace swarmlink::test

#endif
