// The GNOME Shell screenshot call over the session bus.
#include "capture/wayland/gnome_screenshot.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>

#include "capture/wayland/capture_wayland_image.hpp"
#include "capture/wayland/dbus.hpp"

namespace qu4rn {
namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "org.gnome.Shell.Screenshot";
constexpr const char* kPath = "/org/gnome/Shell/Screenshot";
constexpr const char* kInterface = "org.gnome.Shell.Screenshot";
// Taking the picture is quick; a shell that hangs must not hold the key listener.
constexpr auto kCallTimeout = 10s;

int to_int(std::int64_t value) {
  if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min()) {
    throw CaptureError("the monitor's rectangle is out of GNOME Shell's range");
  }
  return static_cast<int>(value);
}

[[noreturn]] void refuse(const std::string& why) {
  throw CaptureError("GNOME Shell's screenshot service (" + std::string(kService) + "): " + why);
}

// Whether path names something below folder once links and ".." are resolved.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::path inner = std::filesystem::weakly_canonical(path, error);
  if (error) return false;
  const std::filesystem::path outer = std::filesystem::canonical(folder, error);
  if (error) return false;
  const auto [stop, rest] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return stop == outer.end() && rest != inner.end();
}

}  // namespace

void GnomeScreenshotCapturer::capture(const Monitor& monitor, std::span<const Monitor>,
                                      RgbaImage& image) {
  // Whatever the shell writes there goes with the folder.
  ScratchDir folder;
  const std::filesystem::path asked = folder.path() / "screenshot.png";
  try {
    const DbusConnection bus = DbusConnection::open_session();
    DbusMessage call = bus.method_call(kService, kPath, kInterface, "ScreenshotArea");
    check_dbus(
        sd_bus_message_append(call.get(), "iiiibs", to_int(monitor.x), to_int(monitor.y),
                              to_int(monitor.width), to_int(monitor.height), 0, asked.c_str()),
        "cannot build the call");
    const DbusMessage reply = bus.call(call, kCallTimeout);
    int success = 0;
    const char* used = nullptr;
    check_dbus(sd_bus_message_read(reply.get(), "bs", &success, &used), "unexpected reply");
    if (success == 0) refuse("the screenshot failed");
    // The shell names the file it wrote. Any program of the user may own the bus name: a file
    // outside the folder it was given is neither read nor removed.
    const std::filesystem::path written = used != nullptr && used[0] == '/' ? used : asked;
    if (!lies_inside(written, folder.path())) {
      refuse("the answer names a file outside the folder it was given: " + written.string());
    }
    read_png_file(written, image);
  } catch (const CaptureError&) {
    throw;
  } catch (const std::exception& error) {
    refuse(error.what());
  }
}

}  // namespace qu4rn
