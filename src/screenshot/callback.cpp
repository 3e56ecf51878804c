// The trigger test and the screenshot pass.
#include "screenshot/callback.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "core/console.hpp"
#include "core/failure.hpp"
#include "core/low_priority.hpp"
#include "png/png_writer.hpp"
#include "screenshot/screenshot_file.hpp"
#include "screenshot/tagging.hpp"

namespace qu4rn {
namespace {

std::int64_t capture_time_now() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return static_cast<std::int64_t>(now.time_since_epoch().count());
}

// A failure of the press on standard error, and the same description on the desktop.
void report_failure(PressFeedback& press, std::string_view description) {
  report(kScreenshotFailed, description);
  press.failed(description);
}

// Writes and tags one file per captured monitor, in monitor order, releasing each image once
// its file is done; a monitor that could not be captured is reported in its place. Throws on
// the first failure of a file; a file whose write failed is gone by then. Returns how many
// files were written.
std::size_t store_screenshots(std::vector<MonitorCapture>& captures, std::int64_t capture_time,
                              const GamesConfig& game, const CompanionConfig& settings,
                              PressFeedback& press) {
  std::size_t written = 0;
  for (MonitorCapture& capture : captures) {
    if (!capture.error.empty()) {
      report_failure(press, capture.error);
      continue;
    }
    ScreenshotFile file = ScreenshotFile::create(kScreenshotFailed, settings.screenshot_path,
                                                 game.name, capture_time);
    write_png(file.fd(), capture.image);
    file.keep(kScreenshotFailed);
    const auto untagged =
        tag_screenshot(file.path(), settings.exiftool_quarnconfig, game, capture_time);
    if (untagged) press.failed(untagged->what());
    capture.image = RgbaImage();
    ++written;
  }
  return written;
}

}  // namespace

void callback(InputEvent event, const MainConfig& config, ActiveGameSlot& slot,
              LazyCapture& capture, Feedback& feedback) {
  // Runs for every key and pointer event of the display: two comparisons and out.
  if (event.kind != EventKind::key_press || event.key != Key::home) return;
  say(kGoingToTakeScreenshot);
  take_screenshot(config, slot, capture, feedback);
}

void take_screenshot(const MainConfig& config, ActiveGameSlot& slot, LazyCapture& capture,
                     Feedback& feedback) {
  PressFeedback press(feedback);
  std::vector<Monitor> monitors;
  try {
    monitors = capture.get().list_monitors();
  } catch (const CaptureError& error) {
    capture.reset();
    report_failure(press, error.what());
    return;
  }
  const std::int64_t capture_time = capture_time_now();
  const std::optional<GamesConfig> game = slot.copy_or([] { say(kNoActiveGame); });
  if (!game) return;

  std::size_t written = 0;
  try {
    create_screenshot_directory(kScreenshotFailed, config.companion.screenshot_path);
    // Every monitor at the moment of the press, before any file work.
    std::vector<MonitorCapture> captures = capture.get().capture_all(monitors);
    if (std::ranges::any_of(captures, [](const auto& taken) { return taken.error.empty(); })) {
      press.pictures_taken();
    }
    // Encoding and exiftool are the heavy part: they yield to the game.
    run_at_low_priority([&] {
      written = store_screenshots(captures, capture_time, *game, config.companion, press);
    });
  } catch (const CaptureError& error) {
    capture.reset();
    report_failure(press, error.what());
    return;
  } catch (const Failure& failure) {
    report(failure);
    // Failures of the pass's own words show their description; others (exiftool) their line.
    press.failed(failure.words() == kScreenshotFailed ? failure.description() : failure.what());
    return;
  } catch (const std::exception& error) {
    // PngWriteError, or running out of memory for a capture.
    report_failure(press, error.what());
    return;
  }
  // Monitors there were, none of them captured: nothing was taken.
  if (written == 0 && !monitors.empty()) return;
  say(std::string(kPhotoTaken).append(config.companion.screenshot_path));
}

}  // namespace qu4rn
