// The trigger test and the screenshot pass.
#include "screenshot/callback.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "core/console.hpp"
#include "core/failure.hpp"
#include "png/png_writer.hpp"
#include "screenshot/screenshot_file.hpp"
#include "screenshot/tagging.hpp"

namespace qu4rn {
namespace {

std::int64_t capture_time_now() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return static_cast<std::int64_t>(now.time_since_epoch().count());
}

// Captures, writes and tags one file per monitor. Throws on the first failure; a file whose
// write failed is gone by then.
void store_screenshots(const std::vector<Monitor>& monitors, std::int64_t capture_time,
                       const GamesConfig& game, const CompanionConfig& settings,
                       LazyCapture& capture) {
  create_screenshot_directory(kScreenshotFailed, settings.screenshot_path);
  RgbaImage image;
  for (const Monitor& monitor : monitors) {
    capture.get().capture(monitor, image);
    ScreenshotFile file = ScreenshotFile::create(kScreenshotFailed, settings.screenshot_path,
                                                 game.name, capture_time);
    write_png(file.fd(), image);
    file.keep(kScreenshotFailed);
    tag_screenshot(file.path(), settings.exiftool_quarnconfig, game, capture_time);
  }
}

}  // namespace

void callback(InputEvent event, const MainConfig& config, ActiveGameSlot& slot,
              LazyCapture& capture) {
  // Runs for every key and pointer event of the display: two comparisons and out.
  if (event.kind != EventKind::key_press || event.key != Key::home) return;
  say(kGoingToTakeScreenshot);
  take_screenshot(config, slot, capture);
}

void take_screenshot(const MainConfig& config, ActiveGameSlot& slot, LazyCapture& capture) {
  std::vector<Monitor> monitors;
  try {
    monitors = capture.get().list_monitors();
  } catch (const CaptureError& error) {
    capture.reset();
    report(kScreenshotFailed, error.what());
    return;
  }
  const std::int64_t capture_time = capture_time_now();
  const std::optional<GamesConfig> game = slot.copy_or([] { say(kNoActiveGame); });
  if (!game) return;

  try {
    store_screenshots(monitors, capture_time, *game, config.companion, capture);
  } catch (const CaptureError& error) {
    capture.reset();
    report(kScreenshotFailed, error.what());
    return;
  } catch (const Failure& failure) {
    report(failure);
    return;
  } catch (const std::exception& error) {
    // PngWriteError, or running out of memory for a capture.
    report(kScreenshotFailed, error.what());
    return;
  }
  say(std::string(kPhotoTaken).append(config.companion.screenshot_path));
}

}  // namespace qu4rn
