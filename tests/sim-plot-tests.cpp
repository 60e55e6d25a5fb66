// The plots and pictures of a run, read back pixel by pixel: what they show must not mislead. A
// record is written by hand (the robot's samples as the World would give them), plotted, and the
// PNG inspected for the colours of its lines.
#include "plot.h"
#include "record-reader.h"
#include "record-writer.h"
#include "render.h"
#include "robot-snapshot.h"
#include "temp-dir.h"
#include "world.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace swarmlink::sim {
namespace {

namespace fs = std::filesystem;
using swarmlink::test::TempDir;

constexpr std::uint16_t kAddress = 1001;

// Four seconds of one robot turning steadily through +-180 degrees (150 to 30 the long way round),
// commanded at 20 units (40 mm/s) and going 40 mm/s, on a floor that every ground sensor reads the
// same.
fs::path turningRecord(const fs::path &dir) {
  World world(defaultArena());
  fs::path file = dir / "run.sqlite";
  RecordWriter writer(file, world.spec(), {});
  for (int i = 0; i <= 400; ++i) {
    const double t = i * 0.01;
    RobotSnapshot s;
    s.time = t;
    s.cause = SnapshotCause::Exchange;
    s.address = kAddress;
    s.robotIndex = 0;
    s.position = {500 + 10 * t, 500};
    s.headingDeg = std::remainder(150 + 60 * t, 360.0);
    s.leftSpeed = s.rightSpeed = 20;
    s.leftMmPerS = s.rightMmPerS = 40;
    s.ground = {850, 850, 850, 850};
    s.batteryAdc = 900;
    s.answered = true;
    writer.published(s); // the writer keeps the samples it is due, as from the world's stream
  }
  RecordedRunEnd end;
  end.simulatedSeconds = 4;
  end.endedHow = "exited";
  writer.finish(end);
  return file;
}

struct Rgb8 {
  int r, g, b;
};

class Picture {
 public:
  explicit Picture(const fs::path &path) : surface_(cairo_image_surface_create_from_png(path.c_str())) {}
  ~Picture() { cairo_surface_destroy(surface_); }
  Picture(const Picture &) = delete;
  Picture &operator=(const Picture &) = delete;
  bool ok() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(surface_); }
  int height() const { return cairo_image_surface_get_height(surface_); }
  Rgb8 at(int x, int y) const {
    const unsigned char *row =
        cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
    const std::uint32_t px = reinterpret_cast<const std::uint32_t *>(row)[x];
    return {static_cast<int>(px >> 16 & 0xFF), static_cast<int>(px >> 8 & 0xFF), static_cast<int>(px & 0xFF)};
  }
  // Pixels within a few levels of the colour, in the columns x0..x1 and rows y0..y1.
  int count(Rgb8 c, int x0, int x1, int y0, int y1, int tolerance = 12) const {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const Rgb8 p = at(x, y);
        if (std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance &&
            std::abs(p.b - c.b) <= tolerance)
          ++n;
      }
    return n;
  }
  // Pixels of some colour (not white, not the grey of the grid or the axes) in column x.
  int colouredInColumn(int x) const {
    int n = 0;
    for (int y = 0; y < height(); ++y) {
      const Rgb8 p = at(x, y);
      if (std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b}) > 30) ++n;
    }
    return n;
  }
  // The longest run of dark pixels in one row: the time axis.
  int longestDarkRow() const {
    int best = 0;
    for (int y = 0; y < height(); ++y) {
      int current = 0;
      for (int x = 0; x < width(); ++x) {
        const Rgb8 p = at(x, y);
        current = p.r < 80 && p.g < 80 && p.b < 80 ? current + 1 : 0;
        best = std::max(best, current);
      }
    }
    return best;
  }

 private:
  cairo_surface_t *surface_;
};

// The plot's series colours, as drawn at full strength.
constexpr Rgb8 kBlue{31, 120, 181}, kOrange{255, 128, 13}, kGreen{43, 161, 43}, kRed{214, 38, 41};

class SimPlot : public testing::Test {
 protected:
  void SetUp() override {
    record_ = turningRecord(dir_.path());
    std::string why;
    auto record = RecordReader::open(record_, &why);
    ASSERT_TRUE(record) << why;
    reader_.emplace(std::move(*record));
  }
  fs::path plot(PlotSignal what, const char *name) {
    fs::path png = dir_ / name;
    std::string why;
    EXPECT_TRUE(plotRobot(*reader_, kAddress, what, {}, png, ImageFormat::Png, {}, &why)) << why;
    return png;
  }
  TempDir dir_;
  fs::path record_;
  std::optional<RecordReader> reader_;
};

// A heading that passes +-180 degrees is one turn, not a spin across the whole panel.
TEST_F(SimPlot, AHeadingThatWrapsAtHalfATurnDrawsNoLineAcrossThePanel) {
  Picture p(plot(PlotSignal::Pose, "pose.png"));
  ASSERT_TRUE(p.ok());
  const PlotOptions defaults;
  // The heading is the second panel; the tallest stretch of its colour in one column.
  int tallest = 0;
  for (int x = 0; x < p.width() / 2 + 200; ++x)
    tallest = std::max(tallest, p.count(kGreen, x, x + 1, 0, p.height()));
  EXPECT_GT(tallest, 0) << "the heading is drawn";
  EXPECT_LT(tallest, defaults.panelHeight / 4) << "pixels of the heading in one column";
}

// Commanded and actual speeds that agree are both seen: the commanded one as a pale band around the
// actual one, in the same colour.
TEST_F(SimPlot, CommandedSpeedsShowBesideTheActualOnesWhereTheyAgree) {
  Picture p(plot(PlotSignal::Speeds, "speeds.png"));
  ASSERT_TRUE(p.ok());
  // Four lines at 40 mm/s: the actual ones alone are two pixels high where they lie on one another,
  // the commanded ones' band around them several more. Columns off the grid's lines.
  for (const int x : {p.width() / 5 + 7, p.width() / 3 + 3, p.width() / 2 + 5}) {
    EXPECT_GE(p.colouredInColumn(x), 6) << "rows of colour at x = " << x;
  }
}

// Four ground sensors that read the same show all four colours, not the last one drawn.
TEST_F(SimPlot, GroundLinesThatLieOnOneAnotherShowEveryColour) {
  Picture p(plot(PlotSignal::Ground, "ground.png"));
  ASSERT_TRUE(p.ok());
  const int plotArea = p.width() * 6 / 10;
  for (const Rgb8 c : {kBlue, kOrange, kGreen, kRed}) {
    EXPECT_GT(p.count(c, 0, plotArea, 0, p.height(), 45), 200) << c.r << "," << c.g << "," << c.b;
  }
}

TEST_F(SimPlot, ThePanelsUseTheWidthThatTheLegendLeaves) {
  for (const auto &[what, name] :
       {std::pair{PlotSignal::Pose, "pose.png"}, std::pair{PlotSignal::Speeds, "speeds.png"},
        std::pair{PlotSignal::Proximity, "proximity.png"}}) {
    Picture p(plot(what, name));
    ASSERT_TRUE(p.ok());
    EXPECT_GT(p.longestDarkRow(), p.width() * 7 / 10)
        << name << ": the time axis, of " << p.width() << " pixels";
  }
  Picture pose(plot(PlotSignal::Pose, "pose.png"));
  EXPECT_GT(pose.longestDarkRow(), pose.width() * 8 / 10) << "a short legend leaves the plot more room";
}

TEST(SimPicture, TheLegendCountsOneHitAsOneHit) {
  RobotSummary robot;
  robot.address = 1001;
  robot.answersGiven = 10;
  for (const auto &[hits, words] :
       {std::pair{0U, " 0 hits "}, std::pair{1U, " 1 hit "}, std::pair{2U, " 2 hits "}}) {
    robot.collisions = hits;
    const std::string line = robotLegendLine(robot);
    EXPECT_NE(line.find(words), std::string::npos) << line;
  }
}

} // namespace
} // namespace swarmlink::sim
