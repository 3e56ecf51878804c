// send_failure_notice over sd-bus.
#include "feedback/failure_notice.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>

namespace qu4rn {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kAppName = "qu4rn-companion";
constexpr const char* kIcon = "dialog-error";

struct BusClose {
  void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
// The error and the reply of one call, freed on every way out.
struct Call {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
};

// Whether the server reads markup in bodies: then a reason's "<" or "&" must not read as markup.
bool reads_body_markup(sd_bus* bus) {
  Call call;
  if (sd_bus_call_method(bus, kService, kPath, kService, "GetCapabilities", &call.error,
                         &call.reply, "") < 0 ||
      sd_bus_message_enter_container(call.reply, 'a', "s") < 0) {
    return false;
  }
  const char* capability = nullptr;
  while (sd_bus_message_read(call.reply, "s", &capability) > 0) {
    if (std::string_view(capability) == "body-markup") return true;
  }
  return false;
}

}  // namespace

std::string escape_markup(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped.push_back(c);
    }
  }
  return escaped;
}

bool send_failure_notice(std::string_view reason, std::chrono::milliseconds timeout) noexcept {
  try {
    sd_bus* opened = nullptr;
    if (sd_bus_open_user(&opened) < 0) return false;
    const std::unique_ptr<sd_bus, BusClose> bus(opened);
    const auto usec = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
    if (sd_bus_set_method_call_timeout(bus.get(), usec) < 0) return false;

    const std::string body =
        reads_body_markup(bus.get()) ? escape_markup(reason) : std::string(reason);
    const std::string summary(kFailureSummary);
    Call call;
    // Transient: a note of the moment, not kept once it has been shown.
    const int sent =
        sd_bus_call_method(bus.get(), kService, kPath, kService, "Notify", &call.error, &call.reply,
                           "susssasa{sv}i", kAppName, std::uint32_t{0}, kIcon, summary.c_str(),
                           body.c_str(), 0u, 1u, "transient", "b", 1, std::int32_t{-1});
    return sent >= 0;
  } catch (...) {
    // Out of memory for the texts: no notification.
    return false;
  }
}

}  // namespace qu4rn
