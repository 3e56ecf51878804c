// The persistent process table: every process and thread under a /proc root, each with the name
// it had when it was first listed, or, while it is young, the name it has now.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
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

// The time since boot in clock ticks, the unit of a stat line's start time, from <root>/uptime.
// Empty when it cannot be read.
std::optional<std::uint64_t> read_uptime_ticks(int root_fd);

// Tasks younger than this have their name read at every refresh: Wine renames a game's process
// from wine64 to the game's exe name up to several seconds after exec, and a process may be
// listed a moment before it execs the game.
inline constexpr std::uint64_t kYoungSeconds = 60;

class ProcessTable {
 public:
  struct Entry {
    // The directory's inode: while it is unchanged the entry is the same task, so its stat file
    // need not be read again.
    ino_t inode = 0;
    std::uint64_t start_time = 0;
    // The listing that last found the entry: one that did not is gone.
    std::uint64_t listed_in = 0;
    // Threads: the id of their process; processes: their own id.
    pid_t process = 0;
    // While set, the name is read again at every refresh.
    bool young = false;
    // The refresh that last read the name.
    std::uint64_t read_at = 0;
    std::string name;
    // match_key(name), made whenever the name is read.
    std::string key;
    // The game the key contains, found at the same time.
    std::optional<std::size_t> game;
    // Processes only: the task folder, kept open so that listing it again needs no path walk.
    UniqueFd task_dir;
    // While young: the comm file, kept open so that reading the name again needs no path walk.
    // It stays bound to the task it was opened for: once that task ends it reads nothing.
    UniqueFd comm_fd;
  };

  // Lists root once. Entries that cannot be read are left out without a message.
  explicit ProcessTable(std::filesystem::path root = "/proc",
                        GameMatcher matcher = GameMatcher({}));

  // Lists root again: new ids and ids with another start time are read afresh, the others keep
  // the name they had when first listed, and what is gone or unreadable drops out. When the
  // kernel's task counters show that no task was created or released since the last listing
  // began, that listing still holds and nothing is listed. Either way, entries that started less
  // than kYoungSeconds ago have their name read again, since a rename or an exec creates no task.
  void refresh();

  // Keyed by process or thread id, in no particular order. find_running_dummy() walks the
  // processes among them.
  const std::unordered_map<pid_t, Entry>& entries() const noexcept { return entries_; }

  // The first game, in list order, of the first entry whose key contains one, from the games
  // found when the entries' names were read.
  std::optional<std::size_t> running_game() const;

 private:
  void list();
  Entry* visit(int dir_fd, std::string_view id_text, pid_t id, pid_t process, ino_t inode);
  void set_name(Entry& entry, std::string name);
  void note_age(pid_t id, Entry& entry);
  bool is_young(const Entry& entry) const noexcept;
  void reread_young();
  // A young entry's comm file; none when its task is gone.
  UniqueFd open_comm(pid_t id, const Entry& entry) const;
  void list_threads(Entry* process, std::string_view pid_text, pid_t pid);
  // Moves fd into slot while the descriptor budget allows; otherwise leaves it where it is.
  void keep(UniqueFd& slot, UniqueFd& fd) noexcept;
  void close_task_dir(Entry& entry) noexcept;
  void close_comm_fd(Entry& entry) noexcept;

  std::filesystem::path root_;
  GameMatcher matcher_;
  UniqueFd root_fd_;
  // Taken just before the last listing; empty when that listing must not be trusted again.
  std::optional<TaskCounters> counters_;
  // Some folder could not be read in the last listing, so the counters must not vouch for it.
  bool listing_incomplete_ = false;
  // The number of the last listing, counted from 1.
  std::uint64_t last_listing_ = 0;
  std::size_t seen_count_ = 0;
  // Entries with a game: while there is none, a scan need not look at any entry.
  std::size_t entries_with_game_ = 0;
  // Descriptors kept open, and how many may be: the rest of the program needs descriptors too.
  std::size_t open_fds_ = 0;
  std::size_t fd_budget_ = 0;
  std::unordered_map<pid_t, Entry> entries_;
  // Ids of entries that were young when last read; some may have grown old or gone since.
  std::vector<pid_t> young_;
  // The uptime read at the last refresh that needed it; no entry is young without it.
  std::optional<std::uint64_t> uptime_;
  std::uint64_t refreshes_ = 0;
  // getdents64 buffers: one for the root, one for the task folder listed while the root is.
  std::vector<char> root_buffer_;
  std::vector<char> task_buffer_;
};

}  // namespace qu4rn
