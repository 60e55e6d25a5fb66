// Waiting on a 32-bit word of memory shared between processes (Linux futex), for the direct USB
// transport's mailboxes. The words live in a MAP_SHARED mapping, so the process-shared (non-private)
// operations are the ones that work.
#ifndef SWARMLINK_SIM_DIRECT_USB_FUTEX_H
#define SWARMLINK_SIM_DIRECT_USB_FUTEX_H

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace swarmlink::direct_usb {

// Sleeps while `word` still holds `expected`, for at most `nanoseconds` of the kernel's real time
// (futex time-outs are relative and are not scaled by a clock preloaded into the program). Returns
// early on a wake, a change of the word or a signal: the caller always looks at the word again.
inline void futexWait(std::atomic<std::uint32_t> &word, std::uint32_t expected, long nanoseconds) {
  const timespec timeout{nanoseconds / 1000000000L, nanoseconds % 1000000000L};
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAIT, expected,
            nanoseconds < 0 ? nullptr : &timeout, nullptr, 0);
}

// Wakes every process and thread sleeping on `word`.
inline void futexWakeAll(std::atomic<std::uint32_t> &word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "futex words must be plain 32-bit words");

} // namespace swarmlink::direct_usb

#endif
