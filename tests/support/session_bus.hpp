// A private session bus: a dbus-daemon of its own, on a socket in a folder of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "support.hpp"

namespace qu4rn::testing {

class SessionBus {
 public:
  // Starts the daemon and waits until its socket is there. Every user may connect, so that a
  // test can call as another user; what a program lets them do is its own affair. Throws
  // std::runtime_error when it does not start.
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // "unix:path=..."
  const std::string& address() const { return address_; }
  // {"DBUS_SESSION_BUS_ADDRESS", address()}, for a child's environment.
  std::pair<std::string, std::string> env() const { return {"DBUS_SESSION_BUS_ADDRESS", address_}; }

 private:
  TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace qu4rn::testing
