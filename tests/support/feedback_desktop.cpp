// Test support: the private bus, notification server and sound server of FeedbackDesktop, and
// the recording of its sink.
#include "feedback_desktop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "config/json_reader.hpp"
#include "core/unique_fd.hpp"

namespace qu4rn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The one name ties three places together: the sink loaded by add_sink, the default it sets, and
// the monitor source that SinkMonitor records.
constexpr const char* kSink = "qu4rn_sink";
constexpr const char* kProbeSound = "/usr/share/sounds/freedesktop/stereo/bell.oga";
// A null sink gives exact zeros; anything louder than this is sound.
constexpr int kSilence = 200;
// One channel of 16-bit samples at this rate is 16000 bytes a second, so a full 4096-byte read in
// read_all covers 256 ms.
constexpr int kRate = 8000;

// dunst's history: {"type": "aa{sv}", "data": [[{"summary": {"type": "s", "data": "..."}, ...}]]}
void open_bracket(json::Reader& in, char bracket) {
  // skip_space only looks at the next character, so the bracket still has to be eaten.
  if (in.skip_space() != bracket) throw std::runtime_error("dunstctl history is not as expected");
  in.eat();
}

// Expects the reader just before a notice's opening brace. Each value is itself an object holding
// type and data; keys other than the four wanted ones leave field null and are read past.
Notice read_notice(json::Reader& in) {
  Notice notice;
  open_bracket(in, '{');
  bool first = true;
  std::string key;
  while (in.next_key(first, key)) {
    in.expect_colon();
    std::string* field = key == "appname"    ? &notice.app
                         : key == "summary"  ? &notice.summary
                         : key == "body"     ? &notice.body
                         : key == "category" ? &notice.category
                                             : nullptr;
    open_bracket(in, '{');
    bool first_inner = true;
    std::string inner;
    while (in.next_key(first_inner, inner)) {
      in.expect_colon();
      // Only string data is stored; anything else is skipped, which leaves the field empty. The
      // opening quote is eaten first because read_string_body is called from inside the string.
      if (inner == "data" && field != nullptr && in.skip_space() == '"') {
        in.eat();
        *field = in.read_string_body();
      } else {
        in.skip_value();
      }
    }
    in.end_object();
  }
  in.end_object();
  return notice;
}

// The outer data is a list of lists, and the notices of every inner list go into one vector. A
// history of [[]] gives an empty result.
std::vector<Notice> parse_history(std::string_view text) {
  json::Reader in(text);
  std::vector<Notice> notices;
  open_bracket(in, '{');
  bool first = true;
  std::string key;
  while (in.next_key(first, key)) {
    in.expect_colon();
    if (key != "data") {
      in.skip_value();
      continue;
    }
    open_bracket(in, '[');
    bool first_list = true;
    while (in.next_element(first_list)) {
      open_bracket(in, '[');
      bool first_notice = true;
      while (in.next_element(first_notice)) notices.push_back(read_notice(in));
      in.end_array();
    }
    in.end_array();
  }
  in.end_object();
  // The newest comes first.
  std::reverse(notices.begin(), notices.end());
  return notices;
}

}  // namespace

// The order matters: client_env, which every start uses, reads the Xvfb's display; dunst needs the
// bus; and the sink needs a sound server that answers. Each step is therefore waited for before
// the next one relies on it.
FeedbackDesktop::FeedbackDesktop() : xvfb_(std::make_unique<Xvfb>()) {
  const fs::path& dir = runtime_.path();
  // The directory serves as XDG_RUNTIME_DIR, which by the XDG rules only its owner may access.
  fs::permissions(dir, fs::perms::owner_all);
  // A bus of its own that starts no services: a notification server is there only when a test
  // starts one.
  write_file(dir / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:path=" +
                 (dir / "bus").string() +
                 "</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n");
  // Without --nofork the daemon could go to the background, and the pid kept for signalling and
  // waiting would no longer be its own.
  start({"dbus-daemon", "--nofork", "--config-file=" + (dir / "bus.conf").string()});
  if (!wait_until([&] { return fs::exists(dir / "bus"); }, 20s)) {
    throw std::runtime_error("the session bus did not start:\n" + logs());
  }

  // Markup in bodies read as such, as most servers do; whether a notification asked to be
  // transient shows in the history through its category.
  write_file(dir / "dunstrc",
             "[global]\n"
             "    markup = full\n"
             "[transient]\n"
             "    match_transient = yes\n"
             "    set_category = transient\n");
  start({"dunst", "-config", (dir / "dunstrc").string()});
  const bool answers = wait_until(
      [&] {
        return run_command({"dunstctl", "count", "history"}, client_env()).status == 0;
      },
      20s);
  if (!answers) throw std::runtime_error("dunst does not answer:\n" + logs());

  start({"pipewire"});
  // The pid is kept because add_sink may have to replace this process.
  wireplumber_ = start({"wireplumber"});
  start({"pipewire-pulse"});
  const bool serves = wait_until(
      [&] {
        return run_command({"pactl", "info"}, client_env()).status == 0;
      },
      20s);
  if (!serves) throw std::runtime_error("PipeWire's PulseAudio server does not answer:\n" + logs());
  add_sink();

  // WirePlumber links new streams to the sink only once it has set itself up.
  SinkMonitor monitor(*this);
  // Taken once, before the first try, so sound that arrives while paplay is still running counts,
  // as does late sound from an earlier try.
  const auto since = SinkMonitor::Clock::now();
  const bool heard = wait_until(
      [&] {
        run_command({"paplay", kProbeSound}, client_env());
        return monitor.wait_for_sound(since, 2s).has_value();
      },
      30s);
  if (!heard) throw std::runtime_error("a sound played is not heard on the monitor:\n" + logs());
}

FeedbackDesktop::~FeedbackDesktop() {
  // A negative pid addresses the whole process group. The check matters because with group_ still
  // 0 the call would signal this program's own group.
  if (group_ > 0) ::kill(-group_, SIGTERM);
  for (const pid_t child : children_) {
    const bool ended = wait_until(
        [&] {
          int status = 0;
          // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has
          // been collected.
          return ::waitpid(child, &status, WNOHANG) == child;
        },
        5s);
    if (!ended) {
      ::kill(child, SIGKILL);
      wait_status(child);
    }
  }
  // Reaches processes still in the group that the servers started themselves and that children_
  // does not list.
  if (group_ > 0) ::kill(-group_, SIGKILL);
}

EnvPairs FeedbackDesktop::client_env() const {
  return {{"XDG_RUNTIME_DIR", runtime_.path().string()},
          {"HOME", runtime_.path().string()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_.path() / "bus").string()},
          xvfb_->env()};
}

std::string FeedbackDesktop::monitor_source() { return std::string(kSink) + ".monitor"; }

// Runs a server in the environment its clients get, with output and errors in one log named after
// the program. The first process started gives its pid to group_, and later ones are launched into
// that group.
pid_t FeedbackDesktop::start(const std::vector<std::string>& argv) {
  const fs::path log = logs_ / (argv.front() + ".log");
  // Appending keeps the first WirePlumber's messages when add_sink starts a second one under the
  // same log name.
  const UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!out) throw std::runtime_error("cannot open " + log.string());
  ProcessLaunch launch;
  launch.argv = argv;
  launch.set_env = client_env();
  launch.set_env.emplace_back("PATH", path_env());
  launch.set_env.emplace_back("LANG", "C.UTF-8");
  launch.only_env = true;
  launch.out = out.get();
  launch.err = out.get();
  launch.group = group_;
  const pid_t pid = start_process(launch);
  if (group_ == 0) group_ = pid;
  children_.push_back(pid);
  return pid;
}

std::string FeedbackDesktop::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_checked(argv, client_env());
}

void FeedbackDesktop::add_sink() {
  // pactl prints the index of the loaded module and a newline; without the newline it is the
  // argument remove_sink needs for unload-module.
  sink_module_ = pactl({"load-module", "module-null-sink", std::string("sink_name=") + kSink});
  if (!sink_module_.empty() && sink_module_.back() == '\n') sink_module_.pop_back();
  // "Not supported" until WirePlumber has its default-node metadata up, later under load; now and
  // then a WirePlumber never gets there, and a fresh one does.
  auto set_default = [&] {
    return wait_until(
        [&] {
          return run_command({"pactl", "set-default-sink", kSink}, client_env()).status == 0;
        },
        20s);
  };
  if (set_default()) return;
  ::kill(wireplumber_, SIGTERM);
  wait_status(wireplumber_);
  // The old pid is already collected. Left in the list, it would make the destructor wait its full
  // 5 s and then send SIGKILL to a pid that may belong to another process by then.
  std::erase(children_, wireplumber_);
  wireplumber_ = start({"wireplumber"});
  if (!set_default()) {
    throw std::runtime_error("the null sink cannot be made the default one:\n" + logs());
  }
}

void FeedbackDesktop::remove_sink() { pactl({"unload-module", sink_module_}); }

std::vector<Notice> FeedbackDesktop::notices() const {
  // dunst's history holds only notifications that are no longer displayed, so open ones would be
  // missing from the result.
  run_checked({"dunstctl", "close-all"}, client_env());
  return parse_history(run_checked({"dunstctl", "history"}, client_env()));
}

std::string FeedbackDesktop::logs() const { return logs_in(logs_.path()); }

SinkMonitor::SinkMonitor(const FeedbackDesktop& desktop) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  UniqueFd read_end(ends[0]);
  // Closes when the constructor returns, leaving parec with the write end; otherwise read_all
  // would never see the end of the pipe.
  const UniqueFd write_end(ends[1]);
  ProcessLaunch launch;
  launch.argv = {
      "parec",          "-d",           FeedbackDesktop::monitor_source(), "--raw",
      "--format=s16le", "--channels=1", "--rate=" + std::to_string(kRate), "--latency-msec=20"};
  launch.set_env = desktop.client_env();
  launch.out = write_end.get();
  parec_ = start_process(launch);
  // The reader thread takes over ownership of the descriptor, and read_all closes it.
  reader_ = std::thread([this, fd = read_end.release()] { read_all(fd); });
}

SinkMonitor::~SinkMonitor() {
  ::kill(parec_, SIGTERM);
  // Returns only because parec was signalled first: its exit closes the write end, which ends the
  // loop in read_all.
  reader_.join();
  wait_status(parec_);
}

// Turns each read into one chunk, the loudest sample and the time of arrival, and wakes the
// waiting methods. The lock is held only to store the result, not during the blocking read.
void SinkMonitor::read_all(int fd) {
  const UniqueFd in(fd);
  char buffer[4096];
  std::size_t carried = 0;  // a byte of a sample cut in two by a read
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer + carried, sizeof buffer - carried);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const std::size_t bytes = carried + static_cast<std::size_t>(got);
    int peak = 0;
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
      // Samples are little-endian. The bytes go through unsigned char so that a low byte of 0x80
      // or more does not spread its sign into the high one. Bytes 0x38 0xFF give 0xFF38, which is
      // -200: a peak of 200, still silence.
      const auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(buffer[i]) |
                                                    static_cast<unsigned char>(buffer[i + 1]) << 8);
      peak = std::max(peak, std::abs(static_cast<int>(sample)));
    }
    // After 5 bytes, two samples are done and the fifth byte moves to the front. The next read
    // lands behind it, so 3 more bytes complete another two samples.
    carried = bytes % 2;
    if (carried != 0) buffer[0] = buffer[bytes - 1];
    const std::lock_guard lock(mutex_);
    chunks_.push_back({Clock::now(), peak});
    more_.notify_all();
  }
  const std::lock_guard lock(mutex_);
  // Lets waiters give up at once instead of sitting out their timeouts when parec has gone.
  ended_ = true;
  more_.notify_all();
}

std::optional<SinkMonitor::Clock::time_point> SinkMonitor::wait_for_sound(
    Clock::time_point since, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  // Chunks are only ever appended, so each wake-up goes on from here. Those recorded before the
  // call are examined too, which allows a since in the past.
  std::size_t checked = 0;
  for (;;) {
    for (; checked < chunks_.size(); ++checked) {
      const Chunk& chunk = chunks_[checked];
      if (chunk.received >= since && chunk.peak > kSilence) return chunk.received;
    }
    if (ended_ || more_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

bool SinkMonitor::silent_between(Clock::time_point since, Clock::time_point until) {
  std::unique_lock lock(mutex_);
  // Only a chunk received at or after until proves that the whole span was recorded, hence up to
  // 10 s beyond it.
  const bool reached = more_.wait_until(lock, until + 10s, [&] {
    return ended_ || (!chunks_.empty() && chunks_.back().received >= until);
  });
  // The wait also succeeds when the recording has ended, so the last chunk is checked again. A
  // recording that stopped early throws rather than passing for silence.
  if (!reached || chunks_.empty() || chunks_.back().received < until) {
    throw std::runtime_error("the sink's monitor stopped recording");
  }
  // Both ends of the span are included, and a chunk is judged whole by its arrival time, so sound
  // played shortly before since can still count.
  return std::none_of(chunks_.begin(), chunks_.end(), [&](const Chunk& chunk) {
    return chunk.received >= since && chunk.received <= until && chunk.peak > kSilence;
  });
}

}  // namespace qu4rn::testing
