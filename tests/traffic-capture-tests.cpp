// The traffic capture read the way a user reads it. swarmsim runs a program with SWARMLINK_CAPTURE
// set, tshark reads the file with the swarmlink dissector, and the tests compare what tshark
// decodes with what the program set, what the library read and what swarmsim counted; a program
// killed mid-run, a file cut short and a file that cannot be written. Hand-made captures check
// the dissector's expert info and the two ways it claims traffic (by product, by heuristic).
#include "child-process.h"
#include "temp-dir.h"
#include "usbmon-capture.h"

#include <pcap/pcap.h>
#include <pcap/usb.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;
using swarmlink::test::ChildInput;
using swarmlink::test::ChildProcess;
using swarmlink::test::environmentWith;

using swarmlink::test::CaptureWriter;
using swarmlink::test::TempDir;

struct Finished {
  int status = -1;
  std::string out, err;
};

Finished run(std::vector<std::string> argv, std::vector<std::string> settings = {},
             Clock::duration timeout = 90s) {
  settings.push_back(swarmlink::test::asanOptionsAcceptingPreload());
  ChildProcess child(
      {.argv = std::move(argv), .environment = environmentWith(settings), .input = ChildInput::Null});
  const auto status = child.awaitExitCode(Clock::now() + timeout);
  EXPECT_TRUE(status.has_value()) << "still running; stderr: " << child.err();
  return {status.value_or(-1), child.out(), child.err()};
}

// A small walled arena where the robots start close to walls and to each other, so that their
// proximity sensors see something from the first exchange on.
constexpr const char *kArena = R"({
  "width": 800, "height": 400, "walls": true,
  "robots": [
    {"address": 1001, "x": 60, "y": 200, "heading": 180},
    {"address": 1002, "x": 400, "y": 60, "heading": -90},
    {"address": 1003, "x": 740, "y": 200, "heading": 0},
    {"address": 1004, "x": 400, "y": 340, "heading": 90},
    {"address": 1005, "x": 200, "y": 100, "heading": 0},
    {"address": 1006, "x": 290, "y": 100, "heading": 180},
    {"address": 1007, "x": 200, "y": 300, "heading": 0},
    {"address": 1008, "x": 600, "y": 300, "heading": 0}
  ]
})";

// swarmsim running `program` on kArena with the capture going to `capture`.
Finished underSwarmsim(const TempDir &dir, const fs::path &capture, const std::vector<std::string> &options,
                       const std::vector<std::string> &program) {
  const fs::path arena = dir.path() / "arena.json";
  std::ofstream(arena) << kArena;
  std::vector<std::string> argv = {SWARMSIM_PATH,
                                   "--arena",
                                   arena.string(),
                                   "--no-picture",
                                   "-q",
                                   "--record",
                                   (dir.path() / "run.json").string()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.emplace_back("--");
  argv.insert(argv.end(), program.begin(), program.end());
  return run(argv, {std::string("SWARMLINK_CAPTURE=") + capture.string()});
}

// The same, started and left running.
std::unique_ptr<ChildProcess> startUnderSwarmsim(const TempDir &dir, const fs::path &capture,
                                                 const std::vector<std::string> &program) {
  const fs::path arena = dir.path() / "arena.json";
  std::ofstream(arena) << kArena;
  std::vector<std::string> argv = {SWARMSIM_PATH,
                                   "--arena",
                                   arena.string(),
                                   "--no-picture",
                                   "-q",
                                   "--record",
                                   (dir.path() / "run.json").string(),
                                   "--"};
  argv.insert(argv.end(), program.begin(), program.end());
  return std::make_unique<ChildProcess>(swarmlink::test::ChildOptions{
      .argv = argv,
      .environment = environmentWith({std::string("SWARMLINK_CAPTURE=") + capture.string(),
                                      swarmlink::test::asanOptionsAcceptingPreload()}),
      .input = ChildInput::Null});
}

std::uint64_t exchangesCounted(const TempDir &dir) {
  std::ifstream in(dir.path() / "run.json");
  return json::parse(in).at("exchanges").at("total").get<std::uint64_t>();
}

// ---------------------------------------------------------------------------------------------
// tshark and what it decodes
// ---------------------------------------------------------------------------------------------

// tshark as root warns that it runs as root: that line is expected, any other is a fault.
std::string unexpectedTsharkLines(const std::string &err) {
  std::istringstream lines(err);
  std::string line, unexpected;
  while (std::getline(lines, line)) {
    if (line.find("Running as user \"root\"") == std::string::npos && !line.empty())
      unexpected += line + "\n";
  }
  return unexpected;
}

Finished tshark(const fs::path &capture, std::vector<std::string> options) {
  std::vector<std::string> argv = {TSHARK_PATH,      "-n", "-r",
                                   capture.string(), "-X", std::string("lua_script:") + DISSECTOR_PATH};
  argv.insert(argv.end(), options.begin(), options.end());
  return run(argv);
}

// Every frame's layers (frame, usb, swarmlink when the dissector took it), as tshark's JSON
// gives them: values are strings, fields that repeat at one level become arrays.
std::vector<json> decode(const fs::path &capture) {
  const Finished t = tshark(capture, {"-T", "json", "--no-duplicate-keys", "-J", "frame usb swarmlink"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(unexpectedTsharkLines(t.err), "");
  std::vector<json> frames;
  try {
    for (const json &packet : json::parse(t.out)) frames.push_back(packet.at("_source").at("layers"));
  } catch (const json::exception &e) {
    ADD_FAILURE() << "tshark's JSON: " << e.what();
  }
  return frames;
}

std::vector<json> asArray(const json &j) {
  if (j.is_array()) return j.get<std::vector<json>>();
  return {j};
}

long number(const json &object, const std::string &field) {
  if (!object.contains(field)) throw std::runtime_error("no field " + field + " in " + object.dump());
  return std::stol(object.at(field).get<std::string>(), nullptr, 0);
}

bool has(const json &frame, const char *layer) { return frame.contains(layer); }
long usbField(const json &frame, const std::string &field) { return number(frame.at("usb"), field); }

bool isCommand(const json &frame) {
  return has(frame, "swarmlink") && usbField(frame, "usb.endpoint_address") == 0x01 &&
         frame.at("usb").at("usb.urb_type") == "'S'";
}
bool isReply(const json &frame) {
  return has(frame, "swarmlink") && usbField(frame, "usb.endpoint_address") == 0x81 &&
         frame.at("usb").at("usb.urb_type") == "'C'";
}

// Command packets sent and reply packets received.
std::pair<std::uint64_t, std::uint64_t> countTransfers(const std::vector<json> &frames) {
  const auto commands = std::count_if(frames.begin(), frames.end(), isCommand);
  const auto replies = std::count_if(frames.begin(), frames.end(), isReply);
  return {static_cast<std::uint64_t>(commands), static_cast<std::uint64_t>(replies)};
}

// Slot subtrees of command frames, or block subtrees of reply frames, in capture order, with the
// flag subtrees folded into the slot so that every field is one lookup away.
std::vector<json> slots(const std::vector<json> &frames) {
  std::vector<json> result;
  for (const json &frame : frames) {
    if (!isCommand(frame)) continue;
    for (json slot : asArray(frame.at("swarmlink").at("swarmlink.slot_tree"))) {
      for (const char *sub :
           {"swarmlink.slot.flags0_tree", "swarmlink.slot.flags1_tree", "swarmlink.slot.small_leds_tree"}) {
        if (slot.contains(sub)) slot.update(slot.at(sub));
      }
      result.push_back(slot);
    }
  }
  return result;
}

std::vector<json> blocks(const std::vector<json> &frames) {
  std::vector<json> result;
  for (const json &frame : frames) {
    if (!isReply(frame)) continue;
    for (const json &block : asArray(frame.at("swarmlink").at("swarmlink.block_tree")))
      result.push_back(block);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// A run under swarmsim, decoded
// ---------------------------------------------------------------------------------------------

struct Readings {
  long prox[8];
  long x, y, theta, left, right;
};

// traffic-scenario's lines: "robot A prox P0..P7 x X y Y theta T left L right R".
std::map<long, Readings> programReadings(const std::string &out) {
  std::map<long, Readings> result;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    Readings r{};
    long address = 0;
    if (std::sscanf(line.c_str(),
                    "robot %ld prox %ld %ld %ld %ld %ld %ld %ld %ld x %ld y %ld theta %ld left %ld right %ld",
                    &address, &r.prox[0], &r.prox[1], &r.prox[2], &r.prox[3], &r.prox[4], &r.prox[5],
                    &r.prox[6], &r.prox[7], &r.x, &r.y, &r.theta, &r.left, &r.right) == 14) {
      result[address] = r;
    }
  }
  return result;
}

// The last block of one type that answered one robot.
std::optional<json> lastBlock(const std::vector<json> &all, long address, long type) {
  std::optional<json> found;
  for (const json &b : all) {
    if (b.contains("swarmlink.block.address") && number(b, "swarmlink.block.address") == address &&
        number(b, "swarmlink.block.type") == type) {
      found = b;
    }
  }
  return found;
}

TEST(TrafficCapture, SwarmsimRunDecodesAsTheProgramSetAndTheLibraryRead) {
  TempDir dir;
  const fs::path capture = dir.path() / "traffic.pcap";
  const Finished sim = underSwarmsim(dir, capture, {}, {TRAFFIC_SCENARIO_PATH});
  ASSERT_EQ(sim.status, 0) << sim.err;
  const std::uint64_t exchanges = exchangesCounted(dir);
  ASSERT_GT(exchanges, 20U) << "every robot answers each block type at least twice";
  const std::vector<json> frames = decode(capture);

  // Every exchange is there, as usbmon shows it: the command's submission and completion, the
  // reply's submission and completion.
  const auto [commands, replies] = countTransfers(frames);
  for (const json &frame : frames) {
    EXPECT_EQ(frame.dump().find("_ws.lua.error"), std::string::npos) << frame.dump();
    EXPECT_EQ(frame.dump().find("swarmlink.expert.header"), std::string::npos) << frame.dump();
    EXPECT_EQ(frame.dump().find("swarmlink.expert.short"), std::string::npos) << frame.dump();
  }
  EXPECT_EQ(commands, exchanges);
  EXPECT_EQ(replies, exchanges);
  EXPECT_EQ(frames.size(), 4 * exchanges);

  // What the program set, in the last command slot of each robot.
  const std::vector<json> sent = slots(frames);
  std::map<long, json> lastSlot;
  for (const json &slot : sent) lastSlot[number(slot, "swarmlink.slot.address")] = slot;
  struct Field {
    long address;
    const char *name;
    long value;
  };
  const Field expected[] = {
      {1001, "left_speed", 40},
      {1001, "right_speed", -25},
      {1001, "red", 50},
      {1001, "green", 20},
      {1001, "blue", 80},
      {1001, "front_ir", 1},
      {1001, "back_ir", 0},
      {1001, "obstacle_avoidance", 1},
      {1001, "cliff_avoidance", 0},
      {1001, "small_leds", 0x05},
      {1001, "small_led0", 1},
      {1001, "small_led1", 0},
      {1001, "small_led2", 1},
      {1001, "sleep_form", 0},
      {1002, "sleep_form", 1},
      {1002, "sleep", 1},
      {1002, "flags0", 0x08},
      {1003, "left_speed", 0}, // set to -128, which goes out as 0x00: a stopped wheel
      {1003, "right_speed", 127},
      {1003, "red", 100},
      {1003, "green", 0},
      {1003, "blue", 7},
      {1003, "back_ir", 1},
      {1003, "tv_remote", 1},
      {1003, "cliff_avoidance", 1},
      {1003, "obstacle_avoidance", 0},
      {1004, "left_speed", 0},
      {1004, "right_speed", 0},
      {1004, "flags0", 0},
      {1007, "left_speed", -1},
      {1007, "right_speed", 1},
      {1008, "left_speed", 30},
      {1008, "right_speed", 30},
  };
  for (const Field &f : expected) {
    SCOPED_TRACE(std::to_string(f.address) + " " + f.name);
    ASSERT_TRUE(lastSlot.count(f.address));
    EXPECT_EQ(number(lastSlot.at(f.address), std::string("swarmlink.slot.") + f.name), f.value);
  }
  // The sleep form carries no colours, speeds or LEDs, and the dissector shows none.
  EXPECT_FALSE(lastSlot.at(1002).contains("swarmlink.slot.left_speed"));

  // A calibration request goes out in exactly three packets of the robot's group, one after the other.
  for (const auto &[address, flag] : {std::pair{1005L, "swarmlink.slot.calibrate_sensors"},
                                      std::pair{1006L, "swarmlink.slot.calibrate_odometry"}}) {
    std::vector<int> carried;
    for (const json &slot : sent) {
      if (number(slot, "swarmlink.slot.address") == address)
        carried.push_back(number(slot, flag) != 0 ? 1 : 0);
    }
    std::string pattern;
    for (const int c : carried) pattern += c != 0 ? '1' : '0';
    SCOPED_TRACE(flag);
    EXPECT_NE(pattern.find("111"), std::string::npos) << pattern;
    EXPECT_EQ(std::count(pattern.begin(), pattern.end(), '1'), 3) << pattern;
  }

  // What the robots reported, as the dissector decodes it, is what the library read.
  const std::vector<json> received = blocks(frames);
  const std::map<long, Readings> read = programReadings(sim.out);
  ASSERT_EQ(read.size(), 8U) << sim.out;
  bool sawProximity = false, sawOdometry = false;
  for (const auto &[address, r] : read) {
    SCOPED_TRACE("robot " + std::to_string(address));
    const auto prox = lastBlock(received, address, 3);
    const auto ground = lastBlock(received, address, 4);
    const auto odometry = lastBlock(received, address, 7);
    ASSERT_TRUE(prox && ground && odometry);
    for (const int i : {0, 1, 2, 3, 5, 6, 7}) {
      EXPECT_EQ(number(*prox, "swarmlink.block.prox" + std::to_string(i)), r.prox[i]) << "proximity " << i;
      sawProximity = sawProximity || r.prox[i] != 0;
    }
    EXPECT_EQ(number(*ground, "swarmlink.block.prox4"), r.prox[4]);
    EXPECT_EQ(number(*odometry, "swarmlink.block.x"), r.x);
    EXPECT_EQ(number(*odometry, "swarmlink.block.y"), r.y);
    EXPECT_EQ(number(*odometry, "swarmlink.block.left_steps"), r.left);
    EXPECT_EQ(number(*odometry, "swarmlink.block.right_steps"), r.right);
    // The heading travels in tenths of a degree; the library truncates it to whole degrees.
    const double heading = std::stod(odometry->at("swarmlink.block.heading").get<std::string>());
    EXPECT_EQ(static_cast<long>(std::trunc(heading)), r.theta) << heading;
    sawOdometry = sawOdometry || r.x != 0 || r.left != 0;
  }
  EXPECT_TRUE(sawProximity) << "the arena puts walls and robots in front of the sensors";
  EXPECT_TRUE(sawOdometry) << "robots 1001 and 1008 drive";
}

// ---------------------------------------------------------------------------------------------
// A program that dies, a file cut short, a file that cannot be written
// ---------------------------------------------------------------------------------------------

// Offsets at which the records of a pcap file start, and the file's length; a file that does not
// end at a record boundary gets its last, partial record's offset too.
struct Layout {
  std::vector<std::uintmax_t> records;
  std::uintmax_t size = 0;
  bool endsOnARecord = false;
};

Layout layoutOf(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  Layout layout;
  layout.size = fs::file_size(file);
  std::uintmax_t at = 24; // pcap's file header
  while (at + 16 <= layout.size) {
    std::uint32_t header[4];
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char *>(header), sizeof header);
    layout.records.push_back(at);
    at += 16 + header[2]; // the captured length
  }
  layout.endsOnARecord = at == layout.size;
  if (at < layout.size && layout.records.empty()) layout.records.push_back(at);
  return layout;
}

TEST(TrafficCapture, KilledProgramLeavesWholeRecordsAndACutFileReadsUpToTheCut) {
  TempDir dir;
  const fs::path capture = dir.path() / "traffic.pcap";
  // drive-straight runs until a signal ends it; swarmsim ends it with SIGTERM, whose default action
  // kills it on the spot, in the middle of an exchange, with no stopCommunication.
  const Finished sim =
      underSwarmsim(dir, capture, {"--duration", "1", "--feed-addresses"}, {DRIVE_STRAIGHT_PATH, "20"});
  ASSERT_EQ(sim.status, 0) << sim.err;
  std::ifstream record(dir.path() / "run.json");
  EXPECT_EQ(json::parse(record).at("program").at("signal"), SIGTERM);
  const std::uint64_t exchanges = exchangesCounted(dir);
  ASSERT_GT(exchanges, 10U);

  const Layout layout = layoutOf(capture);
  EXPECT_TRUE(layout.endsOnARecord) << layout.size;
  const std::vector<json> frames = decode(capture);
  EXPECT_EQ(frames.size(), layout.records.size());
  const auto [commands, replies] = countTransfers(frames);
  // Whole exchanges only. The capture's writer writes what the exchange handed it every 10 ms, so
  // at the kill the one under way may be missing, and those of the last moments: 2 or 3 exchanges,
  // more on a busy machine, where the writer wakes late; at most 25 (100 ms) here.
  EXPECT_LE(commands, exchanges);
  EXPECT_GE(commands + 25, exchanges);
  EXPECT_EQ(replies, commands);
  EXPECT_EQ(frames.size(), 4 * commands);

  // A file cut anywhere (a full disk, a copy interrupted) reads up to its last whole record.
  ASSERT_GE(layout.records.size(), 10U);
  // The ninth record is the third command's submission: pcap's 16 bytes, usbmon's 64, the packet's 64.
  const std::uintmax_t ninth = layout.records[8];
  ASSERT_EQ(layout.records[9] - ninth, 16U + 64 + 64);
  struct Cut {
    const char *where;
    std::uintmax_t length;
  };
  for (const Cut cut : {Cut{"in pcap's record header", ninth + 7}, Cut{"in usbmon's header", ninth + 16 + 30},
                        Cut{"in the payload", ninth + 16 + 64 + 10}}) {
    SCOPED_TRACE(cut.where);
    const fs::path cutFile = dir.path() / "cut.pcap";
    fs::copy_file(capture, cutFile, fs::copy_options::overwrite_existing);
    fs::resize_file(cutFile, cut.length);
    const Finished t = tshark(cutFile, {"-T", "fields", "-e", "frame.number", "-e", "swarmlink.header"});
    EXPECT_NE(t.err.find("cut short in the middle of a packet"), std::string::npos) << t.err;
    std::istringstream lines(t.out);
    std::string line;
    int whole = 0;
    while (std::getline(lines, line)) ++whole;
    EXPECT_EQ(whole, 8) << t.out;
  }
}

TEST(TrafficCapture, UnwritableFileCostsOneLineAndTheRobotsStillAnswer) {
  TempDir dir;
  const fs::path capture = dir.path() / "no such directory" / "traffic.pcap";
  const Finished sim = underSwarmsim(dir, capture, {}, {TRAFFIC_SCENARIO_PATH, "0.5"});
  EXPECT_EQ(sim.status, 0) << "every robot answered: " << sim.err;
  EXPECT_GT(exchangesCounted(dir), 10U);
  std::istringstream lines(sim.err);
  std::string line;
  std::vector<std::string> about;
  while (std::getline(lines, line)) {
    if (line.find("SWARMLINK_CAPTURE") != std::string::npos) about.push_back(line);
  }
  ASSERT_EQ(about.size(), 1U) << sim.err;
  EXPECT_EQ(about[0], "SWARMLINK_CAPTURE: " + capture.string() +
                          ": No such file or directory; the exchange goes on without capture");
  EXPECT_FALSE(fs::exists(capture));
}

// Two programs capturing to one file: the first holds it; the second says so in one line and runs
// without capture, and the file, read by tshark, is the first program's alone and whole.
TEST(TrafficCapture, ASecondProgramCapturingToTheSameFileSaysItIsInUseAndLeavesItAlone) {
  TempDir firstDir, secondDir;
  const fs::path capture = firstDir.path() / "traffic.pcap";
  // Six seconds: time enough for the second swarmsim to start on a busy machine.
  const auto first = startUnderSwarmsim(firstDir, capture, {TRAFFIC_SCENARIO_PATH, "6"});
  const auto captured = [&] {
    std::error_code missing;
    const std::uintmax_t size = fs::file_size(capture, missing);
    return !missing && size >= 24 + 20 * 448;
  };
  const auto deadline = Clock::now() + 60s;
  while (!captured() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(captured()) << "the first program never captured: " << first->err();

  const Finished second = underSwarmsim(secondDir, capture, {}, {TRAFFIC_SCENARIO_PATH, "0.5"});
  const bool firstStillRunning = first->running();
  const auto firstStatus = first->awaitExitCode(Clock::now() + 90s);
  ASSERT_TRUE(firstStatus.has_value()) << first->err();
  EXPECT_EQ(*firstStatus, 0) << first->err();
  EXPECT_TRUE(firstStillRunning) << "the test needs the second program to run while the first captures";
  EXPECT_EQ(second.status, 0) << "the second program's robots answered: " << second.err;
  std::istringstream lines(second.err);
  std::vector<std::string> about;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("SWARMLINK_CAPTURE") != std::string::npos) about.push_back(line);
  }
  EXPECT_EQ(about,
            std::vector<std::string>{"SWARMLINK_CAPTURE: " + capture.string() +
                                     ": in use by another capture; the exchange goes on without capture"})
      << second.err;

  const std::uint64_t exchanges = exchangesCounted(firstDir);
  const std::vector<json> frames = decode(capture);
  const auto [commands, replies] = countTransfers(frames);
  EXPECT_EQ(commands, exchanges);
  EXPECT_EQ(replies, exchanges);
  EXPECT_EQ(frames.size(), 4 * exchanges);
}

// ---------------------------------------------------------------------------------------------
// Hand-made captures: what is wrong on the wire, and whose traffic the dissector takes
// ---------------------------------------------------------------------------------------------

std::vector<std::uint8_t> command(std::uint8_t header, std::uint16_t firstAddress) {
  std::vector<std::uint8_t> c(64);
  c[0] = header;
  c[14] = static_cast<std::uint8_t>(firstAddress >> 8);
  c[15] = static_cast<std::uint8_t>(firstAddress);
  return c;
}

std::vector<std::uint8_t> reply(std::vector<std::uint8_t> types) {
  std::vector<std::uint8_t> r(64);
  for (std::size_t k = 0; k < types.size(); ++k) r[16 * k] = types[k];
  return r;
}

// Expert info keys (swarmlink.expert.*) and messages anywhere in a frame's swarmlink layer.
void collectExperts(const json &j, std::set<std::string> &keys, std::vector<std::string> &messages) {
  if (j.is_object()) {
    for (const auto &[key, value] : j.items()) {
      if (key.rfind("swarmlink.expert.", 0) == 0) keys.insert(key);
      if (key == "_ws.expert.message") {
        for (const json &m : asArray(value)) messages.push_back(m.get<std::string>());
      }
      collectExperts(value, keys, messages);
    }
  } else if (j.is_array()) {
    for (const json &v : j) collectExperts(v, keys, messages);
  }
}

TEST(Dissector, FlagsWhatIsWrongOnTheWire) {
  TempDir dir;
  const fs::path file = dir.path() / "faults.pcap";
  {
    CaptureWriter w(file);
    w.deviceDescriptor(5);                // frames 1, 2: Wireshark learns 1915:0101
    w.bulk(5, 0x01, command(0x42, 1001)); // 3: wrong header, taken by product all the same
    std::vector<std::uint8_t> shortCommand = command(0x27, 1001);
    shortCommand.resize(20);
    w.bulk(5, 0x01, shortCommand);          // 4: short command
    w.bulk(5, 0x81, reply({9, 200, 3, 0})); // 5: two types the library does not decode, a no-answer
    std::vector<std::uint8_t> shortReply = reply({3});
    shortReply.resize(10);
    w.bulk(5, 0x81, shortReply);          // 6: short reply
    w.bulk(5, 0x01, command(0x27, 1002)); // 7: nothing wrong
  }
  const std::vector<json> frames = decode(file);
  ASSERT_EQ(frames.size(), 7U);
  struct Expected {
    std::size_t frame;
    std::set<std::string> keys;
    std::vector<std::string> messages;
  };
  const Expected expected[] = {
      {3, {"swarmlink.expert.header"}, {"Header byte 0x42, not 0x27"}},
      {4, {"swarmlink.expert.short"}, {"Short transfer: 20 of 64 bytes"}},
      {5,
       {"swarmlink.expert.unknown_type", "swarmlink.expert.no_answer"},
       {"Block type 9 is not one the library decodes: an answer without sensor data",
        "Block type 200 is not one the library decodes: an answer without sensor data",
        "No answer from block 3"}},
      {6, {"swarmlink.expert.short"}, {"Short transfer: 10 of 64 bytes"}},
      {7, {}, {}},
  };
  for (const Expected &e : expected) {
    SCOPED_TRACE("frame " + std::to_string(e.frame));
    const json &frame = frames[e.frame - 1];
    ASSERT_TRUE(has(frame, "swarmlink")) << frame.dump();
    std::set<std::string> keys;
    std::vector<std::string> messages;
    collectExperts(frame.at("swarmlink"), keys, messages);
    EXPECT_EQ(keys, e.keys);
    EXPECT_EQ(messages, e.messages);
  }
  // The reply names the robot of the short command's one whole slot, and the blocks' types by name.
  const json block0 = asArray(frames[4].at("swarmlink").at("swarmlink.block_tree")).at(0);
  EXPECT_EQ(number(block0, "swarmlink.block.address"), 1001);
  EXPECT_EQ(number(block0, "swarmlink.block.answered"), 1);
  const Finished info = tshark(file, {"-T", "fields", "-e", "_ws.col.Info", "-Y", "frame.number == 5"});
  EXPECT_EQ(info.out, "Reply: robot 1001 answer without sensor data, block 1 answer without sensor data, "
                      "block 2 proximity, block 3 no answer\n");
}

TEST(Dissector, HeuristicTakesOnlyTheBaseStationsTraffic) {
  TempDir dir;
  const fs::path file = dir.path() / "mixed.pcap";
  {
    CaptureWriter w(file);                // no descriptor: the heuristic alone decides
    w.bulk(7, 0x01, command(0x42, 1));    // 1: another device's bulk OUT
    w.bulk(7, 0x81, reply({3, 3, 3, 3})); // 2: its bulk IN: no base station has been seen there
    w.bulk(5, 0x81, reply({3, 0, 0, 0})); // 3: before the base station's first command
    w.bulk(5, 0x01, command(0x27, 1001)); // 4: a command marks device 5 as a base station
    w.bulk(5, 0x81, reply({7, 0, 0, 0})); // 5: so its replies are decoded
    w.bulk(5, 0x02, command(0x27, 1001)); // 6: another endpoint of it
    w.bulk(7, 0x81, reply({3, 3, 3, 3})); // 7: device 7 is still not one
  }
  const std::vector<json> frames = decode(file);
  ASSERT_EQ(frames.size(), 7U);
  const bool taken[] = {false, false, false, true, true, false, false};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(has(frames[i], "swarmlink"), taken[i]) << "frame " << i + 1;
  }
  const json block0 = asArray(frames[4].at("swarmlink").at("swarmlink.block_tree")).at(0);
  EXPECT_EQ(number(block0, "swarmlink.block.address"), 1001);
  EXPECT_EQ(number(block0, "swarmlink.block.type"), 7);
}

} // namespace
