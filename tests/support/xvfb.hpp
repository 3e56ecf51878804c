// A private Xvfb per test or benchmark, and commands run against it (xdotool, xrandr, exiftool).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "support.hpp"

namespace qu4rn::testing {

// An X server of its own, on a display number that it picks (-displayfd), ended by the destructor.
class Xvfb {
 public:
  struct Options {
    unsigned width = 640;
    unsigned height = 480;
    unsigned depth = 24;
    // Extensions switched off, for example "RECORD" or "MIT-SHM".
    std::vector<std::string> disabled_extensions;
    // ":N" among them serves display N instead of the first free one.
    std::vector<std::string> extra_args;
  };

  // Starts the server and waits until it accepts clients. Throws std::runtime_error with the
  // server's own output when it does not start (on a display in use, say).
  explicit Xvfb(Options options);
  Xvfb() : Xvfb(Options{}) {}
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N"
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  // The number of display().
  unsigned number() const { return static_cast<unsigned>(std::stoul(display_.substr(1))); }
  // {"DISPLAY", display()}, for a child's environment.
  std::pair<std::string, std::string> env() const { return {"DISPLAY", display_}; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct CommandResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH) with argv, the test's environment plus set_env, no shell, and
// waits for it. Throws std::runtime_error when it cannot start.
CommandResult run_command(const std::vector<std::string>& argv, const EnvPairs& set_env = {});

// run_command that throws unless the command exits with status 0.
std::string run_checked(const std::vector<std::string>& argv, const EnvPairs& set_env = {});

}  // namespace qu4rn::testing
