// The persistent process table over /proc, read with getdents64 and cached by directory inode.
#include "detection/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <span>

#include "detection/name_match.hpp"

namespace qu4rn {
namespace {

constexpr std::size_t kRootBufferSize = 64 * 1024;
constexpr std::size_t kTaskBufferSize = 16 * 1024;
// The largest record getdents64 gives: the fixed part, a 255-byte name and its NUL, aligned.
constexpr std::size_t kMaxRecordSize = (offsetof(dirent64, d_name) + 256 + 7) / 8 * 8;
// Task folders and young tasks' stat files kept open take at most this share of the descriptor
// limit, and never more than kMaxKeptFds.
constexpr rlim_t kKeptFdShare = 2;
constexpr rlim_t kMaxKeptFds = 4096;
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

// Calls visit(name, inode) for each directory entry of fd, from where its offset stands. Returns
// false when listing failed part way. The kernel fills the buffer as far as the listing goes, so a
// reply that left room for another record was the last one: this saves the second call, which
// would return 0, for almost every task folder.
template <class Visit>
bool for_each_dirent(int fd, std::vector<char>& buffer, Visit&& visit) {
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer.data(), buffer.size());
    if (got <= 0) return got == 0;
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
    if (buffer.size() - static_cast<std::size_t>(got) >= kMaxRecordSize) return true;
  }
}

// Reads a stat file.
std::optional<StatLine> read_stat_fd(int fd) {
  // A stat line is a few hundred bytes; the fields needed come early in it.
  char line[4096];
  std::size_t size = 0;
  while (size < sizeof line) {
    const ssize_t got = ::read(fd, line + size, sizeof line - size);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    size += static_cast<std::size_t>(got);
  }
  return parse_stat_line(std::string_view(line, size));
}

// Opens "<path>/<file>" under dir_fd, read only, with flags added.
UniqueFd open_under(int dir_fd, std::string_view path, std::string_view file, int flags = 0) {
  char full[48];
  if (path.size() + 1 + file.size() >= sizeof full) return UniqueFd();
  std::memcpy(full, path.data(), path.size());
  full[path.size()] = '/';
  std::memcpy(full + path.size() + 1, file.data(), file.size());
  full[path.size() + 1 + file.size()] = '\0';
  return UniqueFd(::openat(dir_fd, full, O_RDONLY | O_CLOEXEC | O_NOCTTY | flags));
}

// Reads "<path>/stat" under dir_fd.
std::optional<StatLine> read_stat(int dir_fd, std::string_view path) {
  const UniqueFd fd = open_under(dir_fd, path, "stat");
  if (!fd) return std::nullopt;
  return read_stat_fd(fd.get());
}

// The name in a comm file, read from its start into buffer: read again through the same
// descriptor, /proc makes it afresh. Far cheaper for the kernel than a stat line.
std::optional<std::string_view> read_comm_fd(int fd, std::span<char> buffer) {
  ssize_t got;
  do {
    got = ::pread(fd, buffer.data(), buffer.size(), 0);
  } while (got < 0 && errno == EINTR);
  // A comm file is the name and a newline, never empty, and fits in one read.
  if (got <= 0 || static_cast<std::size_t>(got) == buffer.size()) return std::nullopt;
  std::string_view name(buffer.data(), static_cast<std::size_t>(got));
  if (name.back() == '\n') name.remove_suffix(1);
  return name;
}

// The whole of a small file under dir_fd, or nothing.
std::optional<std::string> read_small_file(int dir_fd, const char* name) {
  const UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got == 0) return text;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

// The number at the start of text, which must end there or at a blank.
std::optional<std::uint64_t> leading_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  if (end != text.data() + text.size() && *end != ' ' && *end != '\n') return std::nullopt;
  return value;
}

std::uint64_t ticks_per_second() {
  static const std::uint64_t ticks = [] {
    const long value = ::sysconf(_SC_CLK_TCK);
    return value > 0 ? static_cast<std::uint64_t>(value) : std::uint64_t{100};
  }();
  return ticks;
}

std::size_t fd_budget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return kMaxKeptFds;
  return static_cast<std::size_t>(std::min(limit.rlim_cur / kKeptFdShare, kMaxKeptFds));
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
  const std::optional<std::uint64_t> start_time = leading_number(rest.substr(1));
  if (!start_time) return std::nullopt;
  stat.start_time = *start_time;
  return stat;
}

std::optional<TaskCounters> read_task_counters(int root_fd) {
  const std::optional<std::string> stat = read_small_file(root_fd, "stat");
  const std::optional<std::string> loadavg = read_small_file(root_fd, "loadavg");
  if (!stat || !loadavg) return std::nullopt;
  constexpr std::string_view kCreated = "\nprocesses ";
  const std::size_t created_at = stat->find(kCreated);
  // "0.00 0.01 0.05 2/345 6789": the divisor is the number of tasks.
  const std::size_t slash = loadavg->find('/');
  if (created_at == std::string::npos || slash == std::string::npos) return std::nullopt;
  const auto created = leading_number(std::string_view(*stat).substr(created_at + kCreated.size()));
  const auto existing = leading_number(std::string_view(*loadavg).substr(slash + 1));
  if (!created || !existing) return std::nullopt;
  return TaskCounters{*created, *existing};
}

std::optional<std::uint64_t> read_uptime_ticks(int root_fd) {
  const std::optional<std::string> uptime = read_small_file(root_fd, "uptime");
  if (!uptime) return std::nullopt;
  // "12345.67 54321.00": seconds since boot with two decimals.
  const std::string_view text(*uptime);
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  const std::string_view rest(end, static_cast<std::size_t>(text.data() + text.size() - end));
  std::uint64_t hundredths = 0;
  if (rest.size() >= 3 && rest[0] == '.' && rest[1] >= '0' && rest[1] <= '9' && rest[2] >= '0' &&
      rest[2] <= '9') {
    hundredths = static_cast<std::uint64_t>((rest[1] - '0') * 10 + (rest[2] - '0'));
  }
  const std::uint64_t ticks = ticks_per_second();
  return seconds * ticks + hundredths * ticks / 100;
}

ProcessTable::ProcessTable(std::filesystem::path root, GameMatcher matcher)
    : root_(std::move(root)),
      matcher_(std::move(matcher)),
      fd_budget_(fd_budget()),
      root_buffer_(kRootBufferSize),
      task_buffer_(kTaskBufferSize) {
  refresh();
}

std::optional<std::size_t> ProcessTable::running_game() const {
  if (entries_with_game_ == 0) return std::nullopt;
  for (const auto& [id, entry] : entries_) {
    if (entry.game) return entry.game;
  }
  return std::nullopt;
}

void ProcessTable::refresh() {
  ++refreshes_;
  if (!root_fd_) {
    // O_CLOEXEC: the other thread may start a child at any moment.
    root_fd_.reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  std::optional<TaskCounters> counters;
  bool must_list = true;
  if (root_fd_) {
    // Taken before listing: whatever happens during the listing moves them for the next look.
    counters = read_task_counters(root_fd_.get());
    must_list = !counters || counters != counters_ || listing_incomplete_;
  }
  if (must_list || !young_.empty()) {
    uptime_ = root_fd_ ? read_uptime_ticks(root_fd_.get()) : std::nullopt;
  }
  if (must_list) {
    counters_ = counters;
    list();
  }
  if (!young_.empty()) reread_young();
}

bool ProcessTable::is_young(const Entry& entry) const noexcept {
  return uptime_ && entry.start_time + kYoungSeconds * ticks_per_second() > *uptime_;
}

void ProcessTable::reread_young() {
  std::erase_if(young_, [&](pid_t id) {
    const auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.young) return true;
    Entry& entry = it->second;
    if (!is_young(entry)) {
      entry.young = false;
      close_comm_fd(entry);
      return true;
    }
    if (entry.read_at == refreshes_) return false;
    // Kept open while young, as far as the budget allows: a path walk costs more than the read.
    // Past the budget the file is opened for this read alone.
    UniqueFd once;
    if (!entry.comm_fd) {
      once = open_comm(id, entry);
      if (!once) return false;
      keep(entry.comm_fd, once);
    }
    char buffer[64];
    const std::optional<std::string_view> name =
        read_comm_fd(once ? once.get() : entry.comm_fd.get(), buffer);
    // Gone: the listing that its end brings on settles it.
    if (!name) {
      close_comm_fd(entry);
      return false;
    }
    entry.read_at = refreshes_;
    if (*name != entry.name) set_name(entry, std::string(*name));
    return false;
  });
}

UniqueFd ProcessTable::open_comm(pid_t id, const Entry& entry) const {
  // "<pid>" or "<pid>/task/<tid>".
  char path[32];
  const auto written = entry.process == id
                           ? std::snprintf(path, sizeof path, "%d", static_cast<int>(id))
                           : std::snprintf(path, sizeof path, "%d/task/%d",
                                           static_cast<int>(entry.process), static_cast<int>(id));
  if (written <= 0 || static_cast<std::size_t>(written) >= sizeof path) return UniqueFd();
  const std::string_view path_text(path, static_cast<std::size_t>(written));
  UniqueFd comm = open_under(root_fd_.get(), path_text, "comm");
  if (!comm) return UniqueFd();
  // Opened first, the comm file belongs to the entry's task if the stat file read after it
  // still shows that task's start time: its id cannot have been reused while it lived.
  const std::optional<StatLine> stat = read_stat(root_fd_.get(), path_text);
  if (!stat || stat->start_time != entry.start_time) return UniqueFd();
  return comm;
}

void ProcessTable::set_name(Entry& entry, std::string name) {
  entry.key = match_key(name);
  entry.name = std::move(name);
  if (entry.game) --entries_with_game_;
  entry.game = matcher_.match(entry.key);
  if (entry.game) ++entries_with_game_;
}

void ProcessTable::note_age(pid_t id, Entry& entry) {
  const bool young = is_young(entry);
  if (young && !entry.young) young_.push_back(id);
  entry.young = young;
}

void ProcessTable::list() {
  ++last_listing_;
  seen_count_ = 0;
  listing_incomplete_ = false;
  bool listed = false;
  if (root_fd_ && ::lseek(root_fd_.get(), 0, SEEK_SET) == 0) {
    listed = for_each_dirent(root_fd_.get(), root_buffer_, [&](std::string_view name, ino_t inode) {
      const std::optional<pid_t> pid = parse_id(name);
      if (!pid) return;
      Entry* process = visit(root_fd_.get(), name, *pid, *pid, inode);
      list_threads(process, name, *pid);
    });
  }
  if (!listed) {
    // Open it afresh at the next refresh, which lists again.
    root_fd_.reset();
    counters_.reset();
  }
  if (seen_count_ != entries_.size()) {
    std::erase_if(entries_, [&](const auto& item) {
      if (item.second.listed_in == last_listing_) return false;
      if (item.second.game) --entries_with_game_;
      if (item.second.task_dir) --open_fds_;
      if (item.second.comm_fd) --open_fds_;
      return true;
    });
  }
}

void ProcessTable::list_threads(Entry* process, std::string_view pid_text, pid_t pid) {
  int task_fd = -1;
  if (process && process->task_dir) {
    if (::lseek(process->task_dir.get(), 0, SEEK_SET) == 0) {
      task_fd = process->task_dir.get();
    } else {
      close_task_dir(*process);
    }
  }
  UniqueFd opened;
  if (task_fd < 0) {
    opened = open_under(root_fd_.get(), pid_text, "task", O_DIRECTORY);
    if (!opened) {
      listing_incomplete_ = true;
      return;
    }
    task_fd = opened.get();
    if (process) keep(process->task_dir, opened);
  }
  const bool listed =
      for_each_dirent(task_fd, task_buffer_, [&](std::string_view name, ino_t inode) {
        const std::optional<pid_t> tid = parse_id(name);
        // The main thread is the process's own entry.
        if (tid && *tid != pid) visit(task_fd, name, *tid, pid, inode);
      });
  if (!listed) listing_incomplete_ = true;
}

ProcessTable::Entry* ProcessTable::visit(int dir_fd, std::string_view id_text, pid_t id,
                                         pid_t process, ino_t inode) {
  auto [it, inserted] = entries_.try_emplace(id);
  Entry& entry = it->second;
  if (entry.listed_in == last_listing_) return &entry;
  if (inserted || entry.inode != inode) {
    // A new directory: the same task seen again after the kernel dropped its cached inode, or
    // another task under a reused id. The start time tells which.
    std::optional<StatLine> stat = read_stat(dir_fd, id_text);
    if (!stat) {
      // Left unmarked, it drops out at the end of the listing; the next refresh lists again.
      listing_incomplete_ = true;
      return nullptr;
    }
    if (inserted || entry.start_time != stat->start_time || entry.young) {
      entry.start_time = stat->start_time;
      entry.process = process;
      set_name(entry, std::move(stat->name));
    }
    entry.read_at = refreshes_;
    note_age(id, entry);
    // Descriptors kept open belong to the old directory.
    close_task_dir(entry);
    close_comm_fd(entry);
    entry.inode = inode;
  }
  entry.listed_in = last_listing_;
  ++seen_count_;
  return &entry;
}

void ProcessTable::keep(UniqueFd& slot, UniqueFd& fd) noexcept {
  if (open_fds_ >= fd_budget_) return;
  slot = std::move(fd);
  ++open_fds_;
}

void ProcessTable::close_task_dir(Entry& entry) noexcept {
  if (!entry.task_dir) return;
  entry.task_dir.reset();
  --open_fds_;
}

void ProcessTable::close_comm_fd(Entry& entry) noexcept {
  if (!entry.comm_fd) return;
  entry.comm_fd.reset();
  --open_fds_;
}

}  // namespace qu4rn
