// Test support: the headless GNOME Shell, its buses, and what the tests ask of it over them.
#include "headless_gnome.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/unique_fd.hpp"

namespace qu4rn::testing {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

// The socket's name is relative, so Wayland clients look for it under XDG_RUNTIME_DIR. The Shell
// is told to make it, clients are told to use it, and the constructor waits for a file of this
// name in runtime_dir(): the three must agree.
constexpr const char* kWaylandName = "wayland-gnome";

// With services set, the bus can start programs from the standard session service folders on
// demand. The system bus goes without them, so nothing is started there.
std::string bus_config(const std::string& type, const fs::path& socket, bool services) {
  std::ostringstream config;
  config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <type>"
         << type << "</type>\n  <listen>unix:path=" << socket.string()
         << "</listen>\n  <auth>EXTERNAL</auth>\n"
         << (services ? "  <standard_session_servicedirs/>\n" : "")
         // The tests' user may differ from the session's (root watching a desktop run by nobody).
         << "  <policy context=\"default\">\n"
            "    <allow user=\"*\"/>\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n";
  return config.str();
}

// Flushes before closing, so that messages still queued when a Bus goes out of scope are sent, not
// dropped.
struct BusUnref {
  void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;

struct MessageUnref {
  void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Opens a new private connection owned by the returned Bus. Marking it as a bus client makes
// sd-bus send the Hello that a message bus demands before it routes other calls.
Bus connect_bus(const std::string& address) {
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) throw std::runtime_error("sd_bus_new failed");
  // Owned from here on, so that the throw below releases it.
  Bus bus(raw);
  if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
      sd_bus_start(raw) < 0) {
    throw std::runtime_error("cannot connect to the session bus at " + address);
  }
  return bus;
}

// Calls a method whose arguments append() adds; throws std::runtime_error with the D-Bus error.
template <typename Append>
Message call(sd_bus* bus, const char* destination, const char* path, const char* interface,
             const char* member, Append append) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, destination, path, interface, member) < 0) {
    throw std::runtime_error(std::string("cannot make a call of ") + member);
  }
  // Takes ownership before append() runs, so that a failed append does not leak the message.
  Message message(raw);
  if (append(raw) < 0) throw std::runtime_error(std::string("cannot build a call of ") + member);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // The timeout is in microseconds: 10 seconds.
  const int result = sd_bus_call(bus, raw, 10'000'000, &error, &reply);
  // The strings belong to the error, so they are copied before sd_bus_error_free releases them.
  const std::string what = error.message != nullptr ? error.message : "";
  const std::string name = error.name != nullptr ? error.name : "";
  sd_bus_error_free(&error);
  // The error's name is part of the text because the permission methods below search it for
  // "NotFound" to tell a missing entry from a real failure.
  if (result < 0) throw std::runtime_error(std::string(member) + ": " + name + ": " + what);
  return Message(reply);
}

// For methods without arguments: call() treats only a negative result as failure, so 0 lets the
// empty message through.
auto no_arguments = [](sd_bus_message*) { return 0; };

}  // namespace

// Brings the session up in order of dependence: folders and settings, then both buses, then the
// Shell, then its Xwayland, and last an answer over the session bus. Each wait guards the next
// step, which would fail if it ran early.
HeadlessGnome::HeadlessGnome(std::vector<GnomeMonitor> monitors)
    : monitors_(std::move(monitors)), user_(DesktopUser::for_tests()) {
  // Others may pass through the root folder to a path they know but not list it; without that, the
  // session's user could not reach its own home inside.
  fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::others_exec);
  for (const fs::path& dir : {runtime_dir(), home()}) {
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all);
    give_to(user_, dir);
  }
  // No animations: the Shell's screenshot flash and dialogs come and go at once.
  const fs::path settings = home() / ".config" / "glib-2.0" / "settings";
  // These folders are made by the tests' user, so the loop below hands them over one by one:
  // settings, glib-2.0, then .config, stopping at home, which was given away above.
  fs::create_directories(settings);
  write_file(settings / "keyfile", "[org/gnome/desktop/interface]\nenable-animations=false\n");
  for (fs::path dir = settings; dir != home(); dir = dir.parent_path()) give_to(user_, dir);
  give_to(user_, settings / "keyfile");
  // screenshot() has the Shell's tool write its picture here, as the session's user.
  make_user_dir("shell");
  // Xwayland's socket folder, as an X server made by root leaves it, should none have run yet.
  const fs::path x11_sockets = "/tmp/.X11-unix";
  // mkdir's mode is cut by the umask (01777 under 022 becomes 01755), so chmod sets it again;
  // otherwise only root could add sockets. A folder that exists keeps its mode.
  if (::geteuid() == 0 && !fs::exists(x11_sockets) && ::mkdir(x11_sockets.c_str(), 01777) == 0) {
    ::chmod(x11_sockets.c_str(), 01777);
  }

  // Both sockets lie in the runtime folder, which the session's user owns, so that daemons run as
  // that user can create them.
  const fs::path system_socket = runtime_dir() / "system_bus";
  const fs::path session_socket = runtime_dir() / "bus";
  write_file(root_ / "system.conf", bus_config("system", system_socket, false));
  write_file(root_ / "session.conf", bus_config("session", session_socket, true));
  system_bus_address_ = "unix:path=" + system_socket.string();
  bus_address_ = "unix:path=" + session_socket.string();

  auto env = base_env();
  env.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", system_bus_address_);
  env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_address_);
  env.emplace_back("WAYLAND_DISPLAY", kWaylandName);
  env.emplace_back("XDG_CURRENT_DESKTOP", "GNOME");
  env.emplace_back("XDG_SESSION_TYPE", "wayland");
  env.emplace_back("NO_AT_BRIDGE", "1");
  // Makes GSettings read the keyfile written above; with another backend the animations setting
  // would go unread.
  env.emplace_back("GSETTINGS_BACKEND", "keyfile");
  // The Shell needs a system bus, though nothing on it answers.
  start({"dbus-daemon", "--nofork", "--config-file=" + (root_ / "system.conf").string()}, env,
        "system-bus");
  // The services it starts (the portals) find the Shell's Wayland display in its environment.
  start({"dbus-daemon", "--nofork", "--config-file=" + (root_ / "session.conf").string()}, env,
        "session-bus");
  // The Shell connects to both buses as it starts, so it is launched only once both sockets exist.
  if (!wait_until([&] { return fs::exists(system_socket) && fs::exists(session_socket); }, 20s)) {
    throw std::runtime_error("the buses did not start:\n" + logs());
  }
  std::vector<std::string> shell = {"gnome-shell", "--headless", "--wayland", "--wayland-display",
                                    kWaylandName};
  // Monitors are passed in the order of monitors_, as layout() assumes when it adds up their
  // widths. One of 1920 by 1080 becomes "1920x1080".
  for (const GnomeMonitor& monitor : monitors_) {
    shell.push_back("--virtual-monitor");
    shell.push_back(std::to_string(monitor.width) + "x" + std::to_string(monitor.height));
  }
  start(shell, env, "gnome-shell");

  // Xwayland's display is in the Shell's log; its clients need the Shell's cookie.
  const bool x_up = wait_until(
      [&] {
        // Read afresh on each attempt, as the Shell is still writing it.
        const std::string log = read_file(logs_ / "gnome-shell.log");
        constexpr std::string_view kDisplayLine = "Using public X11 display :";
        const std::size_t at = log.find(kDisplayLine);
        if (at == std::string::npos) return false;
        const std::size_t number = at + kDisplayLine.size();
        const std::size_t end = log.find_first_not_of("0123456789", number);
        // A number that runs to the end of the log may be half written, ":1" of ":12", so it
        // counts only once another character follows.
        if (end == std::string::npos || end == number) return false;
        // Starts one character early to keep the colon: from "display :12 " the start is number -
        // 1 and the length 3, giving ":12", the form DISPLAY takes.
        x_display_ = log.substr(number - 1, end - number + 1);
        // The cookie file's name ends in a part not known beforehand, so it is found by its
        // prefix.
        for (const auto& entry : fs::directory_iterator(runtime_dir())) {
          if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth.")) {
            xauthority_ = entry.path().string();
          }
        }
        return !xauthority_.empty() && fs::exists(runtime_dir() / kWaylandName);
      },
      60s);
  if (!x_up) throw std::runtime_error("GNOME Shell did not start:\n" + logs());

  // Up once it answers on the bus.
  const bool answers = wait_until([&] { return close_overview(); }, 60s);
  if (!answers) throw std::runtime_error("GNOME Shell does not answer:\n" + logs());
}

HeadlessGnome::~HeadlessGnome() {
  // A negative pid signals the whole process group. The guard matters: with group_ still 0, kill
  // would signal the tests' own group.
  if (group_ > 0) ::kill(-group_, SIGTERM);
  // Waits up to 5 seconds for each child, so that they can end on SIGTERM before the SIGKILL
  // below. The temporary folders are members, destroyed only after this body.
  for (pid_t child : children_) wait_for(child, 5s);
  // Services the bus started, and anything else left in the session's group.
  if (group_ > 0) ::kill(-group_, SIGKILL);
}

// Places the monitors in a row with their tops at 0: widths of 1920 and 1280 give x = 0 and x =
// 1920.
std::vector<HeadlessGnome::Rectangle> HeadlessGnome::layout() const {
  std::vector<Rectangle> rectangles;
  std::int32_t x = 0;
  for (const GnomeMonitor& monitor : monitors_) {
    rectangles.push_back({x, 0, monitor.width, monitor.height});
    x += static_cast<std::int32_t>(monitor.width);
  }
  return rectangles;
}

// What the session's processes and its clients share. Launches here use only_env, so a variable
// that is not listed does not come from the tests' own environment.
EnvPairs HeadlessGnome::base_env() const {
  return {{"PATH", path_env()},
          {"HOME", home().string()},
          {"XDG_RUNTIME_DIR", runtime_dir().string()},
          {"LANG", "C.UTF-8"}};
}

// The display and cookie are known only once the constructor has found Xwayland, so processes
// started before that build on base_env() instead.
EnvPairs HeadlessGnome::client_env() const {
  auto env = base_env();
  env.emplace_back("WAYLAND_DISPLAY", kWaylandName);
  env.emplace_back("DISPLAY", x_display_);
  env.emplace_back("XAUTHORITY", xauthority_);
  env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_address_);
  env.emplace_back("XDG_CURRENT_DESKTOP", "GNOME");
  return env;
}

EnvPairs HeadlessGnome::env_with(const EnvPairs& extra_env) const {
  auto env = client_env();
  for (const auto& [name, value] : extra_env) {
    // Removes the old entry first, so that a name occurs once; should extra_env repeat a name, its
    // last value stays.
    std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
    env.emplace_back(name, value);
  }
  return env;
}

fs::path HeadlessGnome::make_user_dir(const std::string& name) const {
  const fs::path dir = root_ / name;
  // An existing folder is no error and is used again; a missing parent is, as only one level is
  // made.
  fs::create_directory(dir);
  give_to(user_, dir);
  return dir;
}

fs::path HeadlessGnome::runnable_copy(const fs::path& executable) const {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  // The session's user can run a program here by its path, but not list or change the folder.
  fs::permissions(bin, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path copy = bin / executable.filename();
  // Executables of the same file name share one copy, and a later call replaces the earlier.
  fs::copy_file(executable, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return copy;
}

// Launches a process through the user's wrapper into the session's group and records it for the
// destructor to wait for.
pid_t HeadlessGnome::start(const std::vector<std::string>& argv, const EnvPairs& env,
                           const std::string& log) {
  // Opened by the tests' process, so the session's user needs no right to the log folder.
  // Appending lets programs that share a log name, and the two output streams, add to one file
  // without overwriting each other.
  const UniqueFd out(
      ::open((logs_ / (log + ".log")).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!out) throw std::runtime_error("cannot open the log of " + log);
  ProcessLaunch launch;
  launch.argv = user_.wrapper;
  launch.argv.insert(launch.argv.end(), argv.begin(), argv.end());
  launch.set_env = env;
  launch.only_env = true;
  launch.out = out.get();
  launch.err = out.get();
  launch.group = group_;
  const pid_t pid = start_process(launch);
  // The first process started, the system bus, gives the group its id; later ones join it, so that
  // one signal reaches them together.
  if (group_ == 0) group_ = pid;
  children_.push_back(pid);
  return pid;
}

// The process is waited for here, so it is neither recorded in children_ nor given the session's
// group.
CommandResult HeadlessGnome::run(const std::vector<std::string>& argv,
                                 const EnvPairs& extra_env) const {
  // Numbered, so that each run keeps its own files, "run-1.out" and "run-1.err" first; they stay
  // in the log folder.
  const std::string stem = "run-" + std::to_string(++runs_);
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const UniqueFd out(::open((logs_ / (stem + ".out")).c_str(), flags, 0644));
  const UniqueFd err(::open((logs_ / (stem + ".err")).c_str(), flags, 0644));
  if (!out || !err) throw std::runtime_error("cannot open the output files of " + argv.at(0));
  ProcessLaunch launch;
  launch.argv = user_.wrapper;
  launch.argv.insert(launch.argv.end(), argv.begin(), argv.end());
  launch.set_env = env_with(extra_env);
  launch.only_env = true;
  launch.out = out.get();
  launch.err = err.get();
  CommandResult result;
  result.status = wait_for(start_process(launch), 120s);
  // Read only after the wait, once the command has had its time to write.
  result.out = read_file(logs_ / (stem + ".out"));
  result.err = read_file(logs_ / (stem + ".err"));
  return result;
}

pid_t HeadlessGnome::start_program(const std::vector<std::string>& argv,
                                   const EnvPairs& extra_env) {
  // The log is named after the program's file name, so two launches of one program share a log. An
  // empty argv throws std::out_of_range.
  return start(argv, env_with(extra_env), fs::path(argv.at(0)).filename().string());
}

void HeadlessGnome::stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  wait_for(pid, 5s);
  // Forgotten once waited for, so that the destructor does not wait for a pid that the system may
  // have given to another process.
  std::erase(children_, pid);
}

// Starts one program with an argument for each monitor, then takes screenshots until one matches.
// The windows stay after it returns, whether or not they matched.
bool HeadlessGnome::show_patterns() {
  std::vector<std::string> argv = {runnable_copy(QU4RN_X_PATTERN_WINDOWS).string()};
  const auto rectangles = layout();
  for (std::size_t i = 0; i < monitors_.size(); ++i) {
    const Rectangle& r = rectangles[i];
    std::ostringstream arg;
    // The argument is position, size, then the top, bottom and left colours:
    // "1920,0,1280,720,ff0000,00ff00,0000ff" for a second monitor right of one 1920 wide.
    arg << r.x << ',' << r.y << ',' << r.width << ',' << r.height;
    for (const Rgb& colour :
         {monitors_[i].pattern.top, monitors_[i].pattern.bottom, monitors_[i].pattern.left}) {
      // Room for a comma, six hex digits and the terminating zero.
      char hex[8];
      std::snprintf(hex, sizeof hex, ",%02x%02x%02x", colour.r, colour.g, colour.b);
      arg << hex;
    }
    argv.push_back(arg.str());
  }
  start_program(argv);
  return wait_until(
      [&] {
        // The Shell opens its overview once started, which hides every window.
        if (!close_overview()) return false;
        const auto desktop = screenshot();
        // A failed screenshot counts as not yet shown and is tried again until the time is up.
        return desktop && patterns_mismatch(*desktop).empty();
      },
      30s);
}

std::optional<RgbaImage> HeadlessGnome::screenshot() const {
  const fs::path file = root_ / "shell" / "screenshot.png";
  // Clears an earlier picture, so that a run that writes nothing cannot pass off the old one as
  // new. A missing file is no error.
  fs::remove(file);
  if (run({"gnome-screenshot", "-f", file.string()}).status != 0) return std::nullopt;
  auto image = try_read_png(file);
  fs::remove(file);
  return image;
}

std::string HeadlessGnome::patterns_mismatch(const RgbaImage& desktop) const {
  std::string mismatch;
  const auto rectangles = layout();
  for (std::size_t i = 0; i < monitors_.size(); ++i) {
    const Rectangle& r = rectangles[i];
    // Checked before the pixels are read, as the row copy below would otherwise run past them.
    // Monitors 1920 and 1280 wide need a desktop at least 3200 wide; a larger one passes.
    if (desktop.width < static_cast<std::uint32_t>(r.x) + r.width || desktop.height < r.height) {
      return "the desktop is " + std::to_string(desktop.width) + "x" +
             std::to_string(desktop.height);
    }
    RgbaImage part{r.width, r.height, {}};
    for (std::uint32_t y = 0; y < r.height; ++y) {
      // Four bytes a pixel, rows of the whole desktop: in a desktop 3200 wide, row 2 of a monitor
      // at x = 1920 starts at (2 * 3200 + 1920) * 4 = 33280. Widened to size_t first, so that the
      // product does not wrap at 32 bits.
      const auto* row = &desktop.pixels[(std::size_t{y} * desktop.width + std::size_t(r.x)) * 4];
      part.pixels.insert(part.pixels.end(), row, row + std::size_t{r.width} * 4);
    }
    mismatch += pattern_mismatch(part, monitors_[i].pattern);
  }
  return mismatch;
}

// Also serves as the test of whether the Shell is up: it connects anew each time, and a failed
// connection or call becomes false, so wait_until can simply repeat it.
bool HeadlessGnome::close_overview() const {
  try {
    const Bus bus = connect_bus(bus_address_);
    call(bus.get(), "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
         [](sd_bus_message* m) {
           return sd_bus_message_append(m, "ssv", "org.gnome.Shell", "OverviewActive", "b", 0);
         });
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// One connection carries the whole remote desktop session, from CreateSession to Stop.
void HeadlessGnome::type_keycodes(const std::vector<std::uint32_t>& keycodes) const {
  const Bus bus = connect_bus(bus_address_);
  constexpr const char* kService = "org.gnome.Mutter.RemoteDesktop";
  const Message created = call(bus.get(), kService, "/org/gnome/Mutter/RemoteDesktop", kService,
                               "CreateSession", no_arguments);
  const char* session = nullptr;
  if (sd_bus_message_read(created.get(), "o", &session) < 0) {
    throw std::runtime_error("CreateSession gave no session");
  }
  // Copied, because the string read from the reply points into that message.
  const std::string path = session;
  const std::string interface = std::string(kService) + ".Session";
  // The session takes key events only once started.
  call(bus.get(), kService, path.c_str(), interface.c_str(), "Start", no_arguments);
  for (std::uint32_t keycode : keycodes) {
    // Each key is released before the next is pressed, so {15, 28} gives 15 down, 15 up, 28 down,
    // 28 up; key combinations cannot be typed this way.
    for (int pressed : {1, 0}) {
      call(bus.get(), kService, path.c_str(), interface.c_str(), "NotifyKeyboardKeycode",
           [&](sd_bus_message* m) { return sd_bus_message_append(m, "ub", keycode, pressed); });
    }
  }
  call(bus.get(), kService, path.c_str(), interface.c_str(), "Stop", no_arguments);
}

void HeadlessGnome::set_screenshot_permission(bool granted) const {
  const Bus bus = connect_bus(bus_address_);
  constexpr const char* kStore = "org.freedesktop.impl.portal.PermissionStore";
  constexpr const char* kPath = "/org/freedesktop/impl/portal/PermissionStore";
  if (granted) {
    call(bus.get(), kStore, kPath, kStore, "SetPermission", [](sd_bus_message* m) {
      // The values follow the signature: table, whether to create it if missing, entry, program,
      // then the list, which sd-bus wants preceded by its length, here 1.
      return sd_bus_message_append(m, "sbssas", "screenshot", 1, "screenshot", "", 1, "yes");
    });
    return;
  }
  // Removal deletes the entry instead of storing "no", so that screenshot_permission() gives ""
  // afterwards. Errors other than a missing entry go on to the caller.
  try {
    call(bus.get(), kStore, kPath, kStore, "DeletePermission", [](sd_bus_message* m) {
      return sd_bus_message_append(m, "sss", "screenshot", "screenshot", "");
    });
  } catch (const std::runtime_error& error) {
    // Nothing to take back.
    if (std::string(error.what()).find("NotFound") == std::string::npos) throw;
  }
}

std::string HeadlessGnome::screenshot_permission() const {
  const Bus bus = connect_bus(bus_address_);
  constexpr const char* kStore = "org.freedesktop.impl.portal.PermissionStore";
  Message reply;
  try {
    reply = call(bus.get(), kStore, "/org/freedesktop/impl/portal/PermissionStore", kStore,
                 "GetPermission", [](sd_bus_message* m) {
                   return sd_bus_message_append(m, "sss", "screenshot", "screenshot", "");
                 });
  } catch (const std::runtime_error& error) {
    // No entry is an ordinary answer, not a failure.
    if (std::string(error.what()).find("NotFound") != std::string::npos) return "";
    throw;
  }
  // sd-bus allocates the array and each string in it, and the caller must free them all; an empty
  // list may leave the pointer null, hence the checks below.
  char** values = nullptr;
  if (sd_bus_message_read_strv(reply.get(), &values) < 0) {
    throw std::runtime_error("GetPermission gave no list");
  }
  // Copied before the strings are freed. Only the first value of the list is reported.
  std::string first = values != nullptr && values[0] != nullptr ? values[0] : "";
  for (char** value = values; value != nullptr && *value != nullptr; ++value) std::free(*value);
  std::free(values);
  return first;
}

// The folder holds the logs of start() and the output files of run() alike.
std::string HeadlessGnome::logs() const { return logs_in(logs_.path()); }

}  // namespace qu4rn::testing
