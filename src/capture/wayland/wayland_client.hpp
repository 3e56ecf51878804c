// A client's connection to a Wayland compositor: every wait for its events has one deadline,
// and every failure names the compositor.
#pragma once

#include <wayland-client.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qu4rn {

// A Wayland proxy or display that destroys itself with kDestroy.
template <typename T, void (*kDestroy)(T*)>
struct WaylandDestroy {
  void operator()(T* proxy) const noexcept { kDestroy(proxy); }
};
template <typename T, void (*kDestroy)(T*)>
using WaylandOwned = std::unique_ptr<T, WaylandDestroy<T, kDestroy>>;

// Declare it before the proxies that live on it, so that they go first.
class WaylandClient {
 public:
  // Connects to display_name (a socket name or path; empty for the session's: $WAYLAND_DISPLAY,
  // else wayland-0); timeout counts from here. Throws CaptureError.
  WaylandClient(const std::string& display_name, std::chrono::milliseconds timeout);

  wl_display* display() const noexcept { return display_.get(); }
  // The compositor as failures name it.
  const std::string& shown_name() const noexcept { return shown_name_; }

  // Reads and handles events until done() holds. Throws CaptureError when the connection fails
  // or the deadline passes.
  void dispatch_until(const std::function<bool()>& done);
  // Until the compositor has handled every request sent so far.
  void roundtrip();

 private:
  [[noreturn]] void fail_connection() const;

  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds timeout_;
  std::string shown_name_;
  WaylandOwned<wl_display, wl_display_disconnect> display_;
};

}  // namespace qu4rn
