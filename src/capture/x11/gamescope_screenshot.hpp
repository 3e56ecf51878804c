// gamescope's own screenshot: asked for through a property of its first Xwayland's root window,
// written by gamescope to a fixed file, which is read and removed.
#pragma once

#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "capture/image.hpp"

namespace qu4rn {

// Where gamescope writes every screenshot, overwriting the last one.
inline const std::filesystem::path kGamescopeScreenshotFile = "/tmp/gamescope.png";

class GamescopeScreenshot final : public CaptureWay {
 public:
  // Talks to display_name, or to the default display when it is null, through a connection of
  // its own made at the first use. answer_timeout bounds the wait for gamescope's picture.
  explicit GamescopeScreenshot(const char* display_name = nullptr,
                               std::chrono::milliseconds answer_timeout = std::chrono::seconds(5));
  ~GamescopeScreenshot() override;
  GamescopeScreenshot(const GamescopeScreenshot&) = delete;
  GamescopeScreenshot& operator=(const GamescopeScreenshot&) = delete;

  std::string_view name() const override { return "gamescope"; }
  // Nothing when the display is gamescope's first Xwayland, told by a property that gamescope
  // keeps on its root window: one local round trip, once per connection.
  std::optional<std::string> unavailable() const override;
  // One screenshot request for the whole press; gamescope shows one picture, which is spread
  // over the monitors (see place_in_picture).
  void capture(const Monitor& monitor, std::span<const Monitor> layout, RgbaImage& image) override;
  void capture_all(std::span<const Monitor> monitors, std::span<const Monitor> layout,
                   std::span<RgbaImage> images) override;

 private:
  class Display;
  std::string display_name_;
  bool default_display_;
  std::chrono::milliseconds answer_timeout_;
  mutable std::unique_ptr<Display> display_;
};

// A rectangle of a picture, in its pixels.
struct PictureRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureRect&) const = default;
};

// Where monitor lies in a picture of width x height that shows the whole layout: a layout of one
// monitor fills the picture; a larger one is scaled to fit, its proportions kept and centred, as
// gamescope fits what it shows to its output. Throws CaptureError when monitor has no area there.
PictureRect place_in_picture(std::uint32_t width, std::uint32_t height,
                             std::span<const Monitor> layout, const Monitor& monitor);

// A file of this user's from before the request: the picture of an earlier request, perhaps.
class OldPicture : public CaptureError {
 public:
  using CaptureError::CaptureError;
};

// Decodes the PNG at path into image and removes the file, only when it is a regular file (not
// a link), owned by this process's user and last written at or after requested (CLOCK_REALTIME).
// Anything else throws CaptureError (OldPicture for a file of this user's written before)
// saying why and leaves the file as it is.
void take_own_picture(const std::filesystem::path& path, const timespec& requested,
                      RgbaImage& image);

}  // namespace qu4rn
