// The bus trigger over sd-bus: one object, one method, a poll loop that a stop wakes.
#include "bus/bus_trigger.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "core/failure.hpp"
#include "core/unique_fd.hpp"

namespace qu4rn {
namespace {

struct BusUnref {
  void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const noexcept { sd_bus_slot_unref(slot); }
};
struct CredsUnref {
  void operator()(sd_bus_creds* creds) const noexcept { sd_bus_creds_unref(creds); }
};

// The caller's user as the bus daemon knows it from the caller's socket. Nothing is read from
// /proc, where the caller's pid may already belong to another process.
bool is_own_user(sd_bus_message* call) {
  sd_bus_creds* raw = nullptr;
  if (sd_bus_query_sender_creds(call, SD_BUS_CREDS_UID | SD_BUS_CREDS_EUID, &raw) < 0) {
    return false;
  }
  const std::unique_ptr<sd_bus_creds, CredsUnref> creds(raw);
  uid_t uid = 0;
  if (sd_bus_creds_get_euid(creds.get(), &uid) < 0 && sd_bus_creds_get_uid(creds.get(), &uid) < 0) {
    return false;
  }
  return uid == ::geteuid();
}

int take_screenshot(sd_bus_message* call, void* press, sd_bus_error* error) {
  // A session bus may let other users in (a shared policy, a bus over TCP): only the user whose
  // screen this is may capture it.
  if (!is_own_user(call)) {
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED,
                            "only the user who runs the companion may take screenshots");
  }
  try {
    (*static_cast<const std::function<void()>*>(press))();
  } catch (const std::exception& failure) {
    return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, failure.what());
  }
  return sd_bus_reply_method_return(call, "");
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD(kTakeScreenshot, "", "", take_screenshot, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Milliseconds until sd-bus's next deadline, for poll; -1 for none.
int poll_timeout(sd_bus* bus) {
  std::uint64_t deadline = 0;
  if (sd_bus_get_timeout(bus, &deadline) < 0 || deadline == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t now_usec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                                 static_cast<std::uint64_t>(now.tv_nsec) / 1000;
  if (deadline <= now_usec) return 0;
  // Rounded up, so that the deadline has passed when poll returns.
  const std::uint64_t wait = (deadline - now_usec + 999) / 1000;
  return wait > 60'000 ? 60'000 : static_cast<int>(wait);
}

void fail_bus(std::string_view what, int result) {
  report(kBusFailed, std::string(what) + ": " + describe_os_error(-result));
}

}  // namespace

void run_bus_trigger(const std::function<void()>& press, std::stop_token stop) {
  sd_bus* raw_bus = nullptr;
  // No session bus: nothing to offer, and nothing wrong.
  if (sd_bus_open_user(&raw_bus) < 0) return;
  const std::unique_ptr<sd_bus, BusUnref> bus(raw_bus);

  sd_bus_slot* raw_slot = nullptr;
  if (const int result =
          sd_bus_add_object_vtable(bus.get(), &raw_slot, kBusPath, kBusInterface, kVtable,
                                   const_cast<std::function<void()>*>(&press));
      result < 0) {
    fail_bus("cannot add the object", result);
    return;
  }
  const std::unique_ptr<sd_bus_slot, SlotUnref> object(raw_slot);
  // Not queued and not replaceable: a second companion on the same bus is told so at once.
  if (const int result = sd_bus_request_name(bus.get(), kBusName, 0); result < 0) {
    if (result == -EEXIST) {
      report(kBusFailed, std::string(kBusName) + " is taken: is another companion running?");
    } else {
      fail_bus(std::string("cannot take the name ") + kBusName, result);
    }
    return;
  }

  const UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    fail_bus("cannot make an eventfd", -errno);
    return;
  }
  const std::stop_callback on_stop(stop, [&wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake.get(), &one, sizeof one);
  });
  while (!stop.stop_requested()) {
    int result = 0;
    while ((result = sd_bus_process(bus.get(), nullptr)) > 0) {
    }
    if (result < 0) {
      fail_bus("the connection ended", result);
      return;
    }
    const int events = sd_bus_get_events(bus.get());
    if (events < 0) {
      fail_bus("the connection ended", events);
      return;
    }
    std::array<pollfd, 2> fds{pollfd{sd_bus_get_fd(bus.get()), static_cast<short>(events), 0},
                              pollfd{wake.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), poll_timeout(bus.get())) < 0 && errno != EINTR) {
      fail_bus("cannot wait for calls", -errno);
      return;
    }
  }
}

}  // namespace qu4rn
