// SIGINT and SIGTERM through a signalfd, ended workers through an eventfd.
#include "core/shutdown.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include "core/failure.hpp"

namespace qu4rn {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Shutdown::Shutdown() {
  const sigset_t set = stop_signals();
  if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
    fail_os(kShutdownFailed, error);
  }
  signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!signals_) fail_os(kShutdownFailed, errno);
  ended_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!ended_) fail_os(kShutdownFailed, errno);
}

void Shutdown::worker_ended() noexcept {
  const std::uint64_t one = 1;
  // Cannot overflow: a handful of workers add one each.
  while (::write(ended_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool Shutdown::wait(unsigned workers) noexcept {
  std::uint64_t ended = 0;
  while (ended < workers) {
    std::array<pollfd, 2> fds{pollfd{signals_.get(), POLLIN, 0}, pollfd{ended_.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      // Nothing can be waited for any more: stop as if asked to, ending the dummy window.
      report(kShutdownFailed, describe_os_error(errno));
      return true;
    }
    if ((fds[0].revents & POLLIN) != 0) return true;
    std::uint64_t count = 0;
    if ((fds[1].revents & POLLIN) != 0 && ::read(ended_.get(), &count, sizeof count) > 0) {
      ended += count;
    }
  }
  return false;
}

}  // namespace qu4rn
