// A private dbus-daemon for the tests.
#include "session_bus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <stdexcept>

namespace qu4rn::testing {

namespace fs = std::filesystem;

// Runs a dbus-daemon in a temporary folder that holds its configuration, socket and log. The
// constructor writes the configuration, starts the daemon and returns once the socket exists; from
// then on address_ can be handed to children. The destructor ends and collects the daemon before
// the folder itself is removed.
SessionBus::SessionBus() {
  // Others may reach the socket inside.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  const fs::path socket = dir_ / "bus";
  address_ = "unix:path=" + socket.string();
  write_file(dir_ / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>" +
                 address_ +
                 "</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow user=\"*\"/>\n"
                 "    <allow send_destination=\"*\"/>\n"
                 "    <allow receive_sender=\"*\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n");
  ProcessLaunch launch;
  // With --nofork the started process stays the daemon itself, so pid_ is the right one to signal
  // and collect.
  launch.argv = {"dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()};
  const int log = ::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  launch.out = log;
  launch.err = log;
  pid_ = start_process(launch);
  ::close(log);
  if (!wait_until([&] { return fs::exists(socket); }, 20s)) {
    ::kill(pid_, SIGKILL);
    // A constructor that throws gets no destructor call, so the daemon is collected here; the log
    // is read before dir_ goes.
    wait_status(pid_);
    throw std::runtime_error("the session bus did not start: " + read_file(dir_ / "log"));
  }
}

SessionBus::~SessionBus() {
  ::kill(pid_, SIGTERM);
  wait_status(pid_);
}

}  // namespace qu4rn::testing
