// The desktop portal Screenshot call and the wait for its answer over the session bus.
#include "capture/wayland/portal_screenshot.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/wayland/capture_wayland_image.hpp"
#include "capture/wayland/dbus.hpp"
#include "capture/wayland/portal_request.hpp"

namespace qu4rn {
namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Screenshot";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kToken = "qu4rn_screenshot";
// Long enough for the portal's start on its first use, which brings up its backends.
constexpr auto kCallTimeout = 25s;
// A permission dialog can wait for ever; nobody at the keyboard may be looking at it.
constexpr auto kAnswerTimeout = 30s;
constexpr const char* kDialogWaiting =
    "a permission dialog is still waiting for an answer since an earlier press; allow it, then "
    "press again";

[[noreturn]] void refuse(const std::string& why) {
  throw CaptureError("the desktop portal's Screenshot (" + std::string(kInterface) + "): " + why);
}

// The "uri" of the Response's results, after its response code was checked.
std::string read_response(sd_bus_message* response) {
  std::uint32_t code = 0;
  check_dbus(sd_bus_message_read(response, "u", &code), "unexpected answer");
  if (code == 1) refuse("the screenshot was cancelled");
  if (code != 0) refuse("the screenshot was refused (response " + std::to_string(code) + ")");
  std::optional<std::string> uri;
  check_dbus(sd_bus_message_enter_container(response, 'a', "{sv}"), "unexpected answer");
  for (;;) {
    const int entered = sd_bus_message_enter_container(response, 'e', "sv");
    check_dbus(entered, "unexpected answer");
    if (entered == 0) break;
    const char* key = nullptr;
    check_dbus(sd_bus_message_read(response, "s", &key), "unexpected answer");
    if (std::string_view(key) == "uri") {
      const char* value = nullptr;
      check_dbus(sd_bus_message_read(response, "v", "s", &value), "unexpected answer");
      uri = value;
    } else {
      check_dbus(sd_bus_message_skip(response, "v"), "unexpected answer");
    }
    check_dbus(sd_bus_message_exit_container(response), "unexpected answer");
  }
  if (!uri) refuse("the answer names no image");
  return *uri;
}

// The user's pictures folder: XDG_PICTURES_DIR of user-dirs.dirs, else ~/Pictures.
std::filesystem::path pictures_folder() {
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env != nullptr ? home_env : "";
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::filesystem::path dirs =
      (config != nullptr && config[0] == '/' ? std::filesystem::path(config)
                                             : std::filesystem::path(home) / ".config") /
      "user-dirs.dirs";
  std::ifstream file(dirs);
  std::string line;
  constexpr std::string_view kKey = "XDG_PICTURES_DIR=\"";
  while (std::getline(file, line)) {
    if (!line.starts_with(kKey) || !line.ends_with('"')) continue;
    std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    if (value.starts_with("$HOME")) value = home + value.substr(5);
    if (value.starts_with('/')) return value;
  }
  return std::filesystem::path(home) / "Pictures";
}

// Where portals write their pictures: the pictures folder (KDE's), the temporary folder
// (wlroots': /tmp/out.png), the runtime folder.
std::vector<std::filesystem::path> portal_folders() {
  std::vector<std::filesystem::path> folders = {pictures_folder(), "/tmp"};
  std::error_code error;
  const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  if (!error) folders.push_back(temporary);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && runtime[0] == '/') {
    folders.emplace_back(runtime);
  }
  return folders;
}

// The picture of an answer that came after its press gave up: nobody wants it, and it must not
// stay where the portal put it.
void discard_picture(sd_bus_message* response,
                     std::chrono::system_clock::time_point asked) noexcept {
  try {
    const auto path = path_from_file_uri(read_response(response));
    if (!path) return;
    ServiceFile file(*path, portal_folders(), asked);
    RgbaImage unused;
    file.read_png(unused);
  } catch (const std::exception&) {
  }
}

// The request that a press gave up on, while its dialog may still be on screen. It outlives the
// capturer that made it: a failed pass starts the next one from a fresh capture facility.
struct Outstanding {
  std::mutex mutex;
  std::unique_ptr<UnansweredRequest> request;
};

Outstanding& outstanding() {
  static Outstanding instance;
  return instance;
}

}  // namespace

std::string portal_request_path(std::string_view sender, std::string_view token) {
  std::string path = std::string(kPath) + "/request/";
  for (char c : sender.substr(sender.starts_with(':') ? 1 : 0)) path.push_back(c == '.' ? '_' : c);
  return path.append("/").append(token);
}

void PortalScreenshotCapturer::capture(const Monitor& monitor, std::span<const Monitor> layout,
                                       RgbaImage& image) {
  capture_all({&monitor, 1}, layout, {&image, 1});
}

void PortalScreenshotCapturer::capture_all(std::span<const Monitor> monitors,
                                           std::span<const Monitor> layout,
                                           std::span<RgbaImage> images) {
  if (monitors.empty()) return;
  const LayoutBounds bounds = layout_bounds(layout.empty() ? monitors : layout);
  RgbaImage desktop;
  try {
    {
      Outstanding& earlier = outstanding();
      const std::lock_guard lock(earlier.mutex);
      // A further request would wait behind that dialog: the portal shows one at a time.
      if (earlier.request && earlier.request->waiting(discard_picture)) refuse(kDialogWaiting);
      earlier.request.reset();
    }
    auto request = std::make_unique<PortalRequest>(DbusConnection::open_session());
    const DbusConnection& bus = request->bus;
    std::string& handle = request->handle;
    handle = portal_request_path(bus.unique_name(), kToken);
    // The answer is a signal to this connection alone: subscribe before calling, or miss it.
    DbusConnection::SignalCatch& answer = request->answer;
    bus.catch_signal(answer, kService, handle.c_str(), kRequestInterface, "Response");

    const auto asked = request->asked = std::chrono::system_clock::now();
    DbusMessage call = bus.method_call(kService, kPath, kInterface, "Screenshot");
    check_dbus(sd_bus_message_append(call.get(), "sa{sv}", "", 3, "handle_token", "s", kToken,
                                     "interactive", "b", 0, "modal", "b", 0),
               "cannot build the call");
    const DbusMessage reply = bus.call(call, kCallTimeout);
    const char* returned = nullptr;
    check_dbus(sd_bus_message_read(reply.get(), "o", &returned), "unexpected reply");
    // Portals older than handle_token answer on a path of their own choosing.
    DbusConnection::SignalCatch& late_answer = request->late_answer;
    if (handle != returned) {
      handle = returned;
      bus.catch_signal(late_answer, kService, handle.c_str(), kRequestInterface, "Response");
    }
    const bool answered = bus.process_until(
        [&] { return answer.message() || late_answer.message(); }, kAnswerTimeout);
    if (!answered) {
      // Closing the Request would not take GNOME's dialog away. Kept open, a late answer is still
      // seen (and its picture removed), and the next press sees whether the dialog still waits.
      Outstanding& earlier = outstanding();
      const std::lock_guard lock(earlier.mutex);
      earlier.request = std::make_unique<UnansweredRequest>(std::move(request));
      refuse("no answer within " + std::to_string(kAnswerTimeout.count()) +
             " s (a permission dialog may be waiting)");
    }
    const std::string uri =
        read_response(answer.message() ? answer.message().get() : late_answer.message().get());
    const auto path = path_from_file_uri(uri);
    if (!path) refuse("the image is not a local file: " + uri);
    ServiceFile file(*path, portal_folders(), asked);
    file.read_png(desktop);
  } catch (const CaptureError&) {
    throw;
  } catch (const std::exception& error) {
    refuse(error.what());
  }
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    crop_monitor(desktop, bounds, monitors[i], images[i]);
  }
}

}  // namespace qu4rn
