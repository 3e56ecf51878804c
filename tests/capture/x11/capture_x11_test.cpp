// The X11 capture facility against private Xvfb servers of several depths, with and without SHM.
#include "capture/x11/capture_x11.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "screenshot_test_util.hpp"
#include "x_paint.hpp"
#include "xvfb.hpp"

namespace qu4rn {
namespace {

using namespace testing;

// Shared-memory segments that this process created and that still exist.
int own_shm_segments() {
  // The kernel lists a System V segment here until its last user detaches, even once it is marked
  // for removal, so the count can stay above zero for a while after a capture is closed. If the
  // table cannot be opened, every getline fails and the result is 0.
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // header
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string key, id, perms, size, creator;
    fields >> key >> id >> perms >> size >> creator;
    // The fifth column is the pid of the creating process. It is compared as text, so segments
    // made by the X server or other programs do not count.
    if (creator == std::to_string(::getpid())) ++count;
  }
  return count;
}

// Compares a capture with the part of the painted picture that monitor covers. A failed ASSERT or
// FAIL returns from this helper only; the calling test carries on.
void expect_capture(const RgbaImage& image, const RgbaImage& picture, const Monitor& monitor) {
  ASSERT_EQ(image.width, monitor.width);
  ASSERT_EQ(image.height, monitor.height);
  // The casts need x and y to be zero or more, so for a monitor reaching past the left or top edge
  // callers pass the rectangle that remains after cutting.
  const auto expected =
      expected_rgba(picture, static_cast<std::uint32_t>(monitor.x),
                    static_cast<std::uint32_t>(monitor.y), monitor.width, monitor.height);
  // The loop below indexes both buffers by the expected size, so a shorter image has to stop here.
  ASSERT_EQ(image.pixels.size(), expected.size());
  // The first differing pixel, not a dump of megabytes.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (image.pixels[i] != expected[i]) {
      // Four bytes a pixel: at width 200, byte 805 belongs to pixel 201, which is x 1, y 1,
      // channel 1.
      const std::size_t pixel = i / 4;
      FAIL() << "pixel " << pixel % image.width << "," << pixel / image.width << " channel "
             << i % 4 << ": " << int{image.pixels[i]} << " instead of " << int{expected[i]};
    }
  }
}

// One monitor through capture_all, as the facility offers it.
MonitorCapture capture_one(CaptureFacility& capture, const Monitor& monitor) {
  // The move takes the pixels out of the temporary vector before it is destroyed. A monitor that
  // failed comes back with its error text set, while at() throws should the list be empty.
  return std::move(capture.capture_all({monitor}).at(0));
}

struct ServerCase {
  const char* name;
  unsigned depth;
  bool shm;
  friend std::ostream& operator<<(std::ostream& out, const ServerCase& c) { return out << c.name; }
};

class CaptureOnServer : public ::testing::TestWithParam<ServerCase> {
 protected:
  static constexpr std::uint32_t kWidth = 320;
  static constexpr std::uint32_t kHeight = 200;

  // Members are initialised in the order they are declared, so the server is up before the body
  // paints on it. Switching off MIT-SHM gives the server on which no segment may be left in use.
  CaptureOnServer()
      : xvfb_(Xvfb::Options{.width = kWidth,
                            .height = kHeight,
                            .depth = GetParam().depth,
                            .disabled_extensions = GetParam().shm
                                                       ? std::vector<std::string>{}
                                                       : std::vector<std::string>{"MIT-SHM"},
                            .extra_args = {}}),
        picture_(test_picture(kWidth, kHeight, GetParam().depth < 24)) {
    paint_root(xvfb_.display(), picture_);
  }

  Xvfb xvfb_;
  RgbaImage picture_;
};

TEST_P(CaptureOnServer, WholeScreenAndHalvesArePixelExact) {
  // Segments of earlier tests go once their server has let go of them too.
  ASSERT_TRUE(wait_until([] { return own_shm_segments() == 0; }));
  auto capture = open_x11_capture(xvfb_.display().c_str());
  // With no monitor defined through xrandr, the server reports a single one that covers the whole
  // screen.
  const auto monitors = capture->list_monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].x, 0);
  EXPECT_EQ(monitors[0].y, 0);
  EXPECT_EQ(monitors[0].width, kWidth);
  EXPECT_EQ(monitors[0].height, kHeight);

  expect_capture(capture_one(*capture, monitors[0]).image, picture_, monitors[0]);

  // Smaller rectangles through the same segment.
  const Monitor right{"right", kWidth / 2, 0, kWidth / 2, kHeight};
  // Spans x 37 to 138 and y 103 to 200, ending exactly at the bottom edge. At 16 bits a pixel its
  // rows take 202 bytes, not a multiple of four, so a mistake about row padding would shift the
  // picture.
  const Monitor bottom_middle{"odd", 37, kHeight / 2 + 3, 101, kHeight / 2 - 3};
  expect_capture(capture_one(*capture, right).image, picture_, right);
  expect_capture(capture_one(*capture, bottom_middle).image, picture_, bottom_middle);
  // The full screen once more, to show that the smaller captures left nothing behind that changes
  // a later one.
  expect_capture(capture_one(*capture, monitors[0]).image, picture_, monitors[0]);

  // One segment for all captures when the server takes SHM, none when it does not.
  EXPECT_EQ(own_shm_segments(), GetParam().shm ? 1 : 0);
  // The segment lives as long as the facility, so it has to be closed before the count can fall to
  // zero.
  capture.reset();
  EXPECT_TRUE(wait_until([] { return own_shm_segments() == 0; }));
}

// The generator applies to every TEST_P of the fixture, including the one further down. The names
// become test name suffixes, where gtest takes only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Servers, CaptureOnServer,
                         ::testing::Values(ServerCase{"depth24_shm", 24, true},
                                           ServerCase{"depth24_getimage", 24, false},
                                           ServerCase{"depth16_shm", 16, true},
                                           ServerCase{"depth16_getimage", 16, false}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Capture, MonitorsOfSetmonitorInServerOrderAndTheirHalves) {
  Xvfb xvfb(Xvfb::Options{
      .width = 400, .height = 150, .depth = 24, .disabled_extensions = {}, .extra_args = {}});
  const RgbaImage picture = test_picture(400, 150);
  paint_root(xvfb.display(), picture);
  // Giving this monitor the output "screen" replaces the one the server would make for that output
  // by itself; with "none" for the second, exactly two are listed.
  run_checked({"xrandr", "--setmonitor", "LEFT-HALF", "200/1x150/1+0+0", "screen"}, {xvfb.env()});
  run_checked({"xrandr", "--setmonitor", "RIGHT-HALF", "200/1x150/1+200+0", "none"}, {xvfb.env()});

  auto capture = open_x11_capture(xvfb.display().c_str());
  const auto monitors = capture->list_monitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0], (Monitor{"LEFT-HALF", 0, 0, 200, 150}));
  EXPECT_EQ(monitors[1], (Monitor{"RIGHT-HALF", 200, 0, 200, 150}));
  for (const Monitor& monitor : monitors) {
    expect_capture(capture_one(*capture, monitor).image, picture, monitor);
  }
}

TEST(Capture, LargerMonitorLaterGetsALargerSegment) {
  Xvfb xvfb(Xvfb::Options{
      .width = 300, .height = 200, .depth = 24, .disabled_extensions = {}, .extra_args = {}});
  const RgbaImage picture = test_picture(300, 200);
  paint_root(xvfb.display(), picture);
  auto capture = open_x11_capture(xvfb.display().c_str());
  // The small one has to come first: 20x20 needs room for 400 pixels, the whole screen for 60000,
  // so the second capture cannot fit in what the first one needed.
  const Monitor small{"small", 10, 10, 20, 20};
  const Monitor whole{"whole", 0, 0, 300, 200};
  expect_capture(capture_one(*capture, small).image, picture, small);
  expect_capture(capture_one(*capture, whole).image, picture, whole);
}

// Monitors larger than one band of the shared segment come in several, the two halves of the
// segment taking turns: every row lands in its place, on every kind of server.
TEST_P(CaptureOnServer, MonitorsOfManyBandsArePixelExact) {
  constexpr std::uint32_t kWide = 2400;
  constexpr std::uint32_t kTall = 1000;
  // A larger server of the test's own; the fixture's 320x200 one runs on beside it and only its
  // parameter is used here.
  Xvfb xvfb(Xvfb::Options{.width = kWide,
                          .height = kTall,
                          .depth = GetParam().depth,
                          .disabled_extensions = GetParam().shm
                                                     ? std::vector<std::string>{}
                                                     : std::vector<std::string>{"MIT-SHM"},
                          .extra_args = {}});
  const RgbaImage picture = test_picture(kWide, kTall, GetParam().depth < 24);
  paint_root(xvfb.display(), picture);
  run_checked({"xrandr", "--setmonitor", "LEFT", "1200/1x1000/1+0+0", "screen"}, {xvfb.env()});
  // Starts at 1201,3 and ends at 2400,1000, the screen's last corner. The odd width, height and
  // offsets keep it from sharing row length or band boundaries with LEFT.
  run_checked({"xrandr", "--setmonitor", "RIGHT", "1199/1x997/1+1201+3", "none"}, {xvfb.env()});

  auto capture = open_x11_capture(xvfb.display().c_str());
  const auto monitors = capture->list_monitors();
  ASSERT_EQ(monitors.size(), 2u);
  // The second round runs on the segment as the first one left it.
  for (int round = 0; round < 2; ++round) {
    const auto captures = capture->capture_all(monitors);
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      EXPECT_EQ(captures[i].error, "");
      expect_capture(captures[i].image, picture, monitors[i]);
    }
  }
}

TEST(Capture, ServerWithoutRandrNamesWhatIsMissing) {
  Xvfb xvfb(Xvfb::Options{
      .width = 64, .height = 64, .depth = 24, .disabled_extensions = {"RANDR"}, .extra_args = {}});
  auto capture = open_x11_capture(xvfb.display().c_str());
  // Opening succeeds without RandR and only listing throws. FAIL returns from the test instead of
  // throwing, so the handler below cannot swallow it.
  try {
    capture->list_monitors();
    FAIL() << "listed monitors without RandR";
  } catch (const CaptureError& error) {
    EXPECT_NE(std::string(error.what()).find("RandR"), std::string::npos) << error.what();
  }
}

// A rectangle reaching past the screen (xrandr --setmonitor, a mode change since the listing):
// the part on the screen is captured, a monitor wholly off it is reported, the others are taken
// as usual, and nothing of it reads as a server that refuses to read the screen.
TEST(Capture, MonitorsPastTheScreenAreCutOrReported) {
  Xvfb xvfb(Xvfb::Options{
      .width = 400, .height = 150, .depth = 24, .disabled_extensions = {}, .extra_args = {}});
  const RgbaImage picture = test_picture(400, 150);
  paint_root(xvfb.display(), picture);
  run_checked({"xrandr", "--setmonitor", "INSIDE", "200/1x150/1+0+0", "screen"}, {xvfb.env()});
  // Begins at x 500 on a screen 400 wide, so no part of it can be captured.
  run_checked({"xrandr", "--setmonitor", "PAST", "200/1x150/1+500+0", "none"}, {xvfb.env()});
  run_checked({"xrandr", "--setmonitor", "PARTLY", "200/1x100/1+300+50", "none"}, {xvfb.env()});

  auto capture = open_x11_capture(xvfb.display().c_str());
  const auto monitors = capture->list_monitors();
  ASSERT_EQ(monitors.size(), 3u);
  // Repeated so that an error for one monitor is seen not to spoil the next call on the same
  // connection.
  for (int round = 0; round < 2; ++round) {
    auto captures = capture->capture_all(monitors);
    ASSERT_EQ(captures.size(), 3u);
    EXPECT_EQ(captures[0].error, "");
    expect_capture(captures[0].image, picture, monitors[0]);
    EXPECT_EQ(captures[1].error, "monitor PAST (200x150+500+0) lies outside the screen (400x150)");
    EXPECT_EQ(captures[1].image.pixels.size(), 0u);
    EXPECT_EQ(captures[2].error, "");
    // PARTLY runs from x 300 to 500 and the screen ends at 400, so 100 columns remain; its rows,
    // 50 to 150, all fit. The image has the cut size, not the listed one.
    expect_capture(captures[2].image, picture, Monitor{"PARTLY", 300, 50, 100, 100});
  }

  EXPECT_NE(capture_one(*capture, monitors[1]).error, "");
  // Its corner is on the screen, but a width of zero leaves nothing to read, which has a message
  // of its own.
  EXPECT_EQ(capture_one(*capture, Monitor{"empty", 0, 0, 0, 10}).error,
            "monitor empty (0x10+0+0) has no capturable area");
  // Cut at the left and top: -20 + 50 and -10 + 40 both leave 30, so the image is the screen's
  // first 30x30 pixels.
  const MonitorCapture corner = capture_one(*capture, Monitor{"corner", -20, -10, 50, 40});
  EXPECT_EQ(corner.error, "");
  expect_capture(corner.image, picture, Monitor{"corner", 0, 0, 30, 30});
}

TEST(Capture, NoDisplayIsAnError) {
  try {
    open_x11_capture("/nonexistent/socket:0");
    FAIL() << "connected to nothing";
  } catch (const CaptureError& error) {
    EXPECT_NE(std::string(error.what()).find("cannot connect to the X display"), std::string::npos)
        << error.what();
  }
}

TEST(Capture, LostServerIsAnErrorNotACrash) {
  auto xvfb = std::make_unique<Xvfb>();
  auto capture = open_x11_capture(xvfb->display().c_str());
  const auto monitors = capture->list_monitors();
  // The server goes away while the connection is still open. The monitors were listed beforehand,
  // so capture_all meets the loss itself, and it throws instead of filling in an error for each
  // monitor.
  xvfb.reset();
  EXPECT_THROW(capture->capture_all(monitors), CaptureError);
  EXPECT_THROW(capture->list_monitors(), CaptureError);
}

}  // namespace
}  // namespace qu4rn
