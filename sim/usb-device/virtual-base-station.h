// A virtual USB radio base station for tests and the simulator, built on umockdev.
//
// The device enumerates like the real one (vendor 0x1915, product 0x0101, interface 0 with bulk
// endpoints 0x01 and 0x81, 64-byte packets), and the real libusb reaches it through its Linux usbfs
// back end exactly as it reaches the hardware: umockdev's preload library diverts the device node and
// forwards every usbfs ioctl to a handler here, which plays the kernel's part (URBs submitted, held
// pending, completed, cancelled and reaped) and the base station's part (one reply per command).
//
// Two ways to reach it:
//  - in the same process: link umockdev's preload library into the program with --no-as-needed
//    (the tests' VIRTUAL_USB option does that); libusb then finds the device with no wrapper;
//  - from a child process: start an unmodified program that uses libusb with
//    LD_PRELOAD=libumockdev-preload.so.0 and UMOCKDEV_DIR=rootDir() in its environment; this
//    process serves its requests for as long as the VirtualBaseStation lives.
// Create the station before the libusb context that should see it (libusb_init): a context watches the
// testbed for devices coming and going only if the testbed existed when it started.
//
// Cost of the emulation: one 64-byte OUT plus one 64-byte IN through libusb takes about 1.2 to 1.5 ms
// wall time and 0.3 to 0.4 ms CPU time of the calling thread (every request crosses a socket to the
// worker); libusb polls for a pending IN, so a transfer held by the reply delay or a silent fault keeps
// about three quarters of a core busy while it waits.
//
// Threads. umockdev serves the device on a worker thread of its own; the responder runs there.
// Every member function may be called from any thread at any time; the state shared with the worker
// is under one mutex, and the responder is called without it held, so it may call back into the
// station (packets(), setReplyDelay(), ...). Only one testbed may exist at a time in a process, because
// umockdev's testbed is named by the process-wide UMOCKDEV_DIR: several stations share one through a
// StationTestbed, each at its own bus and device number, as several base stations plugged into one PC.
#ifndef SWARMLINK_SIM_VIRTUAL_BASE_STATION_H
#define SWARMLINK_SIM_VIRTUAL_BASE_STATION_H

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace swarmlink::sim {

// The identity and the transfer parameters of the base station.
inline constexpr std::uint16_t kBaseStationVendorId = 0x1915;
inline constexpr std::uint16_t kBaseStationProductId = 0x0101;
inline constexpr int kBaseStationInterface = 0;
inline constexpr std::uint8_t kCommandEndpoint = 0x01; // bulk, host to device
inline constexpr std::uint8_t kReplyEndpoint = 0x81;   // bulk, device to host
inline constexpr std::size_t kPacketSize = 64;
// Where the device node of a station at the default place appears (inside the testbed, for programs
// running under umockdev's preload).
inline constexpr const char *kBaseStationDeviceNode = "/dev/bus/usb/001/002";

// Where a station appears on the virtual bus. Stations of one testbed need distinct places.
struct StationPlace {
  int bus = 1;          // 1..255
  int device = 2;       // 1..127, the address the host gave it
  std::string serial{}; // the serial number it reports, up to 126 printable ASCII characters; empty: none
  // "BUS:DEVICE" as lsusb prints them (001:002), what SWARMLINK_BASE_STATION takes.
  std::string selector() const;
  // The device node inside the testbed (/dev/bus/usb/001/002).
  std::string deviceNode() const;
};

// One completed OUT transfer, as the device saw it.
struct RecordedPacket {
  std::array<std::uint8_t, kPacketSize> bytes{}; // the first min(length, 64) bytes are valid
  std::size_t length = 0;                        // length the host submitted
  std::size_t accepted = 0;                      // bytes the device took (less than length for a Short fault)
  std::chrono::steady_clock::time_point time;    // when the device received it (monotonic)
};

// Computes the reply to one command packet: the bytes the device accepted, at most 64. Runs on
// umockdev's worker thread, synchronously while the OUT transfer is handled, so the reply is queued
// before the host's OUT completes. Returns the reply bytes: normally 64; fewer make a short IN
// transfer; more than 64 are cut to 64, the size of one packet. An exception it throws is reported on
// standard error and leaves no reply queued.
using Responder = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> command)>;

enum class FaultKind {
  None,
  Fail,   // the transfer completes with URB status `status` and moves nothing
  Short,  // the transfer completes but moves only `shortLength` bytes
  Silent, // the URB is never completed: libusb's time-out fires and it cancels the URB
  Stall,  // the endpoint halts: this transfer and every later one on it complete with -EPIPE and move
          // nothing, until the host clears the halt (USBDEVFS_CLEAR_HALT, libusb_clear_halt)
};

// A fault applied to every `every`-th transfer of one direction, counted from 1 since the plan was set
// (every = 1: all of them; 0 is refused with std::invalid_argument). A halted endpoint stays halted when
// the plan changes, as a stalled endpoint on the hardware stays stalled until it is cleared; transfers
// refused on it do not count for the plan.
// A failed or silent OUT never reached the base station: it is not recorded, the responder does not
// see it, and the following IN carries 64 zero bytes. A short OUT is recorded with the bytes the
// device accepted, and the responder sees those.
struct FaultPlan {
  FaultKind kind = FaultKind::None;
  unsigned every = 1;
  std::size_t shortLength = 32; // bytes actually moved by a Short transfer
  int status = -EPIPE;          // URB status of a Fail transfer (libusb maps -EPIPE to LIBUSB_ERROR_PIPE)
};

// The IN transfer completes with the reply queued by the last OUT, no earlier than the reply delay after
// that OUT; if no reply is queued (no OUT yet, or the OUT failed), it completes with 64 zero bytes, so a
// failed send does not cost a 5 s time-out. Each reply is delivered once. A reply longer than the
// host's buffer completes the IN with -EOVERFLOW (LIBUSB_ERROR_OVERFLOW), as real hardware would.
// The umockdev testbed that stations share. Throws std::logic_error when another testbed exists in
// the process, std::runtime_error when umockdev cannot make one.
class StationTestbed {
 public:
  StationTestbed();
  ~StationTestbed();
  StationTestbed(const StationTestbed &) = delete;
  StationTestbed &operator=(const StationTestbed &) = delete;
  // The testbed root, for UMOCKDEV_DIR of a child process.
  std::string rootDir() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend class VirtualBaseStation;
};

class VirtualBaseStation {
 public:
  // Creates the umockdev testbed; adds the device when `attached`. Throws std::runtime_error when
  // umockdev refuses the device, std::logic_error when another VirtualBaseStation exists.
  explicit VirtualBaseStation(bool attached = true);
  // A station in a testbed it shares with others, at `place`; the testbed lives as long as its last
  // station. Throws std::invalid_argument when the place is out of range or another station of the
  // testbed has it.
  VirtualBaseStation(std::shared_ptr<StationTestbed> testbed, StationPlace place, bool attached = true);
  // Removes the device; a transfer still pending ends with "no device". Must outlive every transfer the
  // library may still make: a request made after it is gone waits forever inside umockdev's preload library.
  ~VirtualBaseStation();
  VirtualBaseStation(const VirtualBaseStation &) = delete;
  VirtualBaseStation &operator=(const VirtualBaseStation &) = delete;

  // The device is present (again): a later libusb_open finds it. Handles opened before a detach stay
  // dead, as on real hardware after a replug.
  void attach();
  // The device vanishes, also while open: pending transfers complete with "no device", every later
  // request on an open handle fails with ENODEV, and a new open finds nothing.
  void detach();
  bool attached() const;

  // Default: no responder, every reply is 64 zero bytes (no robot answered).
  void setResponder(Responder r);
  // An IN transfer completes no earlier than d after the OUT before it.
  void setReplyDelay(std::chrono::microseconds d);
  // Faults on the OUT (command) and the IN (reply) direction; each call restarts that direction's count.
  void setOutFault(FaultPlan p);
  void setInFault(FaultPlan p);
  // Claiming interface 0 fails with EBUSY (LIBUSB_ERROR_BUSY), as when another program holds it.
  void setInterfaceBusy(bool busy);

  // A snapshot of every OUT transfer received, in order.
  std::vector<RecordedPacket> packets() const;
  void clearPackets();
  // Waits until packets().size() >= count or the time-out passes; returns whether the count was reached.
  bool waitForPackets(std::size_t count, std::chrono::milliseconds timeout) const;
  // URBs the host cancelled while pending (libusb's time-out) and the device handed back.
  std::size_t discardedUrbs() const;
  // Requests to clear the halt of an endpoint (USBDEVFS_CLEAR_HALT) that the device took.
  std::size_t clearedHalts() const;
  // URBs submitted and not completed yet, over every open handle: a transfer held by the reply delay or a
  // Silent fault. Lets a test await "the host is blocked in a transfer" instead of sleeping.
  std::size_t pendingUrbs() const;
  // The testbed root, for UMOCKDEV_DIR of a child process.
  std::string rootDir() const;
  StationPlace place() const;

  struct State; // shared with umockdev's worker thread, which may outlive this object briefly

 private:
  std::shared_ptr<State> state_;
  struct Testbed;
  std::unique_ptr<Testbed> testbed_;
  void releasePlace();
};

} // namespace swarmlink::sim

#endif
