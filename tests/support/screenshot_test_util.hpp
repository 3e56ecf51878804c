// Helpers of the screenshot tests: PNG and tag read-back, screenshot names, game names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_game.hpp"
#include "png_file.hpp"
#include "support.hpp"
#include "x_paint.hpp"

namespace qu4rn::testing {

// The RGBA bytes a capture of the rectangle x, y, width, height of picture must give: opaque.
PictureBytes expected_rgba(const RgbaImage& picture, std::uint32_t x, std::uint32_t y,
                           std::uint32_t width, std::uint32_t height);

// The four tags as exiftool reads them back with the project's tag file: name -> value.
std::map<std::string, std::string> read_tags(const std::filesystem::path& png);

// The project's exiftool tag-definition file.
std::filesystem::path tag_file();

// Regular files in dir, sorted by name.
std::vector<std::string> files_in(const std::filesystem::path& dir);

// Whether text is a version-4 UUID in the 36-character form with upper-case letters.
bool is_upper_v4_guid(std::string_view text);

// "{game}-{time}.png" or "{game}-{time}-{attempt}.png" taken apart; none for other names.
struct ScreenshotName {
  std::int64_t time = 0;
  unsigned attempt = 1;
};
std::optional<ScreenshotName> parse_screenshot_name(std::string_view file, std::string_view game);

// The real exiftool's path.
std::filesystem::path real_exiftool();

// An exiftool first in PATH that notes each start, holds the first run until release(), and
// hands every run to the real exiftool. Releases a run still held when it goes.
class HeldExiftool {
 public:
  HeldExiftool();
  ~HeldExiftool();
  HeldExiftool(const HeldExiftool&) = delete;
  HeldExiftool& operator=(const HeldExiftool&) = delete;

  // {"PATH", the stand-in's folder first}, for a child's environment or a ScopedEnv.
  std::pair<std::string, std::string> path_env() const;
  // Whether exiftool has been started runs times within timeout.
  bool wait_for_runs(std::size_t runs, std::chrono::milliseconds timeout = 10s) const;
  // Lets the held run go on.
  void release();

 private:
  TempDir dir_;
  bool released_ = false;
};

// A process name no other test uses, short enough to be a whole kernel command name.
std::string unique_game_name();

}  // namespace qu4rn::testing
