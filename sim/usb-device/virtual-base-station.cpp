// The virtual base station: umockdev emulates the sysfs entry and the device node, and the handler
// below answers libusb's usbfs ioctls the way the kernel's usbfs driver and the base station would.
//
// usbfs in brief, as libusb's Linux back end uses it: SUBMITURB hands over a URB (a transfer request
// with its buffer) and returns at once; the kernel completes it when the device has answered; the host
// learns of completed URBs with REAPURBNDELAY, which returns one of them or EAGAIN; DISCARDURB cancels
// a URB still pending, which is then reaped with status -ENOENT. After an unplug every request fails
// with ENODEV except reaping, which still hands back what had completed or been cancelled.
#include "virtual-base-station.h"

#include "testbed-sweeper.h"

// <sys/ioctl.h> first: <linux/usbdevice_fs.h> builds its request numbers from its macros.
#include <sys/ioctl.h>

#include <linux/usbdevice_fs.h>

#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace swarmlink::sim {
namespace {

using Clock = std::chrono::steady_clock;

template <typename T> struct GObjectUnref {
  void operator()(T *object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

template <typename T> GObjectPtr<T> addRef(T *object) {
  g_object_ref(object);
  return GObjectPtr<T>(object);
}

// The sysfs path of a device: port `device - 1` of its bus's root hub, so that every place has its own
// path; libusb names devices by bus and address.
std::string sysfsPath(const StationPlace &place) {
  return "/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(place.bus) + "/" +
         std::to_string(place.bus) + "-" + std::to_string(place.device - 1);
}

std::string threeDigits(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "%03d", n);
  return text;
}

// The descriptors the hardware reports: a full-speed vendor-class device without strings, one
// configuration with interface 0 and its two bulk endpoints of 64-byte packets. libusb reads them from
// sysfs, so opening the device sends no control request.
constexpr std::uint8_t kDescriptors[] = {
    // device: USB 2.0, control packets of 64 bytes, 0x1915:0x0101, release 1.00, one configuration
    0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x15, 0x19, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x01,
    // configuration 1: 32 bytes in all, one interface, bus-powered, 100 mA
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
    // interface 0: two endpoints, vendor-specific class
    0x09, 0x04, 0x00, 0x00, 0x02, 0xff, 0x00, 0x00, 0x00,
    // endpoint 0x01: bulk OUT, 64 bytes
    0x07, 0x05, kCommandEndpoint, 0x02, 0x40, 0x00, 0x00,
    // endpoint 0x81: bulk IN, 64 bytes
    0x07, 0x05, kReplyEndpoint, 0x02, 0x40, 0x00, 0x00};

// Where the device descriptor names its serial number's string, and the string's index.
constexpr std::size_t kSerialIndexOffset = 16;
constexpr std::uint8_t kSerialStringIndex = 3;

// A string descriptor, as GET_DESCRIPTOR(STRING) answers: index 0 the languages (US English alone),
// the serial number's index its text in UTF-16LE. Empty for a string the device does not have.
std::vector<std::uint8_t> stringDescriptor(unsigned index, const std::string &serial) {
  if (index == 0) return {4, 3, 0x09, 0x04};
  if (index != kSerialStringIndex || serial.empty()) return {};
  std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * serial.size()), 3};
  for (const char c : serial) {
    d.push_back(static_cast<std::uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

// The udev record of the device at its place, as umockdev takes it. Attribute values end in a newline
// (written \\n), as sysfs files do.
std::string deviceRecord(const StationPlace &place) {
  const std::string bus = threeDigits(place.bus);
  const std::string device = threeDigits(place.device);
  std::string record =
      "P: " + sysfsPath(place) + "\nN: bus/usb/" + bus + "/" + device +
      "\n"
      "E: SUBSYSTEM=usb\n"
      "E: DEVTYPE=usb_device\n"
      "E: DEVNAME=/dev/bus/usb/" +
      bus + "/" + device + "\nE: BUSNUM=" + bus + "\nE: DEVNUM=" + device +
      "\nA: busnum=" + std::to_string(place.bus) + "\\n\nA: devnum=" + std::to_string(place.device) +
      "\\n\n"
      "A: speed=12\\n\n"
      "A: bConfigurationValue=1\\n\n"
      "A: bNumConfigurations=1\\n\n"
      "A: idVendor=1915\\n\n"
      "A: idProduct=0101\\n\n" +
      (place.serial.empty() ? std::string() : "A: serial=" + place.serial + "\\n\n") + "H: descriptors=";
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<std::uint8_t, sizeof kDescriptors> descriptors{};
  std::copy(std::begin(kDescriptors), std::end(kDescriptors), descriptors.begin());
  // iSerialNumber: the string descriptor that the device answers with its serial number.
  if (!place.serial.empty()) descriptors[kSerialIndexOffset] = kSerialStringIndex;
  for (const std::uint8_t byte : descriptors) {
    record += kHex[byte >> 4];
    record += kHex[byte & 0x0f];
  }
  record += '\n';
  return record;
}

// What this usbfs offers: one URB per transfer of any length, zero-length packets, and reaping after
// an unplug (so that libusb collects the URBs an unplug completed instead of waiting for them).
constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// Guards the one-testbed-per-process rule.
std::atomic<bool> testbedExists{false};

std::vector<std::uint8_t> noAnswer() { return std::vector<std::uint8_t>(kPacketSize, 0); }

// One URB the host submitted, from submission until it is reaped.
struct Urb {
  GObjectPtr<UMockdevIoctlData> urb;    // the host's struct usbdevfs_urb, copied into this process
  GObjectPtr<UMockdevIoctlData> buffer; // its data buffer; null for a zero-length transfer
  gulong hostAddress = 0;               // its address in the host: DISCARDURB names the URB by it
  bool silent = false;                  // never completes by itself
  bool unplugged = false;               // was pending when the device went, and a host waits for it
  Clock::time_point due{};              // when a pending URB completes
  int status = 0;
  std::size_t actualLength = 0;
  std::vector<std::uint8_t> payload; // for an IN: what the device sends, copied at reap time
};

using UrbQueue = std::deque<std::unique_ptr<Urb>>;

// One open file of the device node: usbfs keeps the URBs of each apart.
struct Client {
  GObjectPtr<UMockdevIoctlClient> client;
  unsigned generation = 0; // the attach during which the node was opened
  UrbQueue pending;        // submitted, not completed, in submission order
  UrbQueue completed;      // completed, not reaped, in completion order
};

struct Reply {
  std::vector<std::uint8_t> bytes;
  Clock::time_point due;
};

// The answer to one request: ioctl's result and errno.
struct Outcome {
  long result = 0;
  int error = 0;
  // Held until the ioctl completes, which is when umockdev copies them back into the host.
  GObjectPtr<UMockdevIoctlData> resolved;
  std::unique_ptr<Urb> reaped;
};

Outcome ok() { return {}; }
Outcome failure(int error) {
  Outcome outcome;
  outcome.result = -1;
  outcome.error = error;
  return outcome;
}

bool strikes(const FaultPlan &plan, unsigned &counter) {
  ++counter;
  return plan.kind != FaultKind::None && counter % plan.every == 0;
}

} // namespace

struct VirtualBaseStation::State {
  // Protects every member below: the test's threads and umockdev's worker share them.
  mutable std::mutex mutex;
  mutable std::condition_variable packetArrived;

  bool attached = false;
  unsigned generation = 0; // bumped by every attach; nodes opened before it are dead
  std::string serial;      // empty: the device reports none
  std::map<UMockdevIoctlClient *, Client> clients;

  Responder responder;
  std::optional<Reply> reply; // queued by the last OUT, taken by the next IN
  std::chrono::microseconds replyDelay{0};
  FaultPlan outFault;
  FaultPlan inFault;
  unsigned outCount = 0;
  unsigned inCount = 0;
  bool interfaceBusy = false;

  std::vector<RecordedPacket> packets;
  std::size_t discarded = 0;

  // Endpoints halted by a Stall fault, until the host clears them.
  bool commandHalted = false;
  bool replyHalted = false;
  std::size_t cleared = 0;

  // URBs an unplug completed that their host has not reaped yet, and the signal that one was.
  std::size_t unpluggedUnreaped = 0;
  std::condition_variable unpluggedReaped;

  // The worker's periodic look for closed nodes, and whether the station is going away.
  GSource *sweep = nullptr;
  bool closing = false;

  // The device vanished or the station is going away: whatever is pending completes with "no device".
  // Called with the mutex held.
  void unplug();

  // These four run on umockdev's worker thread.
  gboolean handleIoctl(UMockdevIoctlClient *client);
  void clientConnected(UMockdevIoctlClient *client, const std::shared_ptr<State> &self);
  void clientVanished(UMockdevIoctlClient *client);
  void dropClosedClients();

 private:
  Client &clientFor(UMockdevIoctlClient *client);
  bool alive(const Client &c) const { return attached && c.generation == generation; }
  static void promoteDue(Client &c, Clock::time_point now);
  // Accounts for the URBs of a node about to be dropped.
  void forget(const Client &c);

  Outcome getCapabilities(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
  Outcome interfaceRequest(UMockdevIoctlClient *client, UMockdevIoctlData *arg, bool claim);
  Outcome submit(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
  Outcome submitCommand(UMockdevIoctlClient *client, std::unique_ptr<Urb> urb, std::size_t length);
  Outcome submitControl(UMockdevIoctlClient *client, std::unique_ptr<Urb> urb, std::size_t length);
  Outcome submitReplyRequest(UMockdevIoctlClient *client, std::unique_ptr<Urb> urb, std::size_t length);
  Outcome reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
  Outcome discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
  Outcome clearHalt(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
};

namespace {

using State = VirtualBaseStation::State;

const std::shared_ptr<State> &stateOf(gpointer data) { return *static_cast<std::shared_ptr<State> *>(data); }

void dropStateReference(gpointer data) { delete static_cast<std::shared_ptr<State> *>(data); }

// How often the worker looks for nodes the host has closed.
constexpr guint kSweepIntervalMs = 100;

// How long teardown waits for hosts to collect the transfers it ended.
constexpr auto kTeardownGrace = std::chrono::seconds(1);

gboolean onHandleIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data) {
  return stateOf(data)->handleIoctl(client);
}
void onClientConnected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data) {
  stateOf(data)->clientConnected(client, stateOf(data));
}
void onClientVanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data) {
  stateOf(data)->clientVanished(client);
}
gboolean onSweep(gpointer data) {
  stateOf(data)->dropClosedClients();
  return G_SOURCE_CONTINUE;
}

// Each signal connection holds a reference on the state, dropped when umockdev lets go of the handler,
// so that a request the worker is still serving never meets a destroyed state.
template <typename Callback>
void connect(UMockdevIoctlBase *handler, const char *signal, Callback *callback,
             const std::shared_ptr<State> &state) {
  g_signal_connect_data(
      handler, signal, reinterpret_cast<GCallback>(callback), new std::shared_ptr<State>(state),
      [](gpointer data, GClosure *) { dropStateReference(data); }, GConnectFlags{});
}

UMockdevIoctlData *resolve(UMockdevIoctlData *data, std::size_t offset, std::size_t length) {
  // NULL when the host's memory cannot be read any more: the host process died mid-request.
  return umockdev_ioctl_data_resolve(data, offset, length, nullptr);
}

} // namespace

struct StationTestbed::Impl {
  // Destroyed last, after umockdev has removed the directory itself.
  std::optional<TestbedSweeper> sweeper;
  // Orders attach, detach and teardown of every station, which add and remove devices.
  std::mutex plugMutex;
  GObjectPtr<UMockdevTestbed> testbed;
  std::string root;
  std::vector<StationPlace> taken; // under plugMutex
};

StationTestbed::StationTestbed() {
  if (testbedExists.exchange(true)) throw std::logic_error("only one VirtualBaseStation may exist at a time");
  try {
    impl_ = std::make_unique<Impl>();
    impl_->testbed.reset(umockdev_testbed_new());
    gchar *root = umockdev_testbed_get_root_dir(impl_->testbed.get());
    impl_->root = root;
    g_free(root);
    impl_->sweeper.emplace(impl_->root);
  } catch (...) {
    impl_.reset();
    testbedExists.store(false);
    throw;
  }
}

StationTestbed::~StationTestbed() {
  impl_.reset();
  testbedExists.store(false);
}

std::string StationTestbed::rootDir() const { return impl_->root; }

std::string StationPlace::selector() const { return threeDigits(bus) + ":" + threeDigits(device); }
std::string StationPlace::deviceNode() const {
  return "/dev/bus/usb/" + threeDigits(bus) + "/" + threeDigits(device);
}

struct VirtualBaseStation::Testbed {
  std::shared_ptr<StationTestbed> shared;
  StationPlace place;
  GObjectPtr<UMockdevIoctlBase> handler;

  StationTestbed::Impl &bed() const { return *shared->impl_; }

  // A "remove" uevent first, so that a libusb context that is already running drops the device from
  // its list; the node stays, so that handles opened before keep reaching the handler and fail there.
  void removeDevice() {
    const std::string syspath = "/sys" + sysfsPath(place);
    umockdev_testbed_uevent(bed().testbed.get(), syspath.c_str(), "remove");
    umockdev_testbed_remove_device(bed().testbed.get(), syspath.c_str());
  }
};

// ---------------------------------------------------------------------------------------------
// The usbfs side, on umockdev's worker thread
// ---------------------------------------------------------------------------------------------

auto State::clientFor(UMockdevIoctlClient *client) -> Client & {
  auto [it, added] = clients.try_emplace(client);
  if (added) {
    it->second.client = addRef(client);
    it->second.generation = generation;
  }
  return it->second;
}

void State::promoteDue(Client &c, Clock::time_point now) {
  for (auto it = c.pending.begin(); it != c.pending.end();) {
    if (!(*it)->silent && (*it)->due <= now) {
      c.completed.push_back(std::move(*it));
      it = c.pending.erase(it);
    } else {
      ++it;
    }
  }
}

void State::unplug() {
  attached = false;
  for (auto &[key, c] : clients) {
    if (c.generation != generation) continue;
    for (auto &urb : c.pending) {
      urb->silent = false;
      urb->unplugged = true;
      ++unpluggedUnreaped;
      urb->status = -ESHUTDOWN;
      urb->actualLength = 0;
      urb->payload.clear();
      c.completed.push_back(std::move(urb));
    }
    c.pending.clear();
  }
}

void State::forget(const Client &c) {
  const auto unreaped = static_cast<std::size_t>(
      std::count_if(c.completed.begin(), c.completed.end(), [](const auto &urb) { return urb->unplugged; }));
  if (unreaped == 0) return;
  unpluggedUnreaped -= unreaped;
  unpluggedReaped.notify_all();
}

void State::clientConnected(UMockdevIoctlClient *client, const std::shared_ptr<State> &self) {
  const std::lock_guard lock(mutex);
  clientFor(client);
  // umockdev 0.17 marks a closed node as no longer connected but does not emit client-vanished, so the
  // worker looks for closed nodes itself, on its own context, where reading that mark is safe.
  if (sweep == nullptr && !closing) {
    sweep = g_timeout_source_new(kSweepIntervalMs);
    g_source_set_callback(sweep, onSweep, new std::shared_ptr<State>(self), dropStateReference);
    g_source_attach(sweep, g_main_context_get_thread_default());
  }
}

// A closed node takes its URBs with it, as closing a usbfs file kills them.
void State::dropClosedClients() {
  std::vector<std::map<UMockdevIoctlClient *, Client>::node_type> gone;
  {
    const std::lock_guard lock(mutex);
    for (auto it = clients.begin(); it != clients.end();) {
      const auto next = std::next(it);
      if (umockdev_ioctl_client_get_connected(it->first) == FALSE) {
        forget(it->second);
        gone.push_back(clients.extract(it));
      }
      it = next;
    }
  }
  // Freed here, outside the lock: freeing them talks to GLib.
}

void State::clientVanished(UMockdevIoctlClient *client) {
  std::map<UMockdevIoctlClient *, Client>::node_type gone;
  {
    const std::lock_guard lock(mutex);
    const auto it = clients.find(client);
    if (it == clients.end()) return;
    forget(it->second);
    gone = clients.extract(it);
  }
  // Its URBs and the client go here, outside the lock: freeing them talks to GLib.
}

gboolean State::handleIoctl(UMockdevIoctlClient *client) {
  UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
  Outcome outcome;
  switch (umockdev_ioctl_client_get_request(client)) {
  case USBDEVFS_GET_CAPABILITIES:
    outcome = getCapabilities(client, arg);
    break;
  case USBDEVFS_CLAIMINTERFACE:
    outcome = interfaceRequest(client, arg, true);
    break;
  case USBDEVFS_RELEASEINTERFACE:
    outcome = interfaceRequest(client, arg, false);
    break;
  case USBDEVFS_SUBMITURB:
    outcome = submit(client, arg);
    break;
  case USBDEVFS_REAPURBNDELAY:
    outcome = reap(client, arg);
    break;
  case USBDEVFS_DISCARDURB:
    outcome = discard(client, arg);
    break;
  case USBDEVFS_CLEAR_HALT:
    outcome = clearHalt(client, arg);
    break;
  default: {
    // umockdev's own fallback answers some requests with success, so refuse here what the base station
    // cannot do (a reset, a control transfer, ...), as usbfs refuses an unknown request.
    const std::lock_guard lock(mutex);
    outcome = failure(alive(clientFor(client)) ? ENOTTY : ENODEV);
    break;
  }
  }
  // Copies whatever was resolved and changed back into the host, then lets its ioctl return.
  umockdev_ioctl_client_complete(client, outcome.result, outcome.error);
  return TRUE;
}

Outcome State::getCapabilities(UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
  {
    const std::lock_guard lock(mutex);
    if (!alive(clientFor(client))) return failure(ENODEV);
  }
  Outcome outcome;
  outcome.resolved.reset(resolve(arg, 0, sizeof(std::uint32_t)));
  if (!outcome.resolved) return failure(EFAULT);
  std::memcpy(outcome.resolved->data, &kCapabilities, sizeof kCapabilities);
  return outcome;
}

Outcome State::interfaceRequest(UMockdevIoctlClient *client, UMockdevIoctlData *arg, bool claim) {
  Outcome outcome;
  outcome.resolved.reset(resolve(arg, 0, sizeof(unsigned int)));
  if (!outcome.resolved) return failure(EFAULT);
  unsigned int number = 0;
  std::memcpy(&number, outcome.resolved->data, sizeof number);

  const std::lock_guard lock(mutex);
  if (!alive(clientFor(client))) return failure(ENODEV);
  // usbfs answers ENOENT for an interface the device lacks and EINVAL for releasing one not held.
  if (number != static_cast<unsigned int>(kBaseStationInterface)) return failure(claim ? ENOENT : EINVAL);
  if (claim && interfaceBusy) return failure(EBUSY);
  return outcome;
}

Outcome State::submit(UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
  {
    const std::lock_guard lock(mutex);
    if (!alive(clientFor(client))) return failure(ENODEV);
  }
  auto urb = std::make_unique<Urb>();
  // The argument is the URB's address in the host; read it before resolving replaces it.
  if (arg->data_len < static_cast<gint>(sizeof urb->hostAddress)) return failure(EFAULT);
  std::memcpy(&urb->hostAddress, arg->data, sizeof urb->hostAddress);

  urb->urb.reset(resolve(arg, 0, sizeof(usbdevfs_urb)));
  if (!urb->urb) return failure(EFAULT);
  const auto *request = reinterpret_cast<const usbdevfs_urb *>(urb->urb->data);
  if (request->type == USBDEVFS_URB_TYPE_CONTROL && request->endpoint == 0 && request->buffer_length >= 8) {
    const auto length = static_cast<std::size_t>(request->buffer_length);
    urb->buffer.reset(resolve(urb->urb.get(), offsetof(usbdevfs_urb, buffer), length));
    if (!urb->buffer) return failure(EFAULT);
    return submitControl(client, std::move(urb), length);
  }
  if (request->endpoint != kCommandEndpoint && request->endpoint != kReplyEndpoint) return failure(ENOENT);
  if (request->type != USBDEVFS_URB_TYPE_BULK || request->buffer_length < 0) return failure(EINVAL);
  const auto length = static_cast<std::size_t>(request->buffer_length);
  const bool command = request->endpoint == kCommandEndpoint;
  if (length > 0) {
    urb->buffer.reset(resolve(urb->urb.get(), offsetof(usbdevfs_urb, buffer), length));
    if (!urb->buffer) return failure(EFAULT);
  }
  return command ? submitCommand(client, std::move(urb), length)
                 : submitReplyRequest(client, std::move(urb), length);
}

Outcome State::submitCommand(UMockdevIoctlClient *client, std::unique_ptr<Urb> urb, std::size_t length) {
  const auto received = Clock::now();
  FaultPlan plan;
  bool struck = false;
  Responder respond;
  {
    const std::lock_guard lock(mutex);
    Client &c = clientFor(client);
    if (!alive(c)) return failure(ENODEV);
    // Whatever the last command left unanswered is stale now; a command the device misses leaves none.
    reply.reset();
    if (commandHalted) {
      urb->status = -EPIPE;
      c.completed.push_back(std::move(urb));
      return ok();
    }
    struck = strikes(outFault, outCount);
    plan = outFault;
    if (struck && plan.kind == FaultKind::Stall) {
      commandHalted = true;
      urb->status = -EPIPE;
      c.completed.push_back(std::move(urb));
      return ok();
    }
    if (struck && plan.kind == FaultKind::Fail) {
      urb->status = plan.status;
      c.completed.push_back(std::move(urb));
      return ok();
    }
    if (struck && plan.kind == FaultKind::Silent) {
      urb->silent = true;
      c.pending.push_back(std::move(urb));
      return ok();
    }
    respond = responder;
  }

  const std::size_t accepted =
      struck && plan.kind == FaultKind::Short ? std::min(plan.shortLength, length) : length;
  const std::uint8_t *bytes = urb->buffer ? urb->buffer->data : nullptr;
  std::optional<std::vector<std::uint8_t>> answer;
  if (!respond) {
    answer = noAnswer();
  } else {
    // Outside the lock, so that the responder may use the station; the worker serves one request at a
    // time, so nothing else reaches the device meanwhile.
    try {
      answer = respond(std::span<const std::uint8_t>(bytes, std::min(accepted, kPacketSize)));
      if (answer->size() > kPacketSize) answer->resize(kPacketSize);
    } catch (const std::exception &e) {
      std::fprintf(stderr, "virtual base station: the responder failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "virtual base station: the responder failed\n");
    }
  }

  RecordedPacket packet;
  packet.length = length;
  packet.accepted = accepted;
  packet.time = received;
  if (bytes != nullptr) std::copy_n(bytes, std::min(length, kPacketSize), packet.bytes.begin());

  const std::lock_guard lock(mutex);
  Client &c = clientFor(client);
  if (!alive(c)) {
    urb->status = -ESHUTDOWN; // unplugged while the responder ran
  } else {
    urb->actualLength = accepted;
    packets.push_back(packet);
    if (answer) reply = Reply{std::move(*answer), received + replyDelay};
    packetArrived.notify_all();
  }
  c.completed.push_back(std::move(urb));
  return ok();
}

// A control transfer on endpoint 0: the 8-byte setup packet, then the data stage. The device answers
// GET_DESCRIPTOR(STRING), which is how a host reads its serial number; any other request is refused
// as before, and a string it does not have stalls, as a device's endpoint 0 does.
Outcome State::submitControl(UMockdevIoctlClient *client, std::unique_ptr<Urb> urb, std::size_t length) {
  const std::uint8_t *setup = urb->buffer->data;
  constexpr std::uint8_t kDeviceToHost = 0x80, kGetDescriptor = 6, kStringDescriptor = 3;
  if (setup[0] != kDeviceToHost || setup[1] != kGetDescriptor || setup[3] != kStringDescriptor)
    return failure(EINVAL);
  const unsigned wanted = static_cast<unsigned>(setup[6] | setup[7] << 8);
  const std::lock_guard lock(mutex);
  Client &c = clientFor(client);
  if (!alive(c)) return failure(ENODEV);
  std::vector<std::uint8_t> data = stringDescriptor(setup[2], serial);
  if (data.empty()) {
    urb->status = -EPIPE;
  } else {
    data.resize(std::min({data.size(), static_cast<std::size_t>(wanted), length - 8}));
    urb->actualLength = data.size();
    urb->payload.assign(setup, setup + 8);
    urb->payload.insert(urb->payload.end(), data.begin(), data.end());
  }
  c.completed.push_back(std::move(urb));
  return ok();
}

Outcome State::submitReplyRequest(UMockdevIoctlClient *client, std::unique_ptr<Urb> urb, std::size_t length) {
  const auto now = Clock::now();
  const std::lock_guard lock(mutex);
  Client &c = clientFor(client);
  if (!alive(c)) return failure(ENODEV);
  const bool struck = !replyHalted && strikes(inFault, inCount);
  if (struck && inFault.kind == FaultKind::Stall) replyHalted = true;
  Reply answer = reply ? std::move(*reply) : Reply{noAnswer(), now};
  reply.reset(); // each reply goes out once, also when this transfer loses it
  urb->due = answer.due;
  if (replyHalted) {
    urb->status = -EPIPE;
    urb->due = now;
  } else if (struck && inFault.kind == FaultKind::Fail) {
    urb->status = inFault.status;
  } else if (struck && inFault.kind == FaultKind::Silent) {
    urb->silent = true;
  } else {
    if (struck && inFault.kind == FaultKind::Short)
      answer.bytes.resize(std::min(inFault.shortLength, answer.bytes.size()));
    // More data than the host asked for is babble: the host controller stops at its buffer's end.
    if (answer.bytes.size() > length) {
      answer.bytes.resize(length);
      urb->status = -EOVERFLOW;
    }
    urb->actualLength = answer.bytes.size();
    urb->payload = std::move(answer.bytes);
  }
  if (!urb->silent && urb->due <= now) {
    c.completed.push_back(std::move(urb));
  } else {
    c.pending.push_back(std::move(urb));
  }
  return ok();
}

Outcome State::reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
  {
    const std::lock_guard lock(mutex);
    Client &c = clientFor(client);
    promoteDue(c, Clock::now());
    // Reaping still works after an unplug, until nothing is left.
    if (c.completed.empty()) return failure(alive(c) ? EAGAIN : ENODEV);
  }
  // The argument points at the host's URB pointer, which receives the reaped URB's address.
  Outcome outcome;
  outcome.resolved.reset(resolve(arg, 0, sizeof(void *)));
  if (!outcome.resolved) return failure(EFAULT);

  // Only this thread takes URBs off the completed queue, so its front is still the one seen above (the
  // check below is for a station torn down meanwhile).
  const std::lock_guard lock(mutex);
  Client &c = clientFor(client);
  if (c.completed.empty()) return failure(EAGAIN);
  Urb &urb = *c.completed.front();
  auto *request = reinterpret_cast<usbdevfs_urb *>(urb.urb->data);
  request->status = urb.status;
  request->actual_length = static_cast<int>(urb.actualLength);
  if (urb.buffer && !urb.payload.empty()) {
    const auto room = static_cast<std::size_t>(std::max(urb.buffer->data_len, 0));
    std::memcpy(urb.buffer->data, urb.payload.data(), std::min(urb.payload.size(), room));
  }
  // Umockdev turns the pointer into the URB's host address and copies the URB and its buffer back.
  if (umockdev_ioctl_data_set_ptr(outcome.resolved.get(), 0, urb.urb.get()) == FALSE) return failure(EFAULT);
  if (urb.unplugged) {
    --unpluggedUnreaped;
    unpluggedReaped.notify_all();
  }
  outcome.reaped = std::move(c.completed.front());
  c.completed.pop_front();
  return outcome;
}

Outcome State::discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
  gulong address = 0;
  if (arg->data_len < static_cast<gint>(sizeof address)) return failure(EFAULT);
  std::memcpy(&address, arg->data, sizeof address);

  const std::lock_guard lock(mutex);
  Client &c = clientFor(client);
  if (!alive(c)) return failure(ENODEV);
  promoteDue(c, Clock::now());
  const auto it =
      std::find_if(c.pending.begin(), c.pending.end(),
                   [address](const std::unique_ptr<Urb> &urb) { return urb->hostAddress == address; });
  // Not pending: it has completed (or never existed); the host then reaps what completed.
  if (it == c.pending.end()) return failure(EINVAL);
  Urb &urb = **it;
  urb.silent = false;
  urb.status = -ENOENT;
  urb.actualLength = 0;
  urb.payload.clear();
  c.completed.push_back(std::move(*it));
  c.pending.erase(it);
  ++discarded;
  return ok();
}

Outcome State::clearHalt(UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
  Outcome outcome;
  outcome.resolved.reset(resolve(arg, 0, sizeof(unsigned int)));
  if (!outcome.resolved) return failure(EFAULT);
  unsigned int endpoint = 0;
  std::memcpy(&endpoint, outcome.resolved->data, sizeof endpoint);

  const std::lock_guard lock(mutex);
  if (!alive(clientFor(client))) return failure(ENODEV);
  if (endpoint == kCommandEndpoint) {
    commandHalted = false;
  } else if (endpoint == kReplyEndpoint) {
    replyHalted = false;
  } else {
    return failure(ENOENT); // usbfs: no such endpoint on the claimed interfaces
  }
  ++cleared;
  return outcome;
}

// ---------------------------------------------------------------------------------------------
// The test's side
// ---------------------------------------------------------------------------------------------

VirtualBaseStation::VirtualBaseStation(bool attached)
    : VirtualBaseStation(std::make_shared<StationTestbed>(), StationPlace{}, attached) {}

VirtualBaseStation::VirtualBaseStation(std::shared_ptr<StationTestbed> testbed, StationPlace place,
                                       bool attached) {
  if (testbed == nullptr) throw std::invalid_argument("a station needs a testbed");
  if (place.bus < 1 || place.bus > 255 || place.device < 1 || place.device > 127)
    throw std::invalid_argument("a USB device is on bus 1..255 at address 1..127");
  // A string descriptor holds at most 126 UTF-16 characters; the selector takes printable ASCII.
  if (place.serial.size() > 126 ||
      !std::all_of(place.serial.begin(), place.serial.end(), [](char c) { return c > ' ' && c < 0x7f; }))
    throw std::invalid_argument("a serial number is up to 126 printable ASCII characters");
  testbed_ = std::make_unique<Testbed>();
  testbed_->shared = std::move(testbed);
  testbed_->place = place;
  StationTestbed::Impl &bed = testbed_->bed();
  {
    const std::lock_guard plug(bed.plugMutex);
    if (std::any_of(bed.taken.begin(), bed.taken.end(),
                    [&](const StationPlace &p) { return p.bus == place.bus && p.device == place.device; }))
      throw std::invalid_argument("another station of the testbed is at " + place.selector());
    if (!place.serial.empty() && std::any_of(bed.taken.begin(), bed.taken.end(),
                                             [&](const StationPlace &p) { return p.serial == place.serial; }))
      throw std::invalid_argument("another station of the testbed has the serial number " + place.serial);
    bed.taken.push_back(place);
  }
  try {
    state_ = std::make_shared<State>();
    state_->serial = place.serial;
    testbed_->handler.reset(umockdev_ioctl_base_new());
    connect(testbed_->handler.get(), "handle-ioctl", &onHandleIoctl, state_);
    connect(testbed_->handler.get(), "client-connected", &onClientConnected, state_);
    connect(testbed_->handler.get(), "client-vanished", &onClientVanished, state_);
    // The handler must be in place before the node appears, or an early open finds a plain file.
    GError *error = nullptr;
    if (umockdev_testbed_attach_ioctl(bed.testbed.get(), place.deviceNode().c_str(), testbed_->handler.get(),
                                      &error) == FALSE) {
      const std::string message = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      throw std::runtime_error("umockdev refused the ioctl handler: " + message);
    }
    if (attached) attach();
  } catch (...) {
    releasePlace();
    testbed_.reset();
    throw;
  }
}

void VirtualBaseStation::releasePlace() {
  StationTestbed::Impl &bed = testbed_->bed();
  const std::lock_guard plug(bed.plugMutex);
  std::erase_if(bed.taken, [&](const StationPlace &p) {
    return p.bus == testbed_->place.bus && p.device == testbed_->place.device;
  });
}

VirtualBaseStation::~VirtualBaseStation() {
  {
    const std::lock_guard plug(testbed_->bed().plugMutex);
    bool wasAttached = false;
    {
      const std::lock_guard lock(state_->mutex);
      state_->closing = true;
      wasAttached = state_->attached;
      state_->unplug();
    }
    if (wasAttached) testbed_->removeDevice();
  }
  {
    // A host blocked in a transfer learns of the unplug when it next reaps; give it the chance before the
    // worker that answers it stops, or its next request would never be answered.
    std::unique_lock lock(state_->mutex);
    state_->unpluggedReaped.wait_for(lock, kTeardownGrace, [this] { return state_->unpluggedUnreaped == 0; });
  }
  GSource *sweep = nullptr;
  {
    const std::lock_guard lock(state_->mutex);
    sweep = std::exchange(state_->sweep, nullptr);
  }
  if (sweep != nullptr) {
    g_source_destroy(sweep);
    g_source_unref(sweep);
  }
  releasePlace();
  // The worker stops with the testbed's last station. The nodes this station knew are let go here,
  // which breaks the cycle handler -> signal closure -> state -> node -> handler; a request still made
  // on this station's node meets the unplugged state and fails with "no device".
  testbed_.reset();
  std::map<UMockdevIoctlClient *, Client> left;
  {
    const std::lock_guard lock(state_->mutex);
    left.swap(state_->clients);
  }
  left.clear();
}

void VirtualBaseStation::attach() {
  const std::lock_guard plug(testbed_->bed().plugMutex);
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->attached) return;
    ++state_->generation;
    state_->attached = true;
    state_->reply.reset(); // a replugged base station starts afresh
  }
  GError *error = nullptr;
  if (umockdev_testbed_add_from_string(testbed_->bed().testbed.get(), deviceRecord(testbed_->place).c_str(),
                                       &error) == FALSE) {
    const std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    const std::lock_guard lock(state_->mutex);
    state_->attached = false;
    throw std::runtime_error("umockdev refused the base station: " + message);
  }
}

void VirtualBaseStation::detach() {
  const std::lock_guard plug(testbed_->bed().plugMutex);
  {
    const std::lock_guard lock(state_->mutex);
    if (!state_->attached) return;
    state_->unplug();
  }
  testbed_->removeDevice();
}

bool VirtualBaseStation::attached() const {
  const std::lock_guard lock(state_->mutex);
  return state_->attached;
}

void VirtualBaseStation::setResponder(Responder r) {
  const std::lock_guard lock(state_->mutex);
  state_->responder = std::move(r);
}

void VirtualBaseStation::setReplyDelay(std::chrono::microseconds d) {
  const std::lock_guard lock(state_->mutex);
  state_->replyDelay = d;
}

void VirtualBaseStation::setOutFault(FaultPlan p) {
  if (p.every == 0) throw std::invalid_argument("FaultPlan::every must be at least 1");
  const std::lock_guard lock(state_->mutex);
  state_->outFault = p;
  state_->outCount = 0;
}

void VirtualBaseStation::setInFault(FaultPlan p) {
  if (p.every == 0) throw std::invalid_argument("FaultPlan::every must be at least 1");
  const std::lock_guard lock(state_->mutex);
  state_->inFault = p;
  state_->inCount = 0;
}

void VirtualBaseStation::setInterfaceBusy(bool busy) {
  const std::lock_guard lock(state_->mutex);
  state_->interfaceBusy = busy;
}

std::vector<RecordedPacket> VirtualBaseStation::packets() const {
  const std::lock_guard lock(state_->mutex);
  return state_->packets;
}

void VirtualBaseStation::clearPackets() {
  const std::lock_guard lock(state_->mutex);
  state_->packets.clear();
}

bool VirtualBaseStation::waitForPackets(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->packetArrived.wait_for(lock, timeout, [&] { return state_->packets.size() >= count; });
}

std::size_t VirtualBaseStation::discardedUrbs() const {
  const std::lock_guard lock(state_->mutex);
  return state_->discarded;
}

std::size_t VirtualBaseStation::clearedHalts() const {
  const std::lock_guard lock(state_->mutex);
  return state_->cleared;
}

std::size_t VirtualBaseStation::pendingUrbs() const {
  const std::lock_guard lock(state_->mutex);
  const auto now = Clock::now();
  std::size_t count = 0;
  for (const auto &[key, c] : state_->clients) {
    count +=
        static_cast<std::size_t>(std::count_if(c.pending.begin(), c.pending.end(), [now](const auto &urb) {
          return urb->silent || urb->due > now;
        }));
  }
  return count;
}

std::string VirtualBaseStation::rootDir() const { return testbed_->bed().root; }

StationPlace VirtualBaseStation::place() const { return testbed_->place; }

} // namespace swarmlink::sim
