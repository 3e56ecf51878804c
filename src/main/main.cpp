// qu4rn-companion: load the configuration, then run game detection, the screenshot key listener
// and the bus trigger until SIGINT or SIGTERM; should detection and the listener both end on
// their own, the exit status is a failure.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "bus/bus_trigger.hpp"
#include "capture/capture.hpp"
#include "config/active_game_slot.hpp"
#include "config/config.hpp"
#include "core/console.hpp"
#include "core/failure.hpp"
#include "core/shutdown.hpp"
#include "detection/systemchecker.hpp"
#include "feedback/feedback.hpp"
#include "keys/key_listener.hpp"
#include "screenshot/press.hpp"

namespace {

constexpr int kStartupFailed = 101;
// Both workers are meant to run for ever. Not 101, which tells the service manager that a
// restart cannot help: this may be a passing fault.
constexpr int kWorkersEnded = 1;
// Asked to stop, and stopped with the dummy window ended: a clean stop for a service manager.
constexpr int kStopped = 0;
constexpr std::string_view kSpawnFailed = "failed to spawn thread";
constexpr std::string_view kStartFailed = "Failed to start";

using Config = std::shared_ptr<const qu4rn::MainConfig>;
using Slot = std::shared_ptr<qu4rn::ActiveGameSlot>;

// A failure ends only the detection thread; the listener goes on. On stop it ends the dummy.
void run_detection(Config config, Slot slot, std::stop_token stop) {
  try {
    qu4rn::systemchecker_loop(*config, *slot, stop);
  } catch (const qu4rn::Failure& failure) {
    qu4rn::report(failure);
  } catch (const std::exception& error) {
    qu4rn::report("Game detection failed", error.what());
  }
}

// Key presses from the display's recording: Home is a press.
void run_listener(qu4rn::ScreenshotPress& press, std::stop_token stop) {
  try {
    qu4rn::run_key_listener(
        [&press](qu4rn::InputEvent event) {
          if (qu4rn::is_screenshot_press(event)) press.press();
        },
        stop,
        // Recording on a display again, perhaps a new server: the capture connects afresh.
        [&press] { press.reconnect(); });
  } catch (const qu4rn::Failure& failure) {
    qu4rn::report(failure);
  } catch (const std::exception& error) {
    qu4rn::report("Key listener failed", error.what());
  }
}

// A call of the bus method is a press of Home.
void run_bus(qu4rn::ScreenshotPress& press, std::stop_token stop) {
  try {
    qu4rn::run_bus_trigger([&press] { press.press(); }, stop);
  } catch (const std::exception& error) {
    qu4rn::report(qu4rn::kBusFailed, error.what());
  }
}

template <class Body>
std::thread start_thread(Body body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& error) {
    qu4rn::report(kSpawnFailed, qu4rn::describe_os_error(error.code().value()));
    // A thread that did start ends with the process; there is nothing to clean up.
    std::_Exit(kStartupFailed);
  }
}

}  // namespace

int main() {
  qu4rn::guard_standard_streams();
  // A reader that went away must show as a failed write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  Config config;
  std::unique_ptr<qu4rn::Shutdown> shutdown;
  try {
    config = std::make_shared<const qu4rn::MainConfig>(qu4rn::MainConfig::load());
    // Before any thread starts, so that every thread inherits the blocked signals.
    shutdown = std::make_unique<qu4rn::Shutdown>();
    qu4rn::say("Welcome to the linux Qu4rn companion software!");
  } catch (const qu4rn::Failure& failure) {
    qu4rn::report(failure);
    return kStartupFailed;
  } catch (const std::bad_alloc&) {
    qu4rn::report(kStartFailed, qu4rn::describe_os_error(ENOMEM));
    return kStartupFailed;
  }
  qu4rn::report_missing_screenshot_permission();
  auto slot = std::make_shared<qu4rn::ActiveGameSlot>();
  // Its threads start here, at normal priority, not the save's lower one.
  qu4rn::Feedback feedback({.shutter_sound = config->companion.screenshot_sound,
                            .failure_notices = config->companion.notify_failures});
  // The one entry of every press; the saves still queued are done when it goes.
  qu4rn::ScreenshotPress press(*config, *slot, feedback);
  std::stop_source stop;

  std::thread detection = start_thread([&, token = stop.get_token()] {
    run_detection(config, slot, token);
    shutdown->worker_ended();
  });
  std::thread listener = start_thread([&, token = stop.get_token()] {
    run_listener(press, token);
    shutdown->worker_ended();
  });
  std::thread bus = start_thread([&, token = stop.get_token()] { run_bus(press, token); });

  // Detection and the listener are meant to run for ever; the bus trigger may have no bus.
  const bool signalled = shutdown->wait(2);
  stop.request_stop();
  detection.join();
  bus.join();
  listener.join();
  return signalled ? kStopped : kWorkersEnded;
}
