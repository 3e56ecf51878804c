// The connection, its deadline and its failures.
#include "capture/wayland/wayland_client.hpp"

#include <poll.h>

#include <cerrno>
#include <cstdlib>

#include "capture/image.hpp"
#include "core/failure.hpp"

namespace qu4rn {

namespace {

using Clock = std::chrono::steady_clock;

// 2000 ms reads "2 s", while 1500 ms stays "1500 ms", so nothing is rounded away.
std::string describe_timeout(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) return std::to_string(timeout.count() / 1000) + " s";
  return std::to_string(timeout.count()) + " ms";
}

void on_sync_done(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }
constexpr wl_callback_listener kSyncListener = {on_sync_done};

}  // namespace

WaylandClient::WaylandClient(const std::string& display_name, std::chrono::milliseconds timeout)
    : deadline_(Clock::now() + timeout), timeout_(timeout) {
  // This lookup only builds the name for messages; wl_display_connect does its own when given
  // null.
  const char* env = std::getenv("WAYLAND_DISPLAY");
  shown_name_ = !display_name.empty()            ? display_name
                : env != nullptr && *env != '\0' ? env
                                                 : "wayland-0";
  display_.reset(wl_display_connect(display_name.empty() ? nullptr : display_name.c_str()));
  if (!display_) {
    throw CaptureError("cannot connect to the Wayland display " + shown_name_ + ": " +
                       describe_os_error(errno));
  }
}

void WaylandClient::fail_connection() const {
  const int error = wl_display_get_error(display_.get());
  throw CaptureError("the connection to the Wayland compositor on " + shown_name_ +
                     " failed: " + describe_os_error(error != 0 ? error : EPIPE));
}

// A successful prepare_read must end in read_events or cancel_read, so every way out below does
// one of the two. It fails while events are queued; those are dispatched first, and may already
// satisfy done().
void WaylandClient::dispatch_until(const std::function<bool()>& done) {
  wl_display* display = display_.get();
  while (!done()) {
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) fail_connection();
      if (done()) return;
    }
    // Requests must leave before the wait, or the compositor has nothing to answer. EAGAIN means a
    // full socket: the rest stays buffered for the next turn.
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      fail_connection();
    }
    // Rounded up, so 0.3 ms left still waits 1 ms; at zero or below, poll is skipped and the wait
    // times out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    pollfd fd{wl_display_get_fd(display), POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&fd, 1, static_cast<int>(left.count())) : 0;
    if (ready <= 0) {
      wl_display_cancel_read(display);
      // A signal only restarts the turn, and the time left is computed anew, so signals cannot
      // stretch the deadline.
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) fail_connection();
      throw CaptureError("the Wayland compositor on " + shown_name_ + " gave no answer within " +
                         describe_timeout(timeout_));
    }
    if (wl_display_read_events(display) < 0) fail_connection();
    if (wl_display_dispatch_pending(display) < 0) fail_connection();
  }
}

// Requests are handled in order, so the callback fires after the events that earlier requests
// caused. It is destroyed on return or throw, so no later event can write to the local flag.
void WaylandClient::roundtrip() {
  bool done = false;
  WaylandOwned<wl_callback, wl_callback_destroy> callback(wl_display_sync(display_.get()));
  wl_callback_add_listener(callback.get(), &kSyncListener, &done);
  dispatch_until([&] { return done; });
}

}  // namespace qu4rn
