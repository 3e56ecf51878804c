// The press: capture on the caller's thread, the save in its turn on the queue's worker.
#include "screenshot/press.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/console.hpp"
#include "core/failure.hpp"
#include "core/memory.hpp"
#include "png/png_writer.hpp"
#include "screenshot/screenshot_file.hpp"

namespace qu4rn {

// What a press saw, kept until its turn to be saved.
struct ScreenshotPress::Pending {
  explicit Pending(Feedback& to) noexcept : feedback(to) {}

  // "Going to take a screenshot!" was said at the press.
  bool announced = false;
  // Why the press failed before anything could be saved; empty when it did not.
  std::string failure;
  // Empty when no game was active.
  std::optional<GamesConfig> game;
  std::int64_t capture_time = 0;
  std::size_t monitor_count = 0;
  std::vector<MonitorCapture> captures;
  PressFeedback feedback;

  std::size_t bytes() const noexcept {
    std::size_t total = 0;
    for (const MonitorCapture& capture : captures) total += capture.image.pixels.capacity();
    return total;
  }
};

namespace {

// A failure of the press on standard error, and the same description on the desktop.
void report_failure(PressFeedback& feedback, std::string_view description) noexcept {
  report(kScreenshotFailed, description);
  feedback.failed(description);
}

std::int64_t capture_time_now() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return static_cast<std::int64_t>(now.time_since_epoch().count());
}

// What the pictures of monitors will take, 4 bytes a pixel.
std::size_t picture_bytes(const std::vector<Monitor>& monitors) {
  std::size_t total = 0;
  for (const Monitor& monitor : monitors) {
    total += std::size_t{monitor.width} * monitor.height * 4;
  }
  return total;
}

// Writes and tags one file per captured monitor, in monitor order, releasing each image once
// its file is done; a monitor that could not be captured is reported in its place. Throws on
// the first failure of a file; a file whose write failed is gone by then. in_slices: the encoding
// and exiftool in WorkSlices' turns. Returns how many files were written.
std::size_t store_screenshots(std::vector<MonitorCapture>& captures, std::int64_t capture_time,
                              const GamesConfig& game, const CompanionConfig& settings,
                              std::chrono::seconds exiftool_time_limit, bool in_slices,
                              PressFeedback& feedback) {
  std::optional<WorkSlices> slices;
  std::function<void()> between_blocks;
  if (in_slices) {
    slices.emplace();
    between_blocks = [&slices] { slices->rest_if_due(); };
  }
  std::size_t written = 0;
  for (MonitorCapture& capture : captures) {
    if (!capture.error.empty()) {
      report_failure(feedback, capture.error);
      continue;
    }
    ScreenshotFile file = ScreenshotFile::create(kScreenshotFailed, settings.screenshot_path,
                                                 game.name, capture_time);
    write_png(file.fd(), capture.image, between_blocks);
    file.keep(kScreenshotFailed);
    capture.image = RgbaImage();
    const auto untagged =
        tag_screenshot(file.path(), settings.exiftool_quarnconfig, game, capture_time,
                       exiftool_time_limit, slices ? &*slices : nullptr);
    if (untagged) feedback.failed(untagged->what());
    ++written;
  }
  return written;
}

}  // namespace

ScreenshotPress::ScreenshotPress(const MainConfig& config, ActiveGameSlot& slot, Feedback& feedback,
                                 PressSettings settings)
    : config_(config),
      slot_(slot),
      feedback_(feedback),
      settings_(std::move(settings)),
      capture_(settings_.open_capture),
      saves_(
          settings_.queued_picture_bytes, settings_.lower_save_thread, [this] { rest(); },
          settings_.save_settle) {}

void ScreenshotPress::press() {
  const std::lock_guard lock(press_mutex_);
  // Nothing of earlier presses is left to tell: this one is told as it happens.
  const bool at_once = saves_.is_idle();
  if (at_once) say(kGoingToTakeScreenshot);
  try {
    auto pending = std::make_shared<Pending>(feedback_);
    pending->announced = at_once;
    try {
      capture(*pending);
    } catch (const std::exception& error) {
      // Out of memory for a picture.
      pending->captures.clear();
      pending->failure = error.what();
    }
    if (std::ranges::any_of(pending->captures,
                            [](const MonitorCapture& taken) { return taken.error.empty(); })) {
      pending->feedback.pictures_taken();
    }
    if (at_once && tell_unsaved(*pending)) return;
    const std::size_t bytes = pending->bytes();
    saves_.push([this, pending] { save(*pending); }, bytes);
  } catch (const std::exception& error) {
    // No memory to queue the press: it is told at once, out of its turn.
    if (!at_once) say(kGoingToTakeScreenshot);
    PressFeedback feedback(feedback_);
    report_failure(feedback, error.what());
  }
}

void ScreenshotPress::reconnect() noexcept {
  const std::lock_guard lock(press_mutex_);
  capture_.reset();
}

void ScreenshotPress::capture(Pending& pending) {
  std::vector<Monitor> monitors;
  try {
    monitors = capture_.get().list_monitors();
  } catch (const CaptureError& error) {
    capture_.reset();
    pending.failure = error.what();
    return;
  }
  saves_.wait_for_room(picture_bytes(monitors));
  pending.capture_time = capture_time_now();
  // "No active game" is said by the caller, in the press's turn.
  pending.game = slot_.copy_or([] {});
  if (!pending.game) return;
  pending.monitor_count = monitors.size();
  try {
    // Every monitor at the moment of the press; the file work comes in the press's turn.
    pending.captures = capture_.get().capture_all(monitors);
  } catch (const CaptureError& error) {
    capture_.reset();
    pending.failure = error.what();
  }
}

void ScreenshotPress::rest() noexcept {
  // Never waits for a press: one that is capturing now needs its memory, and the save that
  // follows comes back here.
  if (press_mutex_.try_lock()) {
    capture_.rest();
    press_mutex_.unlock();
  }
  // Freed pictures would otherwise stay with the allocator, resident, until the next press.
  return_free_memory();
}

bool ScreenshotPress::tell_unsaved(Pending& pending) const noexcept {
  if (!pending.failure.empty()) {
    report_failure(pending.feedback, pending.failure);
    return true;
  }
  if (!pending.game) {
    say(kNoActiveGame);
    return true;
  }
  return false;
}

void ScreenshotPress::save(Pending& pending) const noexcept {
  if (!pending.announced) say(kGoingToTakeScreenshot);
  if (tell_unsaved(pending)) return;
  const CompanionConfig& settings = config_.companion;
  std::size_t written = 0;
  try {
    create_screenshot_directory(kScreenshotFailed, settings.screenshot_path);
    written = store_screenshots(pending.captures, pending.capture_time, *pending.game, settings,
                                settings_.exiftool_time_limit, settings_.save_in_slices,
                                pending.feedback);
  } catch (const Failure& failure) {
    report(failure);
    // Failures of the press's own words show their description; others (exiftool) their line.
    pending.feedback.failed(failure.words() == kScreenshotFailed ? failure.description()
                                                                 : failure.what());
    return;
  } catch (const std::exception& error) {
    // PngWriteError, or running out of memory.
    report_failure(pending.feedback, error.what());
    return;
  }
  // Monitors there were, none of them captured: nothing was taken.
  if (written == 0 && pending.monitor_count > 0) return;
  try {
    say(std::string(kPhotoTaken).append(settings.screenshot_path));
  } catch (const std::bad_alloc&) {
    // Out of memory for the line: the files are saved all the same.
  }
}

}  // namespace qu4rn
