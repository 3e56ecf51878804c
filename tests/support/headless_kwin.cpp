// Test support: the headless KWin session, its bus, its patterns and KWin's own pictures of them.
#include "headless_kwin.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "core/unique_fd.hpp"

namespace qu4rn::testing {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

// The socket's name inside the session's private runtime folder; not wayland-0, which clients
// fall back to without WAYLAND_DISPLAY.
constexpr const char* kSocket = "wayland-kde";

// Starts argv with exactly env, both outputs appended to log, in process group group (a new one
// when 0). Returns the pid.
pid_t spawn_logged(const std::vector<std::string>& argv, const EnvPairs& env, const fs::path& log,
                   pid_t group) {
  // Append mode lets several processes share one log: launch() names the file after the program,
  // so the swaybg of each output writes to the same swaybg.log without overwriting the others.
  const UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!out) throw std::runtime_error("cannot open " + log.string());
  ProcessLaunch launch;
  launch.argv = argv;
  launch.set_env = env;
  launch.only_env = true;
  launch.out = out.get();
  launch.err = out.get();
  launch.group = group;
  return start_process(launch);
}

// The arguments of a process, from /proc.
std::vector<std::string> command_line(pid_t pid) {
  const std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends in a NUL, so "Xwayland\0:1\0" gives two entries: after the second, start
  // equals the size and the loop ends without adding an empty third one.
  while (start < raw.size()) {
    const auto end = raw.find('\0', start);
    // Without a closing NUL, end is npos and the huge count makes substr take the rest of the
    // string; the break below then keeps end + 1 from wrapping round to 0 and starting over.
    args.push_back(raw.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// Paints the pattern in memory, row by row from the top, as opaque RGBA. The pattern's areas
// depend on the size passed in, so it has to be the output's native size.
RgbaImage pattern_picture(const Pattern& pattern, std::uint32_t width, std::uint32_t height) {
  RgbaImage picture{width, height, PictureBytes(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Rgb colour = pattern.at(x, y, width, height);
      // The offset is computed in size_t so that large pictures do not overflow 32 bits. At width
      // 1280 the pixel 2,1 starts at byte (1280 + 2) * 4 = 5128.
      std::uint8_t* pixel = &picture.pixels[(std::size_t{y} * width + x) * 4];
      pixel[0] = colour.r;
      pixel[1] = colour.g;
      pixel[2] = colour.b;
      pixel[3] = 255;
    }
  }
  return picture;
}

// Whether seen matches expected, an image of its size, on a grid of points.
bool shows(const RgbaImage& seen, const RgbaImage& expected) {
  // Takes 49 points at the eighths of each side, leaving out the picture's border: at width 1280,
  // x runs from 160 to 1120. Colours must be equal, with no tolerance. The sizes are not compared
  // here, so the caller has to do that first or expected could be read out of range.
  for (std::uint32_t i = 1; i < 8; ++i) {
    for (std::uint32_t j = 1; j < 8; ++j) {
      const std::uint32_t x = seen.width * i / 8;
      const std::uint32_t y = seen.height * j / 8;
      if (!(rgb_at(seen, x, y) == rgb_at(expected, x, y))) return false;
    }
  }
  return true;
}

// A stream prints up to six significant digits and drops trailing zeros: 1.5 becomes "1.5", where
// std::to_string would give "1.500000".
std::string format_scale(double scale) {
  std::ostringstream text;
  text << scale;
  return text.str();
}

}  // namespace

// The index wraps at the table's length, so any output number is valid: output 3 gets the colours
// of output 0.
Pattern kwin_pattern(std::size_t output) {
  static const Pattern kPatterns[] = {
      {{200, 60, 20}, {30, 140, 70}, {90, 20, 180}},
      {{40, 80, 230}, {240, 210, 30}, {150, 250, 110}},
      {{120, 30, 90}, {10, 200, 220}, {250, 130, 60}},
  };
  return kPatterns[output % std::size(kPatterns)];
}

// Prepares the folders and files that start() needs. root_ and what lies in it are handed to the
// session's user, but logs_ is not: the processes write there through descriptors that the test
// process opened for them.
HeadlessKWin::HeadlessKWin(KWinLayout layout) : layout_(layout), user_(DesktopUser::for_tests()) {
  const fs::path& root = root_.path();
  fs::permissions(root, fs::perms::owner_all);
  give_to(user_, root);
  runtime_ = make_user_dir("run");
  // The XDG rules want the runtime folder open to its owner alone, and programs may complain or
  // refuse to use it otherwise.
  fs::permissions(runtime_, fs::perms::owner_all);
  home_ = make_user_dir("home");
  // Parents are listed before their subfolders because make_user_dir() hands over just the last
  // folder of a path: "data/applications" alone would leave "data" with root.
  for (const char* folder : {"data", "data/applications", "config", "cache", "bin"}) {
    make_user_dir(folder);
  }
  // Where Xwayland's socket goes, as an X server made by root leaves it, should none have run.
  const fs::path x11_sockets = "/tmp/.X11-unix";
  // mkdir applies the umask, so 01777 may come out as 01755 and shut out an unprivileged Xwayland;
  // the chmod restores the mode. It runs only when this mkdir made the folder, so the mode of an
  // existing one is left alone.
  if (::geteuid() == 0 && !fs::exists(x11_sockets) && ::mkdir(x11_sockets.c_str(), 01777) == 0) {
    ::chmod(x11_sockets.c_str(), 01777);
  }
  reference_tool_ = runnable_copy(QU4RN_KWIN_REFERENCE_CAPTURE, "tools");
  // KWin grants ScreenShot2 to a caller whose executable matches the Exec of a desktop file that
  // lists the interface. Exec therefore needs the path of the copy, which must be made first.
  install_desktop_file(
      "kwin-reference-capture.desktop",
      "[Desktop Entry]\nType=Application\nName=Reference\nExec=" + reference_tool_.string() +
          "\nX-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n");
}

// The order matters: KWin is given the bus address, and swaybg and the captures need KWin's
// socket. If a step throws, the object is already constructed, so its destructor still ends what
// was started.
void HeadlessKWin::start() {
  start_bus();
  start_kwin();
  show_patterns();
}

HeadlessKWin::~HeadlessKWin() {
  // A negative pid signals the whole process group. The test for 0 is vital: kill(0, ...) would
  // hit the test's own group when nothing was launched.
  if (group_ > 0) ::kill(-group_, SIGTERM);
  // Waiting also reaps the children, with up to 5 s for each. The temporary folders are members,
  // so they are destroyed after this body has run and outlast the processes using them.
  for (pid_t child : children_) wait_for(child, 5s);
  // Services the bus started, Xwayland, and anything else left in the session's group.
  if (group_ > 0) ::kill(-group_, SIGKILL);
}

// Holds what is known before anything runs. Processes get exactly the list they are given, so
// apart from PATH nothing of the tester's own desktop leaks in; each caller adds the display and
// bus variables it needs.
EnvPairs HeadlessKWin::base_env() const {
  const char* path = std::getenv("PATH");
  const fs::path& root = root_.path();
  return {{"PATH", path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"},
          {"HOME", home_.string()},
          {"XDG_RUNTIME_DIR", runtime_.string()},
          {"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_CACHE_HOME", (root / "cache").string()},
          {"XDG_CURRENT_DESKTOP", "KDE"},
          {"XDG_SESSION_TYPE", "wayland"},
          {"LANG", "C.UTF-8"}};
}

std::string HeadlessKWin::wayland_display() const { return (runtime_ / kSocket).string(); }

std::string HeadlessKWin::bus_address() const { return "unix:path=" + (runtime_ / "bus").string(); }

// DISPLAY is known once start_kwin() has found Xwayland, and is left out before that.
// WAYLAND_DISPLAY is a bare name, which clients look up in XDG_RUNTIME_DIR.
EnvPairs HeadlessKWin::client_env() const {
  EnvPairs env = base_env();
  env.emplace_back("WAYLAND_DISPLAY", kSocket);
  env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_address());
  if (!x_display_.empty()) env.emplace_back("DISPLAY", x_display_);
  return env;
}

// Removing deletes the folder with everything in it and is harmless when there is none. Asking for
// it when it exists keeps its files.
void HeadlessKWin::set_pictures(bool present) const {
  if (!present) {
    fs::remove_all(pictures());
  } else if (!fs::exists(pictures())) {
    fs::create_directory(pictures());
    give_to(user_, pictures());
  }
}

fs::path HeadlessKWin::make_user_dir(const std::string& name) const {
  const fs::path dir = root_.path() / name;
  fs::create_directories(dir);
  give_to(user_, dir);
  return dir;
}

// The copy itself is not handed over, so under root it stays root's, and mode 0755 is what lets
// the session's user run it. A second executable of the same file name in the same folder replaces
// the first.
fs::path HeadlessKWin::runnable_copy(const fs::path& executable, const std::string& folder) const {
  const fs::path bin = make_user_dir("bin/" + folder);
  const fs::path copy = bin / executable.filename();
  fs::copy_file(executable, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return copy;
}

void HeadlessKWin::install_desktop_file(const std::string& name,
                                        const std::string& contents) const {
  const fs::path file = root_.path() / "data/applications" / name;
  write_file(file, contents);
  give_to(user_, file);
}

pid_t HeadlessKWin::launch(const std::vector<std::string>& argv, const EnvPairs& env) {
  // setpriv replaces itself with the command, so the pid returned below is that of the program.
  // start_kwin() relies on this when it looks for KWin's children.
  std::vector<std::string> command = user_.wrapper;
  command.insert(command.end(), argv.begin(), argv.end());
  const pid_t pid = spawn_logged(
      command, env, logs_ / (fs::path(argv.front()).filename().string() + ".log"), group_);
  // The first process, the bus, was started with group 0 and so leads a new group whose id is its
  // pid. Later ones join it, which lets the destructor signal them together.
  if (group_ == 0) group_ = pid;
  children_.push_back(pid);
  return pid;
}

void HeadlessKWin::start_bus() {
  const fs::path socket = runtime_ / "bus";
  std::ostringstream config;
  config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:path="
         << socket.string()
         << "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <standard_session_servicedirs/>\n"
            // The tests' user may differ from the bus's (root watching a desktop run by nobody).
            "  <policy context=\"default\">\n"
            "    <allow user=\"*\"/>\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n";
  const fs::path config_file = root_.path() / "bus.conf";
  write_file(config_file, config.str());
  // What the services it starts get: the KDE portal is a Qt program on KWin's display.
  EnvPairs env = base_env();
  // The socket's name is fixed, so the bus can hand it to its services although KWin, started
  // after the bus, has not made the socket yet.
  env.emplace_back("WAYLAND_DISPLAY", kSocket);
  env.emplace_back("QT_QPA_PLATFORM", "wayland");
  env.emplace_back("NO_AT_BRIDGE", "1");
  // With --nofork the daemon keeps the pid that launch() recorded, so the destructor can wait for
  // it.
  launch({"dbus-daemon", "--nofork", "--config-file=" + config_file.string()}, env);
  if (!wait_until([&] { return fs::exists(socket); }, 20s)) {
    throw std::runtime_error("the session bus did not start:\n" + logs());
  }
}

void HeadlessKWin::start_kwin() {
  // A copy: a container may refuse the file capability (cap_sys_resource) of the installed one.
  const fs::path kwin = runnable_copy("/usr/bin/kwin_wayland", "kwin");
  std::vector<std::string> argv = {kwin.string(),
                                   "--virtual",
                                   "--xwayland",
                                   "--socket",
                                   kSocket,
                                   "--width",
                                   std::to_string(layout_.width),
                                   "--height",
                                   std::to_string(layout_.height),
                                   "--output-count",
                                   std::to_string(layout_.outputs)};
  if (layout_.scale != 1) {
    argv.push_back("--scale");
    argv.push_back(format_scale(layout_.scale));
  }
  EnvPairs env = base_env();
  env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_address());
  kwin_ = launch(argv, env);

  // Xwayland is KWin's child; its display is its first argument.
  const bool started = wait_until(
      [&] {
        // An ended KWin stays a zombie, state Z, until its parent reaps it, so a missing entry is
        // not the only sign of its end. Throwing here leaves the wait at once instead of after 30
        // s.
        if (!process_info(kwin_) || process_info(kwin_)->state == 'Z') {
          throw std::runtime_error("KWin ended:\n" + logs());
        }
        for (pid_t child : children_of(kwin_)) {
          const auto args = command_line(child);
          // A child that has forked but not yet run Xwayland still shows KWin's own command line;
          // it fails this test and is looked at again on the next poll.
          if (args.size() > 1 && fs::path(args[0]).filename() == "Xwayland") {
            x_display_ = args[1];
          }
        }
        // All three signs are needed before clients can connect by either protocol. For display
        // ":1" the X socket is /tmp/.X11-unix/X1. The emptiness test must come first, as substr(1)
        // throws on an empty string.
        return !x_display_.empty() && fs::exists(wayland_display()) &&
               fs::exists("/tmp/.X11-unix/X" + x_display_.substr(1));
      },
      30s);
  if (!started) throw std::runtime_error("KWin did not start:\n" + logs());
}

void HeadlessKWin::show_patterns() {
  std::optional<RgbaImage> background;
  if (!layout_.background.empty()) {
    background = try_read_png(layout_.background);
    if (!background || background->width != layout_.native_width() ||
        background->height != layout_.native_height()) {
      throw std::runtime_error(layout_.background.string() + " is no PNG of the outputs' size");
    }
  }
  for (std::size_t i = 0; i < layout_.outputs; ++i) {
    fs::path picture = layout_.background;
    if (!background) {
      picture = root_.path() / ("pattern-" + std::to_string(i) + ".png");
      save_png(picture,
               pattern_picture(kwin_pattern(i), layout_.native_width(), layout_.native_height()));
    }
    // The picture already has the output's native size, so stretch leaves its pixels as they are.
    // Each swaybg keeps running to hold its picture until the destructor ends it.
    launch({"swaybg", "-o", output_name(i), "-i", picture.string(), "-m", "stretch"}, client_env());
  }
  std::string error;
  // Every attempt begins again at output 0 and stops at the first one that is not right. error
  // keeps the latest reason, which goes into the exception if the time runs out.
  const bool drawn = wait_until(
      [&] {
        for (std::size_t i = 0; i < layout_.outputs; ++i) {
          const auto shown = reference_capture(i, false, &error);
          if (!shown) return false;
          const bool right_size =
              shown->width == layout_.native_width() && shown->height == layout_.native_height();
          // The size is tested first because shows() reads both images at the same points. A
          // background is compared on that exact grid; a pattern is probed well inside its areas,
          // where blended edges at fractional scales do not matter.
          if (!right_size || (background ? !shows(*shown, *background)
                                         : !pattern_mismatch(*shown, kwin_pattern(i)).empty())) {
            error = output_name(i) + " does not show its picture yet";
            return false;
          }
        }
        return true;
      },
      60s);
  if (!drawn) throw std::runtime_error("KWin did not show the pictures: " + error + "\n" + logs());
}

std::optional<RgbaImage> HeadlessKWin::reference_capture(std::size_t i, bool cursor,
                                                         std::string* error) const {
  // The number makes the name unique, and run() below takes the next one from the same counter:
  // reference-1.png goes with run-2.out. The file lies in root_, where the session's user may
  // write.
  const fs::path file = root_.path() / ("reference-" + std::to_string(++runs_) + ".png");
  std::vector<std::string> argv = {reference_tool_.string(), output_name(i), file.string()};
  if (cursor) argv.emplace_back("cursor");
  const auto result = run(argv);
  auto image = result.status == 0 ? try_read_png(file) : std::nullopt;
  // Removing a file that was never written is no error, so a refused capture gets through here to
  // the report below.
  fs::remove(file);
  if (!image && error != nullptr) *error = "KWin's CaptureScreen: " + result.err + result.out;
  return image;
}

HeadlessSway::RunResult HeadlessKWin::run(const std::vector<std::string>& argv,
                                          const EnvPairs& extra_env) const {
  std::vector<std::string> command = user_.wrapper;
  command.insert(command.end(), argv.begin(), argv.end());
  EnvPairs env = client_env();
  for (const auto& [name, value] : extra_env) {
    // Dropping the old entry first leaves one value per name, so the extra one surely wins.
    std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
    env.emplace_back(name, value);
  }
  const std::string stem = "run-" + std::to_string(++runs_);
  const fs::path out = logs_ / (stem + ".out");
  const fs::path err = logs_ / (stem + ".err");
  const UniqueFd out_fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const UniqueFd err_fd(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ProcessLaunch launch;
  launch.argv = command;
  launch.set_env = env;
  launch.only_env = true;
  launch.out = out_fd.get();
  launch.err = err_fd.get();
  // Group 0 gives the command a group of its own, outside the session's, so the destructor's
  // signals do not reach it.
  launch.group = 0;
  HeadlessSway::RunResult result;
  result.status = wait_for(start_process(launch), 120s);
  result.out = read_file(out);
  result.err = read_file(err);
  // The output is already in the result. Removing the files keeps the polling in show_patterns()
  // from filling logs_ with two files per capture.
  fs::remove(out);
  fs::remove(err);
  return result;
}

std::string HeadlessKWin::logs() const { return logs_in(logs_.path()); }

}  // namespace qu4rn::testing
