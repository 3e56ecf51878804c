// Test support: the headless sway desktop, its session bus, and the images that show it.
#include "headless_sway.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/unique_fd.hpp"
#include "support.hpp"

namespace qu4rn::testing {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

// The ids the desktop runs under when the tests run as root; for_tests() passes them to setpriv
// and give_to() to chown, in both cases as numbers.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Starts argv with exactly env, output appended to log (errors to err_log if given), in process
// group group (a new group when group is 0). Returns the pid.
pid_t spawn(const std::vector<std::string>& argv, const EnvPairs& env, const fs::path& log,
            pid_t group, const fs::path& err_log = {}) {
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  const UniqueFd out(::open(log.c_str(), flags, 0644));
  // Without err_log there is no second file and -1 stands for that, which is why the check below
  // counts a bad err only when a path was given.
  const UniqueFd err(err_log.empty() ? -1 : ::open(err_log.c_str(), flags, 0644));
  if (out.get() < 0 || (!err_log.empty() && err.get() < 0)) {
    throw std::runtime_error("cannot open " + log.string());
  }
  ProcessLaunch launch;
  launch.argv = argv;
  launch.set_env = env;
  launch.only_env = true;
  launch.out = out.get();
  // Sharing one descriptor keeps output and errors in the order they were written; run() passes
  // err_log to get them apart.
  launch.err = err_log.empty() ? out.get() : err.get();
  launch.group = group;
  return start_process(launch);
}

// The largest difference in a single channel, not a sum: {200, 60, 20} against {198, 61, 20} is 2,
// which the checks here still accept, while 197 in red would make it 3 and fail.
int channel_distance(Rgb a, Rgb b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

// Whether seen matches expected, an image of its size, on a grid of points.
bool shows(const RgbaImage& seen, const RgbaImage& expected) {
  if (seen.width != expected.width || seen.height != expected.height) return false;
  for (std::uint32_t i = 1; i < 8; ++i) {
    for (std::uint32_t j = 1; j < 8; ++j) {
      // At 1280x720 the first point is 160,90. The column at width / 8 and the row at height / 2
      // are the first ones past the pattern's edges, so this grid suits pictures shown pixel for
      // pixel, not blended ones.
      const std::uint32_t x = seen.width * i / 8;
      const std::uint32_t y = seen.height * j / 8;
      if (channel_distance(rgb_at(seen, x, y), rgb_at(expected, x, y)) > 2) return false;
    }
  }
  return true;
}

}  // namespace

// The left strip wins over the halves for the full height. At 1280x720, x below 160 is left; of
// the rest, y below 360 is top and 360 onwards is bottom.
Rgb Pattern::at(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) const {
  if (x < width / 8) return left;
  return y < height / 2 ? top : bottom;
}

// Positions are fractions of the size, so they fit any output: at 1280x720 the first is 768,144.
// They keep clear of the edges at 1/8 and 1/2. A picture turned upside down would swap top and
// bottom, and a mirrored one would lose the left strip at 0.05.
std::vector<Pattern::Probe> Pattern::probes() const {
  return {{0.6, 0.2, top}, {0.6, 0.8, bottom}, {0.05, 0.3, left}, {0.05, 0.7, left}};
}

void give_to(const DesktopUser& user, const fs::path& path) {
  // Without root there is nothing to do, since the tests and the session then share one user.
  if (::geteuid() == 0 && ::chown(path.c_str(), user.uid, user.gid) != 0) {
    throw std::runtime_error("cannot hand " + path.string() + " to the session user");
  }
}

DesktopUser DesktopUser::for_tests() {
  // An ordinary user runs the session as itself, so the wrapper is empty and commands start
  // directly.
  if (::geteuid() != 0) return {::getuid(), ::getgid(), {}};
  // As root, every command of the session is prefixed with setpriv. Changing the two ids alone
  // would keep root's supplementary groups, hence --clear-groups.
  return {kNobody,
          kNogroup,
          {"setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNogroup),
           "--clear-groups"}};
}

// Sway takes modes in pixels but positions in logical units. The second output's 1600x1200 at
// scale 2 covers 800x600 logical units, so it spans x from 1280 to 2080, right beside the first.
std::vector<OutputSpec> two_outputs() {
  return {
      {"HEADLESS-1",
       0,
       0,
       1280,
       720,
       1,
       {{200, 60, 20}, {30, 140, 70}, {90, 20, 180}},
       "normal",
       {}},
      {"HEADLESS-2",
       1280,
       0,
       1600,
       1200,
       2,
       {{40, 80, 230}, {240, 210, 30}, {150, 250, 110}},
       "normal",
       {}},
  };
}

// Writes a picture per output and a config that shows them, starts sway, and waits for the
// config's exec line to report the sockets. When it returns, clients can connect, but the pictures
// may not be drawn yet; wait_until_drawn() checks that.
HeadlessSway::HeadlessSway(std::vector<OutputSpec> outputs)
    : outputs_(std::move(outputs)), user_(DesktopUser::for_tests()) {
  const fs::path& dir = runtime_.path();
  fs::permissions(dir, fs::perms::owner_all);
  give_to(user_, dir);
  // Xwayland's socket folder, as an X server made by root leaves it, should none have run yet.
  const fs::path x11_sockets = "/tmp/.X11-unix";
  if (::geteuid() == 0 && !fs::exists(x11_sockets) && ::mkdir(x11_sockets.c_str(), 01777) == 0) {
    ::chmod(x11_sockets.c_str(), 01777);
  }

  std::ostringstream config;
  for (const OutputSpec& output : outputs_) {
    // Drawn as the output shows it, pixel for pixel.
    const std::uint32_t width = output.image_width();
    const std::uint32_t height = output.image_height();
    RgbaImage picture{width, height, {}};
    if (output.background.empty()) {
      picture.pixels.resize(std::size_t{width} * height * 4);
      for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
          const Rgb colour = output.pattern.at(x, y, width, height);
          std::uint8_t* pixel = &picture.pixels[(std::size_t{y} * width + x) * 4];
          pixel[0] = colour.r;
          pixel[1] = colour.g;
          pixel[2] = colour.b;
          pixel[3] = 255;
        }
      }
    } else {
      // A given background must have exactly the size the output shows: stretching it would change
      // the pixels that wait_until_drawn() later compares.
      auto loaded = try_read_png(output.background);
      if (!loaded || loaded->width != width || loaded->height != height) {
        throw std::runtime_error(output.background.string() + " is no PNG of the output's size");
      }
      picture = std::move(*loaded);
    }
    const fs::path background = dir / (output.name + ".png");
    save_png(background, picture);
    // Pushed in the order of outputs_, so shown_[i] belongs to outputs_[i]; wait_until_drawn()
    // depends on that. The move has to follow save_png, which still needs the pixels.
    shown_.push_back(std::move(picture));
    config << "output " << output.name << " mode " << output.width << 'x' << output.height
           << " position " << output.x << ' ' << output.y << " scale " << output.scale
           << " transform " << output.transform << " render_bit_depth " << output.render_bit_depth
           << " bg " << background.string() << " stretch\n";
  }
  // The shell writes to a .tmp name and then renames it. A rename is atomic, so once the file
  // exists all three lines are in it and the wait below cannot read half of it.
  const fs::path ready = dir / "ready";
  // With "force" sway starts Xwayland at once rather than at the first X client. The exec line
  // runs inside sway's environment, which is where the names of its sockets can be read.
  config
      << "xwayland force\n"
      << "exec sh -c 'printf \"%s\\n%s\\n%s\\n\" \"$WAYLAND_DISPLAY\" \"$DISPLAY\" \"$SWAYSOCK\" > "
      << ready.string() << ".tmp && mv " << ready.string() << ".tmp " << ready.string() << "'\n";
  write_file(dir / "sway.conf", config.str());

  auto env = base_env();
  env.emplace_back("WLR_BACKENDS", "headless");
  // Pixman draws in software, so no GPU is needed.
  env.emplace_back("WLR_RENDERER", "pixman");
  env.emplace_back("WLR_LIBINPUT_NO_DEVICES", "1");
  // wlroots names its headless outputs HEADLESS-1, HEADLESS-2 and so on. The names in outputs_
  // must follow that, or their config lines apply to no output.
  env.emplace_back("WLR_HEADLESS_OUTPUTS", std::to_string(outputs_.size()));
  env.emplace_back("XDG_CURRENT_DESKTOP", "sway");
  start({"sway", "-c", (dir / "sway.conf").string()}, env);

  if (!wait_until([&] { return fs::exists(ready); }, 20s)) {
    throw std::runtime_error("sway did not start:\n" + logs());
  }
  // The lines come in the order of the printf above: Wayland display, X display, sway's IPC
  // socket.
  std::istringstream lines(read_file(ready));
  std::string socket;
  std::getline(lines, socket);
  std::getline(lines, x_display_);
  std::getline(lines, sway_socket_);
  // Sway reports a bare name such as wayland-1. The full path also works for clients that do not
  // look in this runtime folder.
  wayland_socket_ = (dir / socket).string();
}

// Asks the whole group to end, gives each remembered child up to 5 s, then kills what is left. The
// check for a group above 0 matters, as kill with 0 would signal the test's own group.
HeadlessSway::~HeadlessSway() {
  if (group_ > 0) ::kill(-group_, SIGTERM);
  for (pid_t child : children_) wait_for(child, 5s);
  // Services the bus started, and anything else left in the session's group.
  if (group_ > 0) ::kill(-group_, SIGKILL);
}

EnvPairs HeadlessSway::base_env() const {
  return {{"PATH", path_env()},
          {"HOME", runtime_.path().string()},
          {"XDG_RUNTIME_DIR", runtime_.path().string()},
          {"LANG", "C.UTF-8"}};
}

std::string HeadlessSway::wayland_display() const { return wayland_socket_; }

// The bus address appears only after start_session_bus() has set it, so a program that needs the
// bus has to be started after that call.
EnvPairs HeadlessSway::client_env() const {
  auto env = base_env();
  env.emplace_back("WAYLAND_DISPLAY", wayland_socket_);
  env.emplace_back("DISPLAY", x_display_);
  if (!bus_address_.empty()) env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_address_);
  return env;
}

// Makes a single level: for "a/b" the folder "a" must exist already, or create_directory throws.
// An existing folder is kept and handed over again.
fs::path HeadlessSway::make_user_dir(const std::string& name) const {
  const fs::path dir = runtime_.path() / name;
  fs::create_directory(dir);
  give_to(user_, dir);
  return dir;
}

fs::path HeadlessSway::runnable_copy(const fs::path& executable) const {
  const fs::path bin = runtime_.path() / "bin";
  fs::create_directories(bin);
  give_to(user_, bin);
  const fs::path copy = bin / executable.filename();
  fs::copy_file(executable, copy, fs::copy_options::overwrite_existing);
  // Replaces the copied mode with 0755. The copy belongs to whoever runs the tests, so the bits
  // for others are what let the session's user execute it.
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return copy;
}

pid_t HeadlessSway::start(const std::vector<std::string>& argv, const EnvPairs& env) {
  std::vector<std::string> command = user_.wrapper;
  command.insert(command.end(), argv.begin(), argv.end());
  const pid_t pid =
      spawn(command, env, logs_ / (fs::path(argv.front()).filename().string() + ".log"), group_);
  if (group_ == 0) group_ = pid;
  children_.push_back(pid);
  return pid;
}

// Brings up the bus, PipeWire, the wlroots portal and the general portal, in that order, each once
// the one before is ready. A step that does not come up throws with the logs.
void HeadlessSway::start_session_bus(const fs::path& extra_service_dir) {
  const fs::path& dir = runtime_.path();
  const fs::path socket = dir / "bus";
  std::ostringstream config;
  config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:path="
         << socket.string()
         << "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <standard_session_servicedirs/>\n";
  if (!extra_service_dir.empty()) {
    // Listed after the standard folders, so it adds services rather than taking the place of
    // installed ones with the same name.
    config << "  <servicedir>" << extra_service_dir.string() << "</servicedir>\n";
  }
  // The tests' user may differ from the bus's (root watching a desktop run by nobody).
  config << "  <policy context=\"default\">\n"
            "    <allow user=\"*\"/>\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n";
  write_file(dir / "bus.conf", config.str());
  // Set before client_env() is called below, so that the daemon, the services it starts and every
  // later run() are given the address.
  bus_address_ = "unix:path=" + socket.string();

  auto env = client_env();
  env.emplace_back("XDG_CURRENT_DESKTOP", "sway");
  env.emplace_back("XDG_SESSION_TYPE", "wayland");
  // No accessibility bus or dconf for the GTK portal: a headless desktop has no use for them.
  env.emplace_back("NO_AT_BRIDGE", "1");
  env.emplace_back("GTK_A11Y", "none");
  env.emplace_back("GSETTINGS_BACKEND", "memory");
  start({"dbus-daemon", "--nofork", "--config-file=" + (dir / "bus.conf").string()}, env);
  if (!wait_until([&] { return fs::exists(socket); }, 20s)) {
    throw std::runtime_error("the session bus did not start:\n" + logs());
  }
  // The wlroots portal will not run without PipeWire.
  start({"pipewire"}, env);
  // PipeWire puts its socket in XDG_RUNTIME_DIR, which is dir; its presence is the sign that
  // clients can connect.
  if (!wait_until([&] { return fs::exists(dir / "pipewire-0"); }, 20s)) {
    throw std::runtime_error("PipeWire did not start:\n" + logs());
  }
  // xdg-desktop-portal-wlr 0.7 can leave a call that arrives while it sets itself up unread
  // until the next one comes, so the portal's first call to it may wait for ever. Start it
  // first and ping it until it answers, then the portal, whose first start is slow anyway.
  const std::string bus = "--bus=" + bus_address_;
  auto start_service = [&](const std::string& name) {
    // The limit is in milliseconds: 60 s, below the 120 s that run() allows, so dbus-send gives up
    // first and its own message ends up in the exception.
    const auto started = run(
        {"dbus-send", bus, "--print-reply", "--reply-timeout=60000", "--dest=org.freedesktop.DBus",
         "/", "org.freedesktop.DBus.StartServiceByName", "string:" + name, "uint32:0"});
    if (started.status != 0) {
      throw std::runtime_error(name + " did not start:\n" + started.err + logs());
    }
  };
  start_service("org.freedesktop.impl.portal.desktop.wlr");
  const bool answers = wait_until(
      [&] {
        // One second per ping keeps an unread one from using up the 20 s; the next attempt then
        // sends the further message that gets the portal reading again.
        return run({"dbus-send", bus, "--print-reply", "--reply-timeout=1000",
                    "--dest=org.freedesktop.impl.portal.desktop.wlr", "/",
                    "org.freedesktop.DBus.Peer.Ping"})
                   .status == 0;
      },
      20s);
  if (!answers) throw std::runtime_error("the wlroots portal does not answer:\n" + logs());
  start_service("org.freedesktop.portal.Desktop");
}

bool HeadlessSway::wait_until_drawn(std::chrono::milliseconds timeout) const {
  const fs::path shot = logs_ / "drawn.png";
  return wait_until(
      [&] {
        for (std::size_t i = 0; i < outputs_.size(); ++i) {
          const OutputSpec& output = outputs_[i];
          // All outputs and attempts share one file name. Removing it first makes sure that a
          // picture read below was taken by this very grim.
          fs::remove(shot);
          // Started without the user's wrapper, since grim writes into logs_, which is not handed
          // to the session's user. Group 0 keeps it out of the session's group.
          const pid_t grim = spawn({"grim", "-o", output.name, shot.string()}, client_env(),
                                   logs_ / "grim.log", 0);
          // A failed or hanging grim counts as not drawn yet, and the next poll tries again until
          // the timeout.
          if (wait_for(grim, 10s) != 0) return false;
          const auto image = try_read_png(shot);
          if (!image || image->width != output.image_width() ||
              image->height != output.image_height()) {
            return false;
          }
          // A fractional scale blends the pixels along the pattern's edges: only the points well
          // inside its areas are sure.
          const bool whole_scale = output.scale == std::floor(output.scale);
          // A whole scale shows the picture pixel for pixel, so the grid may touch the areas'
          // edges. At 1.5 those are blended and a pattern is probed inside its areas instead. A
          // background has no such probes and is compared on the grid at any scale.
          if (whole_scale || !output.background.empty()
                  ? !shows(*image, shown_[i])
                  : !pattern_mismatch(*image, output.pattern).empty()) {
            return false;
          }
        }
        return true;
      },
      timeout);
}

EnvPairs HeadlessSway::env_with(const EnvPairs& extra_env) const {
  auto env = client_env();
  for (const auto& [name, value] : extra_env) {
    // Drops the client's value before adding the new one, so that each name occurs once and there
    // is no doubt which value a program sees.
    std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
    env.emplace_back(name, value);
  }
  return env;
}

HeadlessSway::RunResult HeadlessSway::run(const std::vector<std::string>& argv,
                                          const EnvPairs& extra_env) const {
  std::vector<std::string> command = user_.wrapper;
  command.insert(command.end(), argv.begin(), argv.end());
  const std::string stem = "run-" + std::to_string(++runs_);
  const fs::path out = logs_ / (stem + ".out");
  const fs::path err = logs_ / (stem + ".err");
  RunResult result;
  // The command gets its own group and is not put in children_: it is waited for right here, so
  // the destructor has nothing to do for it. A fresh number per run keeps the appended files from
  // mixing.
  result.status = wait_for(spawn(command, env_with(extra_env), out, 0, err), 120s);
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

// Unlike run(), returns at once. The program joins the session's group and is ended by the
// destructor unless stop() or wait_program() deals with it sooner.
pid_t HeadlessSway::start_program(const std::vector<std::string>& argv, const EnvPairs& extra_env) {
  return start(argv, env_with(extra_env));
}

// Takes the bare file name of the program as it was started, without its folder: /usr/bin/foo logs
// to foo.log.
fs::path HeadlessSway::log_of(const std::string& program) const {
  return logs_ / (program + ".log");
}

std::optional<int> HeadlessSway::wait_program(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  // WNOHANG makes waitpid return 0 while the program still runs, so only its end matches pid. On a
  // timeout it stays in children_ and can be waited for again.
  if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout)) {
    return std::nullopt;
  }
  // The process is reaped and its pid may be given to another one, so the destructor must not wait
  // for it.
  std::erase(children_, pid);
  // Signals are reported as shells do it: a program ended by SIGKILL, 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string HeadlessSway::swaymsg(const std::vector<std::string>& args) const {
  // The socket is named outright because client_env() does not set SWAYSOCK.
  std::vector<std::string> argv = {"swaymsg", "-s", sway_socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult result = run(argv);
  if (result.status != 0) {
    throw std::runtime_error("swaymsg failed: " + result.out + result.err + logs());
  }
  return result.out;
}

void HeadlessSway::stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  // Reaps the program, then the pid is forgotten so that the destructor does not wait for it a
  // second time. Only this process is signalled, not the group.
  wait_for(pid, 5s);
  std::erase(children_, pid);
}

std::string HeadlessSway::logs() const { return logs_in(logs_.path()); }

// An empty result means a match. It goes through every probe instead of stopping at the first
// wrong one, so a failure message shows whether one area or the whole picture is off.
std::string pattern_mismatch(const RgbaImage& image, const Pattern& pattern) {
  std::ostringstream out;
  for (const auto& probe : pattern.probes()) {
    // The fraction is cut to a whole pixel: 0.6 of 1280 is 768. As the fractions are below 1, the
    // point stays inside any image that is not empty.
    const auto x = static_cast<std::uint32_t>(probe.x * image.width);
    const auto y = static_cast<std::uint32_t>(probe.y * image.height);
    const Rgb seen = rgb_at(image, x, y);
    // Scaling may blend edges; well inside an area the colour is exact but for rounding.
    if (channel_distance(seen, probe.colour) > 2) {
      out << "at " << x << ',' << y << " of " << image.width << 'x' << image.height << ": " << seen
          << " instead of " << probe.colour << "; ";
    }
  }
  return out.str();
}

// Turns exceptions into a null pointer and a text, so a test suite can report why it has no
// desktop. A desktop that was built but fails a later step is destroyed on the way out, which ends
// its processes. On success error is left untouched.
std::unique_ptr<HeadlessSway> start_suite_desktop(std::vector<OutputSpec> outputs, bool with_bus,
                                                  std::string& error) {
  try {
    auto desktop = std::make_unique<HeadlessSway>(std::move(outputs));
    if (with_bus) desktop->start_session_bus();
    if (!desktop->wait_until_drawn()) throw std::runtime_error("not drawn:\n" + desktop->logs());
    return desktop;
  } catch (const std::exception& failure) {
    error = failure.what();
    return nullptr;
  }
}

}  // namespace qu4rn::testing
