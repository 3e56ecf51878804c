// Test support: what a desktop offers a player's feedback, all private to one test program: a
// session bus with a notification server (dunst on an Xvfb of its own) and a sound server
// (PipeWire with its PulseAudio server and WirePlumber) that plays into a null sink, whose
// monitor is recorded. Stands on its own (no GoogleTest), so that benchmarks use it too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "xvfb.hpp"

namespace qu4rn::testing {

// A notification as the server kept it.
struct Notice {
  std::string app;
  std::string summary;
  std::string body;
  // "transient" for a notification that asked to be transient, through a rule of the server's.
  std::string category;
};

class FeedbackDesktop {
 public:
  // Starts everything and waits until a sound played into the sink can be heard on its monitor
  // and the notification server answers. Throws std::runtime_error with the servers' logs.
  FeedbackDesktop();
  ~FeedbackDesktop();
  FeedbackDesktop(const FeedbackDesktop&) = delete;
  FeedbackDesktop& operator=(const FeedbackDesktop&) = delete;

  const Xvfb& xvfb() const { return *xvfb_; }
  // XDG_RUNTIME_DIR, HOME, DBUS_SESSION_BUS_ADDRESS and DISPLAY, for a client such as the
  // companion.
  EnvPairs client_env() const;
  // The null sink's monitor, for parec -d.
  static std::string monitor_source();

  // Every notification given so far, oldest first; the ones on screen are closed first.
  std::vector<Notice> notices() const;

  // Takes the null sink away, and puts it back: a sound server without a device.
  void remove_sink();
  void add_sink();

  // Everything the servers wrote, for failure messages.
  std::string logs() const;

 private:
  pid_t start(const std::vector<std::string>& argv);
  std::string pactl(const std::vector<std::string>& args) const;

  std::unique_ptr<Xvfb> xvfb_;
  TempDir runtime_;
  TempDir logs_;
  pid_t group_ = 0;
  pid_t wireplumber_ = 0;
  std::vector<pid_t> children_;
  std::string sink_module_;
};

// The sink's monitor, recorded from construction on: when sound came, as this process received
// it (so a little after it was played).
class SinkMonitor {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SinkMonitor(const FeedbackDesktop& desktop);
  ~SinkMonitor();
  SinkMonitor(const SinkMonitor&) = delete;
  SinkMonitor& operator=(const SinkMonitor&) = delete;

  // When sound was first received at or after since; waits up to timeout for it.
  std::optional<Clock::time_point> wait_for_sound(Clock::time_point since,
                                                  std::chrono::milliseconds timeout);
  // Whether nothing but silence was received from since to until; waits until the recording has
  // reached until.
  bool silent_between(Clock::time_point since, Clock::time_point until);

 private:
  struct Chunk {
    Clock::time_point received;
    int peak;
  };
  void read_all(int fd);

  std::mutex mutex_;
  std::condition_variable more_;
  std::vector<Chunk> chunks_;
  bool ended_ = false;
  pid_t parec_ = -1;
  std::thread reader_;
};

}  // namespace qu4rn::testing
