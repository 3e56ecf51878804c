// A small RAII face over sd-bus: a session bus connection, messages, calls with a timeout, and
// signals waited for with a deadline.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace qu4rn {

// A method call answered with a D-Bus error; what() is "name: message".
class DbusCallError : public std::runtime_error {
 public:
  DbusCallError(std::string name, const std::string& message)
      : std::runtime_error(name + ": " + message), name_(std::move(name)) {}
  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
};

struct DbusMessageUnref {
  void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};
using DbusMessage = std::unique_ptr<sd_bus_message, DbusMessageUnref>;

struct DbusSlotUnref {
  void operator()(sd_bus_slot* slot) const noexcept { sd_bus_slot_unref(slot); }
};
// A subscription; it ends when the slot goes.
using DbusSlot = std::unique_ptr<sd_bus_slot, DbusSlotUnref>;

class DbusConnection {
 public:
  // The user's session bus ($DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus).
  // Throws std::runtime_error with the reason.
  static DbusConnection open_session();

  sd_bus* get() const noexcept { return bus_.get(); }
  std::string unique_name() const;

  // A method call to fill with append(); throws std::runtime_error.
  DbusMessage method_call(const char* destination, const char* path, const char* interface,
                          const char* member) const;
  // Sends call and waits up to timeout for the reply. Throws DbusCallError for an error reply
  // (a timeout is org.freedesktop.DBus.Error.Timeout or NoReply).
  DbusMessage call(const DbusMessage& call, std::chrono::milliseconds timeout) const;

  // Keeps the first message of a signal that matches, from the moment of subscription.
  class SignalCatch {
   public:
    SignalCatch() = default;
    SignalCatch(const SignalCatch&) = delete;
    SignalCatch& operator=(const SignalCatch&) = delete;
    const DbusMessage& message() const noexcept { return message_; }

   private:
    friend class DbusConnection;
    static int on_signal(sd_bus_message* message, void* data, sd_bus_error*);
    DbusSlot slot_;
    DbusMessage message_;
  };
  // Subscribes to a signal; the catch must stay where it is while subscribed.
  void catch_signal(SignalCatch& into, const char* sender, const char* path, const char* interface,
                    const char* member) const;

  // Handles incoming messages until done() holds or timeout passes; returns done().
  bool process_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

 private:
  struct Unref {
    void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
  };
  explicit DbusConnection(sd_bus* bus) : bus_(bus) {}
  std::unique_ptr<sd_bus, Unref> bus_;
};

// Throws std::runtime_error with what and the errno text of a negative sd-bus result.
void check_dbus(int result, const char* what);

}  // namespace qu4rn
