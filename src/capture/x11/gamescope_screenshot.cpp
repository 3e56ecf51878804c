// gamescope's screenshot over its first Xwayland: the request property, the wait for gamescope to
// take it away, and the file it leaves.
#include "capture/x11/gamescope_screenshot.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/failure.hpp"
#include "core/png_reader.hpp"
#include "core/unique_fd.hpp"

namespace qu4rn {
namespace {

using namespace std::chrono_literals;

// gamescope keeps this on the root window of its first Xwayland, the one that takes requests.
constexpr std::string_view kMarkProperty = "GAMESCOPE_FOCUSABLE_APPS";
// Set to ask for a screenshot; gamescope deletes it once the file is written.
constexpr std::string_view kRequestProperty = "GAMESCOPECTRL_REQUEST_SCREENSHOT";

struct Disconnect {
  void operator()(xcb_connection_t* connection) const noexcept { xcb_disconnect(connection); }
};
struct FreeReply {
  void operator()(void* reply) const noexcept { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// The way's name comes before it in reports.
[[noreturn]] void refuse(const std::string& why) { throw CaptureError(why); }

std::string display_text(const std::string& name, bool default_display) {
  if (!default_display) return name;
  const char* display = std::getenv("DISPLAY");
  return display != nullptr ? display : "";
}

bool written_before(const struct stat& info, const timespec& moment) {
  return info.st_mtim.tv_sec < moment.tv_sec ||
         (info.st_mtim.tv_sec == moment.tv_sec && info.st_mtim.tv_nsec < moment.tv_nsec);
}

}  // namespace

// A connection to the X display and what it has told us about itself.
class GamescopeScreenshot::Display {
 public:
  explicit Display(const char* name, const std::string& shown_name) {
    int screen_number = 0;
    connection_.reset(xcb_connect(name, &screen_number));
    if (xcb_connection_has_error(connection_.get()) != 0) {
      throw CaptureError(shown_name.empty() ? "no X display is set (DISPLAY is empty)"
                                            : "cannot connect to the X display " + shown_name);
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_.get()));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) {
      throw CaptureError("the X display has no screen " + std::to_string(screen_number));
    }
    root_ = screens.data->root;
  }

  bool broken() const { return xcb_connection_has_error(connection_.get()) != 0; }

  // Why this is not gamescope's first Xwayland; nothing when it is.
  const std::optional<std::string>& not_gamescope() {
    if (!checked_) {
      const xcb_atom_t mark = atom(kMarkProperty, true);
      bool marked = false;
      if (mark != XCB_NONE) {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            connection_.get(),
            xcb_get_property(connection_.get(), 0, root_, mark, XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
            nullptr));
        marked = reply != nullptr && reply->type != XCB_NONE;
      }
      if (broken()) throw CaptureError("the connection to the X display was lost");
      if (!marked) {
        not_gamescope_ =
            "the X display is not gamescope's first Xwayland (its root window has no " +
            std::string(kMarkProperty) + ")";
      }
      checked_ = true;
    }
    return not_gamescope_;
  }

  // Sets the request property and waits until gamescope deletes it, which it does once the
  // picture is written; returns when the request was made. Past deadline, withdraws the request
  // and returns nothing.
  std::optional<timespec> request(std::chrono::steady_clock::time_point deadline) {
    xcb_connection_t* connection = connection_.get();
    if (request_ == XCB_NONE) request_ = atom(kRequestProperty, false);
    // Property events only while we wait, so that none pile up between presses; the round trip
    // brings in every event from before, which are dropped.
    watch_properties(true);
    Reply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    while (Reply<xcb_generic_event_t> old{xcb_poll_for_event(connection)}) {
    }
    if (sync == nullptr) throw CaptureError("the connection to the X display was lost");

    // Coarse, as the file system's times are: a file written after this is never older.
    timespec requested{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &requested);
    const std::uint32_t one = 1;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, root_, request_, XCB_ATOM_CARDINAL, 32,
                        1, &one);
    xcb_flush(connection);

    bool set = false;
    for (;;) {
      while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(connection)}) {
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
        const auto& change = *reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
        if (change.window != root_ || change.atom != request_) continue;
        if (change.state == XCB_PROPERTY_NEW_VALUE) {
          set = true;
        } else if (set) {
          watch_properties(false);
          xcb_flush(connection);
          return requested;
        }
      }
      if (broken()) throw CaptureError("the connection to the X display was lost");
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd ready{xcb_get_file_descriptor(connection), POLLIN, 0};
      ::poll(&ready, 1,
             static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                 left.count(), std::numeric_limits<int>::max())));
    }
    // Withdrawn, so that gamescope does not write a picture nobody takes away.
    xcb_delete_property(connection, root_, request_);
    watch_properties(false);
    xcb_flush(connection);
    return std::nullopt;
  }

 private:
  xcb_atom_t atom(std::string_view name, bool only_if_exists) const {
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(connection_.get(),
                              xcb_intern_atom(connection_.get(), only_if_exists ? 1 : 0,
                                              static_cast<std::uint16_t>(name.size()), name.data()),
                              nullptr));
    if (reply == nullptr) throw CaptureError("the connection to the X display was lost");
    return reply->atom;
  }

  void watch_properties(bool on) {
    const std::uint32_t mask = on ? XCB_EVENT_MASK_PROPERTY_CHANGE : XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(connection_.get(), root_, XCB_CW_EVENT_MASK, &mask);
  }

  std::unique_ptr<xcb_connection_t, Disconnect> connection_;
  xcb_window_t root_ = XCB_NONE;
  xcb_atom_t request_ = XCB_NONE;
  bool checked_ = false;
  std::optional<std::string> not_gamescope_;
};

GamescopeScreenshot::GamescopeScreenshot(const char* display_name,
                                         std::chrono::milliseconds answer_timeout)
    : display_name_(display_name != nullptr ? display_name : ""),
      default_display_(display_name == nullptr),
      answer_timeout_(answer_timeout) {}

GamescopeScreenshot::~GamescopeScreenshot() = default;

std::optional<std::string> GamescopeScreenshot::unavailable() const {
  try {
    if (!display_ || display_->broken()) {
      // A broken connection is made again: the X server may have been restarted.
      display_.reset();
      display_ = std::make_unique<Display>(default_display_ ? nullptr : display_name_.c_str(),
                                           display_text(display_name_, default_display_));
    }
    return display_->not_gamescope();
  } catch (const CaptureError& error) {
    return error.what();
  }
}

void GamescopeScreenshot::capture(const Monitor& monitor, std::span<const Monitor> layout,
                                  RgbaImage& image) {
  capture_all({&monitor, 1}, layout, {&image, 1});
}

void GamescopeScreenshot::capture_all(std::span<const Monitor> monitors,
                                      std::span<const Monitor> layout,
                                      std::span<RgbaImage> images) {
  if (monitors.empty()) return;
  if (const auto why = unavailable()) refuse(*why);
  RgbaImage picture;
  const auto deadline = std::chrono::steady_clock::now() + answer_timeout_;
  try {
    // The deletion that ends a wait can answer a request made just before ours (a screenshot key
    // of gamescope's own, say): its picture is older than ours, and one more request gets ours.
    for (int attempt = 1;; ++attempt) {
      const std::optional<timespec> requested = display_->request(deadline);
      if (!requested) {
        throw CaptureError("no answer within " + std::to_string(answer_timeout_.count()) +
                           " ms (gamescope takes it only while it shows a window)");
      }
      try {
        take_own_picture(kGamescopeScreenshotFile, *requested, picture);
        break;
      } catch (const OldPicture&) {
        if (attempt == 2) throw;
      }
    }
  } catch (const CaptureError& error) {
    refuse(error.what());
  }
  const std::span<const Monitor> whole = layout.empty() ? monitors : layout;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const PictureRect rect = place_in_picture(picture.width, picture.height, whole, monitors[i]);
    RgbaImage& image = images[i];
    if (rect == PictureRect{0, 0, picture.width, picture.height} && monitors.size() == 1) {
      image = std::move(picture);
      return;
    }
    image.width = rect.width;
    image.height = rect.height;
    const std::size_t row = std::size_t{rect.width} * 4;
    image.pixels.resize(row * rect.height);
    for (std::uint32_t y = 0; y < rect.height; ++y) {
      std::memcpy(image.pixels.data() + y * row,
                  picture.pixels.data() + (std::size_t{rect.y + y} * picture.width + rect.x) * 4,
                  row);
    }
  }
}

PictureRect place_in_picture(std::uint32_t width, std::uint32_t height,
                             std::span<const Monitor> layout, const Monitor& monitor) {
  if (layout.size() <= 1) return {0, 0, width, height};
  std::int64_t left = std::numeric_limits<std::int64_t>::max();
  std::int64_t top = left;
  std::int64_t right = std::numeric_limits<std::int64_t>::min();
  std::int64_t bottom = right;
  for (const Monitor& each : layout) {
    left = std::min<std::int64_t>(left, each.x);
    top = std::min<std::int64_t>(top, each.y);
    right = std::max<std::int64_t>(right, std::int64_t{each.x} + each.width);
    bottom = std::max<std::int64_t>(bottom, std::int64_t{each.y} + each.height);
  }
  const std::int64_t layout_width = right - left;
  const std::int64_t layout_height = bottom - top;
  // The scale, numerator over denominator: the smaller of the two axes' so that all fits.
  const bool width_bound =
      layout_width > 0 && layout_height > 0 &&
      std::int64_t{width} * layout_height <= std::int64_t{height} * layout_width;
  const std::int64_t numerator = width_bound ? width : height;
  const std::int64_t denominator =
      std::max<std::int64_t>(width_bound ? layout_width : layout_height, 1);
  const auto scaled = [&](std::int64_t offset, std::int64_t size) {
    return (std::clamp<std::int64_t>(offset, 0, size) * numerator + denominator / 2) / denominator;
  };
  const std::int64_t margin_x = (width - scaled(layout_width, layout_width)) / 2;
  const std::int64_t margin_y = (height - scaled(layout_height, layout_height)) / 2;
  const std::int64_t x0 = margin_x + scaled(monitor.x - left, layout_width);
  const std::int64_t x1 =
      margin_x + scaled(std::int64_t{monitor.x} + monitor.width - left, layout_width);
  const std::int64_t y0 = margin_y + scaled(monitor.y - top, layout_height);
  const std::int64_t y1 =
      margin_y + scaled(std::int64_t{monitor.y} + monitor.height - top, layout_height);
  if (x1 <= x0 || y1 <= y0) {
    throw CaptureError("monitor " + monitor.name + " has no area in gamescope's picture of " +
                       std::to_string(width) + "x" + std::to_string(height));
  }
  return {static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
          static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
}

void take_own_picture(const std::filesystem::path& path, const timespec& requested,
                      RgbaImage& image) {
  const std::string name = path.string();
  // O_NOFOLLOW: a link, whoever planted it, is never followed; O_NONBLOCK: nor does a FIFO
  // hold us up.
  const UniqueFd file(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    const int error = errno;
    if (error == ENOENT) throw CaptureError("gamescope wrote no picture to " + name);
    if (error == ELOOP) throw CaptureError(name + " is a symbolic link; left alone");
    throw CaptureError("cannot open " + name + ": " + describe_os_error(error));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    throw CaptureError("cannot look at " + name + ": " + describe_os_error(errno));
  }
  if (!S_ISREG(info.st_mode)) throw CaptureError(name + " is not a regular file; left alone");
  if (info.st_uid != ::geteuid()) {
    throw CaptureError(name + " belongs to user " + std::to_string(info.st_uid) +
                       ", not to this one (" + std::to_string(::geteuid()) + "); left alone");
  }
  if (written_before(info, requested)) {
    throw OldPicture(name + " was written before the request: an old picture; left alone");
  }
  try {
    read_png(file.get(), image);
  } catch (const std::runtime_error& error) {
    throw CaptureError("cannot read " + name + ": " + error.what());
  }
  // Only the file that was read: the name could have been given to another meanwhile.
  struct stat now {};
  if (::lstat(path.c_str(), &now) == 0 && now.st_dev == info.st_dev && now.st_ino == info.st_ino) {
    ::unlink(path.c_str());
  }
}

}  // namespace qu4rn
