// The memory that swarmsim shares with the program it runs when the base stations are reached
// directly instead of through the USB emulation: the stations that the program's stand-in for
// libusb lists, and for each one a mailbox that carries one command packet to swarmsim and its
// reply back. swarmsim makes it (a memfd the program inherits); the stand-in maps it.
//
// A mailbox is one exchange at a time, guarded by its state word, which is also the futex that both
// sides sleep on:
//   Free      -> Held      a process of the program takes the mailbox (holder: its pid)
//   Held      -> Free      it read the queued reply (bulk IN), or gave up
//   Held      -> Posted    it wrote a command (bulk OUT); swarmsim's turn
//   Posted    -> Held      the OUT timed out before swarmsim took the command: it never arrived
//   Posted    -> Serving   swarmsim took the command and computes the reply
//   Serving   -> Answered  the reply is queued; the OUT completes, and its process frees the mailbox
//   Serving   -> Abandoned the OUT timed out while swarmsim computed; swarmsim queues the reply and
//                          frees the mailbox itself
// Only the process in Held (or Answered) touches the command and the reply, only swarmsim in Serving,
// so the bytes need no lock: the state word's release and acquire order them. A holder that died
// (killed in the middle of a transfer) is replaced by the next process that wants the mailbox.
#ifndef SWARMLINK_SIM_DIRECT_USB_LAYOUT_H
#define SWARMLINK_SIM_DIRECT_USB_LAYOUT_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace swarmlink::direct_usb {

inline constexpr std::uint32_t kLayoutMagic = 0x53574455; // "SWDU"
inline constexpr std::uint32_t kLayoutVersion = 1;
inline constexpr std::size_t kMaxStations = 8; // as many as swarmsim serves (--base-stations)
inline constexpr std::size_t kPacketBytes = 64;
inline constexpr std::size_t kSerialBytes = 127; // 126 characters, as a string descriptor holds, and a NUL

// Where the program finds the shared memory: the number of the memfd it inherited, and a path that
// reaches the same memory through swarmsim's descriptor (for a program that closed the inherited one).
inline constexpr const char *kFdVariable = "SWARMSIM_DIRECT_USB_FD";
inline constexpr const char *kPathVariable = "SWARMSIM_DIRECT_USB_PATH";

enum MailboxState : std::uint32_t {
  kFree = 0,
  kHeld = 1,
  kPosted = 2,
  kServing = 3,
  kAnswered = 4,
  kAbandoned = 5,
};

struct Mailbox {
  std::atomic<std::uint32_t> state{kFree};   // the futex word, see above
  std::atomic<std::uint32_t> holder{0};      // pid of the process in Held, Posted or Answered
  std::atomic<std::uint32_t> freeWaiters{0}; // processes asleep until the mailbox is Free
  std::uint32_t commandLength = 0;           // bytes of command, at most 64
  std::uint8_t command[kPacketBytes]{};
  std::uint32_t replyQueued = 0; // a reply waits for the next bulk IN
  std::uint32_t replyLength = 0; // at most 64; fewer make a short IN transfer
  std::uint8_t reply[kPacketBytes]{};
};

struct Station {
  std::uint8_t bus = 0;
  std::uint8_t device = 0;
  char serial[kSerialBytes]{};              // empty: the station reports none
  std::atomic<std::uint32_t> claimOwner{0}; // pid of the process that claimed interface 0, 0: none
  alignas(64) Mailbox mailbox;              // a cache line of its own, apart from the other stations'
};

struct SharedStations {
  std::atomic<std::uint32_t> magic{0}; // written last, once everything else is in place
  std::uint32_t version = kLayoutVersion;
  std::uint32_t size = sizeof(SharedStations);
  std::uint32_t serverPid = 0;        // swarmsim: when it is gone, so are the stations
  std::atomic<std::uint32_t> gone{0}; // 1: swarmsim removed the stations; every transfer fails
  std::uint32_t stationCount = 0;
  Station stations[kMaxStations];
};

} // namespace swarmlink::direct_usb

#endif
