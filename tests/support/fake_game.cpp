#include "fake_game.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "core/unique_fd.hpp"
#include "support.hpp"

namespace qu4rn::testing {
namespace {

namespace fs = std::filesystem;

// Whether a task of pid carries the kernel name name.
bool has_task_named(pid_t pid, const std::string& name) {
  std::error_code ignored;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : fs::directory_iterator(tasks, ignored)) {
    if (read_file(task.path() / "comm") == name + "\n") return true;
  }
  return false;
}

}  // namespace

FakeGame::FakeGame(const std::string& name, Kind kind) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("fake game: pipe failed");
  const UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  ProcessLaunch launch;
  launch.argv = {QU4RN_FAKE_GAME, kind == Kind::process ? "process" : "thread", name};
  launch.out = write_end.get();
  runner_ = start_process(launch);
  // Only the runner may hold the write end, or the read below would not see it end.
  write_end.reset();
  // The first line is the pid to kill.
  std::string line;
  char byte = 0;
  while (::read(read_end.get(), &byte, 1) == 1 && byte != '\n') line += byte;
  target_ = std::atoi(line.c_str());
  // The kernel keeps at most 15 bytes of a name.
  if (target_ <= 0 || !wait_until([&] { return has_task_named(target_, name.substr(0, 15)); })) {
    stop();
    throw std::runtime_error("fake game " + name + " did not start: printed '" + line + "'");
  }
}

FakeGame::~FakeGame() { stop(); }

void FakeGame::stop() {
  if (runner_ < 0) return;
  // The runner collects a game process and then ends; a game thread ends with its process.
  ::kill(target_ > 0 ? target_ : runner_, SIGKILL);
  wait_status(runner_);
  runner_ = -1;
}

}  // namespace qu4rn::testing
