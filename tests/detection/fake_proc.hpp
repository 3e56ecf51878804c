// A /proc look-alike in a temporary folder, for the process table and the scan.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support.hpp"

namespace qu4rn::testing {

namespace fs = std::filesystem;

inline std::string stat_line(pid_t id, std::string_view name, std::uint64_t start_time) {
  // Fields 3 to 21, then the start time (22) and a few more.
  return std::to_string(id) + " (" + std::string(name) +
         ") S 1 1 1 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 1 0 " + std::to_string(start_time) +
         " 8192000 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
}

// A /proc look-alike: numbered folders with stat and comm files, threads under task/.
class FakeProc {
 public:
  const fs::path& root() const { return dir_.path(); }

  void add_process(pid_t pid, std::string_view name, std::uint64_t start_time) {
    write_process(root() / std::to_string(pid), pid, name, start_time);
  }
  void add_thread(pid_t pid, pid_t tid, std::string_view name, std::uint64_t start_time) {
    const fs::path task = root() / std::to_string(pid) / "task" / std::to_string(tid);
    fs::create_directories(task);
    write_task_files(task, tid, name, start_time);
  }
  // Rewrites a task's files in place, as a rename or an exec under the same id would.
  void rewrite(const fs::path& relative, pid_t id, std::string_view name, std::uint64_t start) {
    write_task_files(root() / relative, id, name, start);
  }
  // A new folder under the same id. Built beside the old one first, so that it cannot get the
  // old folder's inode back.
  void replace_process(pid_t pid, std::string_view name, std::uint64_t start_time) {
    const fs::path fresh = root() / "fresh";
    write_process(fresh, pid, name, start_time);
    swap_in(fresh, std::to_string(pid));
  }
  void replace_thread(pid_t pid, pid_t tid, std::string_view name, std::uint64_t start_time) {
    const fs::path fresh = root() / "fresh";
    fs::create_directories(fresh);
    write_task_files(fresh, tid, name, start_time);
    swap_in(fresh, fs::path(std::to_string(pid)) / "task" / std::to_string(tid));
  }
  void remove(const fs::path& relative) { fs::remove_all(root() / relative); }

  // The time since boot as /proc/uptime shows it, given in clock ticks like a start time.
  void set_uptime(std::uint64_t ticks) {
    const std::uint64_t per_second = ticks_per_second();
    const std::uint64_t hundredths = ticks % per_second * 100 / per_second;
    write_file(root() / "uptime", std::to_string(ticks / per_second) + "." +
                                      (hundredths < 10 ? "0" : "") + std::to_string(hundredths) +
                                      " 1234.56\n");
  }
  static std::uint64_t ticks_per_second() {
    return static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  }

  // The kernel's task counters as /proc shows them: tasks ever created, tasks existing now.
  void set_counters(std::uint64_t created, std::uint64_t existing) {
    write_file(root() / "stat",
               "cpu  10 0 5 900 1 0 0 0 0 0\ncpu0 10 0 5 900 1 0 0 0 0 0\n"
               "intr 5000 0 9 0\nctxt 8000\nbtime 1700000000\nprocesses " +
                   std::to_string(created) + "\nprocs_running 1\n");
    write_file(root() / "loadavg", "0.05 0.10 0.15 1/" + std::to_string(existing) + " 4567\n");
  }

 private:
  static void write_process(const fs::path& dir, pid_t pid, std::string_view name,
                            std::uint64_t start_time) {
    fs::create_directories(dir / "task" / std::to_string(pid));
    write_task_files(dir, pid, name, start_time);
    write_task_files(dir / "task" / std::to_string(pid), pid, name, start_time);
  }

  // A task's stat line and its comm file, the name alone.
  static void write_task_files(const fs::path& dir, pid_t id, std::string_view name,
                               std::uint64_t start_time) {
    write_file(dir / "stat", stat_line(id, name, start_time));
    write_file(dir / "comm", std::string(name) + "\n");
  }

  void swap_in(const fs::path& fresh, const fs::path& relative) {
    fs::remove_all(root() / relative);
    fs::rename(fresh, root() / relative);
  }

  TempDir dir_;
};

}  // namespace qu4rn::testing
