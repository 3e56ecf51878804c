// The sd-bus wrapper: every sd-bus object owned, every negative result turned into an error.
#include "capture/wayland/dbus.hpp"

#include <cstdlib>
#include <string>

#include "core/failure.hpp"

namespace qu4rn {
namespace {

struct ErrorFree {
  sd_bus_error* error;
  // The error's strings live on the heap once sd-bus fills it in; freeing them in a destructor
  // covers the path where call() throws as well.
  ~ErrorFree() { sd_bus_error_free(error); }
};

// Where sd_bus_open_user looks for the session bus, for reports.
std::string session_bus_address() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return std::string(runtime) + "/bus";
  return "neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set";
}

std::uint64_t to_usec(std::chrono::milliseconds timeout) {
  // Zero is never passed on, since sd_bus_call takes it as its default timeout. A spent timeout
  // becomes 1 µs instead, and 10 s becomes 10000000.
  return timeout.count() > 0 ? static_cast<std::uint64_t>(timeout.count()) * 1000 : 1;
}

}  // namespace

void check_dbus(int result, const char* what) {
  // sd-bus returns errors as negated errno values, so the sign is turned back before the text is
  // looked up; zero and positive results pass.
  if (result < 0) throw std::runtime_error(std::string(what) + ": " + describe_os_error(-result));
}

DbusConnection DbusConnection::open_session() {
  sd_bus* bus = nullptr;
  const int result = sd_bus_open_user(&bus);
  if (result < 0) {
    throw std::runtime_error("cannot connect to the session bus (" + session_bus_address() +
                             "): " + describe_os_error(-result));
  }
  return DbusConnection(bus);
}

std::string DbusConnection::unique_name() const {
  const char* name = nullptr;
  check_dbus(sd_bus_get_unique_name(bus_.get(), &name), "no name on the session bus");
  // The string belongs to the bus; the returned copy outlives the connection.
  return name;
}

DbusMessage DbusConnection::method_call(const char* destination, const char* path,
                                        const char* interface, const char* member) const {
  sd_bus_message* message = nullptr;
  check_dbus(
      sd_bus_message_new_method_call(bus_.get(), &message, destination, path, interface, member),
      "cannot make a D-Bus call");
  return DbusMessage(message);
}

DbusMessage DbusConnection::call(const DbusMessage& call, std::chrono::milliseconds timeout) const {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ErrorFree free_error{&error};
  sd_bus_message* reply = nullptr;
  const int result = sd_bus_call(bus_.get(), call.get(), to_usec(timeout), &error, &reply);
  if (result < 0) {
    // An error with a name becomes a DbusCallError, which copies the strings before free_error
    // runs. Otherwise check_dbus throws, as result is negative here.
    if (sd_bus_error_is_set(&error)) {
      throw DbusCallError(error.name, error.message != nullptr ? error.message : "");
    }
    check_dbus(result, "the D-Bus call failed");
  }
  return DbusMessage(reply);
}

int DbusConnection::SignalCatch::on_signal(sd_bus_message* message, void* data, sd_bus_error*) {
  auto* into = static_cast<SignalCatch*>(data);
  // The extra reference keeps the message alive after the callback returns. Later matches are
  // ignored, so message() does not change once set.
  if (!into->message_) into->message_.reset(sd_bus_message_ref(message));
  return 0;
}

void DbusConnection::catch_signal(SignalCatch& into, const char* sender, const char* path,
                                  const char* interface, const char* member) const {
  sd_bus_slot* slot = nullptr;
  // sd-bus keeps the address of into as callback data, which is why a SignalCatch can be neither
  // copied nor moved.
  check_dbus(sd_bus_match_signal(bus_.get(), &slot, sender, path, interface, member,
                                 &SignalCatch::on_signal, &into),
             "cannot subscribe to a D-Bus signal");
  into.slot_.reset(slot);
}

bool DbusConnection::process_until(const std::function<bool()>& done,
                                   std::chrono::milliseconds timeout) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // One call handles at most one message. done() is asked after each, and the loop goes on
    // without waiting while messages are queued.
    const int handled = sd_bus_process(bus_.get(), nullptr);
    check_dbus(handled, "the session bus connection failed");
    if (done()) return true;
    if (handled > 0) continue;
    // Rounding up keeps a remainder such as 0.3 ms from counting as zero and ending the wait
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const int waited = sd_bus_wait(bus_.get(), to_usec(left));
    // A signal handler may interrupt the wait; that is no failure, and the next round works out
    // the time left again.
    if (waited != -EINTR) check_dbus(waited, "the session bus connection failed");
  }
}

}  // namespace qu4rn
