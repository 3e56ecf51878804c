// Test support: a real headless Wayland desktop (sway on the headless backend with the pixman
// renderer, Xwayland, swaybg painting a known pattern on each output) and, on request, a private
// session bus with PipeWire and the desktop portals, all run as an unprivileged user. Stands on
// its own (no GoogleTest), so that benchmarks use it too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "png_file.hpp"
#include "support.hpp"

namespace qu4rn::testing {

// Top half, bottom half and a left strip in three colours, with no channel equal to another:
// swapped channels, flipped rows or mirrored columns all show.
struct Pattern {
  Rgb top;
  Rgb bottom;
  Rgb left;
  // The colour at pixel (x, y) of a width x height picture.
  Rgb at(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) const;
  // Points well inside each area, as fractions of the size, with the colour expected there.
  struct Probe {
    double x;
    double y;
    Rgb colour;
  };
  std::vector<Probe> probes() const;
};

struct OutputSpec {
  std::string name;  // HEADLESS-1, HEADLESS-2, ... in the order they are listed
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;  // the mode, in physical pixels
  std::uint32_t height = 0;
  double scale = 1;  // fractional scales too: 1.25, 1.5
  Pattern pattern;
  std::string transform = "normal";  // as sway names them: 90, flipped-180, ...
  // A PNG of image_width() x image_height() to show instead of the pattern.
  std::filesystem::path background;
  unsigned render_bit_depth = 8;  // 10: screencopy offers only XRGB2101010
  bool quarter_turned() const { return transform.ends_with("90") || transform.ends_with("270"); }
  // The size of what the output shows, in physical and in logical pixels.
  std::uint32_t image_width() const { return quarter_turned() ? height : width; }
  std::uint32_t image_height() const { return quarter_turned() ? width : height; }
  // Cut to whole pixels, as the compositor does: 2560 at 1.5 is 1706.
  std::uint32_t logical_width() const { return static_cast<std::uint32_t>(image_width() / scale); }
  std::uint32_t logical_height() const {
    return static_cast<std::uint32_t>(image_height() / scale);
  }
};

// The user the desktop runs as: nobody (65534) when the tests run as root, since sway refuses
// root; the tests' own user otherwise.
struct DesktopUser {
  uid_t uid;
  gid_t gid;
  // Put in front of a command to run it as this user; empty when that is the tests' user.
  std::vector<std::string> wrapper;
  static DesktopUser for_tests();
};

// Hands path to user where the tests run as root (the user is then another one).
void give_to(const DesktopUser& user, const std::filesystem::path& path);

// Two outputs of different sizes, the second at scale 2, side by side.
std::vector<OutputSpec> two_outputs();

class HeadlessSway {
 public:
  explicit HeadlessSway(std::vector<OutputSpec> outputs = two_outputs());
  ~HeadlessSway();
  HeadlessSway(const HeadlessSway&) = delete;
  HeadlessSway& operator=(const HeadlessSway&) = delete;

  const std::vector<OutputSpec>& outputs() const { return outputs_; }
  const DesktopUser& user() const { return user_; }
  // A folder the session's user owns, for its files; removed with the session.
  const std::filesystem::path& home() const { return runtime_.path(); }
  std::string wayland_display() const;  // the socket's path
  std::string x_display() const { return x_display_; }

  // The session's environment for a client: XDG_RUNTIME_DIR, HOME, WAYLAND_DISPLAY, DISPLAY,
  // and DBUS_SESSION_BUS_ADDRESS once the bus runs.
  EnvPairs client_env() const;

  // A new folder under home() that belongs to the session's user.
  std::filesystem::path make_user_dir(const std::string& name) const;

  // A copy of an executable that the session's user may run, wherever the build tree lies.
  std::filesystem::path runnable_copy(const std::filesystem::path& executable) const;

  // Starts a private session bus (activating services from the system's service folders and
  // from extra_service_dir, if given) and PipeWire, so that the desktop portals can be reached.
  void start_session_bus(const std::filesystem::path& extra_service_dir = {});
  std::string bus_address() const { return bus_address_; }

  // Waits until every output shows its pattern, as grim sees it; false on timeout.
  bool wait_until_drawn(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  struct RunResult {
    int status = -1;  // the exit status, or 128 + signal
    std::string out;
    std::string err;
  };
  // Runs a command as the session's user with the client environment (extra_env replacing or
  // adding variables) and waits for it.
  RunResult run(const std::vector<std::string>& argv, const EnvPairs& extra_env = {}) const;

  // Starts a long-running program as the session's user with the client environment; it is
  // ended with the session, or by stop(). Its output goes to log_of() its file name.
  pid_t start_program(const std::vector<std::string>& argv, const EnvPairs& extra_env = {});
  std::filesystem::path log_of(const std::string& program) const;
  // The exit status (or 128 + signal) of a program that start_program() started, once it has
  // ended within timeout.
  std::optional<int> wait_program(pid_t pid, std::chrono::milliseconds timeout);
  // Ends a program that start_program() started and waits for it.
  void stop(pid_t pid);

  // swaymsg with args, to this desktop's sway; throws when it fails.
  std::string swaymsg(const std::vector<std::string>& args) const;

  // Everything the session's processes wrote, for failure messages.
  std::string logs() const;

 private:
  pid_t start(const std::vector<std::string>& argv, const EnvPairs& env);
  EnvPairs base_env() const;
  EnvPairs env_with(const EnvPairs& extra_env) const;

  std::vector<OutputSpec> outputs_;
  std::vector<RgbaImage> shown_;  // what each output shows
  DesktopUser user_;
  TempDir runtime_;
  TempDir logs_;
  pid_t group_ = 0;
  std::vector<pid_t> children_;
  std::string wayland_socket_;
  std::string x_display_;
  std::string sway_socket_;
  std::string bus_address_;
  mutable int runs_ = 0;
};

// Where image differs from pattern at its probe points: empty when it shows the pattern.
std::string pattern_mismatch(const RgbaImage& image, const Pattern& pattern);

// A drawn desktop with outputs, and its session bus when with_bus, for a whole test suite. On
// failure nothing, and error says why: SetUpTestSuite cannot fail a test itself.
std::unique_ptr<HeadlessSway> start_suite_desktop(std::vector<OutputSpec> outputs, bool with_bus,
                                                  std::string& error);

}  // namespace qu4rn::testing
