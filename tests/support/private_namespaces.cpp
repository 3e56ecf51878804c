// Test support: re-running a program in namespaces of its own, with a private /tmp.
#include "private_namespaces.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace qu4rn::testing {
namespace {

[[noreturn]] void run_in_namespace(int argc, char** argv, bool private_network) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::fprintf(stderr, "cannot find this program: %s\n", error.message().c_str());
    std::_Exit(125);
  }
  std::vector<std::string> args{"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
  // X servers' abstract sockets live in the network namespace.
  if (private_network) args.emplace_back("--net");
  args.emplace_back("--");
  args.push_back(self.string());
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> pointers;
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  ::execvp(pointers[0], pointers.data());
  std::fprintf(stderr, "cannot run in namespaces of its own: unshare: %s\n", std::strerror(errno));
  std::_Exit(125);
}

// Process 1 of the namespace: a /tmp of its own, so that X servers and wineservers started here
// neither see nor touch the lock files and sockets of those outside.
[[noreturn]] void be_init_of(pid_t work) {
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended < 0 && errno != EINTR) std::_Exit(125);
    if (ended != work) continue;
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
}

// The folders under /tmp that the tests need from outside: the build, the sources and TMPDIR,
// by the entry of /tmp that holds each.
std::set<std::string> outer_tmp_entries() {
  std::vector<std::filesystem::path> needed{QU4RN_BINARY, QU4RN_SOURCE_DIR};
  std::error_code error;
  needed.push_back(std::filesystem::read_symlink("/proc/self/exe", error));
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') {
    needed.emplace_back(tmpdir);
  }
  std::set<std::string> entries;
  for (const auto& path : needed) {
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
    if (error) continue;
    const std::filesystem::path inside = canonical.lexically_relative("/tmp");
    if (inside.empty() || *inside.begin() == ".." || *inside.begin() == ".") continue;
    entries.insert(inside.begin()->string());
  }
  return entries;
}

bool mount_private_tmp() {
  const std::set<std::string> keep = outer_tmp_entries();
  const int outer = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (outer < 0) return false;
  if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) return false;
  for (const std::string& entry : keep) {
    const std::string source = "/proc/self/fd/" + std::to_string(outer) + "/" + entry;
    const std::string target = "/tmp/" + entry;
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) return false;
    // A bind mount needs a target of the same kind.
    const int made = S_ISDIR(info.st_mode)
                         ? ::mkdir(target.c_str(), 0755)
                         : ::close(::open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    if (made != 0 ||
        ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return false;
    }
  }
  ::close(outer);
  return true;
}

}  // namespace

void enter_private_namespaces(int argc, char** argv, bool private_network) {
  if (::getpid() != 1) run_in_namespace(argc, argv, private_network);
  if (!mount_private_tmp()) {
    std::fprintf(stderr, "cannot mount a private /tmp: %s\n", std::strerror(errno));
    std::_Exit(125);
  }
  const pid_t work = ::fork();
  if (work < 0) std::_Exit(125);
  if (work > 0) be_init_of(work);
  // Ended with process 1, should that be killed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

}  // namespace qu4rn::testing
