// swarmlink-doctor's findings against the virtual base station (present, absent, busy, faulty
// transfers), its advice for a refused open, and its search for the udev rule.
#include "doctor.h"
#include "virtual-base-station.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using swarmlink::doctor::AccessFacts;
using swarmlink::sim::FaultKind;
using swarmlink::sim::FaultPlan;
using swarmlink::sim::VirtualBaseStation;
namespace fs = std::filesystem;

// Splits a report at its newlines. A closing newline adds no empty element, so "ok: a\nok: b\n"
// gives two lines and back() is the last finding. Empty text gives an empty vector.
std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// rfind with start position 0 can match only at index 0, so this is a prefix test that does not
// search the rest of the string.
bool startsWith(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

// One row of the table: the station to build, what to do to it before the run, and what the report
// must then say. A null setup leaves the station as constructed.
struct StationCase {
  const char *name;
  bool attached;
  std::function<void(VirtualBaseStation &)> setup;
  bool usable;
  const char *lastLineStart; // the finding that decides
  const char *lastLineHas;   // and a detail it must name
};

// GoogleTest prints a failing parameter through this operator; without it the failure would show
// the raw bytes of the struct. It must stay in the namespace of StationCase to be found.
std::ostream &operator<<(std::ostream &os, const StationCase &c) { return os << c.name; }

// The table's tests run as Cases/DoctorOnStation, the plain TESTs of the same name as
// DoctorOnStation, so a filter for one does not select the other.
class DoctorOnStation : public testing::TestWithParam<StationCase> {};

// The time-out rows expect the text "within 300 ms", so this value and those rows change together.
const swarmlink::doctor::Options kQuick{std::chrono::milliseconds(300)};

TEST_P(DoctorOnStation, FindsTheProblemAndItsFix) {
  const StationCase &c = GetParam();
  VirtualBaseStation station(c.attached);
  // An empty std::function throws when called, hence the check for rows that pass nullptr. The
  // fault has to be in place before diagnose runs.
  if (c.setup) {
    c.setup(station);
  }

  std::ostringstream out;
  const auto start = std::chrono::steady_clock::now();
  const bool usable = swarmlink::doctor::diagnose(out, kQuick);
  const auto took = std::chrono::steady_clock::now() - start;

  const std::vector<std::string> lines = linesOf(out.str());
  // Must stop the test here: back() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(usable, c.usable) << out.str();
  EXPECT_TRUE(startsWith(lines.back(), c.lastLineStart)) << out.str();
  EXPECT_NE(lines.back().find(c.lastLineHas), std::string::npos) << out.str();
  // One finding per line; a failure is the last line, and it says what to do.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string &line = lines[i];
    const bool fail = startsWith(line, "FAIL: ");
    EXPECT_TRUE(startsWith(line, "ok: ") || startsWith(line, "note: ") || fail) << line;
    if (fail) {
      // Holds only for the last index: in a report of three lines, a FAIL at i = 2 passes and one
      // at i = 1 does not.
      EXPECT_EQ(i + 1, lines.size()) << out.str();
      EXPECT_NE(line.find(". Fix: "), std::string::npos) << line;
    }
  }
  // A silent base station costs the doctor's own time-out, not the library's 5 s.
  EXPECT_LT(took, std::chrono::seconds(4));
}

// The rows cover success, no device, a claim refused, and then each transfer direction failing,
// staying silent or moving too few bytes. The expected starts are literal report text, so
// rewording a finding in the doctor means editing its row.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoctorOnStation,
    testing::Values(
        StationCase{"present", true, nullptr, true, "ok: the base station is usable", "usable"},
        StationCase{"absent", false, nullptr, false, "FAIL: no base station (USB 1915:0101) is attached",
                    "\"Could not find/open device\""},
        StationCase{"busy", true, [](VirtualBaseStation &s) { s.setInterfaceBusy(true); }, false,
                    "FAIL: interface 0 of the base station is held by another program", "LIBUSB_ERROR_BUSY"},
        StationCase{"send fails", true,
                    [](VirtualBaseStation &s) { s.setOutFault(FaultPlan{FaultKind::Fail}); }, false,
                    "FAIL: sending a command packet to the base station failed", "LIBUSB_ERROR_PIPE"},
        StationCase{"send never completes", true,
                    [](VirtualBaseStation &s) { s.setOutFault(FaultPlan{FaultKind::Silent}); }, false,
                    "FAIL: the base station did not take a command packet within 300 ms",
                    "LIBUSB_ERROR_TIMEOUT"},
        StationCase{"no reply", true,
                    [](VirtualBaseStation &s) { s.setInFault(FaultPlan{FaultKind::Silent}); }, false,
                    "FAIL: the base station took a command packet but did not answer within 300 ms",
                    "LIBUSB_ERROR_TIMEOUT"},
        StationCase{"short reply", true,
                    [](VirtualBaseStation &s) {
                      // The 20 returns in the expected text as "20 bytes instead of 64"; change
                      // both or neither.
                      s.setInFault(FaultPlan{FaultKind::Short, 1, 20});
                    },
                    false, "FAIL: the base station's reply was 20 bytes instead of 64", "Fix:"},
        StationCase{"short send", true,
                    [](VirtualBaseStation &s) {
                      s.setOutFault(FaultPlan{FaultKind::Short, 1, 40});
                    },
                    false, "FAIL: the base station took only 40 of the 64 bytes of a command packet",
                    "Fix:"}),
    [](const testing::TestParamInfo<StationCase> &param) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, and no
      // duplicates, so "send never completes" becomes "send_never_completes".
      std::string name = param.param.name;
      for (char &ch : name) {
        if (ch == ' ') ch = '_';
      }
      return name;
    });

TEST(DoctorOnStation, SendsOneEmptyCommandPacketAndGivesTheDeviceBack) {
  VirtualBaseStation station;
  std::ostringstream first;
  ASSERT_TRUE(swarmlink::doctor::diagnose(first, kQuick)) << first.str();

  const auto packets = station.packets();
  ASSERT_EQ(packets.size(), 1U);
  EXPECT_EQ(packets[0].length, 64U);
  EXPECT_EQ(packets[0].accepted, 64U);
  // Starts with all 64 bytes zero, so after the header is set the comparison also demands that the
  // other 63 bytes are zero.
  std::array<std::uint8_t, 64> expected{};
  expected[0] = 0x27; // header; all four slots addressed to no robot
  EXPECT_EQ(packets[0].bytes, expected);

  // Interface and device were released: a second run (or the user's program) gets them.
  std::ostringstream second;
  EXPECT_TRUE(swarmlink::doctor::diagnose(second, kQuick)) << second.str();
  // The station counts over both runs: one packet from each makes two.
  EXPECT_EQ(station.packets().size(), 2U);
}

// --- Several base stations: the list, and the one SWARMLINK_BASE_STATION selects -----------------

TEST(DoctorList, ShowsEachBaseStationWithItsSelectorAndWhetherItIsHeld) {
  {
    // The inner block ends this station's life before the absent one is created below, so the two
    // never exist at the same time.
    VirtualBaseStation station;
    std::ostringstream free;
    EXPECT_EQ(swarmlink::doctor::listBaseStations(free), 1);
    // Compared whole, so any extra line or a missing final newline fails too.
    EXPECT_EQ(free.str(), "SWARMLINK_BASE_STATION=001:002: free\n");
    // Listing claimed and gave back: the station is still free for a program.
    std::ostringstream again;
    EXPECT_EQ(swarmlink::doctor::listBaseStations(again), 1);
    EXPECT_EQ(again.str(), free.str());

    station.setInterfaceBusy(true);
    std::ostringstream held;
    // A held station still counts: the result is the number attached, not the number free.
    EXPECT_EQ(swarmlink::doctor::listBaseStations(held), 1);
    EXPECT_TRUE(startsWith(held.str(), "SWARMLINK_BASE_STATION=001:002: held by another program"))
        << held.str();
    // Checked after three listings, two with the interface free and one with it held, so none of
    // them may have sent a packet.
    EXPECT_TRUE(station.packets().empty()) << "listing must not exchange";
  }
  VirtualBaseStation absent(false);
  std::ostringstream none;
  EXPECT_EQ(swarmlink::doctor::listBaseStations(none), 0);
  EXPECT_EQ(none.str(), "no base station (USB 1915:0101) is attached\n");
}

TEST(DoctorOnStation, ChecksTheBaseStationThatTheVariableSelects) {
  VirtualBaseStation station;
  // 001:002 is the selector under which the list test sees the virtual station. The final 1
  // replaces a value already set.
  setenv("SWARMLINK_BASE_STATION", "001:002", 1);
  std::ostringstream selected;
  EXPECT_TRUE(swarmlink::doctor::diagnose(selected, kQuick)) << selected.str();
  setenv("SWARMLINK_BASE_STATION", "001:009", 1);
  std::ostringstream other;
  EXPECT_FALSE(swarmlink::doctor::diagnose(other, kQuick));
  // The environment belongs to the whole process, so the variable goes before the ASSERT below can
  // leave the test early; otherwise later tests would run with a selector that matches nothing.
  unsetenv("SWARMLINK_BASE_STATION");
  const std::vector<std::string> lines = linesOf(other.str());
  ASSERT_EQ(lines.size(), 1U) << other.str();
  EXPECT_TRUE(startsWith(lines[0], "FAIL: SWARMLINK_BASE_STATION=001:009 selects none of the 1 attached base "
                                   "station, so programs print \"Could not find/open device\". Fix: "))
      << lines[0];
  // The first run sent one packet. A second one would mean that the doctor fell back to a station
  // that was not selected.
  EXPECT_EQ(station.packets().size(), 1U) << "only the selected run exchanged";
}

// --- Advice for an open refused with LIBUSB_ERROR_ACCESS -----------------------------------------

struct AccessCase {
  const char *name;
  AccessFacts facts;
  // Fragments that must each occur somewhere in the advice, in no particular order.
  std::vector<const char *> says;
};

std::ostream &operator<<(std::ostream &os, const AccessCase &c) { return os << c.name; }

class AccessAdvice : public testing::TestWithParam<AccessCase> {};

// accessAdvice gets its facts as an argument, so these cases need no virtual station and no real
// permissions. The advice has to fit on one line because the report holds one finding per line.
TEST_P(AccessAdvice, NamesTheCauseAndTheFix) {
  const AccessCase &c = GetParam();
  const std::string line = swarmlink::doctor::accessAdvice(c.facts);
  EXPECT_TRUE(startsWith(line, "FAIL: no permission to open /dev/bus/usb/001/004 (LIBUSB_ERROR_ACCESS)."))
      << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  const std::size_t fix = line.find(" Fix: ");
  ASSERT_NE(fix, std::string::npos) << line;
  for (const char *text : c.says) {
    EXPECT_NE(line.find(text), std::string::npos) << "lacks '" << text << "': " << line;
  }
}

// The rows below keep kRule.c_str() as a bare pointer, so this string has to outlive the tests and
// stay unchanged.
const std::string kRule = "/lib/udev/rules.d/70-swarmlink.rules";

// Neighbouring rows differ in little, to show which fact turns the advice. The two seat rows
// differ only in the last flag: true asks for a udev trigger, false for a group rule. In the group
// rows, root against swarm as the device's group separates a rule not yet applied from a user who
// is not a member.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessAdvice,
    testing::Values(AccessCase{"no_rule",
                               {"/dev/bus/usb/001/004", {}, std::nullopt, "root", false, true},
                               {"No udev rule", "SWARMLINK_INSTALL_UDEV_RULES=ON", "--component udev",
                                "udevadm control --reload-rules && sudo udevadm trigger", "replug"}},
                    AccessCase{"seat_rule_at_seat_not_applied",
                               {"/dev/bus/usb/001/004", {kRule}, std::nullopt, "root", false, true},
                               {kRule.c_str(), "has not picked it up", "udevadm trigger"}},
                    AccessCase{"seat_rule_over_ssh",
                               {"/dev/bus/usb/001/004", {kRule}, std::nullopt, "root", false, false},
                               {"only to the user logged in at this machine's own seat",
                                "SWARMLINK_UDEV_GROUP=plugdev", "usermod -aG plugdev"}},
                    AccessCase{"group_rule_not_applied",
                               {"/dev/bus/usb/001/004", {kRule}, "swarm", "root", false, false},
                               {"gives group swarm access", "belongs to root", "not been applied",
                                "udevadm trigger"}},
                    AccessCase{"group_rule_user_not_member",
                               {"/dev/bus/usb/001/004", {kRule}, "swarm", "swarm", false, false},
                               {"sudo usermod -aG swarm $USER", "log out and in again"}},
                    AccessCase{"group_rule_member_yet_refused",
                               {"/dev/bus/usb/001/004", {kRule}, "swarm", "swarm", true, false},
                               {"has not picked it up"}}),
    [](const testing::TestParamInfo<AccessCase> &param) { return std::string(param.param.name); });

// --- Finding the installed rule ------------------------------------------------------------------

class RuleSearch : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories. Removing the tree first clears what an aborted run with the same id left
    // behind.
    root_ = fs::temp_directory_path() / ("doctor-rules-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "etc");
    fs::create_directories(root_ / "lib");
  }
  // Runs after a failed ASSERT as well, so a failing test leaves no tree behind.
  void TearDown() override { fs::remove_all(root_); }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // search reads it. The path is relative to root_ and its directory must exist.
  void write(const fs::path &file, const std::string &text) { std::ofstream(root_ / file) << text; }
  std::vector<std::string> dirs() const { return {(root_ / "etc").string(), (root_ / "lib").string()}; }
  fs::path root_;
};

TEST_F(RuleSearch, FindsTheGeneratedRuleAndNothingElse) {
  // Uses the rule file that the build generates, so a change to its format that the search cannot
  // read fails here. Three decoys follow, each wrong in one way.
  fs::copy_file(SWARMLINK_GENERATED_UDEV_RULE, root_ / "lib" / "70-swarmlink.rules");
  // Right vendor, but product 0102 instead of 0101.
  write("lib/60-other.rules",
        "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"1915\", ATTR{idProduct}==\"0102\", TAG+=\"uaccess\"\n");
  // A full match apart from the leading #. Were it read, it would add a file and the group
  // "wrong".
  write("etc/10-commented.rules",
        "# SUBSYSTEM==\"usb\", ATTR{idVendor}==\"1915\", ATTR{idProduct}==\"0101\", GROUP=\"wrong\"\n");
  // Matches both ids, but the name does not end in .rules, so udev would not load it either.
  write("etc/swarmlink.rules.disabled", "ATTR{idVendor}==\"1915\", ATTR{idProduct}==\"0101\"\n");

  const auto rules = swarmlink::doctor::findInstalledRules(dirs());
  ASSERT_EQ(rules.files.size(), 1U);
  EXPECT_EQ(rules.files[0], (root_ / "lib" / "70-swarmlink.rules").string());
  // The message is evaluated only when the check fails, which is when a group is present, so the
  // dereference is valid.
  EXPECT_FALSE(rules.group.has_value()) << *rules.group;
}

TEST_F(RuleSearch, ReadsTheGroupOfALocalRule) {
  // Matches with ATTRS where the rules above use ATTR, so the search has to accept both spellings.
  write("etc/70-swarmlink.rules",
        "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTRS{idVendor}==\"1915\", "
        "ATTRS{idProduct}==\"0101\", TAG+=\"uaccess\", GROUP=\"robots\", MODE=\"0660\"\n");
  const auto rules = swarmlink::doctor::findInstalledRules(dirs());
  ASSERT_EQ(rules.files.size(), 1U);
  // value_or turns a missing group into an ordinary mismatch instead of reading an empty optional.
  EXPECT_EQ(rules.group.value_or(""), "robots");
}

TEST_F(RuleSearch, NoDirectoriesNoRules) {
  // SetUp creates only etc and lib, so this directory does not exist; the search must return
  // nothing rather than throw.
  const auto rules = swarmlink::doctor::findInstalledRules({(root_ / "missing").string()});
  EXPECT_TRUE(rules.files.empty());
}

} // namespace
