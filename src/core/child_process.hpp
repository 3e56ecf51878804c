// Child programs started directly (no shell) with posix_spawnp, and the ownership of their pids.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/unique_fd.hpp"

namespace qu4rn {

enum class Stdin { inherit, null };
enum class Stdio { inherit, null, pipe };

struct SpawnOptions {
  // Set in the child's environment only, replacing an inherited value of the same name.
  std::vector<std::pair<std::string, std::string>> set_env;
  Stdin in = Stdin::inherit;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
};

// Owns a started child until it is waited for or handed to a ChildReaper.
class ChildProcess {
 public:
  // Starts argv[0], looked up in PATH when it contains no '/', with argv as its arguments, the
  // program's environment plus options.set_env, and only descriptors 0, 1 and 2, SIGPIPE at its
  // default action. A start that fails, exec included, throws Failure(words, the os error).
  static ChildProcess spawn(std::string_view words, const std::vector<std::string>& argv,
                            const SpawnOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Never waits: a child that was neither waited for nor released is killed (SIGKILL) and
  // reaped later by reap_abandoned_children(), so that none is left a zombie.
  ~ChildProcess();

  pid_t pid() const noexcept { return pid_; }
  // Sends sig to the child. Until it is collected its pid cannot belong to another process.
  void signal(int sig) const noexcept;
  // Read ends of the pipes asked for with Stdio::pipe.
  UniqueFd& stdout_pipe() noexcept { return out_; }
  UniqueFd& stderr_pipe() noexcept { return err_; }

  // Blocks until the child ends; returns its wait status. Throws Failure(words, ...) on error.
  int wait(std::string_view words);
  // A descriptor that poll() finds readable once the child has ended, for waiting with a
  // deadline beside its pipes. Throws Failure(words, os error).
  int ended_fd(std::string_view words);
  // Collects the child if it has ended, without blocking: its wait status, or nothing while it
  // runs. Throws Failure(words, ...) on error.
  std::optional<int> try_wait(std::string_view words);
  // Gives up ownership without waiting; the caller reaps the pid.
  pid_t release() noexcept;

 private:
  explicit ChildProcess(pid_t pid) noexcept : pid_(pid) {}
  pid_t pid_ = -1;
  UniqueFd out_;
  UniqueFd err_;
  UniqueFd ended_;
};

// Collects the children killed by ~ChildProcess that have ended, never blocking. Every spawn and
// every ChildReaper::reap() calls it.
void reap_abandoned_children() noexcept;

// Children that nobody waits for. reap() collects those that ended, never blocking.
class ChildReaper {
 public:
  void adopt(ChildProcess&& child);
  void reap() noexcept;
  // Sends signal to pid if it is one of ours not reaped yet: until it is reaped its pid cannot
  // belong to another process. Returns whether it was sent.
  bool signal(pid_t pid, int signal) noexcept;
  std::size_t size() const noexcept { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace qu4rn
