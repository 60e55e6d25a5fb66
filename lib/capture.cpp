// Traffic capture in the kernel's usbmon form, written with libpcap.
//
// usbmon sees every USB request block (URB) twice: when it is submitted and when it completes. For
// a bulk OUT transfer the data travels with the submission, for a bulk IN transfer with the
// completion; the other record of each pair carries only lengths, status and time. The capture
// writes both records of each transfer with the same URB id, so that Wireshark pairs them and
// shows the transfer's duration, exactly as it does for a capture taken with `tshark -i usbmonN`.
//
// Cost: the records go through libpcap's stdio buffer, and each exchange's four are flushed with
// one write(2) when its reply transfer ends: a system call is most of the cost, so one per cycle
// rather than one per transfer (docs/performance.md). Nothing is allocated after captureStart. A
// process that dies mid-exchange leaves a file that ends with the last whole exchange; a command
// whose reply is still awaited (at most the link's 5 s time-out) is written with that reply.
#include "capture.h"

#include <libusb.h>
#include <pcap/pcap.h>
#include <pcap/usb.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/time.h>

namespace swarmlink {
namespace {

static_assert(sizeof(pcap_usb_header_mmapped) == 64, "usbmon's mmapped header is 64 bytes");

// A reply is 64 bytes; a caller that reads more gets its first bytes captured and the rest
// counted. The snapshot length in the file header says so to the reader.
constexpr std::uint32_t kMaxCapturedPayload = 1024;
constexpr int kSnapLength = static_cast<int>(sizeof(pcap_usb_header_mmapped) + kMaxCapturedPayload);

// Values usbmon puts into its header.
constexpr char kNoSetupPacket = '-';
constexpr char kDataPresent = 0;
constexpr char kDataInComing = '<'; // IN submission: the data comes with the completion
constexpr char kDataOutWent = '>';  // OUT completion: the data went with the submission
constexpr char kDataZeroLength = '=';
constexpr std::uint32_t kUrbDirIn = 0x0200; // the kernel's URB_DIR_IN transfer flag
constexpr std::int32_t kStatusInProgress = -EINPROGRESS;

// Guards everything below. The communication thread writes records; captureStart and captureStop
// open and close around its life, so the lock is never contended in practice, and it keeps a
// stray transfer from another thread from interleaving records.
std::mutex captureMutex;
pcap_t *pcapHandle = nullptr;
pcap_dumper_t *dumper = nullptr;
char capturePath[PATH_MAX] = {};
bool startedBefore = false; // capturePath holds the file of an earlier start of this process
std::uint64_t nextUrbId = 1;
unsigned char record[sizeof(pcap_usb_header_mmapped) + kMaxCapturedPayload];

// Whether a capture runs: read without the lock on every transfer, so that no capture costs one
// load. Relaxed: the lock orders the dumper itself.
std::atomic<bool> capturing{false};

CaptureStamp wallClockMicros() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<CaptureStamp>(now.tv_sec) * 1000000 + now.tv_usec;
}

// The URB status usbfs would have reported for libusb's result: the inverse of the mapping in
// libusb's Linux back end, with a cancelled URB (how a synchronous transfer ends at its time-out)
// as usb_unlink_urb leaves it.
std::int32_t urbStatus(int result) {
  switch (result) {
  case LIBUSB_SUCCESS:
    return 0;
  case LIBUSB_ERROR_TIMEOUT:
    return -ECONNRESET;
  case LIBUSB_ERROR_PIPE:
    return -EPIPE;
  case LIBUSB_ERROR_OVERFLOW:
    return -EOVERFLOW;
  case LIBUSB_ERROR_NO_DEVICE:
    return -ENODEV;
  case LIBUSB_ERROR_INTERRUPTED:
    return -EINTR;
  default:
    return result > 0 ? 0 : -EIO;
  }
}

struct Event {
  std::uint64_t urbId;
  char type;
  unsigned char endpoint;
  std::uint8_t device;
  std::uint16_t bus;
  CaptureStamp when;
  std::int32_t status;
  std::uint32_t length; // bytes asked for (submission) or moved (completion)
  const unsigned char *payload;
  std::uint32_t payloadLength; // 0: no data in this record
  char dataFlag;
};

void writeRecord(const Event &event) {
  const std::uint32_t captured =
      event.payloadLength < kMaxCapturedPayload ? event.payloadLength : kMaxCapturedPayload;
  pcap_usb_header_mmapped header{};
  header.id = event.urbId;
  header.event_type = static_cast<std::uint8_t>(event.type);
  header.transfer_type = URB_BULK;
  header.endpoint_number = event.endpoint;
  header.device_address = event.device;
  header.bus_id = event.bus;
  header.setup_flag = kNoSetupPacket;
  header.data_flag = event.dataFlag;
  header.ts_sec = event.when / 1000000;
  header.ts_usec = static_cast<std::int32_t>(event.when % 1000000);
  header.status = event.status;
  header.urb_len = event.length;
  header.data_len = captured;
  header.xfer_flags = (event.endpoint & LIBUSB_ENDPOINT_IN) != 0 ? kUrbDirIn : 0;
  std::memcpy(record, &header, sizeof header);
  if (captured > 0) std::memcpy(record + sizeof header, event.payload, captured);

  pcap_pkthdr packet{};
  packet.ts.tv_sec = static_cast<time_t>(header.ts_sec);
  packet.ts.tv_usec = header.ts_usec;
  packet.caplen = static_cast<bpf_u_int32>(sizeof header + captured);
  packet.len = static_cast<bpf_u_int32>(sizeof header + event.payloadLength);
  pcap_dump(reinterpret_cast<u_char *>(dumper), &packet, record);
}

// Caller holds captureMutex.
void closeCapture() {
  capturing.store(false, std::memory_order_relaxed);
  if (dumper != nullptr) pcap_dump_close(dumper);
  if (pcapHandle != nullptr) pcap_close(pcapHandle);
  dumper = nullptr;
  pcapHandle = nullptr;
}

} // namespace

void captureStart() {
  const std::lock_guard<std::mutex> lock(captureMutex);
  if (dumper != nullptr) return;
  const char *path = std::getenv(kCaptureVariable);
  if (path == nullptr || path[0] == '\0') return;
  if (std::strlen(path) >= sizeof capturePath) {
    std::fprintf(stderr, "%s: the file name is too long; the exchange goes on without capture\n",
                 kCaptureVariable);
    return;
  }

  pcapHandle = pcap_open_dead(DLT_USB_LINUX_MMAPPED, kSnapLength);
  if (pcapHandle == nullptr) {
    std::fprintf(stderr, "%s: libpcap cannot make a capture; the exchange goes on without capture\n",
                 kCaptureVariable);
    return;
  }
  // A program that stops and starts communication again keeps one capture of the whole run; a new
  // process starts a new file.
  const bool append = startedBefore && std::strcmp(path, capturePath) == 0;
  dumper = append ? pcap_dump_open_append(pcapHandle, path) : pcap_dump_open(pcapHandle, path);
  if (dumper == nullptr) {
    std::fprintf(stderr, "%s: %s; the exchange goes on without capture\n", kCaptureVariable,
                 pcap_geterr(pcapHandle));
    closeCapture();
    return;
  }
  // The file header goes out at once: even a program that dies before its first exchange leaves
  // a capture that readers open.
  if (pcap_dump_flush(dumper) != 0) {
    std::fprintf(stderr, "%s: %s: %s; the exchange goes on without capture\n", kCaptureVariable, path,
                 std::strerror(errno));
    closeCapture();
    return;
  }
  std::snprintf(capturePath, sizeof capturePath, "%s", path);
  startedBefore = true;
  capturing.store(true, std::memory_order_relaxed);
}

void captureStop() {
  const std::lock_guard<std::mutex> lock(captureMutex);
  closeCapture();
}

CaptureStamp captureSubmitted() { return capturing.load(std::memory_order_relaxed) ? wallClockMicros() : 0; }

void captureTransfer(libusb_device_handle *device, unsigned char endpoint, const unsigned char *data,
                     int requested, int transferred, int result, CaptureStamp submitted) {
  if (!capturing.load(std::memory_order_relaxed) || device == nullptr) return;
  const CaptureStamp completed = wallClockMicros();

  const std::lock_guard<std::mutex> lock(captureMutex);
  if (dumper == nullptr) return;
  libusb_device *usbDevice = libusb_get_device(device);
  const auto bus = static_cast<std::uint16_t>(libusb_get_bus_number(usbDevice));
  const auto address = libusb_get_device_address(usbDevice);
  const std::uint64_t urbId = nextUrbId++;
  const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
  const auto asked = static_cast<std::uint32_t>(requested > 0 ? requested : 0);
  const auto moved = static_cast<std::uint32_t>(transferred > 0 ? transferred : 0);

  writeRecord({urbId, URB_SUBMIT, endpoint, address, bus, submitted != 0 ? submitted : completed,
               kStatusInProgress, asked, data, in ? 0 : asked, in ? kDataInComing : kDataPresent});
  const char completionData = !in ? kDataOutWent : moved > 0 ? kDataPresent : kDataZeroLength;
  writeRecord({urbId, URB_COMPLETE, endpoint, address, bus, completed, urbStatus(result), moved, data,
               in ? moved : 0, completionData});

  if (!in) return;
  if (pcap_dump_flush(dumper) != 0) {
    std::fprintf(stderr, "%s: writing %s failed: %s; the exchange goes on without capture\n",
                 kCaptureVariable, capturePath, std::strerror(errno));
    closeCapture();
  }
}

} // namespace swarmlink
