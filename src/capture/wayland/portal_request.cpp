// What is left of an unanswered portal request: its late answer, and GNOME Shell's dialog for it.
#include "capture/wayland/portal_request.hpp"

#include <chrono>

namespace qu4rn {
namespace {

// GNOME Shell shows the portal's permission dialogs under this name, and exports the request's
// handle there while the dialog is on screen.
constexpr const char* kShellDialogs = "org.gnome.Shell.Portal";
constexpr auto kAskTimeout = std::chrono::seconds(2);

bool shell_shows_dialog(const DbusConnection& bus, const std::string& handle) {
  DbusMessage call =
      bus.method_call(kShellDialogs, handle.c_str(), "org.freedesktop.DBus.Properties", "GetAll");
  check_dbus(sd_bus_message_append(call.get(), "s", "org.freedesktop.impl.portal.Request"),
             "cannot build the call");
  check_dbus(sd_bus_message_set_auto_start(call.get(), 0), "cannot build the call");
  try {
    bus.call(call, kAskTimeout);
    return true;
  } catch (const DbusCallError&) {
    // No such object (the dialog is gone), or no Shell showing dialogs.
    return false;
  }
}

}  // namespace

bool UnansweredRequest::waiting(
    const std::function<void(sd_bus_message*, std::chrono::system_clock::time_point)>& on_answer) {
  try {
    const DbusConnection& bus = request_->bus;
    bus.process_until([&] { return request_->response() != nullptr; },
                      std::chrono::milliseconds(0));
    if (sd_bus_message* response = request_->response()) {
      on_answer(response, request_->asked);
      return false;
    }
    return shell_shows_dialog(bus, request_->handle);
  } catch (const std::exception&) {
    // A connection that failed took the request with it.
    return false;
  }
}

}  // namespace qu4rn
