// A desktop portal request on a connection of its own, and what is left of one that a press gave
// up on: its permission dialog may still be on screen, and its answer may still come.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "capture/wayland/dbus.hpp"

namespace qu4rn {

// The connection a request was sent on and the subscriptions to its Response. Stays where it is
// made: the subscriptions point at it.
struct PortalRequest {
  explicit PortalRequest(DbusConnection connection) : bus(std::move(connection)) {}
  PortalRequest(const PortalRequest&) = delete;
  PortalRequest& operator=(const PortalRequest&) = delete;

  // The Response, once one of the subscriptions caught it; else null.
  sd_bus_message* response() const {
    return answer.message() ? answer.message().get() : late_answer.message().get();
  }

  DbusConnection bus;
  std::string handle;
  // When the Screenshot call went out: a picture older than that is not this request's.
  std::chrono::system_clock::time_point asked;
  DbusConnection::SignalCatch answer;
  // For portals that answer on a path of their own choosing.
  DbusConnection::SignalCatch late_answer;
};

// A request kept open after its press gave up on it. Closing it would not take GNOME's dialog
// away, and the portal would not know that a late Allow's picture is unwanted.
class UnansweredRequest {
 public:
  explicit UnansweredRequest(std::unique_ptr<PortalRequest> request)
      : request_(std::move(request)) {}

  // Hands a Response that came meanwhile to on_answer; then whether the request still waits:
  // GNOME Shell still shows the permission dialog it opened for it. Where no GNOME Shell shows
  // the portal's dialogs, nothing can be seen waiting.
  bool waiting(
      const std::function<void(sd_bus_message*, std::chrono::system_clock::time_point)>& on_answer);

 private:
  std::unique_ptr<PortalRequest> request_;
};

}  // namespace qu4rn
