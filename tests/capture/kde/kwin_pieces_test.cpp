// The pure parts of KWin's way: QImage pixels into RGBA, the desktop file that grants the
// screenshot interface, and which of KWin's outputs shows an Xwayland monitor.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture/wayland/kwin_grant.hpp"
#include "capture/wayland/kwin_pixels.hpp"
#include "capture/wayland/wayland_outputs.hpp"
#include "support.hpp"

namespace qu4rn {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Two rows of two pixels, each a native 32-bit word 0xAARRGGBB as QImage keeps it, rows stride
// bytes apart; the padding holds rubbish.
std::vector<std::uint8_t> qimage_bytes(const std::uint32_t (&words)[4], std::uint32_t stride) {
  // Filling with 0xee first makes a converter that reads the padding give wrong colours. The
  // stride must be at least 8, the bytes of two pixels; with less, the last word would be written
  // past the end.
  std::vector<std::uint8_t> bytes(stride * 2, 0xee);
  // Word i goes to row i / 2, column i % 2: at stride 12, word 3 starts at byte 12 + 4 = 16.
  // memcpy keeps the machine's own byte order and needs no alignment.
  for (std::size_t i = 0; i < 4; ++i)
    std::memcpy(&bytes[(i / 2) * stride + (i % 2) * 4], &words[i], 4);
  return bytes;
}

// The words run left to right, top row first, and rgba lists the expected four bytes of each pixel
// in the same order, without padding.
struct QImageCase {
  const char* label;
  QImageFormat format;
  std::uint32_t stride;
  std::uint32_t words[4];
  PictureBytes rgba;
};

// GoogleTest finds this through the parameter's namespace, so it must stay beside the struct; a
// failing case then shows its label instead of a dump of its bytes.
void PrintTo(const QImageCase& param, std::ostream* out) { *out << param.label; }

// Only the TEST_P below uses this fixture. The plain TEST of the same name is a suite apart, since
// the instantiated one is called Formats/QImageTest.
class QImageTest : public ::testing::TestWithParam<QImageCase> {};

TEST_P(QImageTest, GivesStraightRgba) {
  const QImageCase& param = GetParam();
  const auto bytes = qimage_bytes(param.words, param.stride);
  RgbaImage image;
  image.pixels.assign(100, 1);  // a reused buffer of the wrong size
  convert_qimage({bytes, 2, 2, param.stride, static_cast<std::uint32_t>(param.format)}, image);
  EXPECT_EQ(image.width, 2u);
  EXPECT_EQ(image.height, 2u);
  // Comparing whole vectors checks the length too: 16 bytes must be left of the 100 put in before,
  // with no stale 1 among them.
  EXPECT_EQ(image.pixels, param.rgba);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, QImageTest,
    ::testing::Values(
        // The unused top byte of RGB32 says nothing: a screen is opaque.
        QImageCase{"rgb32",
                   QImageFormat::rgb32,
                   8,
                   {0x00ff0000, 0x1200ff00, 0xff0000ff, 0x000a141e},
                   {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 10, 20, 30, 255}},
        QImageCase{"argb32 in padded rows",
                   QImageFormat::argb32,
                   12,
                   {0xffff0000, 0x8000ff00, 0x000000ff, 0xff0a141e},
                   {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 255}},
        // Colours scaled by alpha come back to full strength, rounded to the nearest step.
        QImageCase{"argb32 premultiplied",
                   QImageFormat::argb32_premultiplied,
                   8,
                   {0xff0a141e, 0x80800000, 0x40201030, 0x00000000},
                   {10, 20, 30, 255, 255, 0, 0, 128, 128, 64, 191, 64, 0, 0, 0, 0}}));

// The 16 bytes hold two rows of 8. The first case fits them, so only its format can be at fault;
// the others have a stride of 4 where a row needs 8, three rows that need 24 bytes, and no width.
TEST(QImageTest, RefusesWhatItCannotRead) {
  const std::uint32_t words[4] = {};
  const auto bytes = qimage_bytes(words, 8);
  const struct {
    QImageRaw raw;
    const char* error;
  } cases[] = {
      {{bytes, 2, 2, 8, 17},
       "the picture is in QImage format 17, which this program does not read"},
      {{bytes, 2, 2, 4, 5},
       "the picture's description does not fit its bytes: 2x2, stride 4, 16 bytes"},
      {{bytes, 2, 3, 8, 5},
       "the picture's description does not fit its bytes: 2x3, stride 8, 16 bytes"},
      {{bytes, 0, 2, 8, 5},
       "the picture's description does not fit its bytes: 0x2, stride 8, 16 bytes"},
  };
  for (const auto& each : cases) {
    RgbaImage image;
    try {
      convert_qimage(each.raw, image);
      // Without this, a call that accepts the bad picture would pass unnoticed, as the check of
      // the text runs only in the catch.
      ADD_FAILURE() << each.error;
    } catch (const CaptureError& error) {
      EXPECT_STREQ(error.what(), each.error);
    }
  }
}

// Outside quotes the program ends at the first blank, and leading blanks are skipped. Inside
// quotes blanks belong to the path and a backslash keeps the quote after it, so na\"me gives
// na"me. A quote left open gives no program rather than a guess.
TEST(ExecProgramTest, IsTheFirstWordUnquoted) {
  const struct {
    const char* exec;
    std::optional<std::string> program;
  } cases[] = {
      {"/usr/bin/qu4rn-companion", "/usr/bin/qu4rn-companion"},
      {"  /usr/bin/spectacle %U", "/usr/bin/spectacle"},
      {"\"/home/me/my games/bin/qu4rn-companion\"", "/home/me/my games/bin/qu4rn-companion"},
      {"\"/odd/na\\\"me\" --flag", "/odd/na\"me"},
      {"\"/unterminated/quote", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& each : cases) EXPECT_EQ(exec_program(each.exec), each.program) << each.exec;
}

// A folder of applications folders and a program that desktop files may name.
class GrantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file has to exist before its path is resolved below, because canonical fails on a path
    // that is not there.
    fs::create_directories(program.parent_path());
    write_file(program, "");
    // As /proc/self/exe shows a program: every link resolved.
    program = fs::canonical(program);
    for (const auto& dir : dirs) fs::create_directories(dir);
  }
  void install(std::size_t dir, const std::string& body) {
    write_file(dirs[dir] / "qu4rn-companion.desktop", body);
  }
  // exec goes in as it stands, so a caller whose path holds a space must add the quotes itself.
  static std::string entry(const std::string& exec, const std::string& interfaces) {
    return "[Desktop Entry]\nType=Application\nName=Q\nExec=" + exec +
           "\nX-KDE-DBUS-Restricted-Interfaces=" + interfaces + "\n";
  }

  // Declared before program and dirs because their initialisers use it; members are built in the
  // order of declaration.
  TempDir root;
  fs::path program = root / "my games/bin/qu4rn-companion";
  // In order of search: a file in the first folder hides one of the same name in the second.
  std::vector<fs::path> dirs = {root / "home/applications", root / "usr/applications"};
};

TEST_F(GrantTest, NoFileSaysWhereItLooked) {
  EXPECT_EQ(kwin_grant_missing(dirs, program),
            "no qu4rn-companion.desktop in " + dirs[0].string() + ", " + dirs[1].string() +
                " grants it to this program (make install puts one in place)");
}

// The file lies in the second folder, so an empty first one must not end the search. The later
// group's Exec=/bin/false must not replace the entry's own. nullopt means that nothing is missing.
TEST_F(GrantTest, AFileNamingThisProgramWithTheInterfaceGrantsIt) {
  // In quotes for the space; other interfaces beside it; other groups and keys around it.
  install(1, "# made by make install\n[Desktop Entry]\nName=Q\nExec = \"" + program.string() +
                 "\"\nX-KDE-DBUS-Restricted-Interfaces=org.kde.kwin.Screenshot,"
                 "org.kde.KWin.ScreenShot2\n[Desktop Action x]\nExec=/bin/false\n");
  EXPECT_EQ(kwin_grant_missing(dirs, program), std::nullopt);
}

// ScreenShot2Extra shows that an interface must match as a whole list item, not as a prefix. The
// last body lacks both keys and gets the message about Exec, which is therefore checked first.
TEST_F(GrantTest, TheFirstFileFoundDecides) {
  const std::string good = entry("\"" + program.string() + "\"", "org.kde.KWin.ScreenShot2");
  const fs::path first = dirs[0] / "qu4rn-companion.desktop";
  const struct {
    std::string body;
    std::string why;
  } cases[] = {
      // A build of another prefix hides the right file, for KWin too.
      {entry("/usr/local/bin/qu4rn-companion", "org.kde.KWin.ScreenShot2"),
       first.string() + " names /usr/local/bin/qu4rn-companion, not this program (" +
           program.string() + ")"},
      {entry("qu4rn-companion", "org.kde.KWin.ScreenShot2"),
       first.string() + " names qu4rn-companion, not this program (" + program.string() + ")"},
      {entry("\"" + program.string() + "\"", "org.kde.KWin.ScreenShot2Extra"),
       first.string() +
           " does not list org.kde.KWin.ScreenShot2 in X-KDE-DBUS-Restricted-Interfaces"},
      {"[Desktop Entry]\nName=Q\n", first.string() + " starts no program (Exec)"},
  };
  // The right file stays in the second folder throughout, so a search that went on past a bad
  // first file would return nullopt and fail the loop.
  install(1, good);
  for (const auto& each : cases) {
    install(0, each.body);
    EXPECT_EQ(kwin_grant_missing(dirs, program), each.why) << each.body;
  }
  // With the first file gone the second one grants, which proves that the refusals above came from
  // the first alone.
  fs::remove(first);
  EXPECT_EQ(kwin_grant_missing(dirs, program), std::nullopt);
}

TEST(ApplicationDirsTest, FollowTheBaseDirectoryRules) {
  {
    // The inner block ends these settings before the second half makes its own.
    ScopedEnv data_home("XDG_DATA_HOME", "/data/home");
    ScopedEnv data_dirs("XDG_DATA_DIRS", "/opt/share:relative/ignored:/usr/share");
    EXPECT_EQ(application_dirs(),
              (std::vector<fs::path>{"/data/home/applications", "/opt/share/applications",
                                     "/usr/share/applications"}));
  }
  // Empty variables count as unset, so the defaults apply; a fixed HOME keeps the expected path
  // independent of the account that runs the test.
  ScopedEnv home("HOME", "/home/me");
  ScopedEnv data_home("XDG_DATA_HOME", "");
  ScopedEnv data_dirs("XDG_DATA_DIRS", "");
  EXPECT_EQ(application_dirs(),
            (std::vector<fs::path>{"/home/me/.local/share/applications",
                                   "/usr/local/share/applications", "/usr/share/applications"}));
}

struct OutputCase {
  const char* label;
  Monitor monitor;
  const char* output;  // nullptr: none
};

void PrintTo(const OutputCase& param, std::ostream* out) { *out << param.label; }

class OutputShowingTest : public ::testing::TestWithParam<OutputCase> {};

// The monitors' names match no output's name, so position and size alone can decide.
TEST_P(OutputShowingTest, MatchesByGeometry) {
  // Two outputs in KWin's order, which need not be RandR's; the second at 1.5 rounds its 2560
  // pixels to 1707 where Xwayland may say 1706.
  const std::vector<CompositorOutput> outputs = {{"DP-2", 1920, 0, 1707, 960},
                                                 {"DP-1", 0, 0, 1920, 1080}};
  const CompositorOutput* found = output_showing(outputs, GetParam().monitor);
  if (GetParam().output == nullptr) {
    // The message is evaluated only when the check fails, which is when found is not null and may
    // be read.
    EXPECT_EQ(found, nullptr) << found->name;
  } else {
    // ASSERT leaves the test here on null, before the next line reads through the pointer.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, GetParam().output);
  }
}

// WIDE spans x 960 to 2880, half on each output, so neither shows it. PART lies wholly inside DP-1
// but covers a quarter of it, so lying inside is not enough. FAR starts at 5000, beyond DP-2's
// right edge at 1920 + 1707 = 3627.
INSTANTIATE_TEST_SUITE_P(
    Layouts, OutputShowingTest,
    ::testing::Values(OutputCase{"exact", {"XWAYLAND0", 0, 0, 1920, 1080}, "DP-1"},
                      OutputCase{"rounded apart", {"XWAYLAND1", 1920, 0, 1706, 960}, "DP-2"},
                      OutputCase{"across both", {"WIDE", 960, 0, 1920, 1080}, nullptr},
                      OutputCase{"a quarter of one", {"PART", 0, 0, 960, 540}, nullptr},
                      OutputCase{"off every output", {"FAR", 5000, 0, 800, 600}, nullptr}));

}  // namespace
}  // namespace qu4rn
