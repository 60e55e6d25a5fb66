// Traffic capture in the kernel's usbmon form, written with libpcap by a thread of its own.
//
// usbmon sees every USB request block (URB) twice: when it is submitted and when it completes. For
// a bulk OUT transfer the data travels with the submission, for a bulk IN transfer with the
// completion; the other record of each pair carries only lengths, status and time. The capture
// writes both records of each transfer with the same URB id, so that Wireshark pairs them and
// shows the transfer's duration, exactly as it does for a capture taken with `tshark -i usbmonN`.
//
// The exchange never waits on the file. The communication thread copies each finished transfer
// into a slot of a fixed ring and goes on; the writer thread turns the slots into pcap records
// with libpcap and writes them out. The ring holds about two seconds of traffic; when the writer
// falls further behind (a slow disk, a pipe whose reader does not read), transfers are dropped
// and counted, and stop prints the count once. A command and its reply are kept or dropped
// together, so that every reply in the file follows the command it answers.
//
// What the writer writes always ends at a whole record:
// - a regular file is locked (flock) for the capture's life, so a second program capturing to it
//   says so and runs without capture instead of writing over it; a write that fails part of the
//   way (a full disk, a file size limit) is cut back to the last whole record, and a later start
//   in this process appends after it;
// - anything else (a FIFO, a character device) is written without blocking: a FIFO that no
//   program reads is refused at once, and records go out in writes of whole records of at most
//   PIPE_BUF bytes, which a pipe takes whole or not at all. A reader that is gone ends the capture
//   with one line: the writer blocks SIGPIPE (and SIGXFSZ, a file size limit's signal), both
//   directed at the thread that wrote, so neither can kill the program.
//
// Durability: a reply publishes its exchange, and the writer, which wakes every 10 ms by itself,
// writes it out then; a program that dies leaves every exchange but those of its last 10 ms or
// so. The communication thread does not wake the writer: a wake-up is a system call, and on a
// virtual machine a cross-CPU interrupt, which cost some 15 us per cycle here against 1 us for the
// copy (docs/performance.md). A command whose reply is still awaited (at most the link's 5 s
// time-out) is written with that reply.
//
// Nothing is allocated after captureStart: the ring, the writer's staging buffer and the record
// being built are fixed arrays.
#include "capture.h"

#include <libusb.h>
#include <pcap/pcap.h>
#include <pcap/usb.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace swarmlink {
namespace {

static_assert(sizeof(pcap_usb_header_mmapped) == 64, "usbmon's mmapped header is 64 bytes");

// A reply is 64 bytes; a caller that reads more gets its first bytes captured and the rest
// counted. The snapshot length in the file header says so to the reader.
constexpr std::uint32_t kMaxCapturedPayload = 1024;
constexpr int kSnapLength = static_cast<int>(sizeof(pcap_usb_header_mmapped) + kMaxCapturedPayload);

// pcap's file header, and the header before each record in the file.
constexpr std::size_t kFileHeaderBytes = 24;
constexpr std::size_t kRecordHeaderBytes = 16;
// One transfer becomes two records; only one of them carries data.
constexpr std::size_t kMaxTransferBytes =
    2 * (kRecordHeaderBytes + sizeof(pcap_usb_header_mmapped)) + kMaxCapturedPayload;
static_assert(kRecordHeaderBytes + sizeof(pcap_usb_header_mmapped) + kMaxCapturedPayload <= PIPE_BUF,
              "a record fits one write that a pipe takes whole");

// 1024 transfers: two seconds of exchanges at 4 ms. A power of two, so that the free-running
// 32-bit indices below stay right when they wrap.
constexpr std::uint32_t kQueueSlots = 1024;
static_assert((kQueueSlots & (kQueueSlots - 1)) == 0);

// What the writer stages between writes: whole records, at least one transfer's.
constexpr std::size_t kStagingBytes = std::size_t{64} * 1024;
constexpr std::size_t kMaxStagedRecords =
    1 + kStagingBytes / (kRecordHeaderBytes + sizeof(pcap_usb_header_mmapped));

// How often the writer looks for published exchanges.
constexpr int kWriterTickMs = 10;
// How long stop lets a pipe's reader take what is left before it is dropped.
constexpr auto kStreamStopGrace = std::chrono::milliseconds(250);

// Values usbmon puts into its header.
constexpr char kNoSetupPacket = '-';
constexpr char kDataPresent = 0;
constexpr char kDataInComing = '<'; // IN submission: the data comes with the completion
constexpr char kDataOutWent = '>';  // OUT completion: the data went with the submission
constexpr char kDataZeroLength = '=';
constexpr std::uint32_t kUrbDirIn = 0x0200; // the kernel's URB_DIR_IN transfer flag
constexpr std::int32_t kStatusInProgress = -EINPROGRESS;

// One finished transfer as the communication thread hands it over.
struct QueuedTransfer {
  std::uint64_t urbId;
  CaptureStamp submitted;
  CaptureStamp completed;
  std::int32_t status;
  std::uint32_t asked; // bytes asked for
  std::uint32_t moved; // bytes moved
  std::uint16_t bus;
  std::uint8_t device;
  unsigned char endpoint;
  unsigned char data[kMaxCapturedPayload]; // what went out (OUT) or came in (IN), cut to the snapshot
};

// ---- Shared between the transfers' side and the writer ------------------------------------------

// Guards the session: start, stop, fork, and the transfers' side of the ring (the slot being
// filled, the URB ids, the drop count). Never held while writing to the file: the writer does not
// take it, so a transfer waits at most for another transfer's copy into the ring.
std::mutex captureMutex;

// Whether transfers are captured: read without the lock on every transfer, so that no capture
// costs one load. Relaxed: the lock and the ring's indices order everything else.
std::atomic<bool> capturing{false};

QueuedTransfer ring[kQueueSlots];
std::uint32_t queued = 0;                // slots filled; under captureMutex
std::atomic<std::uint32_t> published{0}; // the writer may take the slots before this (release)
std::atomic<std::uint32_t> taken{0};     // the writer has copied the slots before this (release)
std::uint64_t nextUrbId = 1;             // under captureMutex
std::uint64_t droppedRecords = 0;        // under captureMutex
bool dropReply = false;                  // the last command was dropped: so is its reply

// Wakes the writer at stop. Non-blocking: a write to it never waits.
int wakeFd = -1;
std::atomic<bool> stopRequested{false};

// ---- The session, set up by captureStart; the writer's while it runs ------------------------------

pcap_t *pcapHandle = nullptr;
pcap_dumper_t *dumper = nullptr;
int fileFd = -1;
bool stream = false; // not a regular file: written without blocking, never appended to
char capturePath[PATH_MAX] = {};
bool startedBefore = false; // capturePath holds the file of an earlier start of this process
// After a failed write whose cut back to the last whole record failed too: where the file must be
// cut before it is appended to again.
off_t pendingCut = -1;
pthread_t writerThread{};
bool writerRunning = false;
// In a child made by fork(): the session above is the parent's copy; the child writes nothing of
// it and only lets it go.
bool inheritedFromParent = false;

// The writer's staging: whole records, and where each one ends.
struct Staging {
  unsigned char bytes[kStagingBytes];
  std::size_t end = 0;  // bytes staged
  std::size_t sent = 0; // of which written out
  std::uint32_t recordEnds[kMaxStagedRecords];
  std::uint32_t records = 0;
  std::uint32_t nextRecord = 0; // the first record not wholly written
  bool header = false;          // record 0 is the file header
  off_t fileOffset = 0;         // where bytes[0] goes in a regular file

  std::size_t room() const { return sizeof bytes - end; }
  void recordEnded() { recordEnds[records++] = static_cast<std::uint32_t>(end); }
  // Records staged and not written, the file header apart.
  std::uint64_t unwrittenRecords() const {
    return records - nextRecord - (header && nextRecord == 0 ? 1 : 0);
  }
  // Everything staged is out: the next bytes follow it in the file.
  void clear() {
    fileOffset += static_cast<off_t>(end);
    end = sent = 0;
    records = nextRecord = 0;
    header = false;
  }
  void reset() {
    clear();
    fileOffset = 0;
  }
};
Staging staging;
std::uint64_t writerDropped = 0; // records the writer gave up at stop; the writer's while it runs
unsigned char record[sizeof(pcap_usb_header_mmapped) + kMaxCapturedPayload]; // the writer's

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

void wakeWriter() {
  const std::uint64_t one = 1;
  if (write(wakeFd, &one, sizeof one) < 0) {} // full only after 2^64 - 1 of them
}

// libpcap writes through stdio; this stream puts what it writes into the staging buffer, so that
// the writer decides what reaches the file and when. The writer leaves room for a whole transfer
// before it formats one, so the stream never refuses.
ssize_t stageBytes(void * /*cookie*/, const char *bytes, std::size_t size) {
  if (size > staging.room()) return 0;
  std::memcpy(staging.bytes + staging.end, bytes, size);
  staging.end += size;
  return static_cast<ssize_t>(size);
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

void stageRecord(const Event &event) {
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
  staging.recordEnded();
}

void stageTransfer(const QueuedTransfer &t) {
  const bool in = (t.endpoint & LIBUSB_ENDPOINT_IN) != 0;
  stageRecord({t.urbId, URB_SUBMIT, t.endpoint, t.device, t.bus, t.submitted != 0 ? t.submitted : t.completed,
               kStatusInProgress, t.asked, t.data, in ? 0 : t.asked, in ? kDataInComing : kDataPresent});
  const char completionData = !in ? kDataOutWent : t.moved > 0 ? kDataPresent : kDataZeroLength;
  stageRecord({t.urbId, URB_COMPLETE, t.endpoint, t.device, t.bus, t.completed, t.status, t.moved, t.data,
               in ? t.moved : 0, completionData});
}

// Moves published transfers into the staging buffer while there is room for them.
void stagePublished() {
  const std::uint32_t until = published.load(std::memory_order_acquire);
  std::uint32_t next = taken.load(std::memory_order_relaxed);
  while (next != until && staging.room() >= kMaxTransferBytes && staging.records + 2 <= kMaxStagedRecords) {
    stageTransfer(ring[next % kQueueSlots]);
    taken.store(++next, std::memory_order_release);
  }
}

struct Outcome {
  enum Kind { Done, Blocked, Failed } kind;
  int error = 0;
};

// Takes the signal that the failed write directed at this thread, which has it blocked.
void takeWriteSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  sigaddset(&signals, SIGXFSZ);
  const timespec now{0, 0};
  while (sigtimedwait(&signals, nullptr, &now) > 0) {}
}

// A regular file: everything staged, at its place; on a failure the file is cut back to the last
// whole record that went out.
Outcome writeToFile() {
  while (staging.sent < staging.end) {
    const ssize_t n = pwrite(fileFd, staging.bytes + staging.sent, staging.end - staging.sent,
                             staging.fileOffset + static_cast<off_t>(staging.sent));
    if (n > 0) {
      staging.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : EIO;
    takeWriteSignals();
    std::size_t whole = 0;
    for (std::uint32_t k = 0; k < staging.records && staging.recordEnds[k] <= staging.sent; ++k)
      whole = staging.recordEnds[k];
    const off_t cut = staging.fileOffset + static_cast<off_t>(whole);
    pendingCut = ftruncate(fileFd, cut) == 0 ? -1 : cut;
    return {Outcome::Failed, error};
  }
  staging.clear();
  return {Outcome::Done};
}

// A pipe or device: whole records, in writes of at most PIPE_BUF bytes, without waiting.
Outcome writeToStream() {
  while (staging.nextRecord < staging.records) {
    std::size_t chunkEnd = staging.recordEnds[staging.nextRecord];
    for (std::uint32_t k = staging.nextRecord + 1;
         k < staging.records && staging.recordEnds[k] - staging.sent <= PIPE_BUF; ++k)
      chunkEnd = staging.recordEnds[k];
    const ssize_t n = write(fileFd, staging.bytes + staging.sent, chunkEnd - staging.sent);
    if (n > 0) {
      staging.sent += static_cast<std::size_t>(n);
      while (staging.nextRecord < staging.records && staging.recordEnds[staging.nextRecord] <= staging.sent)
        ++staging.nextRecord;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {Outcome::Blocked};
    const int error = n < 0 ? errno : EIO;
    takeWriteSignals();
    return {Outcome::Failed, error};
  }
  staging.clear();
  return {Outcome::Done};
}

Outcome writeStaged() { return stream ? writeToStream() : writeToFile(); }

void *writerMain(void * /*arg*/) {
  pthread_setname_np(pthread_self(), "swarmlink-pcap");
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  sigaddset(&signals, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  using Clock = std::chrono::steady_clock;
  Clock::time_point giveUpAt{};
  for (;;) {
    // Read before the ring: once the stop is seen, so is everything stop published before it.
    const bool stopping = stopRequested.load(std::memory_order_acquire);
    if (stopping && giveUpAt == Clock::time_point{}) giveUpAt = Clock::now() + kStreamStopGrace;
    stagePublished();
    const Outcome outcome = writeStaged();
    if (outcome.kind == Outcome::Failed) {
      capturing.store(false, std::memory_order_relaxed);
      std::fprintf(stderr, "%s: writing %s failed: %s; the exchange goes on without capture\n",
                   kCaptureVariable, capturePath, std::strerror(outcome.error));
      return nullptr;
    }
    const bool drained = outcome.kind == Outcome::Done &&
                         taken.load(std::memory_order_relaxed) == published.load(std::memory_order_acquire);
    if (stopping && drained) return nullptr;
    if (stopping && outcome.kind == Outcome::Blocked && Clock::now() >= giveUpAt) {
      writerDropped += staging.unwrittenRecords() + 2ULL * (published.load(std::memory_order_acquire) -
                                                            taken.load(std::memory_order_relaxed));
      return nullptr;
    }
    if (outcome.kind == Outcome::Done && !drained) continue; // the staging was full
    pollfd waits[2] = {{wakeFd, POLLIN, 0}, {fileFd, POLLOUT, 0}};
    int timeoutMs = kWriterTickMs;
    if (stopping) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUpAt - Clock::now()).count();
      timeoutMs = static_cast<int>(left > 0 ? left : 0);
    }
    poll(waits, outcome.kind == Outcome::Blocked ? 2 : 1, timeoutMs);
    std::uint64_t wakeups = 0;
    if (read(wakeFd, &wakeups, sizeof wakeups) < 0) {} // EAGAIN: woken by the file or the tick
  }
}

// ---- Session set-up and tear-down; callers hold captureMutex --------------------------------------

void refuse(const char *path, const char *reason) {
  std::fprintf(stderr, "%s: %s: %s; the exchange goes on without capture\n", kCaptureVariable, path, reason);
}

void closeSession() {
  capturing.store(false, std::memory_order_relaxed);
  if (dumper != nullptr) pcap_dump_close(dumper); // closes the staging stream; writes nothing
  if (pcapHandle != nullptr) pcap_close(pcapHandle);
  if (fileFd >= 0) close(fileFd); // and with it the lock
  if (wakeFd >= 0) close(wakeFd);
  dumper = nullptr;
  pcapHandle = nullptr;
  fileFd = wakeFd = -1;
  staging.reset();
  inheritedFromParent = false;
}

// A regular file that this process captured to before: its header must be the one libpcap just
// staged, and the new records go after the last whole one.
bool prepareAppend(const char *path, const struct stat &file) {
  const off_t size = file.st_size;
  if (size == 0) return true; // emptied since: a fresh capture, header first
  unsigned char header[kFileHeaderBytes];
  if (size < static_cast<off_t>(kFileHeaderBytes) ||
      pread(fileFd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header, staging.bytes, sizeof header) != 0) {
    refuse(path, "not a capture of this kind to append to");
    return false;
  }
  off_t end = size;
  if (pendingCut >= static_cast<off_t>(kFileHeaderBytes) && pendingCut < size &&
      ftruncate(fileFd, pendingCut) == 0)
    end = pendingCut;
  pendingCut = -1;
  staging.clear(); // the header is there already
  staging.fileOffset = end;
  return true;
}

bool openSession(const char *path) {
  // Without O_TRUNC: the lock comes first. O_NONBLOCK: opening a FIFO that nobody reads fails at
  // once (ENXIO) instead of waiting for a reader.
  fileFd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fileFd < 0) {
    refuse(path, errno == ENXIO ? "no program reads this pipe" : std::strerror(errno));
    return false;
  }
  struct stat file {};
  if (fstat(fileFd, &file) != 0) {
    refuse(path, std::strerror(errno));
    return false;
  }
  stream = !S_ISREG(file.st_mode);
  if (!stream) {
    // A regular file is opened again for reading too (its header is checked before appending),
    // which a FIFO must not be: that would make this process its reader. Before the lock: on a
    // file system that emulates flock with POSIX locks, any close would drop it. A file this
    // process may write but not read keeps the first descriptor (and cannot be appended to).
    const int both = open(path, O_RDWR | O_CLOEXEC);
    struct stat again {};
    if (both >= 0 && fstat(both, &again) == 0 && again.st_dev == file.st_dev && again.st_ino == file.st_ino) {
      close(fileFd);
      fileFd = both;
    } else if (both >= 0) {
      close(both);
    }
  }
  // A file system without locks still gets the capture; only another holder stops it.
  if (flock(fileFd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    refuse(path, "in use by another capture");
    return false;
  }

  pcapHandle = pcap_open_dead(DLT_USB_LINUX_MMAPPED, kSnapLength);
  FILE *stagingStream = fopencookie(nullptr, "w", {nullptr, stageBytes, nullptr, nullptr});
  if (pcapHandle == nullptr || stagingStream == nullptr || setvbuf(stagingStream, nullptr, _IONBF, 0) != 0) {
    if (stagingStream != nullptr) std::fclose(stagingStream);
    refuse(path, "libpcap cannot make a capture");
    return false;
  }
  dumper = pcap_dump_fopen(pcapHandle, stagingStream); // stages the file header
  if (dumper == nullptr) {
    std::fclose(stagingStream);
    refuse(path, pcap_geterr(pcapHandle));
    return false;
  }
  staging.recordEnded();
  staging.header = true;

  if (stream) return true; // the writer sends the header first
  // A program that stops and starts communication again keeps one capture of the whole run; a new
  // process starts a new file.
  if (startedBefore && std::strcmp(path, capturePath) == 0) {
    if (!prepareAppend(path, file)) return false;
  } else if (ftruncate(fileFd, 0) != 0) {
    refuse(path, std::strerror(errno));
    return false;
  }
  // The file header goes out at once: even a program that dies before its first exchange leaves
  // a capture that readers open.
  const Outcome header = writeStaged();
  if (header.kind == Outcome::Failed) {
    refuse(path, std::strerror(header.error));
    return false;
  }
  return true;
}

} // namespace

void captureStart() {
  const std::lock_guard<std::mutex> lock(captureMutex);
  if (inheritedFromParent) closeSession();
  if (dumper != nullptr) return;
  const char *path = std::getenv(kCaptureVariable);
  if (path == nullptr || path[0] == '\0') return;
  if (std::strlen(path) >= sizeof capturePath) {
    std::fprintf(stderr, "%s: the file name is too long; the exchange goes on without capture\n",
                 kCaptureVariable);
    return;
  }
  if (!openSession(path)) {
    closeSession();
    return;
  }
  std::snprintf(capturePath, sizeof capturePath, "%s", path);
  startedBefore = true;

  queued = 0;
  published.store(0, std::memory_order_relaxed);
  taken.store(0, std::memory_order_relaxed);
  droppedRecords = 0;
  dropReply = false;
  writerDropped = 0;
  stopRequested.store(false, std::memory_order_relaxed);
  wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The writer takes this thread's signal mask, as the communication thread does; it blocks only
  // the two signals a write can raise, itself.
  if (wakeFd < 0 || pthread_create(&writerThread, nullptr, writerMain, nullptr) != 0) {
    refuse(path, "the writer thread cannot start");
    closeSession();
    return;
  }
  writerRunning = true;
  capturing.store(true, std::memory_order_relaxed);
}

void captureStop() {
  const std::lock_guard<std::mutex> lock(captureMutex);
  capturing.store(false, std::memory_order_relaxed);
  if (writerRunning) {
    published.store(queued, std::memory_order_release); // a command still without its reply too
    stopRequested.store(true, std::memory_order_release);
    wakeWriter();
    pthread_join(writerThread, nullptr);
    writerRunning = false;
  }
  const std::uint64_t dropped = inheritedFromParent ? 0 : droppedRecords + writerDropped;
  if (dropped > 0) {
    std::fprintf(stderr, "%s: %s: %llu records dropped: writing fell behind the exchange\n", kCaptureVariable,
                 capturePath, static_cast<unsigned long long>(dropped));
  }
  droppedRecords = writerDropped = 0;
  closeSession();
}

CaptureStamp captureSubmitted() { return capturing.load(std::memory_order_relaxed) ? wallClockMicros() : 0; }

void captureTransfer(libusb_device_handle *device, unsigned char endpoint, const unsigned char *data,
                     int requested, int transferred, int result, CaptureStamp submitted) {
  if (!capturing.load(std::memory_order_relaxed) || device == nullptr) return;
  const CaptureStamp completed = wallClockMicros();

  const std::lock_guard<std::mutex> lock(captureMutex);
  if (!capturing.load(std::memory_order_relaxed)) return;
  const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
  // A command takes room for its reply too, so that a reply is never kept without its command.
  const std::uint32_t needed = in ? 1 : 2;
  const bool full = queued - taken.load(std::memory_order_acquire) + needed > kQueueSlots;
  const bool drop = in ? full || dropReply : full;
  if (!in) dropReply = drop;
  if (drop) {
    droppedRecords += 2;
    if (in) dropReply = false;
    return;
  }

  libusb_device *usbDevice = libusb_get_device(device);
  QueuedTransfer &t = ring[queued % kQueueSlots];
  t.urbId = nextUrbId++;
  t.submitted = submitted;
  t.completed = completed;
  t.status = urbStatus(result);
  t.asked = static_cast<std::uint32_t>(requested > 0 ? requested : 0);
  t.moved = static_cast<std::uint32_t>(transferred > 0 ? transferred : 0);
  t.bus = static_cast<std::uint16_t>(libusb_get_bus_number(usbDevice));
  t.device = libusb_get_device_address(usbDevice);
  t.endpoint = endpoint;
  const std::uint32_t carried = in ? t.moved : t.asked;
  std::memcpy(t.data, data, carried < kMaxCapturedPayload ? carried : kMaxCapturedPayload);
  ++queued;
  // A reply ends an exchange: the writer takes it and the command before it at its next tick.
  if (in) published.store(queued, std::memory_order_release);
}

void captureLockForFork() { captureMutex.lock(); }

void captureUnlockAfterFork() { captureMutex.unlock(); }

void captureForgetInChild() {
  // The child has no writer, and what the parent's writer has not written yet is the parent's to
  // write. Closing the child's copy of the file leaves the parent's lock in place: the lock
  // belongs to the open file, which the parent still holds.
  capturing.store(false, std::memory_order_relaxed);
  if (dumper != nullptr) {
    inheritedFromParent = true;
    if (fileFd >= 0) close(fileFd);
    if (wakeFd >= 0) close(wakeFd);
    fileFd = wakeFd = -1;
  }
  writerRunning = false;
  queued = 0;
  published.store(0, std::memory_order_relaxed);
  taken.store(0, std::memory_order_relaxed);
  droppedRecords = writerDropped = 0;
  captureMutex.unlock();
}

} // namespace swarmlink
