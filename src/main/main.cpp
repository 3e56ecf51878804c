// qu4rn-companion: load the configuration, then run game detection and the screenshot key
// listener until the process is killed; should both of them end, the exit status is a failure.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "config/active_game_slot.hpp"
#include "config/config.hpp"
#include "core/console.hpp"
#include "core/failure.hpp"
#include "detection/systemchecker.hpp"
#include "feedback/feedback.hpp"
#include "keys/key_listener.hpp"
#include "screenshot/callback.hpp"

namespace {

constexpr int kStartupFailed = 101;
// Both workers are meant to run for ever. Not 101, which tells the service manager that a
// restart cannot help: this may be a passing fault.
constexpr int kWorkersEnded = 1;
constexpr std::string_view kSpawnFailed = "failed to spawn thread";
constexpr std::string_view kStartFailed = "Failed to start";

// A failure ends only the detection thread; the listener goes on.
void run_detection(std::shared_ptr<const qu4rn::MainConfig> config,
                   std::shared_ptr<qu4rn::ActiveGameSlot> slot) {
  try {
    qu4rn::systemchecker_loop(*config, *slot);
  } catch (const qu4rn::Failure& failure) {
    qu4rn::report(failure);
  } catch (const std::exception& error) {
    qu4rn::report("Game detection failed", error.what());
  }
}

void run_listener(std::shared_ptr<const qu4rn::MainConfig> config,
                  std::shared_ptr<qu4rn::ActiveGameSlot> slot) {
  try {
    // The capture facility lives as long as the listener, so its shared memory is kept.
    qu4rn::LazyCapture capture;
    // Its threads start here, at the listener's priority, not the save's lower one.
    qu4rn::Feedback feedback({.shutter_sound = config->companion.screenshot_sound,
                              .failure_notices = config->companion.notify_failures});
    qu4rn::run_key_listener([&config, &slot, &capture, &feedback](qu4rn::InputEvent event) {
      qu4rn::callback(std::move(event), *config, *slot, capture, feedback);
    });
  } catch (const qu4rn::Failure& failure) {
    qu4rn::report(failure);
  } catch (const std::exception& error) {
    qu4rn::report("Key listener failed", error.what());
  }
}

std::thread start_thread(void (*body)(std::shared_ptr<const qu4rn::MainConfig>,
                                      std::shared_ptr<qu4rn::ActiveGameSlot>),
                         const std::shared_ptr<const qu4rn::MainConfig>& config,
                         const std::shared_ptr<qu4rn::ActiveGameSlot>& slot) {
  try {
    return std::thread(body, config, slot);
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

  std::shared_ptr<const qu4rn::MainConfig> config;
  try {
    config = std::make_shared<const qu4rn::MainConfig>(qu4rn::MainConfig::load());
    qu4rn::say("Welcome to the linux Qu4rn companion software!");
  } catch (const qu4rn::Failure& failure) {
    qu4rn::report(failure);
    return kStartupFailed;
  } catch (const std::bad_alloc&) {
    qu4rn::report(kStartFailed, qu4rn::describe_os_error(ENOMEM));
    return kStartupFailed;
  }
  auto slot = std::make_shared<qu4rn::ActiveGameSlot>();

  std::thread detection = start_thread(run_detection, config, slot);
  std::thread listener = start_thread(run_listener, config, slot);
  detection.join();
  listener.join();
  return kWorkersEnded;
}
