// bench_press: what a press leaves behind and what it costs a running game.
//  - memory: the real binary's resident size idle, at its peak and 3 s after presses on a 4K and
//    an 8K screen (goal: back within 2x of idle);
//  - pacing: a stand-in game (pacing_game, 2 threads x 11 ms of work per 16.7 ms frame) while 4K
//    presses of the real press (capture, encode, write, the real exiftool) save, against the same
//    game without presses; with the save as shipped and as it was before (batch work at nice 10
//    and at nice 15, the idle class alone: each without the pause before the save and without
//    turns); with the game in the benchmark's own cgroup, and with the benchmark in a cgroup that
//    has the installed unit's CPU weight beside the game in one of its own (goals: p99 while the
//    presses save within 1.2x, worst frame of the whole presses, captures included, at most
//    33 ms; the p99 over the whole presses is shown beside, as the captures run at the press at
//    normal priority);
//  - a press under a game that holds every core: when it is captured, when saved (goal: within
//    30 s); and, for the save as shipped, under a game that never leaves a CPU idle.
// The goals are set for a 2-core machine: on a larger one the benchmark confines itself, the
// game, the X server and exiftool to its first two CPUs. Cgroups are made as plain folders
// (cgroup v2, else the v1 cpu hierarchy), which needs root; the arrangement is skipped where they
// cannot be made.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/x11/capture_x11.hpp"
#include "config/active_game_slot.hpp"
#include "core/low_priority.hpp"
#include "core/unique_fd.hpp"
#include "fake_game.hpp"
#include "photo_like.hpp"
#include "screenshot/press.hpp"
#include "support.hpp"
#include "timing.hpp"
#include "x_paint.hpp"
#include "xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qu4rn::testing::run_checked;
using qu4rn::testing::status_kb;
using qu4rn::testing::TempDir;
using qu4rn::testing::Xvfb;

constexpr std::uint32_t kWidth = 3840;
constexpr std::uint32_t kHeight = 2160;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- memory ----------------------------------------------------------------------------------

std::string json_text(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

// The real binary on a screen of width x height, its game running: resident size idle, then
// presses presses one after the other, then 3 s later. Returns whether the goal was met.
bool memory_after_presses(std::uint32_t width, std::uint32_t height, int presses) {
  Xvfb xvfb(Xvfb::Options{
      .width = width, .height = height, .depth = 24, .disabled_extensions = {}, .extra_args = {}});
  qu4rn::testing::paint_root(xvfb.display(), qu4rn::testing::test_picture(width, height));
  const TempDir cwd;
  const std::string game_name = "zqbench" + std::to_string(::getpid() % 100000);
  qu4rn::testing::write_file(
      cwd / "config.json",
      "{\"companion\": {\"qu4rn_wineprefix\": \"/nonexistent\", \"qu4rn_Proton_wine64\": "
      "\"/bin/true\", \"exiftool_quarnconfig\": " +
          json_text(std::string(QU4RN_SOURCE_DIR) + "/data/QuarnTags.cfg") +
          ", \"screenshot_path\": \"shots\", \"photo_key\": \"Home\"}, \"games\": [{\"name\": "
          "\"Bench\", \"quarn_id\": \"1\", \"exe_name\": " +
          json_text(game_name) + ", \"path_to_dummy\": \"C:\\\\Flight.exe\"}]}");
  const qu4rn::testing::EnvPairs env = {xvfb.env()};
  auto press = [&] { run_checked({"xdotool", "key", "Home"}, env); };
  // The game first and the companion after it, so that the companion is killed first and never
  // runs pkill.
  std::optional<qu4rn::testing::FakeGame> game;
  qu4rn::testing::Companion companion({.cwd = cwd.path(),
                                       .set_env = env,
                                       .unset_env = {"WAYLAND_DISPLAY"},
                                       .wrapper = {},
                                       .close_stdout = false,
                                       .broken_stdout = false,
                                       .relayed_stdout = false});
  if (!companion.press_until_answered(press, "No active game")) {
    throw std::runtime_error("the companion does not answer Home: " + companion.err());
  }
  game.emplace(game_name);
  if (!companion.wait_for_out("Deploying dummie window", std::chrono::seconds(15))) {
    throw std::runtime_error("the companion does not see its game");
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idle = status_kb(companion.pid(), "VmRSS");
  for (int i = 1; i <= presses; ++i) {
    press();
    const std::string saved = "Photo taken!";
    if (!qu4rn::testing::wait_until(
            [&] { return qu4rn::testing::occurrences(companion.out(), saved) >= std::size_t(i); },
            std::chrono::seconds(120))) {
      throw std::runtime_error("press " + std::to_string(i) + " was not saved: " + companion.err());
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long after = status_kb(companion.pid(), "VmRSS");
  const long peak = status_kb(companion.pid(), "VmHWM");
  std::printf(
      "%ux%u  resident size: idle %ld kB, peak %ld kB, 3 s after %d press%s %ld kB (%.2fx idle; "
      "of it shared memory %ld kB)\n",
      width, height, idle, peak, presses, presses == 1 ? "" : "es", after,
      static_cast<double>(after) / static_cast<double>(idle),
      status_kb(companion.pid(), "RssShmem"));
  return after <= 2 * idle;
}

// --- cgroups ---------------------------------------------------------------------------------

// The CPUWeight= of the installed unit, or systemd's default of 100.
int unit_cpu_weight() {
  std::ifstream unit(std::string(QU4RN_SOURCE_DIR) + "/data/qu4rn-companion.service.in");
  for (std::string line; std::getline(unit, line);) {
    if (line.rfind("CPUWeight=", 0) == 0) return std::atoi(line.c_str() + 10);
  }
  return 100;
}

bool write_text(const fs::path& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.flush();
  return static_cast<bool>(file);
}

// A cgroup beside the others at the top of the CPU hierarchy, with a CPU weight (100 = a nice 0
// thread). When it goes, what is left in it goes back to the benchmark's own cgroup.
class Cgroup {
 public:
  // Nothing where this machine lets us make none.
  static std::optional<Cgroup> make(const std::string& name, int weight) {
    for (const Hierarchy& hierarchy : hierarchies()) {
      const fs::path path = hierarchy.root / name;
      std::error_code error;
      if (!fs::create_directory(path, error)) continue;
      Cgroup group(path, hierarchy.home);
      const bool weighted =
          hierarchy.v2 ? write_text(path / "cpu.weight", std::to_string(weight))
                       : write_text(path / "cpu.shares", std::to_string(weight * 1024 / 100));
      if (weighted) return group;
    }
    return std::nullopt;
  }
  Cgroup(Cgroup&& other) noexcept
      : path_(std::exchange(other.path_, {})), home_(std::move(other.home_)) {}
  Cgroup& operator=(Cgroup&&) = delete;
  ~Cgroup() {
    if (path_.empty()) return;
    std::ifstream procs(path_ / "cgroup.procs");
    for (std::string pid; std::getline(procs, pid);) write_text(home_ / "cgroup.procs", pid);
    std::error_code ignored;
    fs::remove(path_, ignored);
  }

  bool add(pid_t pid) const { return write_text(path_ / "cgroup.procs", std::to_string(pid)); }
  const fs::path& path() const { return path_; }

 private:
  struct Hierarchy {
    fs::path root;
    bool v2;
    // The benchmark's own cgroup in it.
    fs::path home;
  };
  // cgroup v2 with the cpu controller handed down from the top, then the v1 cpu hierarchy.
  static std::vector<Hierarchy> hierarchies() {
    std::vector<Hierarchy> found;
    std::ifstream own("/proc/self/cgroup");
    for (std::string line; std::getline(own, line);) {
      // "ID:CONTROLLERS:PATH"
      const std::size_t first = line.find(':');
      const std::size_t second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      const std::string controllers = line.substr(first + 1, second - first - 1);
      const fs::path path = fs::path(line.substr(second + 1)).relative_path();
      std::string words;
      if (controllers.empty()) {
        std::ifstream control("/sys/fs/cgroup/cgroup.subtree_control");
        std::getline(control, words);
        if ((" " + words + " ").find(" cpu ") != std::string::npos) {
          found.push_back({"/sys/fs/cgroup", true, "/sys/fs/cgroup" / path});
        }
      } else if (("," + controllers + ",").find(",cpu,") != std::string::npos &&
                 fs::exists("/sys/fs/cgroup/cpu/cpu.shares")) {
        found.push_back({"/sys/fs/cgroup/cpu", false, "/sys/fs/cgroup/cpu" / path});
      }
    }
    std::sort(found.begin(), found.end(),
              [](const Hierarchy& a, const Hierarchy& b) { return a.v2 > b.v2; });
    return found;
  }
  Cgroup(fs::path path, fs::path home) : path_(std::move(path)), home_(std::move(home)) {}

  fs::path path_;
  fs::path home_;
};

// --- the stand-in game -------------------------------------------------------------------------

struct Frame {
  Clock::time_point start;
  double ms;
};

// pacing_game as a child, in group when given; frames() ends it and returns its frames.
class PacingGame {
 public:
  PacingGame(int threads, double work_ms, const Cgroup* group) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    const qu4rn::UniqueFd in_read(in[0]);
    const qu4rn::UniqueFd out_write(out[1]);
    input_.reset(in[1]);
    output_.reset(out[0]);
    qu4rn::testing::ProcessLaunch launch;
    launch.argv = {PACING_GAME, std::to_string(threads), std::to_string(work_ms)};
    launch.in = in_read.get();
    launch.out = out_write.get();
    pid_ = qu4rn::testing::start_process(launch);
    if (group != nullptr && !group->add(pid_)) throw std::runtime_error("cannot move the game");
    // Its calibration, then a second of frames before anything is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  ~PacingGame() {
    if (pid_ > 0) frames();
  }

  std::vector<Frame> frames() {
    input_.reset();
    const std::string text = qu4rn::testing::read_all(output_.get());
    qu4rn::testing::wait_status(pid_);
    pid_ = -1;
    std::vector<Frame> frames;
    std::istringstream lines(text);
    long long ns = 0;
    double ms = 0;
    while (lines >> ns >> ms) {
      frames.push_back({Clock::time_point(std::chrono::nanoseconds(ns)), ms});
    }
    return frames;
  }

 private:
  pid_t pid_ = -1;
  qu4rn::UniqueFd input_;
  qu4rn::UniqueFd output_;
};

struct Window {
  Clock::time_point from;
  Clock::time_point to;
};

std::vector<double> frames_in(const std::vector<Frame>& frames,
                              const std::vector<Window>& windows) {
  std::vector<double> times;
  for (const Frame& frame : frames) {
    for (const Window& window : windows) {
      if (frame.start >= window.from && frame.start < window.to) times.push_back(frame.ms);
    }
  }
  return times;
}

double worst(const std::vector<double>& times) {
  return times.empty() ? 0 : *std::max_element(times.begin(), times.end());
}

// --- the presses -------------------------------------------------------------------------------

// Standard output to /dev/null while it lives: the press's own lines are not figures.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const qu4rn::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ::dup2(null.get(), STDOUT_FILENO);
  }
  ~QuietStdout() { ::dup2(saved_.get(), STDOUT_FILENO); }

 private:
  qu4rn::UniqueFd saved_;
};

// How the save yields: how its worker lowers itself, how long it waits for the presses to pause,
// whether it works in turns.
struct SaveMode {
  const char* name;
  void (*lower)();
  std::chrono::milliseconds settle;
  bool in_slices;
};

template <int kNice>
void batch_at_nice() {
  sched_param param{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kNice);
}

void idle_only() {
  sched_param param{};
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
}

constexpr std::chrono::milliseconds kNoPause{0};
const SaveMode kShipped{"as shipped", qu4rn::lower_this_thread, qu4rn::kSaveSettle, true};
const SaveMode kSaveModes[] = {
    kShipped,
    {"before: nice 10, batch", batch_at_nice<10>, kNoPause, false},
    {"then: nice 15, batch", batch_at_nice<15>, kNoPause, false},
    {"idle class alone", idle_only, kNoPause, false},
};

struct Setting {
  const qu4rn::MainConfig& config;
  qu4rn::ActiveGameSlot& slot;
  const Xvfb& xvfb;
};

struct PressTimes {
  // From the first press to its pictures taken, to every press's pictures taken, and to the
  // last save done.
  double captured_s;
  double all_captured_s;
  double saved_s;
};

// presses presses made back to back, then every save done.
PressTimes press_and_save(const Setting& setting, const SaveMode& mode, int presses) {
  qu4rn::PressSettings settings;
  const std::string display = setting.xvfb.display();
  settings.open_capture = [display] { return qu4rn::open_x11_capture(display.c_str()); };
  settings.lower_save_thread = mode.lower;
  settings.save_settle = mode.settle;
  settings.save_in_slices = mode.in_slices;
  const QuietStdout quiet;
  const auto start = Clock::now();
  double captured = 0;
  double all_captured = 0;
  {
    qu4rn::Feedback no_feedback({.shutter_sound = false, .failure_notices = false});
    qu4rn::ScreenshotPress press(setting.config, setting.slot, no_feedback, settings);
    for (int i = 0; i < presses; ++i) {
      press.press();
      if (i == 0) captured = seconds_since(start);
    }
    all_captured = seconds_since(start);
  }
  return {captured, all_captured, seconds_since(start)};
}

struct Pacing {
  double alone_p99;
  double alone_worst;
  // While the presses save, after the last capture.
  double saving_p99;
  std::size_t saving_over;
  // From the first press to the last save, the captures at the presses included.
  double pressed_p99;
  double pressed_worst;
};

// Rounds of the game alone, then during 4 presses, taking turns so that other load on the
// machine meets both alike.
Pacing pacing(const Setting& setting, const SaveMode& mode, const Cgroup* game_group) {
  constexpr int kRounds = 3;
  constexpr int kPresses = 4;
  PacingGame game(2, 11.0, game_group);
  std::vector<Window> alone, capturing, saving, pressed;
  std::vector<double> saves;
  for (int round = 0; round < kRounds; ++round) {
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    alone.push_back({from, Clock::now()});
    const auto press_from = Clock::now();
    const PressTimes times = press_and_save(setting, mode, kPresses);
    const auto captured = press_from + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(times.all_captured_s));
    capturing.push_back({press_from, captured});
    saving.push_back({captured, Clock::now()});
    pressed.push_back({press_from, Clock::now()});
    saves.push_back(times.saved_s);
  }
  const std::vector<Frame> frames = game.frames();
  const std::vector<double> a = frames_in(frames, alone);
  const std::vector<double> c = frames_in(frames, capturing);
  const std::vector<double> s = frames_in(frames, saving);
  const std::vector<double> p = frames_in(frames, pressed);
  const double alone_p99 = bench::percentile(a, 99);
  const auto over = static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [&](double ms) { return ms > 1.2 * alone_p99; }));
  const Pacing figures{
      alone_p99, worst(a), bench::percentile(s, 99), over, bench::percentile(p, 99), worst(p)};
  std::printf(
      "  %-24s game alone: p99 %5.1f ms, worst %5.1f ms (%zu frames) | while saving: p99 %5.1f ms "
      "(%.2fx, %zu frames, %zu over 1.2x) | captures at the presses: worst %5.1f ms (%zu frames) "
      "| whole presses: p99 %5.1f ms (%.2fx), worst %5.1f ms | %d presses saved in %.1f s "
      "(median)\n",
      mode.name, figures.alone_p99, figures.alone_worst, a.size(), figures.saving_p99,
      figures.saving_p99 / figures.alone_p99, s.size(), figures.saving_over, worst(c), c.size(),
      figures.pressed_p99, figures.pressed_p99 / figures.alone_p99, figures.pressed_worst, kPresses,
      bench::median(saves));
  return figures;
}

// One press under a game whose 2 threads do work_ms of work a frame (17 ms: every core held,
// but for the moments they meet at the end of a frame); nothing when its save takes longer than
// limit (the game then stops, so that the save can end).
std::optional<PressTimes> press_under_full_load(const Setting& setting, const SaveMode& mode,
                                                const Cgroup* game_group, double limit,
                                                double work_ms = 17.0) {
  std::optional<PacingGame> game(std::in_place, 2, work_ms, game_group);
  auto saved = std::async(std::launch::async, [&] { return press_and_save(setting, mode, 1); });
  if (saved.wait_for(std::chrono::duration<double>(limit)) == std::future_status::ready) {
    return saved.get();
  }
  game.reset();
  saved.wait();
  return std::nullopt;
}

void print_full_load(const SaveMode& mode, const char* game, const std::optional<PressTimes>& times,
                     double limit) {
  if (times) {
    std::printf("  %-24s one press under a game that %s: captured in %.0f ms, saved in %.1f s\n",
                mode.name, game, times->captured_s * 1000, times->saved_s);
  } else {
    std::printf("  %-24s one press under a game that %s: not saved within %.0f s\n", mode.name,
                game, limit);
  }
}

bool run_arrangement(const char* title, const Setting& setting, const Cgroup* game_group) {
  std::printf("%s\n", title);
  bool met = true;
  for (const SaveMode& mode : kSaveModes) {
    const Pacing figures = pacing(setting, mode, game_group);
    if (&mode == &kSaveModes[0]) {
      met = met && figures.saving_p99 <= 1.2 * figures.alone_p99 && figures.pressed_worst <= 33;
    }
  }
  constexpr double kLimit = 60;
  for (const SaveMode& mode : kSaveModes) {
    const std::optional<PressTimes> times =
        press_under_full_load(setting, mode, game_group, kLimit);
    print_full_load(mode, "holds every core", times, kLimit);
    if (&mode == &kSaveModes[0]) met = met && times && times->saved_s <= 30;
  }
  return met;
}

int usable_cpus() {
  cpu_set_t allowed;
  return ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
}

bool pacing_figures(const fs::path& dir) {
  Xvfb xvfb(Xvfb::Options{.width = kWidth,
                          .height = kHeight,
                          .depth = 24,
                          .disabled_extensions = {},
                          .extra_args = {}});
  qu4rn::testing::paint_root(xvfb.display(), bench::photo_like(kWidth, kHeight));
  qu4rn::MainConfig config;
  config.companion.screenshot_path = (dir / "paced").string();
  config.companion.exiftool_quarnconfig = std::string(QU4RN_SOURCE_DIR) + "/data/QuarnTags.cfg";
  qu4rn::ActiveGameSlot slot;
  slot.replace(qu4rn::GamesConfig{"Bench Game", "4711", "bench.exe", "C:\\Flight.exe"});
  const Setting setting{config, slot, xvfb};
  // What a press costs, apart from any game: the capture (from a fresh connection, as after a
  // pause), the encoding and writing, and exiftool.
  std::vector<double> cpu;
  for (int i = 0; i < 3; ++i) {
    const double before = bench::cpu_ms(RUSAGE_SELF) + bench::cpu_ms(RUSAGE_CHILDREN);
    press_and_save(setting, kShipped, 1);
    cpu.push_back(bench::cpu_ms(RUSAGE_SELF) + bench::cpu_ms(RUSAGE_CHILDREN) - before);
  }
  std::printf("%ux%u  one press costs %.0f ms of CPU (median of 3), exiftool's included\n", kWidth,
              kHeight, bench::median(cpu));
  std::printf(
      "%ux%u photo-like screen, %d cores; a game of 2 threads x 11 ms of work per 16.7 ms frame; "
      "rounds of 4 s alone, then 4 presses saved with the real exiftool\n",
      kWidth, kHeight, usable_cpus());

  bool met = run_arrangement("the game in the benchmark's own cgroup:", setting, nullptr);
  // What the idle class costs: a save that waits for the game to leave a CPU idle.
  constexpr double kNeverIdleLimit = 120;
  print_full_load(kShipped, "never leaves a CPU idle",
                  press_under_full_load(setting, kShipped, nullptr, kNeverIdleLimit, 2000.0),
                  kNeverIdleLimit);

  const int weight = unit_cpu_weight();
  const std::string suffix = std::to_string(::getpid());
  std::optional<Cgroup> companion = Cgroup::make("qu4rn-bench-companion-" + suffix, weight);
  std::optional<Cgroup> game = Cgroup::make("qu4rn-bench-game-" + suffix, 100);
  if (!companion || !game || companion->path().parent_path() != game->path().parent_path() ||
      !companion->add(::getpid())) {
    std::printf(
        "as the installed unit beside a game in a cgroup of its own: skipped (cannot make "
        "cgroups here; run as root)\n");
    return met;
  }
  const std::string title = "as the installed unit (CPUWeight " + std::to_string(weight) + ", " +
                            companion->path().string() +
                            ") beside the game in a cgroup of its own (CPUWeight 100):";
  met = run_arrangement(title.c_str(), setting, &*game) && met;
  // The benchmark goes back where it came from as the groups go.
  return met;
}

// The first two CPUs this process may use, for it and everything it starts.
void confine_to_two_cpus() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) <= 2) return;
  cpu_set_t two;
  CPU_ZERO(&two);
  std::vector<std::size_t> chosen;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE && chosen.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      chosen.push_back(cpu);
    }
  }
  if (::sched_setaffinity(0, sizeof two, &two) == 0) {
    std::printf(
        "confined to CPUs %zu and %zu of the %d this machine gives, as the goals are set for "
        "a 2-core machine\n",
        chosen[0], chosen[1], CPU_COUNT(&allowed));
  }
}

}  // namespace

int main() {
  confine_to_two_cpus();
  char pattern[] = "/tmp/qu4rn-bench-press-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  const fs::path dir = pattern;
  int status = 0;
  try {
    const bool uhd = memory_after_presses(3840, 2160, 1);
    const bool fuhd = memory_after_presses(7680, 4320, 3);
    std::printf("goal: resident size 3 s after presses within 2x of idle: %s\n",
                uhd && fuhd ? "met" : "NOT met");
    const bool paced = pacing_figures(dir);
    std::printf(
        "goal: as shipped, p99 frame time while presses save within 1.2x of the game alone, worst "
        "frame of the whole presses at most 33 ms, a save under a game on every core within 30 s, "
        "in both "
        "arrangements: %s\n",
        paced ? "met" : "NOT met");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_press: %s\n", error.what());
    status = 1;
  }
  fs::remove_all(dir);
  return status;
}
