// The base-station link through the real libusb: opening the base station, the two bulk transfers with
// their exact messages and results, and what the link does when the device is busy, absent, failing,
// short, silent or unplugged.
#include "hex-diff.h"
#include "library-fixture.h"
#include "swarmlink-lib.h"
#include "usb-comm.h"
#include "virtual-base-station.h"

#include <libusb.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using swarmlink::linkIsOpen;
using swarmlink::sim::FaultKind;
using swarmlink::sim::VirtualBaseStation;
using Clock = std::chrono::steady_clock;

// What one call printed on standard output and standard error, and what it returned.
struct Printed {
  int result = 0;
  std::string out, err;
};

template <class Call> Printed capture(Call call) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Printed p;
  p.result = call();
  p.err = testing::internal::GetCapturedStderr();
  p.out = testing::internal::GetCapturedStdout();
  return p;
}

std::string message(const char *format, int code) {
  char text[64];
  std::snprintf(text, sizeof text, format, code);
  return text;
}

using Buffer = std::array<unsigned char, 64>;

Buffer pattern(unsigned char first) {
  Buffer b;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(first + i);
  return b;
}

class UsbLink : public LibraryTest {
 protected:
  void TearDown() override {
    LibraryTest::TearDown(); // closes the link while the device still exists
    station.reset();
  }

  VirtualBaseStation &plugIn(bool attached = true) {
    station = std::make_unique<VirtualBaseStation>(attached);
    return *station;
  }
  VirtualBaseStation &openOnStation() {
    VirtualBaseStation &s = plugIn();
    EXPECT_EQ(openCommunication(), 0);
    return s;
  }

  std::unique_ptr<VirtualBaseStation> station;
};

// ---------------------------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------------------------

TEST_F(UsbLink, OpensTheBaseStationSilently) {
  VirtualBaseStation &s = plugIn();
  const Printed opened = capture([] { return openCommunication(); });
  EXPECT_EQ(opened.result, 0);
  EXPECT_EQ(opened.err, "");
  EXPECT_TRUE(linkIsOpen());

  Buffer packet = pattern(1);
  EXPECT_EQ(usb_send(packet.data(), 64), 0);
  const auto packets = s.packets();
  ASSERT_EQ(packets.size(), 1U);
  EXPECT_TRUE(swarmlink::test::samePacket(packet, packets[0].bytes));
}

TEST_F(UsbLink, WithoutTheBaseStationOpeningFailsAndALaterOpenFindsItOncePluggedIn) {
  VirtualBaseStation &s = plugIn(false);
  const Printed failed = capture([] { return openCommunication(); });
  EXPECT_EQ(failed.result, -1);
  EXPECT_EQ(failed.err, "Could not find/open device\n");
  EXPECT_EQ(failed.out, "");
  EXPECT_FALSE(linkIsOpen());

  const Printed closed = capture([] {
    closeCommunication();
    return 0;
  });
  EXPECT_EQ(closed.err, "");

  s.attach();
  EXPECT_EQ(openCommunication(), 0);
  Buffer packet = pattern(7);
  EXPECT_EQ(usb_send(packet.data(), 61), 0);
  EXPECT_EQ(s.packets().size(), 1U);
}

// SWARMLINK_BASE_STATION through the real libusb: the virtual base station sits at 001:002 and
// reports no serial number, so only its bus and device number select it.
TEST_F(UsbLink, TheChosenBaseStationOpensAndAChoiceOfAnotherFindsNoDevice) {
  VirtualBaseStation &s = plugIn();
  struct Case {
    const char *selector;
    int result;
    const char *err;
  };
  for (const Case &c :
       {Case{"001:002", 0, ""}, Case{"1:2", 0, ""}, Case{"001:003", -1, "Could not find/open device\n"},
        Case{"002:002", -1, "Could not find/open device\n"},
        Case{"SERIAL1", -1, "Could not find/open device\n"}}) {
    SCOPED_TRACE(c.selector);
    setenv("SWARMLINK_BASE_STATION", c.selector, 1);
    const Printed opened = capture([] { return openCommunication(); });
    unsetenv("SWARMLINK_BASE_STATION");
    EXPECT_EQ(opened.result, c.result);
    EXPECT_EQ(opened.err, c.err);
    EXPECT_EQ(linkIsOpen(), c.result == 0);
    if (c.result == 0) {
      Buffer packet = pattern(5);
      s.clearPackets();
      EXPECT_EQ(usb_send(packet.data(), 64), 0);
      EXPECT_EQ(s.packets().size(), 1U);
    }
    closeCommunication();
  }
}

// Another program holding interface 0: the link gives the device back rather than sending on an
// interface it does not own, and reports libusb's reason.
TEST_F(UsbLink, ABusyInterfaceFailsTheOpenWithTheClaimsResultAndALaterOpenWorks) {
  VirtualBaseStation &s = plugIn();
  s.setInterfaceBusy(true);
  const Printed busy = capture([] { return openCommunication(); });
  EXPECT_EQ(busy.result, LIBUSB_ERROR_BUSY);
  EXPECT_EQ(busy.err, message("usb_claim_interface error %d\n", LIBUSB_ERROR_BUSY));
  EXPECT_FALSE(linkIsOpen());

  Buffer packet = pattern(3);
  const Printed send = capture([&] { return usb_send(packet.data(), 61); });
  EXPECT_EQ(send.result, LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(send.err, "bulk write error -4\n");
  EXPECT_TRUE(s.packets().empty());

  s.setInterfaceBusy(false);
  EXPECT_EQ(openCommunication(), 0);
  EXPECT_EQ(usb_send(packet.data(), 61), 0);
  EXPECT_EQ(s.packets().size(), 1U);
}

TEST_F(UsbLink, ClosingAndOpeningAgainGivesAWorkingLink) {
  VirtualBaseStation &s = openOnStation();
  Buffer packet = pattern(9);
  for (int round = 0; round < 3; ++round) {
    closeCommunication();
    EXPECT_FALSE(linkIsOpen());
    ASSERT_EQ(openCommunication(), 0) << "round " << round;
    EXPECT_EQ(usb_send(packet.data(), 61), 0) << "round " << round;
  }
  EXPECT_EQ(s.packets().size(), 3U);
}

// No handle: every transfer fails at once with libusb's "no device", and closing is harmless.
TEST_F(UsbLink, WithNothingOpenTransfersFailAtOnceAndCloseIsHarmless) {
  for (int phase = 0; phase < 2; ++phase) {
    SCOPED_TRACE(phase == 0 ? "never opened" : "opened and closed again");
    Buffer packet = pattern(5);
    const Buffer before = packet;
    const auto start = Clock::now();
    const Printed send = capture([&] { return usb_send(packet.data(), 61); });
    EXPECT_EQ(send.result, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(send.err, "bulk write error -4\n");
    const Printed receive = capture([&] { return usb_receive(packet.data(), 64); });
    EXPECT_EQ(receive.result, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(receive.err, "bulk read error -4\n");
    EXPECT_LT(Clock::now() - start, 1s) << "nothing to wait for";
    EXPECT_EQ(packet, before);

    const Printed closed = capture([] {
      closeCommunication();
      closeCommunication();
      return 0;
    });
    EXPECT_EQ(closed.err, "");
    EXPECT_EQ(closed.out, "");

    if (phase == 0) {
      openOnStation();
      closeCommunication();
    }
  }
}

// An unplugged base station stays lost: the link does not reopen itself, every transfer reports the loss,
// and only a new open after the device is back gives a working link.
TEST_F(UsbLink, AnUnpluggedBaseStationStaysLostUntilOpenedAgain) {
  VirtualBaseStation &s = openOnStation();
  s.detach();
  Buffer packet = pattern(11);
  const Printed send = capture([&] { return usb_send(packet.data(), 61); });
  EXPECT_EQ(send.result, LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(send.err, "bulk write error -4\n");
  const Printed receive = capture([&] { return usb_receive(packet.data(), 64); });
  EXPECT_EQ(receive.result, LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(receive.err, "bulk read error -4\n");

  s.attach();
  EXPECT_LT(usb_send(packet.data(), 61), 0) << "a handle from before the unplug stays dead";
  EXPECT_TRUE(s.packets().empty());

  closeCommunication();
  EXPECT_EQ(openCommunication(), 0);
  EXPECT_EQ(usb_send(packet.data(), 61), 0);
  EXPECT_EQ(s.packets().size(), 1U);
}

// ---------------------------------------------------------------------------------------------
// The command packet's transfer
// ---------------------------------------------------------------------------------------------

// Every send puts all 64 bytes on the bus; len only says how many of them must have been taken.
struct SendLengthCase {
  const char *name;
  int len;
  int result;
  const char *err;
};
void PrintTo(const SendLengthCase &c, std::ostream *os) { *os << c.name; }
class SendLength : public UsbLink, public testing::WithParamInterface<SendLengthCase> {};

TEST_P(SendLength, SixtyFourBytesGoOutWhateverTheLength) {
  const SendLengthCase c = GetParam();
  VirtualBaseStation &s = openOnStation();
  Buffer packet = pattern(0x40);
  const Printed send = capture([&] { return usb_send(packet.data(), c.len); });
  EXPECT_EQ(send.result, c.result);
  EXPECT_EQ(send.err, c.err);
  EXPECT_EQ(send.out, "");
  const auto packets = s.packets();
  ASSERT_EQ(packets.size(), 1U);
  EXPECT_EQ(packets[0].length, 64U);
  EXPECT_TRUE(swarmlink::test::samePacket(packet, packets[0].bytes));
}

INSTANTIATE_TEST_SUITE_P(Link, SendLength,
                         testing::Values(SendLengthCase{"command_length_61", 61, 0, ""},
                                         SendLengthCase{"whole_packet_64", 64, 0, ""},
                                         SendLengthCase{"nothing_required", 0, 0, ""},
                                         SendLengthCase{"negative", -1, 0, ""},
                                         SendLengthCase{"int_min", INT_MIN, 0, ""},
                                         SendLengthCase{"one_too_many_65", 65, -1, "short write (0)\n"},
                                         SendLengthCase{"far_too_many_1000", 1000, -1, "short write (0)\n"},
                                         SendLengthCase{"int_max", INT_MAX, -1, "short write (0)\n"}),
                         [](const testing::TestParamInfo<SendLengthCase> &param) {
                           return param.param.name;
                         });

// A device that takes only part of the packet: the message shows the transfer's result (0), not the count.
struct ShortCase {
  std::size_t accepted;
  int len;
  int result;
};
class ShortSend : public UsbLink, public testing::WithParamInterface<ShortCase> {};

TEST_P(ShortSend, CountsOnlyWhenTheRequiredLengthWasTaken) {
  const ShortCase c = GetParam();
  VirtualBaseStation &s = openOnStation();
  s.setOutFault({.kind = FaultKind::Short, .every = 1, .shortLength = c.accepted});
  Buffer packet = pattern(0x10);
  const Printed send = capture([&] { return usb_send(packet.data(), c.len); });
  EXPECT_EQ(send.result, c.result);
  EXPECT_EQ(send.err, c.result == 0 ? "" : "short write (0)\n");
  ASSERT_EQ(s.packets().size(), 1U);
  EXPECT_EQ(s.packets()[0].accepted, c.accepted);
}

INSTANTIATE_TEST_SUITE_P(Link, ShortSend,
                         testing::Values(ShortCase{32, 61, -1}, ShortCase{60, 61, -1}, ShortCase{61, 61, 0},
                                         ShortCase{63, 64, -1}, ShortCase{32, 32, 0}, ShortCase{0, 1, -1},
                                         ShortCase{0, 0, 0}),
                         [](const testing::TestParamInfo<ShortCase> &param) {
                           return "accepted_" + std::to_string(param.param.accepted) + "_of_" +
                                  std::to_string(param.param.len);
                         });

// A transfer that fails returns libusb's code and prints it; the link stays open for the next cycle.
struct FailCase {
  const char *name;
  int urbStatus;
  int code;
};
void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }
class FailedTransfer : public UsbLink, public testing::WithParamInterface<FailCase> {};

TEST_P(FailedTransfer, ASendReturnsAndPrintsLibusbsCode) {
  const FailCase c = GetParam();
  VirtualBaseStation &s = openOnStation();
  s.setOutFault({.kind = FaultKind::Fail, .every = 2, .status = c.urbStatus});
  Buffer packet = pattern(0x20);
  EXPECT_EQ(usb_send(packet.data(), 61), 0) << "the first transfer is not struck";
  const Printed send = capture([&] { return usb_send(packet.data(), 61); });
  EXPECT_EQ(send.result, c.code);
  EXPECT_EQ(send.err, message("bulk write error %d\n", c.code));
  EXPECT_EQ(usb_send(packet.data(), 61), 0) << "the link is still open";
  EXPECT_EQ(s.packets().size(), 2U);
  EXPECT_TRUE(linkIsOpen());
}

TEST_P(FailedTransfer, AReceiveReturnsAndPrintsLibusbsCodeAndLeavesTheBufferAsItWas) {
  const FailCase c = GetParam();
  VirtualBaseStation &s = openOnStation();
  s.setResponder([](std::span<const std::uint8_t>) {
    const Buffer reply = pattern(0x60);
    return std::vector<std::uint8_t>(reply.begin(), reply.end());
  });
  s.setInFault({.kind = FaultKind::Fail, .every = 1, .status = c.urbStatus});
  Buffer command = pattern(0);
  ASSERT_EQ(usb_send(command.data(), 61), 0);
  Buffer reply;
  reply.fill(0xAA);
  const Buffer before = reply;
  const Printed receive = capture([&] { return usb_receive(reply.data(), 64); });
  EXPECT_EQ(receive.result, c.code);
  EXPECT_EQ(receive.err, message("bulk read error %d\n", c.code));
  EXPECT_EQ(reply, before);
  EXPECT_TRUE(linkIsOpen());
}

// libusb's synchronous transfer maps the URB's status to its own codes.
INSTANTIATE_TEST_SUITE_P(Link, FailedTransfer,
                         testing::Values(FailCase{"stall", -EPIPE, LIBUSB_ERROR_PIPE},
                                         FailCase{"babble", -EOVERFLOW, LIBUSB_ERROR_OVERFLOW},
                                         FailCase{"protocol_error", -EPROTO, LIBUSB_ERROR_IO},
                                         FailCase{"device_gone", -ENODEV, LIBUSB_ERROR_NO_DEVICE}),
                         [](const testing::TestParamInfo<FailCase> &param) { return param.param.name; });

// ---------------------------------------------------------------------------------------------
// The reply packet's transfer
// ---------------------------------------------------------------------------------------------

TEST_F(UsbLink, AReceiveDeliversTheReplyToTheCommandJustSent) {
  VirtualBaseStation &s = openOnStation();
  s.setResponder([](std::span<const std::uint8_t> command) {
    std::vector<std::uint8_t> reply(64);
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(command[i] ^ 0xFF);
    return reply;
  });
  for (unsigned char first : std::initializer_list<unsigned char>{0x00, 0x35}) {
    Buffer command = pattern(first);
    ASSERT_EQ(usb_send(command.data(), 61), 0);
    Buffer reply{};
    const Printed receive = capture([&] { return usb_receive(reply.data(), 64); });
    EXPECT_EQ(receive.result, 0);
    EXPECT_EQ(receive.err, "");
    for (std::size_t i = 0; i < reply.size(); ++i) {
      EXPECT_EQ(reply[i], static_cast<unsigned char>(command[i] ^ 0xFF)) << "byte " << i;
    }
  }
}

// A reply that ends early: the bytes that came are in the buffer, the rest is as it was, and the message
// shows the transfer's result (0), not the count.
TEST_F(UsbLink, AShortReceiveKeepsWhatArrivedAndFails) {
  VirtualBaseStation &s = openOnStation();
  s.setResponder([](std::span<const std::uint8_t>) {
    const Buffer reply = pattern(0x60);
    return std::vector<std::uint8_t>(reply.begin(), reply.end());
  });
  for (std::size_t arrived : {std::size_t{32}, std::size_t{63}, std::size_t{0}}) {
    SCOPED_TRACE("arrived " + std::to_string(arrived));
    s.setInFault({.kind = FaultKind::Short, .every = 1, .shortLength = arrived});
    Buffer command = pattern(0);
    ASSERT_EQ(usb_send(command.data(), 61), 0);
    Buffer reply;
    reply.fill(0xAA);
    const Printed receive = capture([&] { return usb_receive(reply.data(), 64); });
    EXPECT_EQ(receive.result, -1);
    EXPECT_EQ(receive.err, "short read (0)\n");
    Buffer expected = pattern(0x60);
    for (std::size_t i = arrived; i < expected.size(); ++i) expected[i] = 0xAA;
    EXPECT_EQ(reply, expected);
  }
}

// The length asked for decides success: a 16-byte read of a 16-byte reply succeeds, and a read of nothing
// succeeds as soon as the transfer does.
struct ReceiveLengthCase {
  const char *name;
  std::size_t replyLength;
  int len;
  int result;
  const char *err;
};
void PrintTo(const ReceiveLengthCase &c, std::ostream *os) { *os << c.name; }
class ReceiveLength : public UsbLink, public testing::WithParamInterface<ReceiveLengthCase> {};

TEST_P(ReceiveLength, SucceedsWhenTheAskedLengthCameIn) {
  const ReceiveLengthCase c = GetParam();
  VirtualBaseStation &s = openOnStation();
  s.setResponder(
      [n = c.replyLength](std::span<const std::uint8_t>) { return std::vector<std::uint8_t>(n, 0x5C); });
  Buffer command = pattern(0);
  ASSERT_EQ(usb_send(command.data(), 61), 0);
  Buffer reply{};
  const Printed receive = capture([&] { return usb_receive(reply.data(), c.len); });
  EXPECT_EQ(receive.result, c.result);
  EXPECT_EQ(receive.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Link, ReceiveLength,
    testing::Values(ReceiveLengthCase{"whole_packet", 64, 64, 0, ""},
                    ReceiveLengthCase{"sixteen_of_sixteen", 16, 16, 0, ""},
                    ReceiveLengthCase{"nothing_asked_nothing_sent", 0, 0, 0, ""},
                    ReceiveLengthCase{"sixteen_asked_ten_sent", 10, 16, -1, "short read (0)\n"},
                    // A negative length never reaches libusb, which would take it for a huge buffer.
                    ReceiveLengthCase{"negative_length", 64, -1, LIBUSB_ERROR_INVALID_PARAM,
                                      "bulk read error -2\n"},
                    // More than the buffer holds: libusb reports the babble as an error of its own.
                    ReceiveLengthCase{"sixteen_asked_sixty_four_sent", 64, 16, LIBUSB_ERROR_OVERFLOW,
                                      "bulk read error -8\n"}),
    [](const testing::TestParamInfo<ReceiveLengthCase> &param) { return param.param.name; });

// A silent base station: the receive gives up after the link's 5000 ms time-out with libusb's time-out
// code, and the cancelled transfer is handed back to the device.
TEST_F(UsbLink, ASilentBaseStationTimesOutAfterFiveSeconds) {
  VirtualBaseStation &s = openOnStation();
  s.setInFault({.kind = FaultKind::Silent});
  Buffer command = pattern(0);
  ASSERT_EQ(usb_send(command.data(), 61), 0);
  Buffer reply{};
  const auto start = Clock::now();
  const Printed receive = capture([&] { return usb_receive(reply.data(), 64); });
  const auto waited = Clock::now() - start;
  EXPECT_EQ(receive.result, LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(receive.err, message("bulk read error %d\n", LIBUSB_ERROR_TIMEOUT));
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 15s);
  EXPECT_EQ(s.discardedUrbs(), 1U);

  s.setInFault({});
  ASSERT_EQ(usb_send(command.data(), 61), 0);
  EXPECT_EQ(usb_receive(reply.data(), 64), 0) << "the link works again once the device answers";
}

} // namespace
