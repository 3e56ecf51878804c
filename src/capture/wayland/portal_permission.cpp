// The start-up look at the portal's screenshot permission: the compositor's socket, GNOME Shell's
// version and the permission store, each asked once, all within one deadline.
#include "capture/wayland/portal_permission.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "capture/wayland/dbus.hpp"
#include "core/unique_fd.hpp"

namespace qu4rn {
namespace {

using Clock = std::chrono::steady_clock;

// From this version on, GNOME Shell takes screenshots only for its own programs and the portal.
constexpr int kFirstRefusingShell = 41;

// Whether a compositor accepts connections where libwayland looks for one. Asked by hand:
// libwayland writes to standard error when XDG_RUNTIME_DIR is unset.
bool has_wayland_compositor() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  std::string path = display != nullptr && display[0] != '\0' ? display : "wayland-0";
  if (path.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return false;
    path = std::string(runtime) + "/" + path;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd &&
         ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The reply to call, an error reply included; none when nothing came before deadline. Not
// sd_bus_call: it waits without limit for a bus that never finishes the connection's greeting.
DbusMessage reply_before(const DbusConnection& bus, const DbusMessage& call,
                         Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return {};
  struct Reply {
    DbusMessage message;
    bool done = false;
  } reply;
  auto on_reply = [](sd_bus_message* message, void* data, sd_bus_error*) -> int {
    auto* into = static_cast<Reply*>(data);
    into->message.reset(sd_bus_message_ref(message));
    into->done = true;
    return 0;
  };
  sd_bus_slot* raw = nullptr;
  check_dbus(sd_bus_call_async(bus.get(), &raw, call.get(), on_reply, &reply,
                               static_cast<std::uint64_t>(left.count()) * 1000),
             "cannot send a D-Bus call");
  const DbusSlot slot(raw);
  bus.process_until([&] { return reply.done; }, left);
  return std::move(reply.message);
}

bool is_error(const DbusMessage& reply) {
  return !reply || sd_bus_message_is_method_error(reply.get(), nullptr) > 0;
}

// Whether GNOME Shell runs on this bus in a version that refuses ordinary screenshot callers.
bool shell_refuses_screenshots(const DbusConnection& bus, Clock::time_point deadline) {
  DbusMessage call = bus.method_call("org.gnome.Shell", "/org/gnome/Shell",
                                     "org.freedesktop.DBus.Properties", "Get");
  check_dbus(sd_bus_message_append(call.get(), "ss", "org.gnome.Shell", "ShellVersion"),
             "cannot build the call");
  // Asking must not start anything.
  check_dbus(sd_bus_message_set_auto_start(call.get(), 0), "cannot build the call");
  const DbusMessage reply = reply_before(bus, call, deadline);
  if (is_error(reply)) return false;
  const char* version = nullptr;
  if (sd_bus_message_read(reply.get(), "v", "s", &version) < 0) return false;
  int major = 0;
  const char* end = version + std::strlen(version);
  return std::from_chars(version, end, major).ec == std::errc() && major >= kFirstRefusingShell;
}

// Whether the store's "screenshot" entry lists "yes" for application id "": no when there is no
// entry, nothing when the store cannot say.
std::optional<bool> permission_granted(const DbusConnection& bus, Clock::time_point deadline) {
  DbusMessage call = bus.method_call("org.freedesktop.impl.portal.PermissionStore",
                                     "/org/freedesktop/impl/portal/PermissionStore",
                                     "org.freedesktop.impl.portal.PermissionStore", "Lookup");
  check_dbus(sd_bus_message_append(call.get(), "ss", "screenshot", "screenshot"),
             "cannot build the call");
  const DbusMessage reply = reply_before(bus, call, deadline);
  if (!reply) return std::nullopt;
  if (sd_bus_message_is_method_error(reply.get(), "org.freedesktop.portal.Error.NotFound") > 0) {
    return false;
  }
  if (is_error(reply)) return std::nullopt;
  sd_bus_message* message = reply.get();
  check_dbus(sd_bus_message_enter_container(message, 'a', "{sas}"), "unexpected answer");
  for (;;) {
    const int entered = sd_bus_message_enter_container(message, 'e', "sas");
    check_dbus(entered, "unexpected answer");
    if (entered == 0) return false;
    const char* app = nullptr;
    check_dbus(sd_bus_message_read(message, "s", &app), "unexpected answer");
    check_dbus(sd_bus_message_enter_container(message, 'a', "s"), "unexpected answer");
    for (;;) {
      const char* value = nullptr;
      const int read = sd_bus_message_read(message, "s", &value);
      check_dbus(read, "unexpected answer");
      if (read == 0) break;
      if (app[0] == '\0' && std::string_view(value) == "yes") return true;
    }
    check_dbus(sd_bus_message_exit_container(message), "unexpected answer");
    check_dbus(sd_bus_message_exit_container(message), "unexpected answer");
  }
}

}  // namespace

bool screenshot_permission_missing(std::chrono::milliseconds timeout) noexcept {
  try {
    // An X11 session, GNOME on Xorg among them, needs no permission: its X server is read.
    if (!has_wayland_compositor()) return false;
    const auto deadline = Clock::now() + timeout;
    const DbusConnection bus = DbusConnection::open_session();
    if (!shell_refuses_screenshots(bus, deadline)) return false;
    return permission_granted(bus, deadline) == false;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace qu4rn
