// The persistent process table: every process and thread under a /proc root, each with the name
// it had when it was first listed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/unique_fd.hpp"
#include "detection/name_match.hpp"

namespace qu4rn {

// What a stat line tells: the command name between the first '(' and the last ')', and the
// start time, the 22nd field.
struct StatLine {
  std::string name;
  std::uint64_t start_time = 0;
};

// Empty when the line does not have that shape.
std::optional<StatLine> parse_stat_line(std::string_view line);

// The kernel's count of tasks ever created ("processes" in <root>/stat) and of tasks that exist
// ("nr_threads", the divisor in <root>/loadavg). While neither moves, no task was created or
// released. Empty when either file cannot be read.
struct TaskCounters {
  std::uint64_t created = 0;
  std::uint64_t existing = 0;
  bool operator==(const TaskCounters&) const = default;
};
std::optional<TaskCounters> read_task_counters(int root_fd);

class ProcessTable {
 public:
  struct Entry {
    // The directory's inode: while it is unchanged the entry is the same task, so its stat file
    // need not be read again.
    ino_t inode = 0;
    std::uint64_t start_time = 0;
    std::uint64_t seen = 0;
    std::string name;
    // match_key(name), made once since the name never changes for an entry.
    std::string key;
    // The game the key contains, found once for the same reason.
    std::optional<std::size_t> game;
    // Processes only: the task folder, kept open so that listing it again needs no path walk.
    UniqueFd task_dir;
  };

  // Lists root once. Entries that cannot be read are left out without a message.
  explicit ProcessTable(std::filesystem::path root = "/proc",
                        GameMatcher matcher = GameMatcher({}));

  // Lists root again: new ids and ids with another start time are read afresh, the others keep
  // the name they had when first listed, and what is gone or unreadable drops out. When the
  // kernel's task counters show that no task was created or released since the last listing
  // began, that listing still holds and nothing is listed.
  void refresh();

  // Keyed by process or thread id, in no particular order.
  const std::unordered_map<pid_t, Entry>& entries() const noexcept { return entries_; }

  // The match keys of all entries, in the order of entries().
  auto keys() const {
    return std::views::transform(
        entries_, [](const auto& item) -> const std::string& { return item.second.key; });
  }

  // What find_running_game(keys(), matcher) gives, from the games found when entries were listed.
  std::optional<std::size_t> running_game() const;

  // How many refreshes, the first included, listed root.
  std::uint64_t listings() const noexcept { return generation_; }

 private:
  void list();
  Entry* visit(int dir_fd, std::string_view id_text, pid_t id, ino_t inode);
  void list_threads(Entry* process, std::string_view pid_text, pid_t pid);
  void close_task_dir(Entry& entry) noexcept;

  std::filesystem::path root_;
  GameMatcher matcher_;
  UniqueFd root_fd_;
  // Taken just before the last listing; empty when that listing must not be trusted again.
  std::optional<TaskCounters> counters_;
  bool unreadable_ = false;
  std::uint64_t generation_ = 0;
  std::size_t seen_count_ = 0;
  // Entries with a game: while there is none, a scan need not look at any entry.
  std::size_t with_game_ = 0;
  // Task folders kept open, and how many may be: the rest of the program needs descriptors too.
  std::size_t open_task_dirs_ = 0;
  std::size_t task_dir_budget_ = 0;
  std::unordered_map<pid_t, Entry> entries_;
  // getdents64 buffers: one for the root, one for the task folder listed while the root is.
  std::vector<char> root_buffer_;
  std::vector<char> task_buffer_;
};

}  // namespace qu4rn
