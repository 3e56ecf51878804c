// A stand-in for Proton's wine64: writes its argv, WINEPREFIX and open descriptors into
// $QU4RN_STUB_LOG_DIR/launch-PID, then stays alive until it is killed (pkill -f Flight.exe finds
// it when an argument names Flight.exe).
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const char* log_dir = std::getenv("QU4RN_STUB_LOG_DIR");
  if (log_dir == nullptr) return 3;
  const std::string path = std::string(log_dir) + "/launch-" + std::to_string(::getpid());
  // Descriptors open before this program opened any of its own.
  std::vector<std::string> fds;
  if (DIR* listing = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != ".." && std::stoi(name) != ::dirfd(listing)) fds.push_back(name);
    }
    ::closedir(listing);
  }
  {
    std::ofstream log(path + ".tmp", std::ios::binary);
    for (int i = 0; i < argc; ++i) log << "argv=" << argv[i] << '\n';
    const char* prefix = std::getenv("WINEPREFIX");
    log << "WINEPREFIX=" << (prefix != nullptr ? prefix : "(unset)") << '\n';
    for (const std::string& fd : fds) log << "fd=" << fd << '\n';
  }
  // The log appears whole or not at all.
  if (std::rename((path + ".tmp").c_str(), path.c_str()) != 0) return 4;
  for (;;) ::pause();
}
