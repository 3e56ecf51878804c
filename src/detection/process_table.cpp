// The persistent process table over /proc, read with getdents64 and cached by directory inode.
#include "detection/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "detection/name_match.hpp"

namespace qu4rn {
namespace {

constexpr std::size_t kRootBufferSize = 64 * 1024;
constexpr std::size_t kTaskBufferSize = 16 * 1024;
// Fields of a stat line counted from the one right after the name: state is field 3.
constexpr int kFieldsBeforeStartTime = 22 - 3;

// The id a directory name stands for, or nothing for names that are not all digits.
std::optional<pid_t> parse_id(std::string_view name) {
  if (name.empty() || name.front() < '1' || name.front() > '9') return std::nullopt;
  pid_t id = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return id;
}

// Calls visit(name, inode) for each directory entry of fd, from its start. Stops quietly at an
// error: what could not be listed counts as gone.
template <class Visit>
void for_each_dirent(int fd, std::vector<char>& buffer, Visit&& visit) {
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer.data(), buffer.size());
    if (got <= 0) return;
    std::size_t offset = 0;
    while (offset < static_cast<std::size_t>(got)) {
      dirent64 entry;
      // The records are packed at 8-byte steps; copy the fixed part out rather than alias it.
      std::memcpy(&entry, buffer.data() + offset, offsetof(dirent64, d_name));
      const char* name = buffer.data() + offset + offsetof(dirent64, d_name);
      if (entry.d_type == DT_DIR || entry.d_type == DT_UNKNOWN) {
        visit(std::string_view(name), static_cast<ino_t>(entry.d_ino));
      }
      offset += entry.d_reclen;
    }
  }
}

// Reads "<id>/stat" under dir_fd.
std::optional<StatLine> read_stat(int dir_fd, std::string_view id_text) {
  char path[32];
  if (id_text.size() + sizeof "/stat" > sizeof path) return std::nullopt;
  std::memcpy(path, id_text.data(), id_text.size());
  std::memcpy(path + id_text.size(), "/stat", sizeof "/stat");
  const UniqueFd fd(::openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  // A stat line is a few hundred bytes; the fields needed come early in it.
  char line[4096];
  std::size_t size = 0;
  while (size < sizeof line) {
    const ssize_t got = ::read(fd.get(), line + size, sizeof line - size);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    size += static_cast<std::size_t>(got);
  }
  return parse_stat_line(std::string_view(line, size));
}

}  // namespace

std::optional<StatLine> parse_stat_line(std::string_view line) {
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  StatLine stat;
  stat.name.assign(line.substr(open + 1, close - open - 1));
  std::string_view rest = line.substr(close + 1);
  for (int field = 0; field < kFieldsBeforeStartTime; ++field) {
    if (rest.empty() || rest.front() != ' ') return std::nullopt;
    const std::size_t next = rest.find(' ', 1);
    if (next == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(next);
  }
  if (rest.empty() || rest.front() != ' ') return std::nullopt;
  rest.remove_prefix(1);
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), stat.start_time);
  if (error != std::errc() || end == rest.data()) return std::nullopt;
  if (end != rest.data() + rest.size() && *end != ' ' && *end != '\n') return std::nullopt;
  return stat;
}

ProcessTable::ProcessTable(std::filesystem::path root)
    : root_(std::move(root)), root_buffer_(kRootBufferSize), task_buffer_(kTaskBufferSize) {
  refresh();
}

void ProcessTable::refresh() {
  ++generation_;
  seen_count_ = 0;
  if (!root_fd_) {
    // O_CLOEXEC: the other thread may start a child at any moment.
    root_fd_.reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (root_fd_ && ::lseek(root_fd_.get(), 0, SEEK_SET) == 0) {
    for_each_dirent(root_fd_.get(), root_buffer_, [&](std::string_view name, ino_t inode) {
      const std::optional<pid_t> pid = parse_id(name);
      if (!pid) return;
      visit(root_fd_.get(), name, *pid, inode);
      list_threads(name, *pid);
    });
  } else {
    // Open it afresh at the next refresh; this one finds nothing.
    root_fd_.reset();
  }
  if (seen_count_ != entries_.size()) {
    std::erase_if(entries_, [&](const auto& item) { return item.second.seen != generation_; });
  }
}

void ProcessTable::list_threads(std::string_view pid_text, pid_t pid) {
  char path[32];
  if (pid_text.size() + sizeof "/task" > sizeof path) return;
  std::memcpy(path, pid_text.data(), pid_text.size());
  std::memcpy(path + pid_text.size(), "/task", sizeof "/task");
  const UniqueFd task_fd(::openat(root_fd_.get(), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!task_fd) return;
  for_each_dirent(task_fd.get(), task_buffer_, [&](std::string_view name, ino_t inode) {
    const std::optional<pid_t> tid = parse_id(name);
    // The main thread is the process's own entry.
    if (tid && *tid != pid) visit(task_fd.get(), name, *tid, inode);
  });
}

void ProcessTable::visit(int dir_fd, std::string_view id_text, pid_t id, ino_t inode) {
  auto [it, inserted] = entries_.try_emplace(id);
  Entry& entry = it->second;
  if (entry.seen == generation_) return;
  if (inserted || entry.inode != inode) {
    // A new directory: the same task seen again after the kernel dropped its cached inode, or
    // another task under a reused id. The start time tells which.
    std::optional<StatLine> stat = read_stat(dir_fd, id_text);
    // Left unmarked, an unreadable entry drops out at the end of the refresh.
    if (!stat) return;
    if (inserted || entry.start_time != stat->start_time) {
      entry.start_time = stat->start_time;
      entry.key = match_key(stat->name);
      entry.name = std::move(stat->name);
    }
    entry.inode = inode;
  }
  entry.seen = generation_;
  ++seen_count_;
}

}  // namespace qu4rn
