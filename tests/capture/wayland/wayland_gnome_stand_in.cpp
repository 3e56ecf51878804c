// Test helper: a stand-in for GNOME Shell's screenshot service on a private session bus.
//   wayland_gnome_stand_in deny|grab LOG
// Logs "ready" once it owns the name, then each ScreenshotArea call; "deny" answers as GNOME 41 and
// later answer ordinary callers, "grab" writes the area to the asked file with grim, as the shell
// would.
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <cstdio>
#include <fstream>
#include <string>

extern char** environ;

namespace {

struct Service {
  bool grab = false;
  std::string log;
};

bool run_grim(const std::string& geometry, const char* file) {
  std::string grim = "grim";
  std::string flag = "-g";
  std::string area = geometry;
  std::string out = file;
  char* argv[] = {grim.data(), flag.data(), area.data(), out.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "grim", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int screenshot_area(sd_bus_message* call, void* data, sd_bus_error* error) {
  const auto* service = static_cast<const Service*>(data);
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int flash = 0;
  const char* file = nullptr;
  const int read = sd_bus_message_read(call, "iiiibs", &x, &y, &width, &height, &flash, &file);
  if (read < 0) return read;
  std::ofstream(service->log, std::ios::app)
      << "ScreenshotArea " << x << ' ' << y << ' ' << width << ' ' << height << ' ' << file << '\n';
  if (!service->grab) {
    return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied",
                            "Screenshot is not allowed");
  }
  const std::string geometry = std::to_string(x) + ',' + std::to_string(y) + ' ' +
                               std::to_string(width) + 'x' + std::to_string(height);
  return sd_bus_reply_method_return(call, "bs", run_grim(geometry, file) ? 1 : 0, file);
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ScreenshotArea", "iiiibs", "bs", screenshot_area, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wayland_gnome_stand_in deny|grab LOG\n");
    return 1;
  }
  Service service{std::string(argv[1]) == "grab", argv[2]};
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 1;
  sd_bus_slot* slot = nullptr;
  if (sd_bus_add_object_vtable(bus, &slot, "/org/gnome/Shell/Screenshot",
                               "org.gnome.Shell.Screenshot", kVtable, &service) < 0 ||
      sd_bus_request_name(bus, "org.gnome.Shell.Screenshot", 0) < 0) {
    return 1;
  }
  std::ofstream(service.log, std::ios::app) << "ready\n";
  // Runs until the bus goes away with the test's session.
  for (;;) {
    const int handled = sd_bus_process(bus, nullptr);
    if (handled < 0) break;
    if (handled > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
  }
  sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus);
  return 0;
}
