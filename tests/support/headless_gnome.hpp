// Test support: a real GNOME Shell, headless on Wayland with virtual monitors side by side, its
// Xwayland, a private system bus and a private session bus that starts the desktop portals, all
// run as an unprivileged user; keys typed on the Shell's own keyboard (to answer its dialogs),
// the portal's screenshot permission, and the Shell's own screenshot. Stands on its own (no
// GoogleTest), so that benchmarks use it too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "headless_sway.hpp"
#include "png_file.hpp"
#include "support.hpp"
#include "xvfb.hpp"

namespace qu4rn::testing {

// One virtual monitor: its size, and the pattern that a window covering it shows.
struct GnomeMonitor {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Pattern pattern;
};

class HeadlessGnome {
 public:
  // Starts the session and waits until the Shell runs, with the overview closed. Throws
  // std::runtime_error with the session's logs when it does not come up.
  explicit HeadlessGnome(std::vector<GnomeMonitor> monitors);
  ~HeadlessGnome();
  HeadlessGnome(const HeadlessGnome&) = delete;
  HeadlessGnome& operator=(const HeadlessGnome&) = delete;

  const std::vector<GnomeMonitor>& monitors() const { return monitors_; }
  // The monitors as Xwayland's RandR lists them: left to right from 0, 0.
  struct Rectangle {
    std::int32_t x;
    std::int32_t y;
    std::uint32_t width;
    std::uint32_t height;
  };
  std::vector<Rectangle> layout() const;
  const DesktopUser& user() const { return user_; }
  // The session user's $HOME and $XDG_RUNTIME_DIR.
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path runtime_dir() const { return root_ / "run"; }
  const std::string& x_display() const { return x_display_; }
  const std::string& bus_address() const { return bus_address_; }

  // A client's environment: HOME, XDG_RUNTIME_DIR, WAYLAND_DISPLAY, DISPLAY, XAUTHORITY,
  // DBUS_SESSION_BUS_ADDRESS, XDG_CURRENT_DESKTOP, as a GNOME session gives a user service.
  EnvPairs client_env() const;
  // A new folder that belongs to the session's user, outside its home and runtime folder.
  std::filesystem::path make_user_dir(const std::string& name) const;
  // A copy of an executable that the session's user may run, wherever the build tree lies.
  std::filesystem::path runnable_copy(const std::filesystem::path& executable) const;

  // Runs a command as the session's user with the client environment (extra_env replacing or
  // adding variables) and waits for it.
  CommandResult run(const std::vector<std::string>& argv, const EnvPairs& extra_env = {}) const;
  // Starts a long-running program as the session's user; ended with the session, or by stop().
  pid_t start_program(const std::vector<std::string>& argv, const EnvPairs& extra_env = {});
  void stop(pid_t pid);

  // Covers each monitor with a fullscreen X window showing its pattern, and waits until the
  // Shell's own screenshot shows them all; false on timeout.
  bool show_patterns();
  // The whole desktop as the Shell's own screenshot tool takes it; nothing when it fails.
  std::optional<RgbaImage> screenshot() const;
  // Where the desktop picture differs from the monitors' patterns: empty when it shows them.
  std::string patterns_mismatch(const RgbaImage& desktop) const;

  // Presses and releases each evdev keycode in turn on the Shell's own keyboard, through a
  // remote desktop session (28 Return, 15 Tab, 1 Escape). Throws std::runtime_error.
  void type_keycodes(const std::vector<std::uint32_t>& keycodes) const;
  // Grants the portal's screenshot permission to programs outside a sandbox, or removes it.
  void set_screenshot_permission(bool granted) const;
  // What the permission store lists for programs outside a sandbox: "yes", "no", or "".
  std::string screenshot_permission() const;

  // Everything the session's processes wrote, for failure messages.
  std::string logs() const;

 private:
  pid_t start(const std::vector<std::string>& argv, const EnvPairs& env, const std::string& log);
  EnvPairs base_env() const;
  // Closes the Shell's overview; false when the Shell does not answer.
  bool close_overview() const;
  EnvPairs env_with(const EnvPairs& extra_env) const;

  std::vector<GnomeMonitor> monitors_;
  DesktopUser user_;
  TempDir root_;
  TempDir logs_;
  pid_t group_ = 0;
  std::vector<pid_t> children_;
  std::string x_display_;
  std::string xauthority_;
  std::string bus_address_;
  std::string system_bus_address_;
  mutable int runs_ = 0;
};

}  // namespace qu4rn::testing
