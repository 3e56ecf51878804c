// The GNOME Shell screenshot call over the session bus.
#include "capture/wayland/gnome_screenshot.hpp"

#include <chrono>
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

}  // namespace

void GnomeScreenshotCapturer::capture(const Monitor& monitor, std::span<const Monitor>,
                                      RgbaImage& image) {
  ScratchDir folder;
  const ServiceFile asked(folder.path() / "screenshot.png");
  try {
    const DbusConnection bus = DbusConnection::open_session();
    DbusMessage call = bus.method_call(kService, kPath, kInterface, "ScreenshotArea");
    check_dbus(sd_bus_message_append(call.get(), "iiiibs", to_int(monitor.x), to_int(monitor.y),
                                     to_int(monitor.width), to_int(monitor.height), 0,
                                     asked.path().c_str()),
               "cannot build the call");
    const DbusMessage reply = bus.call(call, kCallTimeout);
    int success = 0;
    const char* used = nullptr;
    check_dbus(sd_bus_message_read(reply.get(), "bs", &success, &used), "unexpected reply");
    // The shell names the file it wrote; remove that one too should it differ.
    const ServiceFile written(used != nullptr && used[0] == '/' ? used : asked.path());
    if (success == 0) refuse("the screenshot failed");
    read_png_file(written.path(), image);
  } catch (const CaptureError&) {
    throw;
  } catch (const std::exception& error) {
    refuse(error.what());
  }
}

}  // namespace qu4rn
