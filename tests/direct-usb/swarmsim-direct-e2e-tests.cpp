// swarmsim --transport direct from the outside: the programs that run under the USB emulation (a
// program driving straight, swarmavoid, swarmlink-stop, swarmlink-doctor) run alike with the stand-in
// for libusb preloaded, and the library's own traffic capture still sees every transfer.
#include "child-process.h"
#include "run-swarmsim.h"
#include "temp-dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;
using swarmlink::test::TempDir;

// swarmsim as the tests here run it (see run-swarmsim.h).
using Finished = swarmlink::test::FinishedRun;
Finished runSwarmsim(const std::vector<std::string> &arguments, std::vector<std::string> environment = {}) {
  return swarmlink::test::runSwarmsim(SWARMSIM_PATH, arguments, std::move(environment),
                                      std::chrono::seconds(90));
}

std::map<int, json> robotsOf(const fs::path &record) {
  std::map<int, json> robots;
  std::ifstream in(record);
  if (!in) {
    ADD_FAILURE() << "no record at " << record;
    return robots;
  }
  for (const json &r : json::parse(in).value("robots", json::array())) robots[r.at("address").get<int>()] = r;
  return robots;
}

std::map<std::string, std::string> environmentOf(const std::string &envOutput) {
  std::map<std::string, std::string> env;
  std::istringstream lines(envOutput);
  for (std::string line; std::getline(lines, line);)
    env[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  return env;
}

TEST(SwarmsimDirect, GivesTheProgramTheStandInAndTheStationsInsteadOfTheUsbEmulation) {
  const std::string userPreload = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  const bool withUserPreload = fs::exists(userPreload);
  std::vector<std::string> environment = {"UMOCKDEV_DIR=/nonexistent"};
  if (withUserPreload) environment.push_back("LD_PRELOAD=" + userPreload);
  const Finished run = runSwarmsim({"-q", "--transport", "direct", "--no-picture", "--", "env"}, environment);
  ASSERT_EQ(run.status, 0) << run.err;
  auto env = environmentOf(run.out);
  EXPECT_EQ(env["LD_PRELOAD"], std::string(STAND_IN_PATH) + (withUserPreload ? ":" + userPreload : ""));
  EXPECT_EQ(env.count("UMOCKDEV_DIR"), 0U) << env["UMOCKDEV_DIR"];
  EXPECT_FALSE(env["SWARMSIM_DIRECT_USB_FD"].empty());
  EXPECT_EQ(env["SWARMSIM_DIRECT_USB_PATH"].rfind("/proc/", 0), 0U) << env["SWARMSIM_DIRECT_USB_PATH"];
  // The transport is said only when asked for.
  EXPECT_EQ(run.err.find("transport"), std::string::npos) << run.err;
  const Finished verbose = runSwarmsim({"--verbose", "--transport", "direct", "--no-picture", "--", "true"});
  EXPECT_NE(verbose.err.find("swarmsim: transport: direct"), std::string::npos) << verbose.err;
  // No transport asked for: the USB emulation, as before.
  const Finished usual = runSwarmsim({"-q", "--no-picture", "--", "env"});
  EXPECT_EQ(environmentOf(usual.out)["LD_PRELOAD"], "libumockdev-preload.so.0");
}

// The same program for the same time drives the robots as far on either transport.
TEST(SwarmsimDirect, DrivesAsFarAsOnTheUsbEmulation) {
  TempDir dir;
  std::map<std::string, std::map<int, json>> byTransport;
  for (const std::string transport : {"usb", "direct"}) {
    const fs::path record = dir / (transport + ".json");
    const Finished run =
        runSwarmsim({"-q", "--transport", transport, "--no-picture", "--feed-addresses", "--duration", "3",
                     "--record", record, "--", DRIVE_STRAIGHT_PATH, "30"});
    ASSERT_EQ(run.status, 0) << transport << ": " << run.err;
    byTransport[transport] = robotsOf(record);
  }
  ASSERT_EQ(byTransport["direct"].size(), 8U);
  for (const auto &[address, direct] : byTransport["direct"]) {
    SCOPED_TRACE("robot " + std::to_string(address));
    const double overUsb = byTransport["usb"].at(address).at("distanceMm").get<double>();
    const double overDirect = direct.at("distanceMm").get<double>();
    EXPECT_GT(overDirect, 100.0);
    EXPECT_NEAR(overDirect, overUsb, 0.3 * overUsb);
    EXPECT_GT(direct.at("answersGiven").get<int>(), 100);
  }
}

TEST(SwarmsimDirect, SwarmavoidFedItsAddressesSteersItsRobots) {
  TempDir dir;
  const Finished run =
      runSwarmsim({"-q", "--transport", "direct", "--no-picture", "--feed-addresses", "--duration", "4",
                   "--record", dir / "avoid.json", "--", SWARMAVOID_PATH});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto robots = robotsOf(dir / "avoid.json");
  ASSERT_EQ(robots.size(), 8U);
  for (const auto &[address, r] : robots) {
    SCOPED_TRACE("robot " + std::to_string(address));
    EXPECT_GT(r.at("answersGiven").get<int>(), 50);
    EXPECT_GT(r.at("distanceMm").get<double>(), 50.0);
  }
}

TEST(SwarmsimDirect, SwarmlinkStopAndSwarmlinkDoctorReachTheStation) {
  const Finished stop =
      runSwarmsim({"-q", "--transport", "direct", "--no-picture", "--", SWARMLINK_STOP_PATH, "1001-1008"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "all 8 robots stopped\n") << stop.err;
  const Finished doctor =
      runSwarmsim({"-q", "--transport", "direct", "--base-stations", "2", "--no-picture", "--", "env",
                   "SWARMLINK_BASE_STATION=SWARMSIM2", SWARMLINK_DOCTOR_PATH});
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  EXPECT_NE(doctor.out.find("ok: base station 1915:0101 found on bus 1, device 3\n"), std::string::npos)
      << doctor.out;
  EXPECT_NE(doctor.out.find("ok: the base station is usable\n"), std::string::npos) << doctor.out;
}

// A libusb call that the direct transport does not serve would hand the real libusb, still loaded
// behind the stand-in, the stand-in's device: the program ends at once with a line that names the
// call and the way out, and status 70, instead of crashing. The calls that need no device answer.
TEST(SwarmsimDirect, ACallTheStandInDoesNotServeEndsTheProgramSayingSo) {
  const Finished run = runSwarmsim(
      {"-q", "--transport", "direct", "--no-picture", "--", DIRECT_USB_CLIENT_PATH, "nci", "1000"});
  EXPECT_EQ(run.out, "no device LIBUSB_SUCCESS 1 text\n") << run.err;
  EXPECT_NE(run.err.find("swarmsim: the program called libusb_get_config_descriptor, but swarmsim's direct "
                         "transport serves only the calls the swarmlink library makes; --transport usb runs "
                         "the program on the full USB emulation\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.status, 70) << run.err;

  // The same call over the USB emulation reaches the real libusb, which answers it.
  const Finished usb = runSwarmsim({"-q", "--no-picture", "--", DIRECT_USB_CLIENT_PATH, "c", "1000"});
  EXPECT_EQ(usb.out, "config LIBUSB_SUCCESS\n") << usb.err;
  EXPECT_EQ(usb.status, 0) << usb.err;
}

// With two stations the program on the second reaches only the robots that station reaches, as over
// the USB emulation: each station hands its commands to its own model.
TEST(SwarmsimDirect, AProgramOnTheSecondStationDrivesOnlyTheRobotsItReaches) {
  TempDir dir;
  {
    std::ofstream arena(dir / "two-stations.json");
    arena << R"({"robots": [
      {"address": 1, "x": 300, "y": 300, "stations": [2]},
      {"address": 2, "x": 300, "y": 700, "stations": [1]}]})";
  }
  const Finished run = runSwarmsim({"-q", "--transport", "direct", "--no-picture", "--base-stations", "2",
                                    "--arena", dir / "two-stations.json", "--feed-addresses", "--duration",
                                    "1.5", "--record", dir / "run.json", "--", "env",
                                    "SWARMLINK_BASE_STATION=001:003", DRIVE_STRAIGHT_PATH, "40"});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto robots = robotsOf(dir / "run.json");
  ASSERT_EQ(robots.size(), 2U);
  EXPECT_GT(robots.at(1).at("distanceMm").get<double>(), 50.0);
  EXPECT_EQ(robots.at(2).at("commandsReceived").get<double>(), 0.0);
  EXPECT_GT(robots.at(1).at("exchangesByStation").value("2", 0), 0) << robots.at(1);
}

// The capture lives in the library, above libusb: the stand-in changes nothing for it.
TEST(SwarmsimDirect, TheLibrarysCaptureSeesTheTransfers) {
  TempDir dir;
  const fs::path capture = dir / "run.pcapng";
  const Finished run = runSwarmsim({"-q", "--transport", "direct", "--no-picture", "--feed-addresses",
                                    "--duration", "1", "--", DRIVE_STRAIGHT_PATH, "30"},
                                   {"SWARMLINK_CAPTURE=" + capture.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(fs::exists(capture)) << run.err;
  // About 250 exchanges in the second, each an OUT and an IN of 64 bytes; a hundred of them are far
  // more than the file's own headers, even on a loaded machine.
  EXPECT_GT(fs::file_size(capture), 100U * 2 * 64) << run.err;
}

} // namespace
