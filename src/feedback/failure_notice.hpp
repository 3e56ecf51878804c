// send_failure_notice: a desktop notification that a press failed, through
// org.freedesktop.Notifications on the session bus.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qu4rn {

inline constexpr std::string_view kFailureSummary = "Screenshot failed";
// How long each call to the notification server may take.
inline constexpr std::chrono::milliseconds kNoticeTimeout{5000};

// Shows a transient notification kFailureSummary with reason as its body and waits for the
// server's answer, each call at most timeout. False when there is no bus, no notification server
// or no answer in time; nothing is reported.
bool send_failure_notice(std::string_view reason,
                         std::chrono::milliseconds timeout = kNoticeTimeout) noexcept;

// text with "&", "<" and ">" as entities, for a server that reads markup in bodies.
std::string escape_markup(std::string_view text);

}  // namespace qu4rn
