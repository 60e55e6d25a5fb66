// swarmsim's side of the direct transport. See direct-base-stations.h and direct-usb-layout.h.
#include "direct-base-stations.h"

#include "direct-usb-layout.h"
#include "futex.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <span>
#include <stdexcept>
#include <system_error>

namespace swarmlink::direct_usb {
namespace {

// How long a server thread sleeps at most before it looks whether it should stop.
constexpr long kServerSliceNanoseconds = 50'000'000;

// Checks each place against the earlier ones only, so every pair is compared once. Two stations
// may both have an empty serial number, but never the same bus and device.
void checkPlaces(const std::vector<sim::StationPlace> &places) {
  if (places.empty() || places.size() > kMaxStations)
    throw std::invalid_argument("the direct transport serves 1 to " + std::to_string(kMaxStations) +
                                " stations");
  for (std::size_t i = 0; i < places.size(); ++i) {
    const sim::StationPlace &p = places[i];
    if (p.bus < 1 || p.bus > 255 || p.device < 1 || p.device > 127)
      throw std::invalid_argument("a USB device is on bus 1..255 at address 1..127");
    // At most 126 bytes, so the 127-byte field in shared memory keeps a final NUL. The range also
    // refuses spaces and bytes from 0x80 up, whether char is signed or not.
    if (p.serial.size() > kSerialBytes - 1 ||
        !std::all_of(p.serial.begin(), p.serial.end(), [](char c) { return c > ' ' && c < 0x7f; }))
      throw std::invalid_argument("a serial number is up to 126 printable ASCII characters");
    for (std::size_t j = 0; j < i; ++j) {
      if (places[j].bus == p.bus && places[j].device == p.device)
        throw std::invalid_argument("another station is at " + p.selector());
      if (!p.serial.empty() && places[j].serial == p.serial)
        throw std::invalid_argument("another station has the serial number " + p.serial);
    }
  }
}

} // namespace

DirectBaseStations::DirectBaseStations(const std::vector<sim::StationPlace> &places,
                                       std::vector<sim::Responder> responders)
    : responders_(std::move(responders)) {
  checkPlaces(places);
  // One responder per station, since serve() indexes by station: missing ones become empty,
  // surplus ones are dropped.
  responders_.resize(places.size());
  // Not close-on-exec: the program inherits it. Sealed against shrinking, so that no program can
  // truncate it under swarmsim's mapping.
  fd_ = ::memfd_create("swarmsim-direct-usb", MFD_ALLOW_SEALING);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
  void *memory = MAP_FAILED;
  // A new memfd is empty, so it gets its size before it is mapped; F_SEAL_SEAL then keeps the set
  // of seals from being changed.
  if (::ftruncate(fd_, sizeof(SharedStations)) == 0 &&
      ::fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) == 0)
    memory = ::mmap(nullptr, sizeof(SharedStations), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (memory == MAP_FAILED) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "cannot map the stations' shared memory");
  }
  // Constructing in place fills in the layout's defaults: version, size, free mailboxes and zeroed
  // serial numbers.
  shared_ = new (memory) SharedStations;
  shared_->serverPid = static_cast<std::uint32_t>(::getpid());
  shared_->stationCount = static_cast<std::uint32_t>(places.size());
  for (std::size_t i = 0; i < places.size(); ++i) {
    Station &s = shared_->stations[i];
    s.bus = static_cast<std::uint8_t>(places[i].bus);
    s.device = static_cast<std::uint8_t>(places[i].device);
    std::memcpy(s.serial, places[i].serial.data(), places[i].serial.size());
  }
  // The release pairs with the acquire load in mapIfValid(): whoever sees the magic also sees the
  // stations written above.
  shared_->magic.store(kLayoutMagic, std::memory_order_release);
  try {
    for (std::size_t i = 0; i < places.size(); ++i) servers_.emplace_back([this, i] { serve(i); });
  } catch (...) {
    // A constructor that throws gets no destructor call, and destroying a joinable std::thread
    // terminates the process, so the threads already started are stopped and joined here.
    remove();
    stopping_.store(true);
    for (std::thread &t : servers_) t.join();
    ::munmap(shared_, sizeof(SharedStations));
    ::close(fd_);
    throw;
  }
}

DirectBaseStations::~DirectBaseStations() {
  remove();
  stopping_.store(true, std::memory_order_seq_cst);
  // remove() woke the threads before stopping_ was set, so one may have gone back to sleep. A
  // thread that misses this wake too ends after its 50 ms slice. The joins come before the
  // unmapping because serve() uses the mailbox.
  for (std::size_t i = 0; i < servers_.size(); ++i) futexWakeAll(shared_->stations[i].mailbox.state);
  for (std::thread &t : servers_) t.join();
  ::munmap(shared_, sizeof(SharedStations));
  ::close(fd_);
}

// Changes no mailbox state: the wake only makes sleepers look at gone sooner. The server threads
// keep running, and a second call does no harm.
void DirectBaseStations::remove() {
  shared_->gone.store(1, std::memory_order_seq_cst);
  for (std::uint32_t i = 0; i < shared_->stationCount; ++i) futexWakeAll(shared_->stations[i].mailbox.state);
}

// Both values refer to this object's descriptor, so they hold only while it exists.
std::vector<std::string> DirectBaseStations::environment() const {
  const std::string fd = std::to_string(fd_);
  return {std::string(kFdVariable) + "=" + fd,
          std::string(kPathVariable) + "=/proc/" + std::to_string(::getpid()) + "/fd/" + fd};
}

// One station's mailbox: each posted command is answered by the responder, and the answer queued for
// the next bulk IN, before the program's bulk OUT completes.
void DirectBaseStations::serve(std::size_t index) {
  Mailbox &m = shared_->stations[index].mailbox;
  const sim::Responder &respond = responders_[index];
  while (!stopping_.load(std::memory_order_acquire)) {
    std::uint32_t state = m.state.load(std::memory_order_acquire);
    if (state != kPosted) {
      // Passing the state just read closes the gap before the sleep: if a command was posted
      // meanwhile, the word differs and the wait returns at once.
      futexWait(m.state, state, kServerSliceNanoseconds);
      continue;
    }
    // Fails when the program took its command back (Posted to Held) after the load; the command is
    // then left alone.
    if (!m.state.compare_exchange_strong(state, kServing, std::memory_order_acquire)) continue;
    // Drops a reply nobody read. With no responder, or one that throws, it stays 0 and the next
    // bulk IN returns 64 zero bytes.
    m.replyQueued = 0;
    if (respond) {
      try {
        const std::size_t length = std::min<std::size_t>(m.commandLength, kPacketBytes);
        const std::vector<std::uint8_t> reply = respond(std::span<const std::uint8_t>(m.command, length));
        // A longer reply is cut: 70 bytes become 64.
        m.replyLength = static_cast<std::uint32_t>(std::min(reply.size(), kPacketBytes));
        std::copy_n(reply.begin(), m.replyLength, m.reply);
        m.replyQueued = 1;
      } catch (const std::exception &e) {
        std::fprintf(stderr, "swarmsim: base station %zu: no reply: %s\n", index + 1, e.what());
      }
    }
    std::uint32_t serving = kServing;
    // The release publishes the reply bytes to the process that reads Answered.
    if (!m.state.compare_exchange_strong(serving, kAnswered, std::memory_order_release)) {
      // The program's OUT timed out meanwhile: nobody waits for the answer, and the mailbox is free.
      m.holder.store(0, std::memory_order_relaxed);
      // Freed only after holder is cleared; the other way round, the 0 could overwrite the pid of
      // the next process to take the mailbox.
      m.state.store(kFree, std::memory_order_release);
    }
    // Wakes all, since the OUT's waiter and processes waiting for a free mailbox sleep on the same
    // word.
    futexWakeAll(m.state);
  }
}

} // namespace swarmlink::direct_usb
