// Test support: a real gamescope nested on a private Xvfb, compositing on lavapipe through the
// test-only Vulkan shim, showing one window with a known picture at its own size; run as the
// desktop user. Stands on its own (no GoogleTest), so that benchmarks use it too.
//
// gamescope takes the first free X display and always writes /tmp/gamescope.png: start it only
// inside private mount, network and PID namespaces (enter_private_namespaces, or qu4rn_test's
// PRIVATE_NETWORK).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/rgba_image.hpp"
#include "headless_sway.hpp"
#include "support.hpp"
#include "xvfb.hpp"

namespace qu4rn::testing {

class NestedGamescope {
 public:
  // gamescope's game and output both width x height, so that the window shows 1:1. Throws
  // std::runtime_error with gamescope's output when it does not come up.
  explicit NestedGamescope(std::uint32_t width = 1280, std::uint32_t height = 800);
  ~NestedGamescope();
  NestedGamescope(const NestedGamescope&) = delete;
  NestedGamescope& operator=(const NestedGamescope&) = delete;

  // What the window shows, and gamescope with it: test_picture(width, height).
  const RgbaImage& picture() const { return picture_; }
  const DesktopUser& user() const { return user_; }
  // gamescope's (first) Xwayland, and the Xvfb it is nested on.
  const std::string& x_display() const { return x_display_; }
  const std::string& host_display() const { return host_.display(); }
  // PATH, HOME, XDG_RUNTIME_DIR and DISPLAY of gamescope's Xwayland, for a client.
  EnvPairs client_env() const;

  // A new folder under the session's runtime folder that belongs to its user.
  std::filesystem::path make_user_dir(const std::string& name) const;
  // A copy of an executable that the session's user may run, wherever the build tree lies.
  std::filesystem::path runnable_copy(const std::filesystem::path& executable) const;
  // Runs a command as the session's user with client_env() and waits for it.
  CommandResult run(const std::vector<std::string>& argv) const;

  // What gamescope and its Xwayland wrote, for failure messages.
  std::string logs() const;

 private:
  DesktopUser user_;
  TempDir runtime_;
  TempDir logs_;
  Xvfb host_;
  RgbaImage picture_;
  pid_t group_ = -1;
  std::string x_display_;
};

}  // namespace qu4rn::testing
