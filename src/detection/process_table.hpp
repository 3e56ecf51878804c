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

#include "main/unique_fd.hpp"

namespace qu4rn {

// What a stat line tells: the command name between the first '(' and the last ')', and the
// start time, the 22nd field.
struct StatLine {
  std::string name;
  std::uint64_t start_time = 0;
};

// Empty when the line does not have that shape.
std::optional<StatLine> parse_stat_line(std::string_view line);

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
  };

  // Lists root once. Entries that cannot be read are left out without a message.
  explicit ProcessTable(std::filesystem::path root = "/proc");

  // Lists root again: new ids and ids with another start time are read afresh, the others keep
  // the name they had when first listed, and what is gone or unreadable drops out.
  void refresh();

  // Keyed by process or thread id, in no particular order.
  const std::unordered_map<pid_t, Entry>& entries() const noexcept { return entries_; }

  // The match keys of all entries, for find_running_game.
  auto keys() const {
    return std::views::transform(entries_, [](const auto& item) -> const std::string& {
      return item.second.key;
    });
  }

 private:
  void visit(int dir_fd, std::string_view id_text, pid_t id, ino_t inode);
  void list_threads(std::string_view pid_text, pid_t pid);

  std::filesystem::path root_;
  UniqueFd root_fd_;
  std::uint64_t generation_ = 0;
  std::size_t seen_count_ = 0;
  std::unordered_map<pid_t, Entry> entries_;
  // getdents64 buffers: one for the root, one for the task folder listed while the root is.
  std::vector<char> root_buffer_;
  std::vector<char> task_buffer_;
};

}  // namespace qu4rn
