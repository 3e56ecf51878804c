// A dummy window program that an earlier run of the companion left running in the client's
// prefix (that run was killed or crashed), found so that no second one starts beside it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "config/config.hpp"
#include "core/unique_fd.hpp"
#include "detection/process_table.hpp"

namespace qu4rn {

class RunningDummy {
 public:
  RunningDummy(pid_t pid, UniqueFd folder) noexcept : pid_(pid), folder_(std::move(folder)) {}

  pid_t pid() const noexcept { return pid_; }
  // SIGTERM to exactly the process that was found, through its /proc folder, which stays bound
  // to it: never to a process that took its id over.
  void terminate() const noexcept;

 private:
  pid_t pid_;
  UniqueFd folder_;
};

// A process of the table, under proc_root, that is a dummy window of this companion's prefix:
// it belongs to this user and is no child of this process, its environment sets WINEPREFIX to
// exactly companion.qu4rn_wineprefix, and one argument of its command line is exactly a game's
// path_to_dummy, as the loader's argument and as the command line Wine gives the program.
std::optional<RunningDummy> find_running_dummy(const std::filesystem::path& proc_root,
                                               const ProcessTable& table, const MainConfig& config);

}  // namespace qu4rn
