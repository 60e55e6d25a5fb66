// The traffic capture inside the library: what SWARMLINK_CAPTURE makes of real transfers to the
// virtual base station, read back with libpcap's reader record by record, as usbmon would have
// written them; transfers that fail or come up short; a file that cannot be written; a capture
// that is off; a restart in the same process; and no allocation per transfer.
#include "capture.h"
#include "exchange.h"
#include "library-fixture.h"
#include "swarmlink-lib.h"
#include "temp-dir.h"
#include "virtual-base-station.h"

#include <libusb.h>
#include <pcap/pcap.h>
#include <pcap/usb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// Every allocation of this program is counted while `counting` is set. The sanitizers replace
// malloc themselves, so their builds do without.
namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
} // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCountingAllocations = false;
#else
constexpr bool kCountingAllocations = true;
// glibc's own allocator, under its own names: what the counting versions below hand on to.
extern "C" {
void *__libc_malloc(std::size_t);              // NOLINT(bugprone-reserved-identifier)
void *__libc_calloc(std::size_t, std::size_t); // NOLINT(bugprone-reserved-identifier)
void *__libc_realloc(void *, std::size_t);     // NOLINT(bugprone-reserved-identifier)
void *malloc(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  return __libc_malloc(size);
}
void *calloc(std::size_t n, std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  return __libc_calloc(n, size);
}
void *realloc(void *p, std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  return __libc_realloc(p, size);
}
}
#endif

namespace {

namespace fs = std::filesystem;
using swarmlink::sim::FaultKind;

// One record of a capture file: usbmon's header and the payload after it.
struct Record {
  pcap_usb_header_mmapped header{};
  std::vector<unsigned char> payload;
  std::int64_t stampMicros = 0; // the pcap record's own time stamp
};

struct CaptureFile {
  int linkType = -1;
  std::vector<Record> records;
  std::string error; // empty when the file was read to its end
};

CaptureFile readCapture(const fs::path &path) {
  CaptureFile file;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t *reader = pcap_open_offline(path.c_str(), errbuf);
  if (reader == nullptr) {
    file.error = errbuf;
    return file;
  }
  file.linkType = pcap_datalink(reader);
  pcap_pkthdr *packet = nullptr;
  const u_char *bytes = nullptr;
  int status = 0;
  while ((status = pcap_next_ex(reader, &packet, &bytes)) == 1) {
    Record r;
    if (packet->caplen < sizeof r.header) {
      file.error = "record shorter than usbmon's header";
      break;
    }
    std::memcpy(&r.header, bytes, sizeof r.header);
    r.payload.assign(bytes + sizeof r.header, bytes + packet->caplen);
    r.stampMicros = static_cast<std::int64_t>(packet->ts.tv_sec) * 1000000 + packet->ts.tv_usec;
    file.records.push_back(std::move(r));
  }
  if (status == -1) file.error = pcap_geterr(reader);
  pcap_close(reader);
  return file;
}

// A directory of its own for each test, and SWARMLINK_CAPTURE pointing into it.
class CaptureTest : public WireTest {
 protected:
  void SetUp() override {
    WireTest::SetUp();
    file_ = dir_ / "traffic.pcap";
    ::setenv(swarmlink::kCaptureVariable, file_.c_str(), 1);
  }
  void TearDown() override {
    swarmlink::captureStop();
    ::unsetenv(swarmlink::kCaptureVariable);
    WireTest::TearDown();
  }

  // One exchange as the cycle makes it: 64 bytes out (61 must go), 64 bytes asked back.
  struct Exchange {
    int sent, received;
    std::array<unsigned char, 64> command{}, reply{};
  };
  Exchange exchange(unsigned char seed) {
    Exchange x;
    for (std::size_t i = 0; i < x.command.size(); ++i)
      x.command[i] = static_cast<unsigned char>(seed + 3 * i);
    x.command[0] = 0x27;
    // The exchange's own steps, which hand each transfer to the capture.
    std::copy(x.command.begin(), x.command.end(), swarmlink::TX_buffer);
    x.sent = swarmlink::sendCommandPacket() ? 0 : -1;
    x.received = swarmlink::receiveReplyPacket() == 64 ? 0 : -1;
    std::copy_n(swarmlink::RX_buffer, 64, x.reply.begin());
    return x;
  }

  // The bus and device numbers libusb gives the base station, which the records must carry.
  static std::pair<int, int> busAndDevice() {
    libusb_device_handle *handle = libusb_open_device_with_vid_pid(nullptr, 0x1915, 0x0101);
    if (handle == nullptr) return {-1, -1};
    libusb_device *device = libusb_get_device(handle);
    const std::pair<int, int> numbers{libusb_get_bus_number(device), libusb_get_device_address(device)};
    libusb_close(handle);
    return numbers;
  }

  swarmlink::test::TempDir temp_{"swarmlink-capture"};
  const fs::path dir_ = temp_.path();
  fs::path file_;
};

std::vector<unsigned char> bytesOf(const std::array<unsigned char, 64> &a, std::size_t n) {
  return {a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n)};
}

TEST_F(CaptureTest, WritesEachTransferAsUsbmonsSubmissionAndCompletion) {
  station.setResponder([](std::span<const std::uint8_t> command) {
    std::vector<std::uint8_t> reply(64);
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(command[i] ^ 0x5A);
    return reply;
  });
  swarmlink::captureStart();
  const Exchange x = exchange(7);
  swarmlink::captureStop();
  ASSERT_EQ(x.sent, 0);
  ASSERT_EQ(x.received, 0);

  const CaptureFile file = readCapture(file_);
  ASSERT_EQ(file.error, "");
  EXPECT_EQ(file.linkType, DLT_USB_LINUX_MMAPPED);
  ASSERT_EQ(file.records.size(), 4U);
  const auto [bus, device] = busAndDevice();

  struct Expected {
    char type;
    unsigned char endpoint;
    char dataFlag;
    std::int32_t status;
    std::uint32_t length;
    std::vector<unsigned char> payload;
  };
  const auto received = station.packets().at(0).bytes;
  const std::vector<unsigned char> onTheWire(received.begin(), received.end());
  const Expected expected[4] = {
      {'S', 0x01, 0, -EINPROGRESS, 64, onTheWire}, // the command goes with its submission
      {'C', 0x01, '>', 0, 64, {}},
      {'S', 0x81, '<', -EINPROGRESS, 64, {}},
      {'C', 0x81, 0, 0, 64, bytesOf(x.reply, 64)}, // the reply comes with its completion
  };
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const Record &r = file.records[static_cast<std::size_t>(i)];
    EXPECT_EQ(r.header.event_type, expected[i].type);
    EXPECT_EQ(r.header.transfer_type, URB_BULK);
    EXPECT_EQ(r.header.endpoint_number, expected[i].endpoint);
    EXPECT_EQ(r.header.bus_id, bus);
    EXPECT_EQ(r.header.device_address, device);
    EXPECT_EQ(r.header.setup_flag, '-');
    EXPECT_EQ(r.header.data_flag, expected[i].dataFlag);
    EXPECT_EQ(r.header.status, expected[i].status);
    EXPECT_EQ(r.header.urb_len, expected[i].length);
    EXPECT_EQ(r.header.data_len, expected[i].payload.size());
    EXPECT_EQ(r.payload, expected[i].payload);
    EXPECT_EQ(r.header.xfer_flags, expected[i].endpoint == 0x81 ? 0x200U : 0U);
    EXPECT_EQ(r.header.ts_sec * 1000000 + r.header.ts_usec, r.stampMicros);
  }
  EXPECT_EQ(onTheWire, bytesOf(x.command, 64));
  // Each pair shares its URB id, the two transfers do not, and time runs forward.
  EXPECT_EQ(file.records[0].header.id, file.records[1].header.id);
  EXPECT_EQ(file.records[2].header.id, file.records[3].header.id);
  EXPECT_NE(file.records[0].header.id, file.records[2].header.id);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_LE(file.records[i - 1].stampMicros, file.records[i].stampMicros);
}

// A transfer that fails or comes up short is captured with usbfs's status and what it moved.
struct FaultCase {
  const char *name;
  bool onReply;
  swarmlink::sim::FaultPlan fault;
  std::int32_t status;        // of the faulty transfer's completion
  std::uint32_t moved;        // its length
  std::size_t payloadInReply; // bytes of the reply's completion record
};

class CaptureFaultTest : public CaptureTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(CaptureFaultTest, RecordsTheStatusAndTheBytesThatMoved) {
  const FaultCase &c = GetParam();
  if (c.onReply) {
    station.setInFault(c.fault);
  } else {
    station.setOutFault(c.fault);
  }
  swarmlink::captureStart();
  testing::internal::CaptureStderr(); // the link's message about the fault
  exchange(1);
  testing::internal::GetCapturedStderr();
  swarmlink::captureStop();

  const CaptureFile file = readCapture(file_);
  ASSERT_EQ(file.error, "");
  ASSERT_EQ(file.records.size(), 4U);
  const Record &completion = file.records[c.onReply ? 3 : 1];
  EXPECT_EQ(completion.header.status, c.status);
  EXPECT_EQ(completion.header.urb_len, c.moved);
  EXPECT_EQ(file.records[3].payload.size(), c.payloadInReply);
  EXPECT_EQ(file.records[0].payload.size(), 64U) << "the command submitted is captured whole";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CaptureFaultTest,
    testing::Values(FaultCase{"CommandStalls", false, {FaultKind::Fail}, -EPIPE, 0, 64},
                    FaultCase{"CommandHalfTaken", false, {FaultKind::Short, 1, 32}, 0, 32, 64},
                    FaultCase{"ReplyStalls", true, {FaultKind::Fail}, -EPIPE, 0, 0},
                    FaultCase{"ReplyHalfSent", true, {FaultKind::Short, 1, 32}, 0, 32, 32}),
    [](const testing::TestParamInfo<FaultCase> &param) { return param.param.name; });

TEST_F(CaptureTest, IsOffWithoutTheVariableAndWithAnEmptyOne) {
  for (const bool empty : {false, true}) {
    if (empty) {
      ::setenv(swarmlink::kCaptureVariable, "", 1);
    } else {
      ::unsetenv(swarmlink::kCaptureVariable);
    }
    testing::internal::CaptureStderr();
    swarmlink::captureStart();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const Exchange x = exchange(2);
    swarmlink::captureStop();
    EXPECT_EQ(x.sent, 0);
    EXPECT_EQ(swarmlink::captureSubmitted(), 0) << "no clock is read while no capture runs";
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

// A file that cannot be written: one line on standard error, and the exchange goes on.
TEST_F(CaptureTest, UnwritableFileCostsOneLineAndNothingElse) {
  for (const fs::path &path : {dir_ / "no such directory" / "traffic.pcap", dir_}) {
    SCOPED_TRACE(path.string());
    ::setenv(swarmlink::kCaptureVariable, path.c_str(), 1);
    testing::internal::CaptureStderr();
    swarmlink::captureStart();
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_EQ(printed.rfind("SWARMLINK_CAPTURE: " + path.string() + ": ", 0), 0U) << printed;
    EXPECT_NE(printed.find("; the exchange goes on without capture\n"), std::string::npos) << printed;
    const Exchange x = exchange(3);
    EXPECT_EQ(x.sent, 0);
    EXPECT_EQ(x.received, 0);
    swarmlink::captureStop();
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(CaptureTest, StartingAgainInTheSameProcessAppendsAndANewFileStartsAfresh) {
  swarmlink::captureStart();
  exchange(1);
  swarmlink::captureStop();
  swarmlink::captureStart();
  exchange(2);
  swarmlink::captureStop();
  CaptureFile file = readCapture(file_);
  ASSERT_EQ(file.error, "");
  EXPECT_EQ(file.records.size(), 8U);

  const fs::path other = dir_ / "other.pcap";
  ::setenv(swarmlink::kCaptureVariable, other.c_str(), 1);
  swarmlink::captureStart();
  exchange(3);
  swarmlink::captureStop();
  file = readCapture(other);
  ASSERT_EQ(file.error, "");
  EXPECT_EQ(file.records.size(), 4U);
}

// startCommunication starts the capture and stopCommunication completes it: every packet the
// station received is in the file, with its reply, while application threads write commands.
TEST_F(CaptureTest, CommunicationThreadCapturesEveryExchange) {
  closeCommunication(); // startCommunication opens the link itself
  const int robots[] = {1001, 1002, 1003, 1004, 1005};
  startCommunication(robots, 5);
  std::atomic<bool> done{false};
  std::thread commander([&] {
    for (signed char s = 0; !done.load(); ++s) setLeftSpeed(1001, s);
  });
  EXPECT_TRUE(station.waitForPackets(20, std::chrono::seconds(10)));
  done.store(true);
  commander.join();
  stopCommunication();

  const CaptureFile file = readCapture(file_);
  ASSERT_EQ(file.error, "");
  const auto packets = station.packets();
  ASSERT_EQ(file.records.size(), 4 * packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const Record &command = file.records[4 * i];
    EXPECT_EQ(command.header.endpoint_number, 0x01);
    EXPECT_EQ(command.payload, std::vector<unsigned char>(packets[i].bytes.begin(), packets[i].bytes.end()))
        << "exchange " << i;
    EXPECT_EQ(file.records[4 * i + 3].header.endpoint_number, 0x81);
    EXPECT_EQ(file.records[4 * i + 3].payload.size(), 64U);
  }
}

// The file is readable while the capture runs: every finished exchange is already in it, as a
// crashed program would leave it, and nothing of one whose reply is still to come.
TEST_F(CaptureTest, EveryFinishedExchangeIsInTheFileBeforeStop) {
  swarmlink::captureStart();
  exchange(1);
  exchange(2);
  std::fill_n(swarmlink::TX_buffer, 64, 0);
  swarmlink::TX_buffer[0] = 0x27;
  ASSERT_TRUE(swarmlink::sendCommandPacket());
  const CaptureFile file = readCapture(file_);
  EXPECT_EQ(file.error, "");
  EXPECT_EQ(file.records.size(), 8U);
  EXPECT_EQ(fs::file_size(file_), 24U + 8 * 16 + 8 * 64 + 2 * 64 + 2 * 64);
  swarmlink::captureStop();
  EXPECT_EQ(readCapture(file_).records.size(), 10U) << "stop writes out the command that had no reply";
}

TEST_F(CaptureTest, AllocatesNothingPerTransfer) {
  if (!kCountingAllocations) GTEST_SKIP() << "the sanitizers own malloc";
  libusb_device_handle *handle = libusb_open_device_with_vid_pid(nullptr, 0x1915, 0x0101);
  ASSERT_NE(handle, nullptr);
  swarmlink::captureStart();
  std::array<unsigned char, 64> packet{};
  packet[0] = 0x27;
  allocations.store(0);
  counting.store(true);
  void *volatile probe = std::malloc(16);
  counting.store(false);
  std::free(probe);
  ASSERT_EQ(allocations.exchange(0), 1) << "the counter must see this program's allocations";
  // The capture's own work per transfer, without libusb's (which allocates a transfer per call).
  counting.store(true);
  for (int i = 0; i < 200; ++i) {
    const swarmlink::CaptureStamp submitted = swarmlink::captureSubmitted();
    swarmlink::captureTransfer(handle, 0x01, packet.data(), 64, 64, 0, submitted);
    swarmlink::captureTransfer(handle, 0x81, packet.data(), 64, 64, 0, submitted);
  }
  counting.store(false);
  swarmlink::captureStop();
  libusb_close(handle);
  EXPECT_EQ(allocations.load(), 0);
  EXPECT_EQ(readCapture(file_).records.size(), 800U);
}

} // namespace
