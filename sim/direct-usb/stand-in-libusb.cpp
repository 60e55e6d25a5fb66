// libswarmsim-direct-usb.so: the libusb calls that the library and the tools make, preloaded into a
// program under swarmsim so that they reach swarmsim's base stations through shared memory (see
// direct-usb-layout.h) instead of the USB emulation. The real libusb is still loaded behind this
// library, so every call that could be handed one of its devices or handles is defined here: the real
// one must never see them (the tests check the list against what the library and the tools import).
// Every other call the real libusb exports ends the program with a line that names it (refused at
// build time from the real library's list, refused-libusb-calls.cmake), but for a few that need no
// device, which are answered here.
//
// It links nothing but the C library: it runs inside any program, beside whatever that links.
// Time-outs are in the program's time, which a clock preloaded beside it (libfaketime) may speed up:
// deadlines are read with clock_gettime, and every sleep on a futex is a real millisecond at most,
// since the kernel does not scale futex time-outs. No wait outlives swarmsim: a station marked gone,
// or a swarmsim that died, ends it with LIBUSB_ERROR_NO_DEVICE.
#include "direct-usb-layout.h"
#include "futex.h"

#include <libusb.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using namespace swarmlink::direct_usb;

constexpr int kRefusedCallStatus = 70; // EX_SOFTWARE: the program asked what this transport cannot do
constexpr std::uint8_t kCommandEndpoint = 0x01;
constexpr std::uint8_t kReplyEndpoint = 0x81;
constexpr std::uint8_t kSerialStringIndex = 3;
constexpr long kSliceNanoseconds = 1000000; // the longest real sleep between two looks at the deadline
// Rounds of polling for swarmsim's answer before sleeping on the futex: swarmsim answers within a few
// microseconds, and a sleeping waiter costs a wake-up of the scheduler on top (bench/direct-usb-bench
// compares a build without them).
#ifndef SWARMLINK_STAND_IN_SPIN_ROUNDS
#define SWARMLINK_STAND_IN_SPIN_ROUNDS 2000
#endif
constexpr int kSpinRounds = SWARMLINK_STAND_IN_SPIN_ROUNDS;

// Where the shared memory is mapped; null when the program does not run under swarmsim's direct
// transport (it then sees no base station at all). Mapped once, on the first call; a forked child
// inherits the mapping.
SharedStations *shared = nullptr;
pthread_once_t mapOnce = PTHREAD_ONCE_INIT;

SharedStations *mapIfValid(int fd) {
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0 || status.st_size < static_cast<off_t>(sizeof(SharedStations)))
    return nullptr;
  void *memory = ::mmap(nullptr, sizeof(SharedStations), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) return nullptr;
  auto *candidate = static_cast<SharedStations *>(memory);
  if (candidate->magic.load(std::memory_order_acquire) != kLayoutMagic ||
      candidate->version != kLayoutVersion || candidate->size != sizeof(SharedStations) ||
      candidate->stationCount > kMaxStations) {
    ::munmap(memory, sizeof(SharedStations));
    return nullptr;
  }
  return candidate;
}

void mapShared() {
  // The inherited descriptor first; the program may have closed it, or reused its number.
  if (const char *text = std::getenv(kFdVariable)) {
    char *end = nullptr;
    const long fd = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && fd >= 0 && fd < 1 << 20) shared = mapIfValid(static_cast<int>(fd));
  }
  if (shared == nullptr) {
    if (const char *path = std::getenv(kPathVariable)) {
      const int fd = ::open(path, O_RDWR | O_CLOEXEC);
      shared = mapIfValid(fd);
      if (fd >= 0) ::close(fd);
    }
  }
}

SharedStations *stations() {
  pthread_once(&mapOnce, mapShared);
  return shared;
}

bool processAlive(std::uint32_t pid) {
  return pid != 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

// The stations are gone when swarmsim removed them or is no longer there.
bool stationsGone(const SharedStations &s) {
  return s.gone.load(std::memory_order_acquire) != 0 || !processAlive(s.serverPid);
}

// libusb_device and libusb_device_handle as this library gives them out. Devices are static (one per
// station, never freed: a stale pointer stays harmless); handles are allocated per open.
struct Device {
  std::uint32_t index;
};
Device devices[kMaxStations] = {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}};

constexpr std::uint32_t kHandleMagic = 0x48444e55;
struct Handle {
  std::uint32_t magic;
  std::uint32_t index;
  std::uint32_t claimedBy; // the pid that claimed interface 0 through this handle (a forked child keeps it)
};

// libusb_init's context, for callers that ask for one; nothing lives in it.
int contextObject = 0;

Station *stationOf(libusb_device *device) {
  SharedStations *s = stations();
  if (s == nullptr || device == nullptr) return nullptr;
  const auto *d = reinterpret_cast<Device *>(device);
  if (d < devices || d >= devices + kMaxStations || d->index >= s->stationCount) return nullptr;
  return &s->stations[d->index];
}

Handle *handleOf(libusb_device_handle *handle) {
  auto *h = reinterpret_cast<Handle *>(handle);
  return h != nullptr && h->magic == kHandleMagic ? h : nullptr;
}

Station *stationOf(Handle *handle) {
  SharedStations *s = stations();
  return s != nullptr && handle != nullptr && handle->index < s->stationCount ? &s->stations[handle->index]
                                                                              : nullptr;
}

// The program's monotonic clock (scaled by a preloaded libfaketime, like the program's own time-outs).
long long nowMilliseconds() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A transfer's deadline: libusb's time-out 0 means none.
struct Deadline {
  long long at;
  bool unlimited;
  explicit Deadline(unsigned int timeoutMs)
      : at(timeoutMs == 0 ? 0 : nowMilliseconds() + timeoutMs), unlimited(timeoutMs == 0) {}
  bool passed() const { return !unlimited && nowMilliseconds() >= at; }
};

enum class Wait { Reached, TimedOut, Gone };

// One round of a spin: the processor's hint that this is a busy wait, where it has one.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Takes the mailbox into Held for this process, waiting while another transfer has it; a holder that
// died is replaced.
Wait takeMailbox(const SharedStations &s, Mailbox &m, const Deadline &deadline) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (;;) {
    if (s.gone.load(std::memory_order_acquire) != 0) return Wait::Gone;
    std::uint32_t state = m.state.load(std::memory_order_acquire);
    if (state == kFree) {
      if (m.state.compare_exchange_weak(state, kHeld, std::memory_order_acquire)) {
        m.holder.store(self, std::memory_order_relaxed);
        return Wait::Reached;
      }
      continue;
    }
    if ((state == kHeld || state == kAnswered) && !processAlive(m.holder.load(std::memory_order_relaxed))) {
      if (m.state.compare_exchange_strong(state, kHeld, std::memory_order_acquire)) {
        m.holder.store(self, std::memory_order_relaxed);
        return Wait::Reached;
      }
      continue;
    }
    if (!processAlive(s.serverPid)) return Wait::Gone;
    if (deadline.passed()) return Wait::TimedOut;
    m.freeWaiters.fetch_add(1, std::memory_order_seq_cst);
    futexWait(m.state, state, kSliceNanoseconds);
    m.freeWaiters.fetch_sub(1, std::memory_order_relaxed);
  }
}

void freeMailbox(Mailbox &m) {
  m.holder.store(0, std::memory_order_relaxed);
  m.state.store(kFree, std::memory_order_seq_cst);
  if (m.freeWaiters.load(std::memory_order_seq_cst) != 0) futexWakeAll(m.state);
}

// Waits until swarmsim answered the posted command. On a time-out or with the stations gone, the
// command is taken back if swarmsim has not taken it yet, or left to swarmsim, which then frees the
// mailbox; an answer that comes in meanwhile still counts.
Wait awaitAnswer(const SharedStations &s, Mailbox &m, const Deadline &deadline) {
  for (int round = 0; round < kSpinRounds; ++round) {
    if (m.state.load(std::memory_order_acquire) == kAnswered) return Wait::Reached;
    spinPause();
  }
  for (;;) {
    std::uint32_t state = m.state.load(std::memory_order_acquire);
    if (state == kAnswered) return Wait::Reached;
    const bool gone = stationsGone(s);
    if (gone || deadline.passed()) {
      const Wait failed = gone ? Wait::Gone : Wait::TimedOut;
      std::uint32_t expected = kPosted;
      if (m.state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire)) {
        freeMailbox(m);
        return failed;
      }
      if (expected == kServing &&
          m.state.compare_exchange_strong(expected, kAbandoned, std::memory_order_acq_rel))
        return failed;
      return expected == kAnswered ? Wait::Reached : failed;
    }
    futexWait(m.state, state, kSliceNanoseconds);
  }
}

int result(Wait w) { return w == Wait::Gone ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_TIMEOUT; }

// Bulk OUT: the command goes to swarmsim, which computes its reply before the transfer completes.
int sendCommand(const SharedStations &s, Station &station, const unsigned char *data, int length,
                int *transferred, unsigned int timeoutMs) {
  const Deadline deadline(timeoutMs);
  Mailbox &m = station.mailbox;
  if (const Wait w = takeMailbox(s, m, deadline); w != Wait::Reached) return result(w);
  const std::uint32_t accepted =
      std::min(static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(kPacketBytes));
  std::memcpy(m.command, data, accepted);
  m.commandLength = accepted;
  m.state.store(kPosted, std::memory_order_release);
  futexWakeAll(m.state);
  if (const Wait w = awaitAnswer(s, m, deadline); w != Wait::Reached) return result(w);
  freeMailbox(m);
  *transferred = static_cast<int>(accepted);
  return LIBUSB_SUCCESS;
}

// Bulk IN: the reply the last command queued, or 64 zero bytes when none is (no robot answered, or
// the command never arrived), as the base station answers; each reply is delivered once.
int takeReply(const SharedStations &s, Station &station, unsigned char *data, int length, int *transferred,
              unsigned int timeoutMs) {
  const Deadline deadline(timeoutMs);
  Mailbox &m = station.mailbox;
  if (const Wait w = takeMailbox(s, m, deadline); w != Wait::Reached) return result(w);
  std::uint8_t reply[kPacketBytes]{};
  std::uint32_t replyLength = kPacketBytes;
  if (m.replyQueued != 0) {
    replyLength = std::min(m.replyLength, static_cast<std::uint32_t>(kPacketBytes));
    std::memcpy(reply, m.reply, replyLength);
    m.replyQueued = 0;
  }
  freeMailbox(m);
  // A reply longer than the buffer is an overflow, as libusb reports one from the hardware.
  if (static_cast<int>(replyLength) > length) return LIBUSB_ERROR_OVERFLOW;
  std::memcpy(data, reply, replyLength);
  *transferred = static_cast<int>(replyLength);
  return LIBUSB_SUCCESS;
}

int openDevice(libusb_device *device, libusb_device_handle **handle) {
  Station *station = stationOf(device);
  if (station == nullptr || handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  if (stationsGone(*stations())) return LIBUSB_ERROR_NO_DEVICE;
  auto *h = static_cast<Handle *>(std::malloc(sizeof(Handle)));
  if (h == nullptr) return LIBUSB_ERROR_NO_MEM;
  *h = Handle{kHandleMagic, reinterpret_cast<Device *>(device)->index, 0};
  *handle = reinterpret_cast<libusb_device_handle *>(h);
  return LIBUSB_SUCCESS;
}

// Gives interface 0 back, unless the claim belongs to the parent this process was forked from: its
// handle is still open there, as a usbfs descriptor shared across fork stays claimed.
int releaseClaim(Handle *handle) {
  Station *station = stationOf(handle);
  if (station == nullptr || handle->claimedBy == 0) return LIBUSB_ERROR_NOT_FOUND;
  const auto self = static_cast<std::uint32_t>(::getpid());
  if (handle->claimedBy == self) {
    std::uint32_t owner = self;
    station->claimOwner.compare_exchange_strong(owner, 0, std::memory_order_acq_rel);
  }
  handle->claimedBy = 0;
  return LIBUSB_SUCCESS;
}

} // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **context) {
  stations();
  if (context != nullptr) *context = reinterpret_cast<libusb_context *>(&contextObject);
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context *) {}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *, libusb_device ***list) {
  if (list == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  SharedStations *s = stations();
  const std::uint32_t count = s == nullptr || stationsGone(*s) ? 0 : s->stationCount;
  auto **devicesOut = static_cast<libusb_device **>(std::calloc(count + 1, sizeof(libusb_device *)));
  if (devicesOut == nullptr) return LIBUSB_ERROR_NO_MEM;
  for (std::uint32_t i = 0; i < count; ++i) devicesOut[i] = reinterpret_cast<libusb_device *>(&devices[i]);
  *list = devicesOut;
  return static_cast<ssize_t>(count);
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int) { std::free(list); }

libusb_device *LIBUSB_CALL libusb_ref_device(libusb_device *device) { return device; }
void LIBUSB_CALL libusb_unref_device(libusb_device *) {}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *device, libusb_device_descriptor *descriptor) {
  const Station *station = stationOf(device);
  if (station == nullptr || descriptor == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  // The base station's own: USB 2.0, 64-byte control packets, 1915:0101, release 1.00, one configuration.
  *descriptor = libusb_device_descriptor{};
  descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
  descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
  descriptor->bcdUSB = 0x0200;
  descriptor->bMaxPacketSize0 = 64;
  descriptor->idVendor = 0x1915;
  descriptor->idProduct = 0x0101;
  descriptor->bcdDevice = 0x0100;
  descriptor->iSerialNumber = station->serial[0] != '\0' ? kSerialStringIndex : 0;
  descriptor->bNumConfigurations = 1;
  return LIBUSB_SUCCESS;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *device) {
  const Station *station = stationOf(device);
  return station != nullptr ? station->bus : 0;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *device) {
  const Station *station = stationOf(device);
  return station != nullptr ? station->device : 0;
}

// Each station sits on a port of its bus's root hub, port device - 1, as under the USB emulation.
int LIBUSB_CALL libusb_get_port_numbers(libusb_device *device, uint8_t *ports, int length) {
  const Station *station = stationOf(device);
  if (station == nullptr || ports == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  if (length < 1) return LIBUSB_ERROR_OVERFLOW;
  ports[0] = static_cast<uint8_t>(station->device - 1);
  return 1;
}

int LIBUSB_CALL libusb_open(libusb_device *device, libusb_device_handle **handle) {
  return openDevice(device, handle);
}

libusb_device_handle *LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context *, uint16_t vendor,
                                                                  uint16_t product) {
  SharedStations *s = stations();
  if (s == nullptr || s->stationCount == 0 || vendor != 0x1915 || product != 0x0101) return nullptr;
  libusb_device_handle *handle = nullptr;
  return openDevice(reinterpret_cast<libusb_device *>(&devices[0]), &handle) == LIBUSB_SUCCESS ? handle
                                                                                               : nullptr;
}

libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *handle) {
  const Handle *h = handleOf(handle);
  return h != nullptr ? reinterpret_cast<libusb_device *>(&devices[h->index]) : nullptr;
}

void LIBUSB_CALL libusb_close(libusb_device_handle *handle) {
  Handle *h = handleOf(handle);
  if (h == nullptr) return;
  releaseClaim(h);
  h->magic = 0;
  std::free(h);
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle *handle, uint8_t index,
                                                   unsigned char *data, int length) {
  Handle *h = handleOf(handle);
  const Station *station = stationOf(h);
  if (station == nullptr || data == nullptr || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  if (stationsGone(*stations())) return LIBUSB_ERROR_NO_DEVICE;
  // The device has one string, its serial number; asking for another is refused as the hardware does.
  if (index != kSerialStringIndex || station->serial[0] == '\0') return LIBUSB_ERROR_PIPE;
  const std::size_t size = ::strnlen(station->serial, kSerialBytes - 1);
  const std::size_t n =
      size < static_cast<std::size_t>(length - 1) ? size : static_cast<std::size_t>(length - 1);
  std::memcpy(data, station->serial, n);
  data[n] = '\0';
  return static_cast<int>(n);
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *handle, int interface) {
  Handle *h = handleOf(handle);
  if (stationOf(h) == nullptr || interface != 0) return LIBUSB_ERROR_NOT_FOUND;
  return stationsGone(*stations()) ? LIBUSB_ERROR_NO_DEVICE : 0;
}

// Interface 0 belongs to one process at a time, as usbfs gives it to one descriptor: a claim by
// another live process is LIBUSB_ERROR_BUSY, and the claim of a process that died is taken over.
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *handle, int interface) {
  Handle *h = handleOf(handle);
  Station *station = stationOf(h);
  if (station == nullptr || interface != 0) return LIBUSB_ERROR_NOT_FOUND;
  if (stationsGone(*stations())) return LIBUSB_ERROR_NO_DEVICE;
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (;;) {
    std::uint32_t owner = station->claimOwner.load(std::memory_order_acquire);
    if (owner != 0 && owner == h->claimedBy)
      return LIBUSB_SUCCESS; // this handle holds it (maybe from a parent)
    if (owner != 0 && (owner == self || processAlive(owner))) return LIBUSB_ERROR_BUSY;
    if (station->claimOwner.compare_exchange_strong(owner, self, std::memory_order_acq_rel)) {
      h->claimedBy = self;
      return LIBUSB_SUCCESS;
    }
  }
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *handle, int interface) {
  Handle *h = handleOf(handle);
  if (h == nullptr || interface != 0) return LIBUSB_ERROR_NOT_FOUND;
  return releaseClaim(h);
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle *handle, unsigned char endpoint) {
  Handle *h = handleOf(handle);
  if (stationOf(h) == nullptr || (endpoint != kCommandEndpoint && endpoint != kReplyEndpoint))
    return LIBUSB_ERROR_NOT_FOUND;
  return stationsGone(*stations()) ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle *handle, unsigned char endpoint,
                                     unsigned char *data, int length, int *transferred,
                                     unsigned int timeout) {
  Handle *h = handleOf(handle);
  Station *station = stationOf(h);
  if (station == nullptr || data == nullptr || length < 0) return LIBUSB_ERROR_INVALID_PARAM;
  int moved = 0;
  int outcome = LIBUSB_ERROR_NOT_FOUND; // an endpoint the interface does not have
  if (endpoint == kCommandEndpoint) {
    outcome = sendCommand(*stations(), *station, data, length, &moved, timeout);
  } else if (endpoint == kReplyEndpoint) {
    outcome = takeReply(*stations(), *station, data, length, &moved, timeout);
  }
  if (transferred != nullptr) *transferred = moved;
  return outcome;
}

const char *LIBUSB_CALL libusb_error_name(int code) {
  switch (code) {
  case LIBUSB_SUCCESS:
    return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
  case LIBUSB_ERROR_IO:
    return "LIBUSB_ERROR_IO";
  case LIBUSB_ERROR_INVALID_PARAM:
    return "LIBUSB_ERROR_INVALID_PARAM";
  case LIBUSB_ERROR_ACCESS:
    return "LIBUSB_ERROR_ACCESS";
  case LIBUSB_ERROR_NO_DEVICE:
    return "LIBUSB_ERROR_NO_DEVICE";
  case LIBUSB_ERROR_NOT_FOUND:
    return "LIBUSB_ERROR_NOT_FOUND";
  case LIBUSB_ERROR_BUSY:
    return "LIBUSB_ERROR_BUSY";
  case LIBUSB_ERROR_TIMEOUT:
    return "LIBUSB_ERROR_TIMEOUT";
  case LIBUSB_ERROR_OVERFLOW:
    return "LIBUSB_ERROR_OVERFLOW";
  case LIBUSB_ERROR_PIPE:
    return "LIBUSB_ERROR_PIPE";
  case LIBUSB_ERROR_INTERRUPTED:
    return "LIBUSB_ERROR_INTERRUPTED";
  case LIBUSB_ERROR_NO_MEM:
    return "LIBUSB_ERROR_NO_MEM";
  case LIBUSB_ERROR_NOT_SUPPORTED:
    return "LIBUSB_ERROR_NOT_SUPPORTED";
  case LIBUSB_ERROR_OTHER:
    return "LIBUSB_ERROR_OTHER";
  default:
    return "**UNKNOWN**";
  }
}

// The calls that need no device: a program may make them before it opens one.
int LIBUSB_CALL libusb_set_option(libusb_context *, libusb_option, ...) { return LIBUSB_SUCCESS; }
void LIBUSB_CALL libusb_set_debug(libusb_context *, int) {}
void LIBUSB_CALL libusb_set_log_cb(libusb_context *, libusb_log_cb, int) {}
int LIBUSB_CALL libusb_setlocale(const char *) { return LIBUSB_SUCCESS; }
const char *LIBUSB_CALL libusb_strerror(int code) { return libusb_error_name(code); }
int LIBUSB_CALL libusb_has_capability(uint32_t capability) {
  // No hotplug, no HID access, no kernel drivers to detach: those calls are refused.
  return capability == LIBUSB_CAP_HAS_CAPABILITY ? 1 : 0;
}

// A libusb call the direct transport does not serve: the real libusb would be handed the stand-in's
// devices and handles, so the program ends, with EX_SOFTWARE, saying what to run it on instead.
[[noreturn]] void swarmsim_refused_call(const char *call) {
  const char *parts[] = {"swarmsim: the program called ", call,
                         ", but swarmsim's direct transport serves only the calls the swarmlink library "
                         "makes; --transport usb runs the program on the full USB emulation\n"};
  std::fflush(nullptr);
  for (const char *part : parts) {
    for (std::size_t left = std::strlen(part); left > 0;) {
      const ssize_t written = ::write(STDERR_FILENO, part, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) break;
      part += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  ::_exit(kRefusedCallStatus);
}

} // extern "C"
