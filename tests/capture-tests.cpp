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

#include <fcntl.h>
#include <libusb.h>
#include <pcap/pcap.h>
#include <pcap/usb.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// While `counting` is set, every allocation of the thread that set it and of the capture's writer
// thread is counted. Other threads of this program are not the capture's: the virtual base
// station's GLib worker allocates when it likes, on a loaded machine inside the counted stretch.
// The sanitizers replace malloc themselves, so their builds do without.
namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
pthread_t countingThread{};

void startCounting() {
  countingThread = pthread_self();
  counting.store(true, std::memory_order_release);
}

bool counted() {
  if (!counting.load(std::memory_order_acquire)) return false;
  if (pthread_equal(pthread_self(), countingThread) != 0) return true;
  char name[16] = {};
  prctl(PR_GET_NAME, name);
  return std::strcmp(name, "swarmlink-pcap") == 0;
}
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
  if (counted()) allocations.fetch_add(1);
  return __libc_malloc(size);
}
void *calloc(std::size_t n, std::size_t size) {
  if (counted()) allocations.fetch_add(1);
  return __libc_calloc(n, size);
}
void *realloc(void *p, std::size_t size) {
  if (counted()) allocations.fetch_add(1);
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

// The capture's writer thread writes the file: waits until it holds `size` bytes.
bool fileReaches(const fs::path &file, std::uintmax_t size,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::error_code ignored;
  while (fs::file_size(file, ignored) < size || ignored) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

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

// Between two starts the file was replaced by something that is no capture of this kind: the
// restart says so and leaves it as it is, rather than append records to it.
TEST_F(CaptureTest, StartingAgainOnAFileThatIsNoLongerOursLeavesItAlone) {
  swarmlink::captureStart();
  exchange(1);
  swarmlink::captureStop();
  const std::string other(100, 'x');
  std::ofstream(file_, std::ios::binary) << other;
  testing::internal::CaptureStderr();
  swarmlink::captureStart();
  exchange(2);
  swarmlink::captureStop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "SWARMLINK_CAPTURE: " + file_.string() +
                ": not a capture of this kind to append to; the exchange goes on without capture\n");
  std::ifstream in(file_, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), other);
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

// The file is readable while the capture runs: every finished exchange gets into it without a
// stop, as a crashed program would leave it, and nothing of one whose reply is still to come.
TEST_F(CaptureTest, EveryFinishedExchangeIsInTheFileBeforeStop) {
  swarmlink::captureStart();
  exchange(1);
  exchange(2);
  std::fill_n(swarmlink::TX_buffer, 64, 0);
  swarmlink::TX_buffer[0] = 0x27;
  ASSERT_TRUE(swarmlink::sendCommandPacket());
  constexpr std::uintmax_t kTwoExchanges = 24U + 8 * 16 + 8 * 64 + 2 * 64 + 2 * 64;
  EXPECT_TRUE(fileReaches(file_, kTwoExchanges)) << "the writer wrote " << fs::file_size(file_) << " bytes";
  const CaptureFile file = readCapture(file_);
  EXPECT_EQ(file.error, "");
  EXPECT_EQ(file.records.size(), 8U);
  EXPECT_EQ(fs::file_size(file_), kTwoExchanges);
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
  startCounting();
  void *volatile probe = std::malloc(16);
  counting.store(false);
  std::free(probe);
  ASSERT_EQ(allocations.exchange(0), 1) << "the counter must see this program's allocations";
  // The capture's own work per transfer, without libusb's (which allocates a transfer per call),
  // and its writer's, until the file holds it all.
  startCounting();
  for (int i = 0; i < 200; ++i) {
    const swarmlink::CaptureStamp submitted = swarmlink::captureSubmitted();
    swarmlink::captureTransfer(handle, 0x01, packet.data(), 64, 64, 0, submitted);
    swarmlink::captureTransfer(handle, 0x81, packet.data(), 64, 64, 0, submitted);
  }
  const bool written = fileReaches(file_, 24 + 200 * 448);
  counting.store(false);
  EXPECT_TRUE(written);
  swarmlink::captureStop();
  libusb_close(handle);
  EXPECT_EQ(allocations.load(), 0);
  EXPECT_EQ(readCapture(file_).records.size(), 800U);
}

// ---------------------------------------------------------------------------------------------
// What the capture must never do to the exchange: wait for a pipe, die of one, write over another
// program's capture, leave half a record when the disk is full
// ---------------------------------------------------------------------------------------------

using namespace std::chrono_literals;

// Runs `call` on a thread of its own and reports whether it returned within `limit`. When it has
// not, the fault is shown and `release` is called until it returns, so that the test can end.
bool returnsWithin(std::chrono::seconds limit, const std::function<void()> &call,
                   const std::function<void()> &release) {
  std::packaged_task<void()> task(call);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  const bool prompt = done.wait_for(limit) == std::future_status::ready;
  while (done.wait_for(10ms) != std::future_status::ready) release();
  runner.join();
  return prompt;
}

// Reads whatever a non-blocking descriptor holds now.
std::string drain(int fd) {
  std::string bytes;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    bytes.append(chunk, static_cast<std::size_t>(n));
  return bytes;
}

std::vector<std::string> linesAbout(const std::string &printed, const std::string &what) {
  std::vector<std::string> lines;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Records in the order usbmon writes an exchange: the command's submission and completion, then
// the reply's. A record pair that lost its partner or a reply without its command shows here.
std::string endpointsOf(const CaptureFile &file) {
  std::string order;
  for (const Record &r : file.records) {
    order += r.header.endpoint_number == 0x01 ? 'O' : 'I';
    order += static_cast<char>(r.header.event_type);
  }
  return order;
}

class CaptureFifoTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    fifo_ = dir_ / "traffic.fifo";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0) << std::strerror(errno);
    ::setenv(swarmlink::kCaptureVariable, fifo_.c_str(), 1);
    closeCommunication(); // startCommunication opens the link itself
  }
  void TearDown() override {
    if (reader_ >= 0) ::close(reader_);
    CaptureTest::TearDown();
  }
  void openReader() {
    reader_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader_, 0) << std::strerror(errno);
  }

  const int robots_[4] = {1001, 1002, 1003, 1004};
  fs::path fifo_;
  int reader_ = -1;
};

// Opening a FIFO for writing waits for a reader; the capture must not, and says why it is off.
TEST_F(CaptureFifoTest, ThatNobodyReadsIsRefusedAtOnce) {
  testing::internal::CaptureStderr();
  const bool prompt = returnsWithin(
      10s, [&] { startCommunication(robots_, 4); },
      [&] {
        // Straight to the kernel: umockdev's preload library serialises open(), and a capture
        // waiting in open() for a reader holds its lock.
        if (reader_ < 0)
          reader_ = static_cast<int>(
              ::syscall(SYS_openat, AT_FDCWD, fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        drain(reader_);
      });
  EXPECT_TRUE(prompt) << "startCommunication waited for a program to read the FIFO";
  EXPECT_TRUE(station.waitForPackets(20, 30s)) << "the exchange runs without capture";
  EXPECT_TRUE(returnsWithin(10s, stopCommunication, [&] { drain(reader_); }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "SWARMLINK_CAPTURE: " + fifo_.string() +
                ": no program reads this pipe; the exchange goes on without capture\n");
}

// A reader that opened the FIFO and never reads: the pipe fills after some 146 exchanges (64 KiB
// of 448 bytes each), and from then on the capture drops what does not fit, while the exchange
// and stop go on as without capture. What reached the pipe and what was dropped add up.
TEST_F(CaptureFifoTest, WhoseReaderNeverReadsStallsNeitherTheExchangeNorStop) {
  openReader();
  std::string piped;
  testing::internal::CaptureStderr();
  startCommunication(robots_, 4);
  const bool exchanging = station.waitForPackets(600, 30s);
  const int state = getCommunicationState();
  const bool prompt = returnsWithin(10s, stopCommunication, [&] { piped += drain(reader_); });
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(exchanging) << "the exchange stalled after " << station.packets().size() << " packets";
  EXPECT_EQ(state, SWARMLINK_RUNNING);
  EXPECT_TRUE(prompt) << "stopCommunication waited for the FIFO's reader";

  const auto lines = linesAbout(printed, "SWARMLINK_CAPTURE");
  ASSERT_EQ(lines.size(), 1U) << printed;
  const std::string prefix = "SWARMLINK_CAPTURE: " + fifo_.string() + ": ";
  const std::string suffix = " records dropped: writing fell behind the exchange";
  ASSERT_EQ(lines[0].rfind(prefix, 0), 0U) << lines[0];
  ASSERT_GT(lines[0].size(), prefix.size() + suffix.size()) << lines[0];
  ASSERT_EQ(lines[0].substr(lines[0].size() - suffix.size()), suffix) << lines[0];
  const long dropped = std::stol(lines[0].substr(prefix.size()));
  EXPECT_GT(dropped, 0);

  piped += drain(reader_);
  const fs::path copy = dir_ / "piped.pcap";
  std::ofstream(copy, std::ios::binary) << piped;
  const CaptureFile file = readCapture(copy);
  EXPECT_EQ(file.error, "") << "the pipe holds whole records only";
  EXPECT_GE(file.records.size(), 4U) << "the reader got the first exchanges";
  const std::string order = endpointsOf(file);
  for (std::size_t i = 0; i + 8 <= order.size(); i += 8)
    ASSERT_EQ(order.substr(i, 8), "OSOCISIC") << "record " << i / 2;
  EXPECT_EQ(static_cast<long>(file.records.size()) + dropped,
            4 * static_cast<long>(station.packets().size()));
}

// A reader that goes away: writing to the pipe raises SIGPIPE, whose default action ends the
// process (swarmsim ignores it, so its programs never show this). The capture ends with one line;
// the exchange and the process go on.
TEST_F(CaptureFifoTest, WhoseReaderGoesAwayEndsTheCaptureWithOneLineAndNotTheProcess) {
  struct sigaction defaultAction {};
  struct sigaction before {};
  defaultAction.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &defaultAction, &before), 0);
  openReader();
  testing::internal::CaptureStderr();
  startCommunication(robots_, 4);
  std::string piped;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (piped.size() < 24 + 10 * 448 && std::chrono::steady_clock::now() < deadline) {
    piped += drain(reader_);
    std::this_thread::sleep_for(1ms);
  }
  ::close(reader_);
  reader_ = -1;
  const std::size_t atClose = station.packets().size();
  const bool exchanging = station.waitForPackets(atClose + 100, 30s);
  const bool prompt = returnsWithin(10s, stopCommunication, [] {});
  const std::string printed = testing::internal::GetCapturedStderr();
  sigset_t pending;
  ::sigpending(&pending);
  const bool sigpipePending = ::sigismember(&pending, SIGPIPE) == 1;
  ::sigaction(SIGPIPE, &before, nullptr);

  EXPECT_GE(piped.size(), 24U + 10 * 448) << "the reader got the capture while it read";
  EXPECT_TRUE(exchanging) << "the exchange stopped when the reader went away";
  EXPECT_TRUE(prompt);
  EXPECT_EQ(linesAbout(printed, "SWARMLINK_CAPTURE"),
            std::vector<std::string>{"SWARMLINK_CAPTURE: writing " + fifo_.string() +
                                     " failed: Broken pipe; the exchange goes on without capture"})
      << printed;
  EXPECT_FALSE(sigpipePending) << "the capture's SIGPIPE is left for the application";
}

// Another program captures to the file (it holds the lock): the capture says so in one line and
// leaves the file as it is, and takes it once the other program is done.
TEST_F(CaptureTest, AFileAnotherProgramCapturesToIsLeftAlone) {
  const std::string theirs = "the other program's capture, which must stay as it is";
  std::ofstream(file_, std::ios::binary) << theirs;
  const int other = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  testing::internal::CaptureStderr();
  swarmlink::captureStart();
  const Exchange x = exchange(1);
  swarmlink::captureStop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "SWARMLINK_CAPTURE: " + file_.string() +
                ": in use by another capture; the exchange goes on without capture\n");
  EXPECT_EQ(x.sent, 0);
  std::ifstream in(file_, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), theirs);
  ::close(other);

  swarmlink::captureStart();
  exchange(2);
  swarmlink::captureStop();
  const CaptureFile file = readCapture(file_);
  EXPECT_EQ(file.error, "");
  EXPECT_EQ(file.records.size(), 4U);
}

// Ways to make the file's writes fail part of the way through, as a full disk does.
enum class FullDisk { FileSizeLimit, SmallTmpfs };

// A tmpfs of 16 KiB mounted over a directory for one test (root only), unmounted after it.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const fs::path &where) : where_(where) {
    fs::create_directory(where_);
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,mode=0700") == 0;
    error_ = mounted_ ? "" : std::strerror(errno);
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs &) = delete;
  SmallTmpfs &operator=(const SmallTmpfs &) = delete;
  bool mounted() const { return mounted_; }
  const std::string &error() const { return error_; }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string error_;
};

// The file size limit for this process while it lives. The capture's writer blocks SIGXFSZ, the
// signal the limit raises, so the write fails with EFBIG and nothing dies.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    rlimit limited = before_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() { lift(); }
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;
  void lift() { ::setrlimit(RLIMIT_FSIZE, &before_); }

 private:
  rlimit before_{};
};

class CaptureDiskFullTest : public CaptureTest, public testing::WithParamInterface<FullDisk> {};

// The failing write leaves the file at its last whole record (libpcap's reader, as tshark's,
// reports half a record as cut short), and a start in the same process appends after it.
TEST_P(CaptureDiskFullTest, LeavesTheFileAtItsLastWholeRecordAndARestartAppendsAfterIt) {
  fs::path file = file_;
  std::optional<SmallTmpfs> tmpfs;
  std::optional<FileSizeLimit> limit;
  fs::path filler;
  std::string reason;
  if (GetParam() == FullDisk::SmallTmpfs) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    tmpfs.emplace(dir_ / "small");
    if (!tmpfs->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs->error();
    file = dir_ / "small" / "traffic.pcap";
    filler = dir_ / "small" / "filler";
    std::ofstream(filler, std::ios::binary) << std::string(8192, 'x'); // the capture gets the rest
    reason = "No space left on device";
  } else {
    reason = "File too large";
  }
  ::setenv(swarmlink::kCaptureVariable, file.c_str(), 1);

  testing::internal::CaptureStderr();
  swarmlink::captureStart();
  // Five exchanges and 200 bytes into the sixth: its command's submission record (144 bytes) fits.
  if (GetParam() == FullDisk::FileSizeLimit) limit.emplace(24 + 5 * 448 + 200);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (unsigned char seed = 0;
       swarmlink::captureSubmitted() != 0 && std::chrono::steady_clock::now() < deadline; ++seed) {
    exchange(seed);
    std::this_thread::sleep_for(1ms); // lets the writer keep up, so that each write is one exchange
  }
  const bool failed = swarmlink::captureSubmitted() == 0;
  if (limit) limit->lift();
  if (!filler.empty()) fs::remove(filler);
  swarmlink::captureStop();
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed) << "the file never filled up";
  EXPECT_EQ(linesAbout(printed, "SWARMLINK_CAPTURE"),
            std::vector<std::string>{"SWARMLINK_CAPTURE: writing " + file.string() + " failed: " + reason +
                                     "; the exchange goes on without capture"})
      << printed;

  const CaptureFile full = readCapture(file);
  EXPECT_EQ(full.error, "") << "the file ends with half a record";
  ASSERT_GE(full.records.size(), 4U);
  std::uintmax_t wholeRecords = 24;
  for (const Record &r : full.records) wholeRecords += 16 + sizeof r.header + r.payload.size();
  EXPECT_EQ(fs::file_size(file), wholeRecords);
  if (GetParam() == FullDisk::FileSizeLimit) {
    EXPECT_EQ(endpointsOf(full), "OSOCISIC"
                                 "OSOCISIC"
                                 "OSOCISIC"
                                 "OSOCISIC"
                                 "OSOCISIC"
                                 "OS");
  }

  swarmlink::captureStart();
  for (unsigned char seed = 0; seed < 5; ++seed) exchange(seed);
  swarmlink::captureStop();
  const CaptureFile appended = readCapture(file);
  EXPECT_EQ(appended.error, "") << "the restart appended after half a record";
  ASSERT_EQ(appended.records.size(), full.records.size() + 20);
  for (std::size_t i = 0; i < full.records.size(); ++i) {
    EXPECT_EQ(appended.records[i].header.id, full.records[i].header.id) << "record " << i;
  }
  EXPECT_EQ(endpointsOf(appended).substr(2 * full.records.size()),
            "OSOCISICOSOCISICOSOCISICOSOCISICOSOCISIC");
}

INSTANTIATE_TEST_SUITE_P(Ways, CaptureDiskFullTest,
                         testing::Values(FullDisk::FileSizeLimit, FullDisk::SmallTmpfs),
                         [](const testing::TestParamInfo<FullDisk> &param) {
                           return param.param == FullDisk::FileSizeLimit ? "FileSizeLimit" : "SmallTmpfs";
                         });

} // namespace
