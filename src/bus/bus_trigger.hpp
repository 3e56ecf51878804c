// The screenshot method on the user's session bus: a second trigger, for games in Wayland windows,
// whose key presses never reach X RECORD.
#pragma once

#include <functional>
#include <stop_token>
#include <string_view>

namespace qu4rn {

inline constexpr const char* kBusName = "org.qu4rn.Companion";
inline constexpr const char* kBusPath = "/org/qu4rn/Companion";
inline constexpr const char* kBusInterface = "org.qu4rn.Companion";
inline constexpr const char* kTakeScreenshot = "TakeScreenshot";
inline constexpr std::string_view kBusFailed = "Failed to offer TakeScreenshot on the session bus";

// Offers kTakeScreenshot, under the name kBusName, on the user's session bus until stop is
// requested. Each call from the user who runs the companion runs press on this thread and is
// answered once press returns; calls from other users are refused. Without a session bus it
// returns at once and says nothing: the Home key works without it. Other failures (the name is
// taken, the bus goes away) are reported on standard error as kBusFailed and end it.
void run_bus_trigger(const std::function<void()>& press, std::stop_token stop);

}  // namespace qu4rn
