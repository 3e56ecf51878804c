// bench_scan: CPU time of a steady-state scan (refresh + match) of our process table against a
// naive scan that re-reads every stat file, on a table of 300+ processes and 3,000+ threads, once
// when all of them are older than a minute and once with 200 young tasks beside them, whose
// names are read at every scan; then the idle companion's CPU share over 30 seconds on that table.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/child_process.hpp"
#include "core/unique_fd.hpp"
#include "detection/name_match.hpp"
#include "detection/process_table.hpp"
#include "find_running_game.hpp"

namespace {

using qu4rn::UniqueFd;
namespace fs = std::filesystem;

constexpr int kProcesses = 300;
constexpr int kThreadsPerProcess = 10;
constexpr int kRounds = 7;
constexpr int kOurScansPerRound = 100;
constexpr int kNaiveScansPerRound = 10;
constexpr int kIdleSeconds = 30;
// 20 processes with 9 threads each: 200 young entries.
constexpr int kYoungProcesses = 20;
constexpr int kYoungThreadsPerProcess = 9;
constexpr double kGoal = 0.15;

[[noreturn]] void die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// processes processes with threads sleeping threads each, ended when this goes.
class Sleepers {
 public:
  Sleepers(int processes, int threads) : threads_(threads) {
    int hold[2];
    int ready[2];
    if (::pipe2(hold, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) die("pipe");
    hold_read_.reset(hold[0]);
    hold_write_.reset(hold[1]);
    UniqueFd ready_read(ready[0]);
    UniqueFd ready_write(ready[1]);
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid < 0) die("fork");
      if (pid == 0) {
        // Only this end may stay open in the children, or the end of hold would never show.
        hold_write_.reset();
        ready_read.reset();
        sleep_in_child(ready_write.get());
      }
      pids_.push_back(pid);
    }
    ready_write.reset();
    for (int started = 0; started < processes;) {
      char byte = 0;
      const ssize_t got = ::read(ready_read.get(), &byte, 1);
      if (got == 1) ++started;
      if (got == 0) die("a sleeper ended early");
    }
  }

  ~Sleepers() {
    hold_write_.reset();
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;

 private:
  static void* wait_for_end(void* fd) {
    char byte = 0;
    while (::read(static_cast<int>(reinterpret_cast<std::intptr_t>(fd)), &byte, 1) > 0) {
    }
    return nullptr;
  }

  [[noreturn]] void sleep_in_child(int ready) {
    ::prctl(PR_SET_NAME, "scan-sleeper", 0, 0, 0);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    void* fd = reinterpret_cast<void*>(static_cast<std::intptr_t>(hold_read_.get()));
    for (int i = 0; i < threads_; ++i) {
      pthread_t thread;
      if (pthread_create(&thread, &attr, wait_for_end, fd) != 0) ::_exit(1);
    }
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1) ::_exit(1);
    wait_for_end(fd);
    ::_exit(0);
  }

  int threads_;
  UniqueFd hold_read_;
  UniqueFd hold_write_;
  std::vector<pid_t> pids_;
};

struct Counts {
  std::size_t processes = 0;
  std::size_t threads = 0;
};

std::optional<std::string> read_key(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char line[4096];
  const ssize_t got = ::read(fd.get(), line, sizeof line);
  if (got <= 0) return std::nullopt;
  auto stat = qu4rn::parse_stat_line(std::string_view(line, static_cast<std::size_t>(got)));
  if (!stat) return std::nullopt;
  return qu4rn::match_key(stat->name);
}

bool is_id(const char* name) {
  return name[0] >= '1' && name[0] <= '9' &&
         std::string_view(name).find_first_not_of("0123456789") == std::string_view::npos;
}

// The scan as the plain reading goes: list everything, read every stat file, convert every name.
std::optional<std::size_t> naive_scan(const qu4rn::GameMatcher& matcher, Counts& counts) {
  counts = {};
  std::vector<std::string> keys;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) die("opendir /proc");
  while (const dirent* entry = ::readdir(proc)) {
    if (!is_id(entry->d_name)) continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    if (auto key = read_key(dir + "/stat")) {
      keys.push_back(std::move(*key));
      ++counts.processes;
    }
    DIR* tasks = ::opendir((dir + "/task").c_str());
    if (tasks == nullptr) continue;
    while (const dirent* task = ::readdir(tasks)) {
      if (!is_id(task->d_name) || std::strcmp(task->d_name, entry->d_name) == 0) continue;
      if (auto key = read_key(dir + "/task/" + task->d_name + "/stat")) {
        keys.push_back(std::move(*key));
        ++counts.threads;
      }
    }
    ::closedir(tasks);
  }
  ::closedir(proc);
  return qu4rn::find_running_game(keys, matcher);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string with_commas(std::size_t value) {
  const std::string digits = std::to_string(value);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text.push_back(',');
    text.push_back(digits[i]);
  }
  return text;
}

// utime + stime of a whole process, in clock ticks.
long long process_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  // Fields 14 and 15 are utime and stime; field 3 comes first after the name.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::stoll(field);
  }
  return ticks;
}

// On-CPU nanoseconds of the live threads of a process, from schedstat.
long long process_cpu_ns(pid_t pid) {
  long long total = 0;
  std::error_code ignored;
  for (const auto& task :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::ifstream in(task.path() / "schedstat");
    long long ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

std::string resident_size(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return line.substr(line.find_first_not_of(" \t", 6));
  }
  return "?";
}

std::size_t young_entries(const qu4rn::ProcessTable& table) {
  return static_cast<std::size_t>(
      std::count_if(table.entries().begin(), table.entries().end(),
                    [](const auto& item) { return item.second.young; }));
}

// CPU time of one refresh and match of table, as the detection loop does it.
double timed_scan(qu4rn::ProcessTable& table) {
  const double start = thread_cpu_seconds();
  table.refresh();
  if (table.running_game()) die("a game matched");
  return thread_cpu_seconds() - start;
}

void measure_scans(const std::vector<qu4rn::GamesConfig>& games, const char* label) {
  const qu4rn::GameMatcher matcher(games);
  Counts counts;
  naive_scan(matcher, counts);
  qu4rn::ProcessTable table("/proc", matcher);
  const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  std::vector<double> listed;
  std::vector<double> unchanged;
  std::vector<double> naive;
  std::size_t unchanged_scans = 0;
  std::size_t scans = 0;
  for (int round = 0; round < kRounds; ++round) {
    // A task created since the last look makes the table list /proc again, as it does whenever
    // anything on the machine starts a process or thread.
    double total = 0;
    for (int i = 0; i < kOurScansPerRound; ++i) {
      std::thread([] {}).join();
      total += timed_scan(table);
    }
    listed.push_back(total / kOurScansPerRound);

    // Back to back: most of these find the kernel's task counters unmoved and list nothing.
    total = 0;
    std::size_t count = 0;
    std::optional<qu4rn::TaskCounters> last = qu4rn::read_task_counters(proc.get());
    for (int i = 0; i < kOurScansPerRound; ++i) {
      const std::optional<qu4rn::TaskCounters> now = qu4rn::read_task_counters(proc.get());
      const double time = timed_scan(table);
      ++scans;
      const bool unmoved = now && now == last;
      last = now;
      if (unmoved) {
        total += time;
        ++count;
      }
    }
    unchanged_scans += count;
    if (count > 0) unchanged.push_back(total / static_cast<double>(count));

    const double start = thread_cpu_seconds();
    for (int i = 0; i < kNaiveScansPerRound; ++i) {
      if (naive_scan(matcher, counts)) die("a game matched");
    }
    naive.push_back((thread_cpu_seconds() - start) / kNaiveScansPerRound);
  }
  const double entries = static_cast<double>(table.entries().size());
  const double ours = median(listed);
  const double plain = median(naive);
  // Each round's own ratio: ours and the naive scan run back to back there, under the same
  // conditions, while the machine's speed drifts from round to round.
  std::vector<double> ratios;
  for (std::size_t round = 0; round < listed.size(); ++round) {
    ratios.push_back(listed[round] / naive[round]);
  }
  const double ratio = median(ratios);

  std::printf(
      "steady-state scan (refresh + match), %s, CPU time of the scanning thread, median of %d "
      "rounds\n",
      label, kRounds);
  std::printf(
      "  table          %s entries (%s processes, %s threads, %zu young), %zu games, none "
      "running\n",
      with_commas(table.entries().size()).c_str(), with_commas(counts.processes).c_str(),
      with_commas(counts.threads).c_str(), young_entries(table), games.size());
  std::printf(
      "  naive          %8.1f us per scan  %7.1f ns per entry  (re-reads every stat file)\n",
      plain * 1e6, plain * 1e9 / entries);
  std::printf(
      "  ours, listing  %8.1f us per scan  %7.1f ns per entry  (a task was created since "
      "the last scan)\n",
      ours * 1e6, ours * 1e9 / entries);
  if (!unchanged.empty()) {
    std::printf(
        "  ours, no task  %8.1f us per scan  %7.1f ns per entry  (no task created or ended; "
        "%zu of %zu scans)\n",
        median(unchanged) * 1e6, median(unchanged) * 1e9 / entries, unchanged_scans, scans);
  } else {
    std::printf("  ours, no task  not seen: tasks were created before every one of %zu scans\n",
                scans);
  }
  std::printf(
      "  ratio          %8.3f  listing / naive, median of the rounds' ratios (%.3f to %.3f; goal "
      "<= %.2f: %s)\n",
      ratio, *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()), kGoal, ratio <= kGoal ? "met" : "MISSED");
  std::fflush(stdout);
}

void measure_idle_companion() {
  const fs::path dir = fs::temp_directory_path() / ("bench-scan-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream config(dir / "config.json");
    config
        << R"({"companion": {"qu4rn_wineprefix": "/nowhere", "qu4rn_Proton_wine64": "/nowhere/wine64",
  "exiftool_quarnconfig": "/nowhere/tags.cfg", "screenshot_path": "/nowhere", "photo_key": "Home"},
 "games": [{"name": "Bench", "quarn_id": "1", "exe_name": "qu4rn-no-such-game", "path_to_dummy": "x"}]})";
  }
  // The child starts in dir, without a display, so the key listener stays out of the figure.
  const fs::path here = fs::current_path();
  fs::current_path(dir);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  qu4rn::SpawnOptions options;
  options.out = qu4rn::Stdio::null;
  options.err = qu4rn::Stdio::null;
  qu4rn::ChildProcess companion = qu4rn::ChildProcess::spawn("bench", {QU4RN_BINARY}, options);
  fs::current_path(here);

  // Past start-up and the first scans.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto counters_before = qu4rn::read_task_counters(proc.get());
  const long long ticks_before = process_ticks(companion.pid());
  const long long ns_before = process_cpu_ns(companion.pid());
  std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
  const long long ticks = process_ticks(companion.pid()) - ticks_before;
  const long long ns = process_cpu_ns(companion.pid()) - ns_before;
  const auto counters_after = qu4rn::read_task_counters(proc.get());
  const std::string rss = resident_size(companion.pid());
  ::kill(companion.pid(), SIGKILL);
  companion.wait("bench");
  fs::remove_all(dir);

  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("idle companion over %d s with this table\n", kIdleSeconds);
  if (counters_before && counters_after) {
    std::printf(
        "  machine        %llu tasks created by others meanwhile (each makes the next scan list)\n",
        static_cast<unsigned long long>(counters_after->created - counters_before->created));
  }
  std::printf(
      "  user+sys     %lld ticks = %.0f ms  -> %.3f%% of one core (/proc/PID/stat, %.0f ms "
      "steps)\n",
      ticks, static_cast<double>(ticks) * tick * 1e3,
      static_cast<double>(ticks) * tick / kIdleSeconds * 100, tick * 1e3);
  std::printf("  on CPU       %.1f ms  -> %.4f%% of one core (/proc/PID/task/*/schedstat)\n",
              static_cast<double>(ns) * 1e-6, static_cast<double>(ns) * 1e-9 / kIdleSeconds * 100);
  std::printf("  resident     %s\n", rss.c_str());
}

}  // namespace

int main() {
  std::vector<qu4rn::GamesConfig> games;
  for (int i = 1; i <= 5; ++i) {
    games.push_back({"Game " + std::to_string(i), std::to_string(i),
                     "qu4rn-nogame" + std::to_string(i), "C:\\dummy.exe"});
  }
  // Before any thread of this process exists: the sleepers are forked.
  const Sleepers sleepers(kProcesses, kThreadsPerProcess);
  // Tasks younger than a minute have their names read at every scan: let the big table age.
  std::printf("waiting %llu s until the table is older than a minute\n",
              static_cast<unsigned long long>(qu4rn::kYoungSeconds + 2));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(qu4rn::kYoungSeconds + 2));
  measure_scans(games, "no young entries");
  {
    // Forked again only once the threads of the first measurement have ended.
    const Sleepers young(kYoungProcesses, kYoungThreadsPerProcess);
    measure_scans(games, "200 young entries beside them");
  }
  measure_idle_companion();
}
