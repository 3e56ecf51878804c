// Test support: a real headless KDE Plasma compositor (KWin's virtual backend, OpenGL on llvmpipe,
// Xwayland) with a private session bus that activates the desktop portals, swaybg showing a known
// pattern on each output, and KWin's own CaptureScreen taken by a plain client for reference; all
// run as an unprivileged user. Stands on its own (no GoogleTest), so that benchmarks use it too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "headless_sway.hpp"
#include "png_file.hpp"
#include "support.hpp"

namespace qu4rn::testing {

struct KWinLayout {
  std::uint32_t width = 1280;  // of each output, in logical pixels
  std::uint32_t height = 720;
  std::uint32_t outputs = 1;  // side by side, the first at 0,0
  double scale = 1;           // fractional scales too: 1.5
  // A PNG of the native size to show on every output instead of the patterns; at scale 1, as
  // it is checked point for point.
  std::filesystem::path background;
  // The size of each output in its own pixels, rounded as KWin's virtual backend does: 1707 at
  // 1.5 is 2561.
  std::uint32_t native_width() const {
    return static_cast<std::uint32_t>(std::lround(width * scale));
  }
  std::uint32_t native_height() const {
    return static_cast<std::uint32_t>(std::lround(height * scale));
  }
};

// A pattern per output, in the order of KWin's outputs: no two alike.
Pattern kwin_pattern(std::size_t output);

class HeadlessKWin {
 public:
  // The session's folders; nothing runs before start().
  explicit HeadlessKWin(KWinLayout layout);
  ~HeadlessKWin();
  HeadlessKWin(const HeadlessKWin&) = delete;
  HeadlessKWin& operator=(const HeadlessKWin&) = delete;

  // Starts the bus, KWin and its Xwayland, and a picture on each output; waits until KWin shows
  // them. Throws std::runtime_error with the session's logs when something does not come up.
  // Desktop files go in before: KWin reads them again only when their folder changed after the
  // second in which it last read it.
  void start();

  const KWinLayout& layout() const { return layout_; }
  const DesktopUser& user() const { return user_; }
  // KWin's name of output i ("Virtual-0", ...) and its logical rectangle's left edge.
  static std::string output_name(std::size_t i) { return "Virtual-" + std::to_string(i); }
  std::int32_t output_x(std::size_t i) const {
    return static_cast<std::int32_t>(i * layout_.width);
  }

  // The session's HOME; it has no Pictures folder unless set_pictures(true).
  std::filesystem::path home() const { return home_; }
  void set_pictures(bool present) const;
  std::filesystem::path pictures() const { return home_ / "Pictures"; }
  std::string x_display() const { return x_display_; }
  std::string wayland_display() const;  // the socket's path
  std::string bus_address() const;

  // The environment a client of this desktop gets: XDG folders, HOME, WAYLAND_DISPLAY, DISPLAY,
  // DBUS_SESSION_BUS_ADDRESS and the desktop's names.
  EnvPairs client_env() const;

  // A copy of an executable that the session's user may run, in bin/folder/ of the session.
  std::filesystem::path runnable_copy(const std::filesystem::path& executable,
                                      const std::string& folder = "bin") const;
  // Writes applications/NAME into the session's data folder, where KWin looks for desktop files
  // at its next call.
  void install_desktop_file(const std::string& name, const std::string& contents) const;
  // A new folder under the session that belongs to its user.
  std::filesystem::path make_user_dir(const std::string& name) const;

  // KWin's own CaptureScreen of output i at its native size, taken by a plain client; with the
  // pointer drawn in when cursor. Nothing, and why in error, when KWin refuses.
  std::optional<RgbaImage> reference_capture(std::size_t i, bool cursor,
                                             std::string* error = nullptr) const;

  // The plain client behind reference_capture: kwin_reference_capture OUTPUT OUT.png [cursor].
  const std::filesystem::path& reference_tool() const { return reference_tool_; }

  // Runs a command as the session's user with the client environment (extra_env replacing or
  // adding variables) and waits for it.
  HeadlessSway::RunResult run(const std::vector<std::string>& argv,
                              const EnvPairs& extra_env = {}) const;

  // Everything the session's processes wrote, for failure messages.
  std::string logs() const;

 private:
  pid_t launch(const std::vector<std::string>& argv, const EnvPairs& env);
  EnvPairs base_env() const;
  void start_bus();
  void start_kwin();
  void show_patterns();

  KWinLayout layout_;
  DesktopUser user_;
  TempDir root_;
  TempDir logs_;
  std::filesystem::path runtime_;
  std::filesystem::path home_;
  std::filesystem::path reference_tool_;
  pid_t group_ = 0;
  pid_t kwin_ = 0;
  std::vector<pid_t> children_;
  std::string x_display_;
  mutable int runs_ = 0;
};

}  // namespace qu4rn::testing
