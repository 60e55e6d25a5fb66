// The virtual base station seen through the real libusb, as a program that drives the base station sees
// it: in this process, from a child process, and at the level of the usbfs requests underneath.
#include "child-process.h"
#include "hex-diff.h"
#include "virtual-base-station.h"

#include <libusb.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <linux/usbdevice_fs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using swarmlink::sim::FaultKind;
using swarmlink::sim::FaultPlan;
using swarmlink::sim::kBaseStationProductId;
using swarmlink::sim::kBaseStationVendorId;
using swarmlink::sim::kCommandEndpoint;
using swarmlink::sim::kPacketSize;
using swarmlink::sim::kReplyEndpoint;
using swarmlink::sim::RecordedPacket;
using swarmlink::sim::StationPlace;
using swarmlink::sim::StationTestbed;
using swarmlink::sim::VirtualBaseStation;
using swarmlink::test::ChildProcess;
using swarmlink::test::Fd;
using swarmlink::test::hexDiff;
using swarmlink::test::samePacket;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// The unplug tests rely on this being longer than the 3 s they allow a hanging receive: a result
// within 3 s can then only come from the unplug, not from the time-out. Shortening it below that
// would make those tests pass without proving anything.
constexpr unsigned kTimeoutMs = 5000;      // what the library waits for every transfer
constexpr unsigned kSilentTimeoutMs = 200; // a shorter wait where the device is meant to stay silent

// ---------------------------------------------------------------------------------------------
// libusb with owners
// ---------------------------------------------------------------------------------------------

class Context {
 public:
  // A failed init is kept in result_ instead of being thrown, so that the test can assert on
  // initResult() before it uses get().
  Context() : result_(libusb_init(&context_)) {}
  ~Context() {
    // Only a successful init is paired with an exit. After a failed one context_ may still be
    // null, and libusb_exit takes null to mean the default context, which this object does not
    // own.
    if (result_ == 0) libusb_exit(context_);
  }
  // A copy would make two destructors exit the same libusb context.
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;
  libusb_context *get() const { return context_; }
  int initResult() const { return result_; }

 private:
  // Must stay declared before result_: members are initialised in declaration order, so the null
  // is stored first and libusb_init then writes the new context over it. The other way round, the
  // null would wipe out the context just created.
  libusb_context *context_ = nullptr;
  int result_;
};

// Move-only owner of an open device handle, where null stands for "could not be opened". It has to
// be closed before the Context it was opened from is destroyed, so declare it after that Context.
class Handle {
 public:
  explicit Handle(libusb_device_handle *handle = nullptr) : handle_(handle) {}
  ~Handle() { reset(); }
  // The source is left null, so its destructor closes nothing and the handle is closed once.
  Handle(Handle &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle &operator=(Handle &&other) noexcept {
    // Without this check a move onto itself would close the handle in reset() and then keep null.
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  // Clearing the pointer makes a second reset(), or the destructor after a reset(), do nothing.
  void reset() {
    if (handle_ != nullptr) libusb_close(handle_);
    handle_ = nullptr;
  }
  libusb_device_handle *get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  libusb_device_handle *handle_;
};

// Null comes back both when no station is listed and when opening one fails, so callers cannot
// tell the two apart. With several stations present libusb takes the first match, which is why the
// shared testbed test opens devices from the list instead.
Handle openStation(const Context &usb) {
  return Handle(libusb_open_device_with_vid_pid(usb.get(), kBaseStationVendorId, kBaseStationProductId));
}

// The outcome of one blocking transfer. result and transferred must be read together: a short
// transfer has result 0 and shows only in the count.
struct Transfer {
  int result = 0;
  int transferred = 0;
  Bytes bytes; // for a receive: the bytes that came in
  Clock::duration took{};
};

// Takes the command by value because libusb wants a non-const buffer even for an OUT transfer. A
// timeoutMs of 0 would mean no time-out at all to libusb.
Transfer send(const Handle &handle, Bytes command, unsigned timeoutMs = kTimeoutMs) {
  Transfer t;
  const auto start = Clock::now();
  t.result = libusb_bulk_transfer(handle.get(), kCommandEndpoint, command.data(),
                                  static_cast<int>(command.size()), &t.transferred, timeoutMs);
  t.took = Clock::now() - start;
  return t;
}

// length is what the host asks for as well as the buffer's size, so a length below the reply's
// makes the transfer overflow instead of cutting the reply.
Transfer receive(const Handle &handle, std::size_t length = kPacketSize, unsigned timeoutMs = kTimeoutMs) {
  Transfer t;
  // Stale contents, so that an untouched buffer never passes for a reply of zeros.
  Bytes buffer(length, 0xAA);
  const auto start = Clock::now();
  t.result = libusb_bulk_transfer(handle.get(), kReplyEndpoint, buffer.data(),
                                  static_cast<int>(buffer.size()), &t.transferred, timeoutMs);
  t.took = Clock::now() - start;
  // The clamp keeps the range inside the buffer whatever count was reported. 10 bytes into a
  // 64-byte buffer leave 10 in t.bytes, without the 0xAA filler behind them; a transfer that moved
  // nothing leaves t.bytes empty, so it cannot match a full packet.
  t.bytes.assign(buffer.begin(), buffer.begin() + std::clamp(t.transferred, 0, static_cast<int>(length)));
  return t;
}

// Awaits a condition that another thread or process brings about, polling gently.
bool eventually(const std::function<bool()> &condition, Clock::duration timeout = 5s) {
  // The condition is tested before the deadline on every round, so it runs at least once even with
  // a zero timeout, and a change during the last sleep still counts as success. It runs on the
  // calling thread while others are at work.
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Packets
// ---------------------------------------------------------------------------------------------

// A command packet unlike any other seed's at every position.
Bytes command(unsigned seed, std::size_t length = kPacketSize) {
  // Values wrap modulo 256. Seed 1 gives 32, 39, 46 and so on, seed 2 starts at 63. Because 31 is
  // odd, two seeds agree only when they differ by a multiple of 256; because 7 is odd, the bytes
  // within one packet all differ, so a moved byte shows too.
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return bytes;
}

// The robots' stand-in: the command reversed and inverted, so that a byte lost, changed or moved on either
// way shows in the reply. Zero-padded to a packet.
Bytes mirror(std::span<const std::uint8_t> command) {
  // A 61-byte command gives reply[0] = ~command[60] up to reply[60] = ~command[0], with bytes 61
  // to 63 left zero. The command must not be longer than kPacketSize, since the loop writes one
  // reply byte for each command byte.
  Bytes reply(kPacketSize, 0);
  for (std::size_t i = 0; i < command.size(); ++i)
    reply[i] = static_cast<std::uint8_t>(~command[command.size() - 1 - i]);
  return reply;
}

// The packet the station answers with when it has no reply to give.
Bytes zeros(std::size_t length = kPacketSize) { return Bytes(length, 0); }

// Returns a view into packet, so the packet must live as long as the view is read; a temporary
// will do only within the same expression. The min keeps the view inside the stored bytes when the
// recorded length exceeds a packet.
std::span<const std::uint8_t> validBytes(const RecordedPacket &packet) {
  return std::span<const std::uint8_t>(packet.bytes).first(std::min(packet.length, kPacketSize));
}

// Gives each test a plugged-in station of its own and a libusb context that was started after it.
class StationTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running with a context that does not exist.
  void SetUp() override { ASSERT_EQ(usb.initResult(), 0); }

  // Returns an empty Handle when the station cannot be opened, which callers must assert on. The
  // claim is checked with EXPECT because the ASSERT macros need a function returning void. Bulk
  // transfers through libusb need the interface claimed first.
  Handle openAndClaim() {
    Handle handle = openStation(usb);
    if (handle) {
      EXPECT_EQ(libusb_claim_interface(handle.get(), 0), 0);
    }
    return handle;
  }

  // Declared first, destroyed last: every handle and the context go before the device does.
  VirtualBaseStation station;
  Context usb;
};

// ---------------------------------------------------------------------------------------------
// Exchanges
// ---------------------------------------------------------------------------------------------

TEST_F(StationTest, ResponderTurnsEachCommandIntoItsReplyAndEveryCommandIsRecorded) {
  station.setResponder(mirror);
  Handle handle = openAndClaim();
  ASSERT_TRUE(handle);

  // The time just before and just after each send. The station stamps packets with the same steady
  // clock, so every stamp must lie inside its window, which also shows that a command is recorded
  // before its send returns.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> sendWindows;
  for (unsigned seed = 1; seed <= 3; ++seed) {
    const auto before = Clock::now();
    const Transfer out = send(handle, command(seed));
    sendWindows.emplace_back(before, Clock::now());
    ASSERT_EQ(out.result, 0) << libusb_error_name(out.result);
    EXPECT_EQ(out.transferred, 64);

    const Transfer in = receive(handle);
    ASSERT_EQ(in.result, 0) << libusb_error_name(in.result);
    EXPECT_TRUE(samePacket(mirror(command(seed)), in.bytes)) << "reply to command " << seed;
  }

  const std::vector<RecordedPacket> packets = station.packets();
  ASSERT_EQ(packets.size(), 3U);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_TRUE(samePacket(command(static_cast<unsigned>(i + 1)), validBytes(packets[i]))) << "packet " << i;
    EXPECT_EQ(packets[i].length, 64U);
    EXPECT_EQ(packets[i].accepted, 64U);
    EXPECT_GE(packets[i].time, sendWindows[i].first) << "packet " << i;
    EXPECT_LE(packets[i].time, sendWindows[i].second) << "packet " << i;
    // The send windows follow one another with a receive in between, so the recorded times must
    // rise strictly.
    if (i > 0) {
      EXPECT_GT(packets[i].time, packets[i - 1].time);
    }
  }
}

TEST_F(StationTest, WithoutResponderEveryReplyIsSixtyFourZeros) {
  Handle handle = openAndClaim();
  ASSERT_TRUE(handle);
  ASSERT_EQ(send(handle, command(9)).result, 0);
  // Since receive() fills its buffer with 0xAA, zeros here must have been delivered by the
  // station.
  const Transfer in = receive(handle);
  ASSERT_EQ(in.result, 0) << libusb_error_name(in.result);
  EXPECT_TRUE(samePacket(zeros(), in.bytes));
  EXPECT_EQ(station.packets().size(), 1U);
}

TEST_F(StationTest, EachReplyIsDeliveredOnceAndAReceiveWithoutCommandGetsZerosAtOnce) {
  station.setResponder(mirror);
  Handle handle = openAndClaim();
  ASSERT_TRUE(handle);

  // With no command outstanding the station still answers; a receive that hangs has to be asked
  // for with FaultKind::Silent.
  const Transfer first = receive(handle); // no command yet
  ASSERT_EQ(first.result, 0) << libusb_error_name(first.result);
  EXPECT_TRUE(samePacket(zeros(), first.bytes));

  ASSERT_EQ(send(handle, command(4)).result, 0);
  const Transfer reply = receive(handle);
  ASSERT_EQ(reply.result, 0);
  EXPECT_TRUE(samePacket(mirror(command(4)), reply.bytes));

  // The receive before this one used up the reply to command 4. Had the station kept it, the same
  // mirrored packet would come again.
  const Transfer again = receive(handle);
  ASSERT_EQ(again.result, 0) << libusb_error_name(again.result);
  EXPECT_TRUE(samePacket(zeros(), again.bytes));
  // Well under the 5 s time-out, so the zeros were ready and not waited for.
  EXPECT_LT(again.took, 1s);
}

// One reply length set against one requested length. name becomes part of the test's name, so it
// may hold letters and digits only; delivered is looked at only when result is 0.
struct ReplyLengthCase {
  const char *name;
  std::size_t replyLength; // what the responder returns
  std::size_t requested;   // what the host asks for
  int result;
  std::size_t delivered;
};

class ReplyLengthTest : public StationTest, public ::testing::WithParamInterface<ReplyLengthCase> {};

TEST_P(ReplyLengthTest, ReplyOfAnyLengthReachesTheHostAsUsbWouldDeliverIt) {
  const ReplyLengthCase &c = GetParam();
  Bytes reply(c.replyLength);
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(0x80 + i);
  station.setResponder([reply](std::span<const std::uint8_t>) { return reply; });
  Handle handle = openAndClaim();
  ASSERT_TRUE(handle);
  ASSERT_EQ(send(handle, command(1)).result, 0);

  const Transfer in = receive(handle, c.requested);
  EXPECT_EQ(in.result, c.result) << libusb_error_name(in.result);
  // Count and contents are compared only for a successful transfer; after an overflow the result
  // code is all that is checked.
  if (c.result == 0) {
    EXPECT_EQ(in.transferred, static_cast<int>(c.delivered));
    EXPECT_TRUE(samePacket(std::span<const std::uint8_t>(reply).first(c.delivered), in.bytes));
  }
}

// Reply and request limit the transfer in different ways. A 10-byte reply to a 64-byte request is
// a success with a count of 10, and an empty reply a success with 0. A 100-byte reply is cut by
// the station to its first 64 bytes. A 64-byte reply to a 32-byte request is not cut but reported
// as an overflow.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ReplyLengthTest,
    ::testing::Values(ReplyLengthCase{"ShortReplyMakesAShortTransfer", 10, 64, 0, 10},
                      ReplyLengthCase{"EmptyReplyMakesAZeroLengthTransfer", 0, 64, 0, 0},
                      ReplyLengthCase{"LongReplyIsCutToOnePacket", 100, 64, 0, 64},
                      ReplyLengthCase{"ReplyLongerThanTheBufferOverflows", 64, 32, LIBUSB_ERROR_OVERFLOW, 0}),
    [](const ::testing::TestParamInfo<ReplyLengthCase> &tested) { return tested.param.name; });

TEST_F(StationTest, ResponderMayCallBackIntoTheStation) {
  // Reply byte 0: how many packets the station had recorded before this command.
  station.setResponder([this](std::span<const std::uint8_t>) {
    Bytes reply(kPacketSize, 0);
    reply[0] = static_cast<std::uint8_t>(station.packets().size());
    return reply;
  });
  Handle handle = openAndClaim();
  ASSERT_TRUE(handle);
  for (std::uint8_t expected = 0; expected < 3; ++expected) {
    ASSERT_EQ(send(handle, command(expected)).result, 0);
    const Transfer in = receive(handle);
    ASSERT_EQ(in.result, 0) << libusb_error_name(in.result);
    // Stops the test before bytes[0] would be read from an empty reply.
    ASSERT_FALSE(in.bytes.empty());
    EXPECT_EQ(in.bytes[0], expected);
  }
}

TEST_F(StationTest, ThrowingResponderLeavesNoReplyButTheCommandArrived) {
  // The lambda's return type is spelled out because one that only throws would be deduced to
  // return void and would not fit the responder's signature. The exception must stay inside the
  // station: the host sees a successful send, the command is recorded and the next receive gets
  // the zeros of a station without a reply.
  station.setResponder(
      [](std::span<const std::uint8_t>) -> Bytes { throw std::runtime_error("robot on fire"); });
  Handle handle = openAndClaim();
  ASSERT_TRUE(handle);
  const Transfer out = send(handle, command(2));
  EXPECT_EQ(out.result, 0) << libusb_error_name(out.result);
  const Transfer in = receive(handle);
  ASSERT_EQ(in.result, 0) << libusb_error_name(in.result);
  EXPECT_TRUE(samePacket(zeros(), in.bytes));
  ASSERT_EQ(station.packets().size(), 1U);
  EXPECT_TRUE(samePacket(command(2), validBytes(station.packets()[0])));
}

TEST_F(StationTest, PacketsAreAwaitedWithADeadlineAndCleared) {
  Handle handle = openAndClaim();
  ASSERT_TRUE(handle);
  std::thread sender([&] {
    for (unsigned seed = 0; seed < 3; ++seed) {
      send(handle, command(seed));
      receive(handle);
    }
  });
  // Non-fatal on purpose of the join below: an ASSERT that failed here would leave the function
  // with the thread still joinable, and its destructor would end the whole process. Three recorded
  // packets also do not mean the sender is done, as its last receive may still be running; the
  // join comes before this thread uses the handle.
  EXPECT_TRUE(station.waitForPackets(3, 5000ms));
  sender.join();
  EXPECT_EQ(station.packets().size(), 3U);

  const auto start = Clock::now();
  // Three packets are recorded and nobody sends a fourth, so the wait must run to its deadline.
  // The check below allows 5 ms less than the 50 asked for.
  EXPECT_FALSE(station.waitForPackets(4, 50ms));
  EXPECT_GE(Clock::now() - start, 45ms);

  station.clearPackets();
  EXPECT_TRUE(station.packets().empty());
  // A zero wait just looks at the records. False shows that the three cleared packets no longer
  // count, and the next command then appears at index 0.
  EXPECT_FALSE(station.waitForPackets(1, 0ms));
  ASSERT_EQ(send(handle, command(7)).result, 0);
  ASSERT_EQ(station.packets().size(), 1U);
  EXPECT_TRUE(samePacket(command(7), validBytes(station.packets()[0])));
}

TEST_F(StationTest, ReplyDelayHoldsTheReplyBackFromItsCommand) {
  constexpr auto kDelay = 80ms;
  station.setResponder(mirror);
  station.setReplyDelay(kDelay);
  Handle handle = openAndClaim();
  ASSERT_TRUE(handle);

  const Transfer out = send(handle, command(3));
  ASSERT_EQ(out.result, 0);
  EXPECT_LT(out.took, kDelay) << "the delay holds the reply, not the command";
  const Transfer in = receive(handle);
  const auto arrived = Clock::now();
  ASSERT_EQ(in.result, 0) << libusb_error_name(in.result);
  EXPECT_TRUE(samePacket(mirror(command(3)), in.bytes));
  ASSERT_EQ(station.packets().size(), 1U);
  // The delay runs from the command's recorded time, not from the start of the receive. A receive
  // that begins 30 ms after the command therefore waits only about 50 of the 80 ms, which is why
  // in.took has no lower bound of its own.
  EXPECT_GE(arrived - station.packets()[0].time, kDelay);
  EXPECT_LT(in.took, kDelay + 3s);

  station.setReplyDelay(0us);
  ASSERT_EQ(send(handle, command(4)).result, 0);
  const Transfer prompt = receive(handle);
  ASSERT_EQ(prompt.result, 0);
  EXPECT_LT(prompt.took, kDelay) << "without a delay the reply is there at once";
}

// ---------------------------------------------------------------------------------------------
// Faults
// ---------------------------------------------------------------------------------------------

enum class Direction { Out, In };

// One fault plan, the direction it is set for and the code a struck transfer must return.
// plan.every must be at least 1, since the test takes a remainder by it.
struct FaultCase {
  const char *name;
  Direction direction;
  FaultPlan plan;
  int struckResult; // what libusb reports for a transfer the fault strikes
};

class FaultTest : public StationTest, public ::testing::WithParamInterface<FaultCase> {};

// Runs six exchanges and works out beside them what each should give: the result codes, the reply,
// and the list of commands that the station should have recorded. Unstruck transfers are checked
// as strictly as struck ones, so a fault that leaks into the next exchange fails the test.
TEST_P(FaultTest, FaultStrikesEveryKthTransferOfItsDirectionAndTheOthersWork) {
  const FaultCase &c = GetParam();
  const FaultPlan &plan = c.plan;
  const bool silent = plan.kind == FaultKind::Silent;
  // A silent transfer ends only by its time-out, so the struck direction gets the short wait. The
  // other direction keeps the full one.
  const unsigned timeout = silent ? kSilentTimeoutMs : kTimeoutMs;
  station.setResponder(mirror);
  if (c.direction == Direction::Out)
    station.setOutFault(plan);
  else
    station.setInFault(plan);
  Handle handle = openAndClaim();
  ASSERT_TRUE(handle);

  constexpr unsigned kExchanges = 6;
  std::size_t strikes = 0;
  std::vector<std::size_t> acceptedLengths; // of the commands the station should have recorded
  for (unsigned n = 1; n <= kExchanges; ++n) {
    SCOPED_TRACE("exchange " + std::to_string(n));
    // Each exchange makes one transfer in either direction, so n is the transfer's number in both.
    // With every = 3 exchanges 3 and 6 are struck, with every = 2 exchanges 2, 4 and 6.
    const bool struck = n % plan.every == 0;
    strikes += struck ? 1 : 0;
    const Bytes sent = command(n);

    const Transfer out = send(handle, sent, c.direction == Direction::Out ? timeout : kTimeoutMs);
    Bytes expectedReply = mirror(sent);
    if (c.direction == Direction::Out && struck) {
      EXPECT_EQ(out.result, c.struckResult) << libusb_error_name(out.result);
      if (plan.kind == FaultKind::Short) {
        EXPECT_EQ(out.transferred, static_cast<int>(plan.shortLength));
        // The responder is given just the accepted bytes. For 61 of 64 the reply starts with the
        // inverse of sent[60] and its last three bytes are the zero padding.
        expectedReply = mirror(std::span<const std::uint8_t>(sent).first(plan.shortLength));
        acceptedLengths.push_back(plan.shortLength);
      } else {
        EXPECT_EQ(out.transferred, 0);
        // The receive below still takes place and must find zeros, not the reply to the exchange
        // before.
        expectedReply = zeros(); // the station never saw the command
      }
      if (silent) {
        // Returning no earlier than 180 ms shows that the transfer really waited for its time-out;
        // the 20 ms are tolerance for timing.
        EXPECT_GE(out.took, std::chrono::milliseconds(kSilentTimeoutMs) - 20ms);
      }
    } else {
      ASSERT_EQ(out.result, 0) << libusb_error_name(out.result);
      EXPECT_EQ(out.transferred, 64);
      // A fault on the reply does not touch the command, so with an IN plan all six commands end
      // up here.
      acceptedLengths.push_back(64);
    }

    const Transfer in = receive(handle, kPacketSize, c.direction == Direction::In ? timeout : kTimeoutMs);
    if (c.direction == Direction::In && struck) {
      EXPECT_EQ(in.result, c.struckResult) << libusb_error_name(in.result);
      if (plan.kind == FaultKind::Short) {
        // A short reply is the front part of the right one. The part cut off is lost: the next
        // exchange must get its own reply from its first byte on.
        EXPECT_TRUE(
            samePacket(std::span<const std::uint8_t>(expectedReply).first(plan.shortLength), in.bytes));
      } else {
        EXPECT_EQ(in.transferred, 0);
      }
      if (silent) {
        EXPECT_GE(in.took, std::chrono::milliseconds(kSilentTimeoutMs) - 20ms);
      }
    } else {
      ASSERT_EQ(in.result, 0) << libusb_error_name(in.result);
      EXPECT_TRUE(samePacket(expectedReply, in.bytes));
    }
  }

  // Commands that failed or timed out leave no record. Striking every third OUT leaves 4 of 6,
  // striking every one leaves none, and a short one is recorded with its reduced accepted count.
  const std::vector<RecordedPacket> packets = station.packets();
  ASSERT_EQ(packets.size(), acceptedLengths.size());
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].accepted, acceptedLengths[i]) << i;
  // When a transfer times out, libusb cancels its URB, so there is one discard for each silent
  // strike: 3 for every second transfer, 2 for every third. The other kinds of fault complete the
  // URB and need no cancel.
  EXPECT_EQ(station.discardedUrbs(), silent ? strikes : 0U);
  EXPECT_EQ(station.pendingUrbs(), 0U);
}

// status is a negative errno, as usbfs puts it in a finished URB, and the last field is the code
// that libusb turns it into: -EPIPE becomes PIPE, -EPROTO becomes IO. A short transfer is no error
// to libusb, hence the 0 in those cases.
INSTANTIATE_TEST_SUITE_P(
    Plans, FaultTest,
    ::testing::Values(FaultCase{"OutStallsEveryTransfer",
                                Direction::Out,
                                {.kind = FaultKind::Fail, .every = 1, .status = -EPIPE},
                                LIBUSB_ERROR_PIPE},
                      FaultCase{"OutBusErrorEveryThird",
                                Direction::Out,
                                {.kind = FaultKind::Fail, .every = 3, .status = -EPROTO},
                                LIBUSB_ERROR_IO},
                      FaultCase{"OutShortEverySecond",
                                Direction::Out,
                                {.kind = FaultKind::Short, .every = 2, .shortLength = 61},
                                0},
                      FaultCase{"OutSilentEverySecond",
                                Direction::Out,
                                {.kind = FaultKind::Silent, .every = 2},
                                LIBUSB_ERROR_TIMEOUT},
                      FaultCase{"InStallsEveryTransfer",
                                Direction::In,
                                {.kind = FaultKind::Fail, .every = 1, .status = -EPIPE},
                                LIBUSB_ERROR_PIPE},
                      FaultCase{"InOverflowEverySecond",
                                Direction::In,
                                {.kind = FaultKind::Fail, .every = 2, .status = -EOVERFLOW},
                                LIBUSB_ERROR_OVERFLOW},
                      FaultCase{"InShortEverySecond",
                                Direction::In,
                                {.kind = FaultKind::Short, .every = 2, .shortLength = 32},
                                0},
                      FaultCase{"InSilentEveryThird",
                                Direction::In,
                                {.kind = FaultKind::Silent, .every = 3},
                                LIBUSB_ERROR_TIMEOUT}),
    [](const ::testing::TestParamInfo<FaultCase> &tested) { return tested.param.name; });

TEST_F(StationTest, FaultCountRestartsWithEveryPlanAndZeroIsRefused) {
  // A count of zero would name no transfer to strike, so the plan is refused when it is set and
  // not at some later transfer.
  EXPECT_THROW(station.setOutFault({.kind = FaultKind::Fail, .every = 0}), std::invalid_argument);
  EXPECT_THROW(station.setInFault({.kind = FaultKind::Fail, .every = 0}), std::invalid_argument);

  Handle handle = openAndClaim();
  ASSERT_TRUE(handle);
  // Command 1 is transfer one of this plan and passes. Setting an equal plan again starts the
  // count afresh, so command 2 is number one once more and command 3 is struck. If the count ran
  // on, command 2 would already fail.
  station.setOutFault({.kind = FaultKind::Fail, .every = 2});
  EXPECT_EQ(send(handle, command(1)).result, 0);
  station.setOutFault({.kind = FaultKind::Fail, .every = 2}); // the second transfer from here fails
  EXPECT_EQ(send(handle, command(2)).result, 0);
  EXPECT_EQ(send(handle, command(3)).result, LIBUSB_ERROR_PIPE);
  station.setOutFault({});
  EXPECT_EQ(send(handle, command(4)).result, 0);
}

// A stalled endpoint stays halted, across a change of plan too, until the host clears the halt; the
// other endpoint works meanwhile, and a transfer refused on the halted one does not reach the device.
TEST_F(StationTest, AStallHaltsTheEndpointUntilTheHostClearsIt) {
  Handle handle = openAndClaim();
  ASSERT_TRUE(handle);
  // Stall differs from Fail in what it leaves behind: Fail strikes single transfers and the next
  // one works, while Stall also halts the endpoint for those that follow.
  station.setOutFault({.kind = FaultKind::Stall, .every = 2});
  EXPECT_EQ(send(handle, command(1)).result, 0);
  EXPECT_EQ(send(handle, command(2)).result, LIBUSB_ERROR_PIPE);
  station.setOutFault({});
  EXPECT_EQ(send(handle, command(3)).result, LIBUSB_ERROR_PIPE) << "still halted";
  EXPECT_EQ(receive(handle).result, 0) << "the reply endpoint is not halted";
  // Just command 1: the stalled command 2 and the refused command 3 were not recorded.
  EXPECT_EQ(station.packets().size(), 1U);
  EXPECT_EQ(libusb_clear_halt(handle.get(), kCommandEndpoint), 0);
  EXPECT_EQ(station.clearedHalts(), 1U);
  EXPECT_EQ(send(handle, command(4)).result, 0);
  EXPECT_EQ(station.packets().size(), 2U);

  station.setInFault({.kind = FaultKind::Stall, .every = 1});
  EXPECT_EQ(receive(handle).result, LIBUSB_ERROR_PIPE);
  station.setInFault({});
  // No plan is set any more, so this error comes from the halt alone.
  EXPECT_EQ(receive(handle).result, LIBUSB_ERROR_PIPE);
  EXPECT_EQ(libusb_clear_halt(handle.get(), kReplyEndpoint), 0);
  EXPECT_EQ(receive(handle).result, 0);
  EXPECT_EQ(libusb_clear_halt(handle.get(), 0x02), LIBUSB_ERROR_NOT_FOUND) << "no such endpoint";
  // The clear refused for the unknown endpoint is not counted; the two are one for each real
  // endpoint.
  EXPECT_EQ(station.clearedHalts(), 2U);
}

// ---------------------------------------------------------------------------------------------
// Interface, presence, unplug
// ---------------------------------------------------------------------------------------------

TEST_F(StationTest, InterfaceHeldElsewhereCannotBeClaimedAndOnlyInterfaceZeroExists) {
  Handle handle = openStation(usb);
  ASSERT_TRUE(handle);
  station.setInterfaceBusy(true);
  EXPECT_EQ(libusb_claim_interface(handle.get(), 0), LIBUSB_ERROR_BUSY);
  // A missing interface is reported as missing even while interface 0 is held elsewhere, so the
  // busy setting does not hide the difference.
  EXPECT_EQ(libusb_claim_interface(handle.get(), 1), LIBUSB_ERROR_NOT_FOUND);
  station.setInterfaceBusy(false);
  ASSERT_EQ(libusb_claim_interface(handle.get(), 0), 0);
  EXPECT_EQ(send(handle, command(1)).result, 0);
  EXPECT_EQ(receive(handle).result, 0);
  EXPECT_EQ(libusb_release_interface(handle.get(), 0), 0);
}

// Counts the devices in the context's list that carry the station's vendor and product number.
// When listing fails the count is negative, the loop does not run and the answer is 0.
std::size_t stationsListed(const Context &usb) {
  libusb_device **list = nullptr;
  const ssize_t count = libusb_get_device_list(usb.get(), &list);
  std::size_t found = 0;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) == 0 &&
        descriptor.idVendor == kBaseStationVendorId && descriptor.idProduct == kBaseStationProductId)
      ++found;
  }
  // The 1 also drops the list's reference to each device, so no pointer taken from the list may be
  // used afterwards unless something else holds the device.
  libusb_free_device_list(list, 1);
  return found;
}

TEST(StationPresence, AbsentStationIsNotFoundUntilAttached) {
  VirtualBaseStation station(false);
  EXPECT_FALSE(station.attached());
  {
    // This context starts while no station is plugged in, so it can learn of the later attach only
    // from a device event. The block ends it before the fresh context below scans for itself.
    Context usb;
    ASSERT_EQ(usb.initResult(), 0);
    EXPECT_EQ(stationsListed(usb), 0U);
    EXPECT_FALSE(openStation(usb));

    station.attach();
    EXPECT_TRUE(station.attached());
    EXPECT_EQ(stationsListed(usb), 1U) << "a running libusb context hears of the new device";
    Handle handle = openStation(usb);
    ASSERT_TRUE(handle);
    libusb_device_descriptor descriptor{};
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(handle.get()), &descriptor), 0);
    EXPECT_EQ(descriptor.bNumConfigurations, 1);
    libusb_config_descriptor *config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(handle.get()), &config), 0);
    // These two counts are fatal checks because the lines after them index the arrays they
    // describe.
    ASSERT_EQ(config->bNumInterfaces, 1);
    const libusb_interface_descriptor &interface = config->interface[0].altsetting[0];
    ASSERT_EQ(interface.bNumEndpoints, 2);
    EXPECT_EQ(interface.endpoint[0].bEndpointAddress, kCommandEndpoint);
    EXPECT_EQ(interface.endpoint[1].bEndpointAddress, kReplyEndpoint);
    for (int e = 0; e < 2; ++e) {
      // The lowest two bits of bmAttributes hold the transfer type.
      EXPECT_EQ(interface.endpoint[e].bmAttributes & 0x03, LIBUSB_TRANSFER_TYPE_BULK);
      EXPECT_EQ(interface.endpoint[e].wMaxPacketSize, kPacketSize);
    }
    libusb_free_config_descriptor(config);
    ASSERT_EQ(libusb_claim_interface(handle.get(), 0), 0);
    EXPECT_EQ(send(handle, command(1)).result, 0);
  }
  // A context started after the attach must find the station by its first scan, without having
  // seen it arrive.
  Context fresh;
  EXPECT_EQ(stationsListed(fresh), 1U);
}

TEST_F(StationTest, UnplugWhileOpenFailsEverythingPromptlyAndAReplugServesNewHandles) {
  station.setResponder(mirror);
  Handle handle = openAndClaim();
  ASSERT_TRUE(handle);
  ASSERT_EQ(send(handle, command(1)).result, 0);
  ASSERT_EQ(receive(handle).result, 0);

  // A receive left hanging by a silent device is in flight when the cable comes out.
  station.setInFault({.kind = FaultKind::Silent});
  ASSERT_EQ(send(handle, command(2)).result, 0);
  // Runs on a thread of its own, because the receive blocks until the unplug below ends it.
  auto pending = std::async(std::launch::async, [&] { return receive(handle); });
  // Without this wait the detach could come before the receive was submitted, and the test would
  // then see a transfer on a dead handle instead of one cut off in flight.
  ASSERT_TRUE(eventually([&] { return station.pendingUrbs() == 1; }));
  station.detach();
  EXPECT_FALSE(station.attached());
  // 3 s is less than the receive's own 5 s time-out, so being ready in time means that the unplug
  // ended it.
  ASSERT_EQ(pending.wait_for(3s), std::future_status::ready)
      << "the pending receive must end with the unplug";
  const Transfer cut = pending.get();
  EXPECT_EQ(cut.result, LIBUSB_ERROR_NO_DEVICE) << libusb_error_name(cut.result);

  // Once the device is gone a new request may fail with either code, depending on where libusb
  // notices the loss, so both are accepted.
  const auto isGone = [](int result) {
    return result == LIBUSB_ERROR_NO_DEVICE || result == LIBUSB_ERROR_IO;
  };
  const Transfer out = send(handle, command(3));
  EXPECT_PRED1(isGone, out.result) << libusb_error_name(out.result);
  EXPECT_LT(out.took, 1s);
  const Transfer in = receive(handle);
  EXPECT_PRED1(isGone, in.result) << libusb_error_name(in.result);
  EXPECT_LT(in.took, 1s);
  EXPECT_NE(libusb_release_interface(handle.get(), 0), 0);
  EXPECT_FALSE(openStation(usb)) << "the running context saw the device go";
  {
    Context fresh;
    EXPECT_FALSE(openStation(fresh));
  }
  // Commands 1 and 2 are still on record: detaching does not clear the records, and command 3
  // never reached the station.
  EXPECT_EQ(station.packets().size(), 2U);

  station.setInFault({});
  station.attach();
  // The old handle stays open beside the new one, so that the last check can show that the replug
  // does not revive it.
  Handle replugged = openAndClaim();
  ASSERT_TRUE(replugged);
  ASSERT_EQ(send(replugged, command(4)).result, 0);
  const Transfer reply = receive(replugged);
  ASSERT_EQ(reply.result, 0) << libusb_error_name(reply.result);
  EXPECT_TRUE(samePacket(mirror(command(4)), reply.bytes));
  EXPECT_PRED1(isGone, send(handle, command(5)).result) << "a handle from before the unplug stays dead";
}

TEST(StationLifetime, OnlyOneStationAtATime) {
  VirtualBaseStation station;
  // The constructor itself throws, so no destructor of a second station runs that could take down
  // what the first is using.
  EXPECT_THROW(VirtualBaseStation second, std::logic_error);
  Context usb;
  Handle handle = openStation(usb);
  ASSERT_TRUE(handle) << "the refused second station left the first one alone";
  ASSERT_EQ(libusb_claim_interface(handle.get(), 0), 0);
  EXPECT_EQ(send(handle, command(1)).result, 0);
}

// Several base stations on one PC: each is its own device at its own bus and address, served by its
// own responder, and one of them going away leaves the others working.
TEST(StationsSharingATestbed, EachIsADeviceOfItsOwnAtItsPlace) {
  // Both stations are placed in this one testbed, which the test holds until its end. first sits
  // in a unique_ptr so that it can be removed half-way, while second is still in use.
  const auto testbed = std::make_shared<StationTestbed>();
  auto first = std::make_unique<VirtualBaseStation>(testbed, StationPlace{.bus = 1, .device = 2});
  VirtualBaseStation second(testbed, StationPlace{.bus = 1, .device = 3, .serial = "STATION-B"});
  // Each of these four places breaks one rule: a serial number already in use, a serial number
  // with a space, a bus and address already taken, and an address above 127, the highest that USB
  // has.
  EXPECT_THROW(VirtualBaseStation(testbed, StationPlace{.bus = 1, .device = 4, .serial = "STATION-B"}),
               std::invalid_argument);
  EXPECT_THROW(VirtualBaseStation(testbed, StationPlace{.bus = 1, .device = 4, .serial = "two words"}),
               std::invalid_argument);
  EXPECT_THROW(VirtualBaseStation(testbed, StationPlace{.bus = 1, .device = 3}), std::invalid_argument);
  EXPECT_THROW(VirtualBaseStation(testbed, StationPlace{.bus = 1, .device = 128}), std::invalid_argument);
  EXPECT_THROW(StationTestbed another, std::logic_error) << "one testbed per process";
  EXPECT_EQ(second.place().selector(), "001:003");
  EXPECT_EQ(second.rootDir(), first->rootDir());
  // The replies are filled with 1 and 2, one less than the stations' addresses 2 and 3, so the
  // first reply byte tells which station answered.
  first->setResponder(
      [](std::span<const std::uint8_t>) { return std::vector<std::uint8_t>(kPacketSize, 1); });
  second.setResponder(
      [](std::span<const std::uint8_t>) { return std::vector<std::uint8_t>(kPacketSize, 2); });

  Context usb;
  libusb_device **list = nullptr;
  const ssize_t count = libusb_get_device_list(usb.get(), &list);
  // Exactly the two virtual stations: the computer's own USB devices must not appear in the list.
  ASSERT_EQ(count, 2);
  // Declared after the context, so the handles are closed before the context exits.
  std::map<int, Handle> byAddress;
  for (ssize_t i = 0; i < count; ++i) {
    EXPECT_EQ(libusb_get_bus_number(list[i]), 1);
    libusb_device_handle *opened = nullptr;
    ASSERT_EQ(libusb_open(list[i], &opened), 0);
    // The serial number as a host reads it: the string that the device descriptor names.
    libusb_device_descriptor descriptor{};
    ASSERT_EQ(libusb_get_device_descriptor(list[i], &descriptor), 0);
    const int address = libusb_get_device_address(list[i]);
    // In a device descriptor a string index of 0 means that there is no such string.
    if (address == 2) {
      EXPECT_EQ(descriptor.iSerialNumber, 0) << "no serial number asked for, none reported";
    } else {
      ASSERT_NE(descriptor.iSerialNumber, 0);
      std::array<unsigned char, 64> text{};
      const int length = libusb_get_string_descriptor_ascii(opened, descriptor.iSerialNumber, text.data(),
                                                            static_cast<int>(text.size()));
      // A negative length is an error code; it must be ruled out before the cast to size_t below
      // turns it into a huge length.
      ASSERT_GT(length, 0) << libusb_error_name(length);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(text.data()), static_cast<std::size_t>(length)),
                "STATION-B");
      // A string the device does not have stalls, as endpoint 0 of a real device does.
      EXPECT_EQ(libusb_get_string_descriptor_ascii(opened, 7, text.data(), static_cast<int>(text.size())),
                LIBUSB_ERROR_PIPE);
    }
    byAddress.emplace(address, Handle(opened));
  }
  // The open handles keep references of their own to their devices, so byAddress stays usable
  // after the list is gone.
  libusb_free_device_list(list, 1);
  ASSERT_EQ(byAddress.size(), 2U);
  for (const auto &[address, handle] : byAddress) {
    ASSERT_EQ(libusb_claim_interface(handle.get(), 0), 0)
        << "a claim on one station is no claim on the other";
    ASSERT_EQ(send(handle, command(static_cast<unsigned>(address))).result, 0);
    const Transfer reply = receive(handle);
    ASSERT_EQ(reply.result, 0) << libusb_error_name(reply.result);
    EXPECT_EQ(reply.bytes.at(0), address - 1) << "station at address " << address << " answered";
  }
  EXPECT_EQ(first->packets().size(), 1U);
  EXPECT_EQ(second.packets().size(), 1U);

  // Destroying a station acts as unplugging it. Its handle in byAddress stays open on purpose, to
  // see it fail while the other one goes on working.
  first.reset();
  const auto isGone = [](int result) {
    return result == LIBUSB_ERROR_NO_DEVICE || result == LIBUSB_ERROR_IO;
  };
  EXPECT_PRED1(isGone, send(byAddress.at(2), command(5)).result);
  ASSERT_EQ(send(byAddress.at(3), command(6)).result, 0) << "the other station stays";
  EXPECT_EQ(receive(byAddress.at(3)).bytes.at(0), 2);
}

TEST(StationLifetime, StationGoingAwayEndsAPendingTransferWithNoDevice) {
  auto station = std::make_unique<VirtualBaseStation>();
  Context usb; // after the station, so that libusb watches the testbed for devices coming and going
  ASSERT_EQ(usb.initResult(), 0);
  station->setInFault({.kind = FaultKind::Silent});
  Handle handle = openStation(usb);
  ASSERT_TRUE(handle);
  ASSERT_EQ(libusb_claim_interface(handle.get(), 0), 0);
  auto pending = std::async(std::launch::async, [&] { return receive(handle); });
  ASSERT_TRUE(eventually([&] { return station->pendingUrbs() == 1; }));
  // Here the handle and the context outlive the station, the reverse of the order in StationTest,
  // so they are closed with the device already gone.
  station.reset();
  // Again shorter than the receive's 5 s time-out, so the end must come from the station's
  // removal.
  ASSERT_EQ(pending.wait_for(3s), std::future_status::ready) << "the receive must not outlive the station";
  EXPECT_EQ(pending.get().result, LIBUSB_ERROR_NO_DEVICE);
}

// ---------------------------------------------------------------------------------------------
// The usbfs requests themselves, as the kernel answers them
// ---------------------------------------------------------------------------------------------

struct IoctlResult {
  int result;
  int error;
};

// Makes one ioctl and saves errno at once, before another call can change it; error is 0 unless
// the ioctl failed. Argument is passed on as it is, so a pointer or nullptr will do.
template <typename Argument> IoctlResult request(const Fd &fd, unsigned long code, Argument argument) {
  errno = 0;
  const int result = ioctl(fd.get(), code, argument);
  return {result, result < 0 ? errno : 0};
}

// The URB points at the caller's buffer and is known to usbfs by its own address. Once submitted,
// neither may move or go away until the URB is reaped or the node is closed.
usbdevfs_urb bulkUrb(std::uint8_t endpoint, std::span<std::uint8_t> buffer) {
  usbdevfs_urb urb{};
  urb.type = USBDEVFS_URB_TYPE_BULK;
  urb.endpoint = endpoint;
  urb.buffer = buffer.data();
  urb.buffer_length = static_cast<int>(buffer.size());
  return urb;
}

TEST_F(StationTest, CancelledUrbIsReapedOnceWithENOENTAndCompletedOnesAreNeverLost) {
  const Fd fd(open(swarmlink::sim::kBaseStationDeviceNode, O_RDWR | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  std::uint32_t capabilities = 0;
  ASSERT_EQ(request(fd, USBDEVFS_GET_CAPABILITIES, &capabilities).result, 0);
  // This capability says that a bulk URB is not held to the old size limit, so a host need not
  // split its transfers.
  EXPECT_NE(capabilities & USBDEVFS_CAP_NO_PACKET_SIZE_LIM, 0U);
  unsigned int interface = 0;
  ASSERT_EQ(request(fd, USBDEVFS_CLAIMINTERFACE, &interface).result, 0);

  // A silent IN: pending until cancelled, then reapable exactly once.
  station.setInFault({.kind = FaultKind::Silent});
  std::array<std::uint8_t, kPacketSize> inBuffer{};
  usbdevfs_urb in = bulkUrb(kReplyEndpoint, inBuffer);
  ASSERT_EQ(request(fd, USBDEVFS_SUBMITURB, &in).result, 0);
  void *reaped = nullptr;
  // Nothing has completed, and the non-blocking reap says so with EAGAIN instead of waiting.
  IoctlResult r = request(fd, USBDEVFS_REAPURBNDELAY, &reaped);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.error, EAGAIN);
  // Cancelling does not remove a URB; it completes it with -ENOENT and no data, and it still has
  // to be reaped. The pointer that comes back is the address that was submitted.
  ASSERT_EQ(request(fd, USBDEVFS_DISCARDURB, &in).result, 0);
  ASSERT_EQ(request(fd, USBDEVFS_REAPURBNDELAY, &reaped).result, 0);
  EXPECT_EQ(reaped, &in);
  EXPECT_EQ(in.status, -ENOENT);
  EXPECT_EQ(in.actual_length, 0);
  r = request(fd, USBDEVFS_REAPURBNDELAY, &reaped);
  EXPECT_EQ(r.error, EAGAIN) << "reaped twice";
  r = request(fd, USBDEVFS_DISCARDURB, &in);
  EXPECT_EQ(r.error, EINVAL) << "cancelled twice";
  // The refused second cancel is not counted.
  EXPECT_EQ(station.discardedUrbs(), 1U);

  // Completed URBs: a late cancel fails, and each is reaped once, in completion order, with its data.
  station.setInFault({});
  station.setResponder(mirror);
  Bytes sent = command(6);
  // The URB in was reaped above, so it may be filled in again and reused.
  usbdevfs_urb out = bulkUrb(kCommandEndpoint, sent);
  in = bulkUrb(kReplyEndpoint, inBuffer);
  // OUT goes first, so that the reply to command 6 is there when the IN is submitted and the IN
  // completes at once.
  ASSERT_EQ(request(fd, USBDEVFS_SUBMITURB, &out).result, 0);
  ASSERT_EQ(request(fd, USBDEVFS_SUBMITURB, &in).result, 0);
  // Not reaped yet but already complete, so the cancel comes too late. It must leave status and
  // data as they are, which the checks after the second reap confirm.
  EXPECT_EQ(request(fd, USBDEVFS_DISCARDURB, &in).error, EINVAL);
  ASSERT_EQ(request(fd, USBDEVFS_REAPURBNDELAY, &reaped).result, 0);
  EXPECT_EQ(reaped, &out);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.actual_length, 64);
  ASSERT_EQ(request(fd, USBDEVFS_REAPURBNDELAY, &reaped).result, 0);
  EXPECT_EQ(reaped, &in);
  EXPECT_EQ(in.status, 0);
  EXPECT_EQ(in.actual_length, 64);
  EXPECT_TRUE(samePacket(mirror(command(6)), inBuffer));
  EXPECT_EQ(request(fd, USBDEVFS_REAPURBNDELAY, &reaped).error, EAGAIN);
  EXPECT_EQ(station.discardedUrbs(), 1U);
}

TEST_F(StationTest, ClosingTheNodeDropsItsPendingUrbs) {
  station.setInFault({.kind = FaultKind::Silent});
  std::array<std::uint8_t, kPacketSize> buffer{};
  // The URB and its buffer are declared outside the block, so they still exist while the closing
  // of the node inside it is being handled.
  usbdevfs_urb in = bulkUrb(kReplyEndpoint, buffer);
  {
    const Fd fd(open(swarmlink::sim::kBaseStationDeviceNode, O_RDWR | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0) << std::strerror(errno);
    ASSERT_EQ(request(fd, USBDEVFS_SUBMITURB, &in).result, 0);
    EXPECT_EQ(station.pendingUrbs(), 1U);
  }
  // Polled, because the station may hear of the close a little after the descriptor is gone.
  EXPECT_TRUE(eventually([&] { return station.pendingUrbs() == 0; }));
  // Dropping a URB on close is counted apart from a cancel that the host asked for.
  EXPECT_EQ(station.discardedUrbs(), 0U);
}

TEST_F(StationTest, RequestsTheDeviceCannotServeAreRefused) {
  const Fd fd(open(swarmlink::sim::kBaseStationDeviceNode, O_RDWR | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  std::array<std::uint8_t, kPacketSize> buffer{};

  // Right type on an endpoint that does not exist gives ENOENT; the next request has the right
  // endpoint but the wrong type and gives EINVAL.
  usbdevfs_urb wrongEndpoint = bulkUrb(0x02, buffer);
  EXPECT_EQ(request(fd, USBDEVFS_SUBMITURB, &wrongEndpoint).error, ENOENT);
  usbdevfs_urb wrongType = bulkUrb(kCommandEndpoint, buffer);
  wrongType.type = USBDEVFS_URB_TYPE_INTERRUPT;
  EXPECT_EQ(request(fd, USBDEVFS_SUBMITURB, &wrongType).error, EINVAL);
  unsigned int interface = 1;
  EXPECT_EQ(request(fd, USBDEVFS_RELEASEINTERFACE, &interface).error, EINVAL);
  // Requests this device does not know of at all.
  EXPECT_EQ(request(fd, USBDEVFS_RESET, nullptr).result, -1);
  usbdevfs_connectinfo info{};
  EXPECT_EQ(request(fd, USBDEVFS_CONNECTINFO, &info).result, -1);
  // A refused request must leave no trace, neither a recorded packet nor a pending URB.
  EXPECT_TRUE(station.packets().empty());
  EXPECT_EQ(station.pendingUrbs(), 0U);
}

// ---------------------------------------------------------------------------------------------
// A child process reaching the station
// ---------------------------------------------------------------------------------------------

// The child program, started with umockdev's preload library pointed at the station's testbed.
ChildProcess startChild(const VirtualBaseStation &station, const std::vector<std::string> &arguments) {
  std::vector<std::string> argv = {VIRTUAL_BASE_STATION_CHILD};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> settings = swarmlink::test::virtualUsbEnvironment(station.rootDir());
  // AddressSanitizer stops a program that has another library preloaded ahead of its runtime, so a
  // child built with it needs this setting to start at all.
  settings.push_back(swarmlink::test::asanOptionsAcceptingPreload());
  return ChildProcess({.argv = std::move(argv), .environment = swarmlink::test::environmentWith(settings)});
}

// Reads the child's output: "7f 3e" gives the bytes 0x7f and 0x3e. Only the first character of a
// pair is tested, so the text must hold two-digit numbers; separators are skipped one by one, and
// a single character left at the end is ignored.
Bytes parseHex(const std::string &text) {
  Bytes bytes;
  std::size_t at = 0;
  while (at + 2 <= text.size()) {
    if (std::isxdigit(static_cast<unsigned char>(text[at])) == 0) {
      ++at;
      continue;
    }
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)));
    at += 2;
  }
  return bytes;
}

// What the child sends for a seed: byte i is seed + i.
Bytes childCommand(unsigned seed) {
  // Must follow the same formula as the child program. Seed 0x40 gives 0x40 up to 0x7F.
  Bytes bytes(kPacketSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return bytes;
}

TEST(StationFromAChildProcess, UnmodifiedLibusbProgramExchangesThroughTheStation) {
  VirtualBaseStation station;
  station.setResponder(mirror);
  ChildProcess child = startChild(station, {"0x40"});
  // 20 s is more than the child's two 5 s time-outs together, so a child whose transfer gets no
  // answer still exits with its own status, and a missing status really means a hang.
  const std::optional<int> status = child.awaitExitCode(Clock::now() + 20s);
  ASSERT_TRUE(status.has_value()) << "the child hangs; stderr: " << child.err();
  ASSERT_EQ(*status, 0) << "stderr: " << child.err();

  const std::vector<RecordedPacket> packets = station.packets();
  ASSERT_EQ(packets.size(), 1U);
  EXPECT_TRUE(samePacket(childCommand(0x40), validBytes(packets[0])));
  // For this seed the reply runs from 0x80, the inverse of the last byte 0x7F, to 0xBF, the
  // inverse of 0x40.
  EXPECT_TRUE(samePacket(mirror(childCommand(0x40)), parseHex(child.out()))) << "the child's reply";
}

TEST(StationFromAChildProcess, ChildKilledMidTransferLeavesTheStationServing) {
  VirtualBaseStation station;
  station.setResponder(mirror);
  station.setInFault({.kind = FaultKind::Silent});
  // Killed while libusb polls for its reply, a child may die in the middle of a request, whose memory can
  // then no longer be read. Three of them, to make that likely. (umockdev does not always notice such a
  // death, so a dead child's URB may stay counted as pending; that is why the count is only watched grow.)
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("child " + std::to_string(seed));
    const std::size_t pendingBefore = station.pendingUrbs();
    // The 30 s receive time-out keeps the child waiting for its reply until it is killed, so that
    // it does not give up by itself.
    ChildProcess child = startChild(station, {std::to_string(seed), "30000"});
    // The child prints "sent" after its command has gone out, so each command is on record before
    // the kill; the count of 3 below depends on this.
    ASSERT_TRUE(child.awaitStderr("sent", Clock::now() + 20s)) << "stderr: " << child.err();
    // Usually the child's reply transfer is pending by now. An earlier dead child's URB that umockdev
    // drops at the same moment can hide the growth, so this only waits for it; the kill is the test.
    (void)eventually([&] { return station.pendingUrbs() > pendingBefore; });
    child.kill(SIGKILL);
    ASSERT_TRUE(child.awaitExitCode(Clock::now() + 10s).has_value());
  }
  // A killed process has no chance to cancel its transfer, so no discard may be counted.
  EXPECT_EQ(station.discardedUrbs(), 0U);
  EXPECT_EQ(station.packets().size(), 3U);

  // From here this process is the host: a full exchange shows that the dead children left neither
  // the interface claimed nor a stale reply behind.
  station.setInFault({});
  Context usb;
  Handle handle = openStation(usb);
  ASSERT_TRUE(handle);
  ASSERT_EQ(libusb_claim_interface(handle.get(), 0), 0);
  ASSERT_EQ(send(handle, command(8)).result, 0);
  const Transfer reply = receive(handle);
  ASSERT_EQ(reply.result, 0) << libusb_error_name(reply.result);
  EXPECT_TRUE(samePacket(mirror(command(8)), reply.bytes));
}

// ---------------------------------------------------------------------------------------------
// What one exchange costs, for others to subtract from their measurements
// ---------------------------------------------------------------------------------------------

std::chrono::nanoseconds threadCpuTime() {
  // Counts the calling thread alone, so work that the emulation does on other threads shows in the
  // wall time but not here.
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST_F(StationTest, CostOfOneExchangeThroughTheRealLibusb) {
  // These first exchanges are left out of the measurement, so that one-time costs do not weigh on
  // the mean.
  constexpr int kWarmUp = 20;
  constexpr int kExchanges = 500;
  station.setResponder(mirror);
  Handle handle = openAndClaim();
  ASSERT_TRUE(handle);
  Bytes out = command(1);
  Bytes in(kPacketSize);
  int moved = 0;
  // Reuses the same buffers and skips the send and receive helpers, whose allocations and clock
  // readings would be measured along with the transfers.
  const auto exchange = [&] {
    return libusb_bulk_transfer(handle.get(), kCommandEndpoint, out.data(), 64, &moved, kTimeoutMs) == 0 &&
           libusb_bulk_transfer(handle.get(), kReplyEndpoint, in.data(), 64, &moved, kTimeoutMs) == 0;
  };
  for (int i = 0; i < kWarmUp; ++i) ASSERT_TRUE(exchange());

  // The wall clock is started before and stopped after the CPU clock, so its span encloses the
  // other.
  const auto wallStart = Clock::now();
  const auto cpuStart = threadCpuTime();
  for (int i = 0; i < kExchanges; ++i) ASSERT_TRUE(exchange());
  const auto cpu = threadCpuTime() - cpuStart;
  const auto wall = Clock::now() - wallStart;

  const double wallUs = std::chrono::duration<double, std::micro>(wall).count() / kExchanges;
  const double cpuUs = std::chrono::duration<double, std::micro>(cpu).count() / kExchanges;
  RecordProperty("exchange_wall_us", std::to_string(wallUs));
  RecordProperty("exchange_thread_cpu_us", std::to_string(cpuUs));
  std::cout << "one 64-byte OUT + 64-byte IN through libusb and the virtual base station: " << wallUs
            << " us wall, " << cpuUs << " us CPU of the calling thread (mean of " << kExchanges << ")\n";
  // At this limit the 500 exchanges would take 25 s, so only a gross slowdown fails the test, not
  // a busy machine.
  EXPECT_LT(wallUs, 50'000.0) << "far beyond what the emulation should cost";
  // One thread cannot use more CPU time than passes; the 5 percent allow for the two clocks not
  // agreeing exactly.
  EXPECT_LE(cpuUs, wallUs * 1.05);
}

// ---------------------------------------------------------------------------------------------
// The hex diff that failing packet tests print
// ---------------------------------------------------------------------------------------------

TEST(HexDiff, MarksEveryDifferingAndMissingByteAndNothingElse) {
  // 18 bytes are two more than one row of 16 holds, so the diff needs a second row at offset 0010.
  // Byte 3 is changed and byte 17 is missing, which makes "2 of 18". Byte 0 is equal and not zero,
  // and must stay unmarked.
  Bytes expected(18, 0);
  expected[0] = 0x27;
  Bytes actual(expected.begin(), expected.end() - 1);
  actual[3] = 0x94;
  EXPECT_EQ(hexDiff(expected, actual), "2 of 18 bytes differ (expected 18 bytes, actual 17 bytes)\n"
                                       "0000  expected 27 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                                       "      actual   27 00 00 94 00 00 00 00 00 00 00 00 00 00 00 00\n"
                                       "                        ^^\n"
                                       "0010  expected 00 00\n"
                                       "      actual   00 --\n"
                                       "                  ^^\n");
  EXPECT_TRUE(samePacket(expected, expected));
  EXPECT_FALSE(samePacket(expected, actual));
  // A missing byte does not count as a zero: the lengths must match as well.
  EXPECT_FALSE(samePacket(Bytes{}, Bytes{0}));
  EXPECT_TRUE(samePacket(Bytes{}, Bytes{}));
}

} // namespace
