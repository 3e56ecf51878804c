// bench_screenshot_gamescope: a Home press of the real binary on a real gamescope (nested on
// Xvfb, 1280x800, the screen of a gaming handheld), from the key to the complete PNG on disk
// (tagging aside: the file is linked into place once complete, before exiftool runs), beside
// gamescope's own screenshot (the root property set to the file written), in one run.
// Goal: a press within 1.5 s. Runs in namespaces of its own, as gamescope takes display :0.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/x11/gamescope_screenshot.hpp"
#include "fake_game.hpp"
#include "nested_gamescope.hpp"
#include "private_namespaces.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qu4rn::testing::Companion;
using qu4rn::testing::NestedGamescope;

constexpr int kRounds = 10;
constexpr double kGoalMs = 1500;

std::size_t files_in(const fs::path& dir) {
  std::error_code error;
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir, error)) count += entry.is_regular_file();
  return count;
}

// Milliseconds from start until done holds, polled every 2 ms; negative past timeout.
template <class Done>
double ms_until(std::chrono::steady_clock::time_point start, Done done,
                std::chrono::milliseconds timeout = 30s) {
  while (!done()) {
    if (std::chrono::steady_clock::now() - start > timeout) return -1;
    std::this_thread::sleep_for(2ms);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Whether path ends in a PNG's closing chunk: gamescope writes its file in place.
bool is_complete_png(const fs::path& path) {
  static constexpr char kEnd[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', '\xae', '\x42', '\x60', '\x82'};
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file || file.tellg() < static_cast<std::streamoff>(sizeof kEnd)) return false;
  char tail[sizeof kEnd];
  file.seekg(-static_cast<std::streamoff>(sizeof kEnd), std::ios::end);
  return file.read(tail, sizeof tail) && std::equal(tail, tail + sizeof tail, kEnd);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int run() {
  NestedGamescope session(1280, 800);
  const fs::path work = session.make_user_dir("work");
  const std::string game = "gsbench";
  const std::string tags = (qu4rn::testing::source_dir() / "data" / "QuarnTags.cfg").string();
  qu4rn::testing::write_file(
      work / "config.json",
      "{\"companion\": {\"qu4rn_wineprefix\": \"" + (work / "prefix").string() +
          "\", \"qu4rn_Proton_wine64\": \"/bin/true\", \"exiftool_quarnconfig\": \"" + tags +
          "\", \"screenshot_path\": \"shots\", \"photo_key\": \"Home\"}, \"games\": [{\"name\": "
          "\"Bench\", \"quarn_id\": \"1\", \"exe_name\": \"" +
          game + "\", \"path_to_dummy\": \"C:\\\\D.exe\"}]}");
  Companion::Options options;
  options.cwd = work;
  options.binary = session.runnable_copy(qu4rn::testing::companion_binary());
  options.wrapper = session.user().wrapper;
  options.set_env = session.client_env();
  Companion companion(options);
  auto press = [&] { session.run({"xdotool", "key", "Home"}); };
  if (!companion.press_until_answered(press, "No active game")) {
    std::fprintf(stderr, "gamescope: the companion does not listen\n%s", companion.err().c_str());
    return 1;
  }
  qu4rn::testing::FakeGame running(game);
  if (!companion.wait_for_out("Deploying dummie window", 20s)) {
    std::fprintf(stderr, "gamescope: the companion did not see its game\n");
    return 1;
  }

  const fs::path shots = work / "shots";
  const fs::path& own_file = qu4rn::kGamescopeScreenshotFile;
  std::vector<double> ours;
  std::vector<double> own;
  // Rounds take turns, so that other load on the machine meets both alike.
  for (int round = 0; round < kRounds; ++round) {
    const std::size_t before = files_in(shots);
    const std::size_t passes = qu4rn::testing::occurrences(companion.out(), "Photo taken!");
    const auto start = std::chrono::steady_clock::now();
    press();
    ours.push_back(ms_until(start, [&] { return files_in(shots) > before; }));
    // The pass ends with its tagging, before the next round begins.
    qu4rn::testing::wait_until(
        [&] { return qu4rn::testing::occurrences(companion.out(), "Photo taken!") > passes; }, 30s);

    std::error_code ignored;
    fs::remove(own_file, ignored);
    const auto asked = std::chrono::steady_clock::now();
    session.run({"xprop", "-root", "-f", "GAMESCOPECTRL_REQUEST_SCREENSHOT", "32c", "-set",
                 "GAMESCOPECTRL_REQUEST_SCREENSHOT", "1"});
    own.push_back(ms_until(asked, [&] { return is_complete_png(own_file); }));
    // gamescope deletes the property just after: the next press must not take that for its
    // answer.
    qu4rn::testing::wait_until([&] {
      return session.run({"xprop", "-root", "GAMESCOPECTRL_REQUEST_SCREENSHOT"})
                 .out.find("not found") != std::string::npos;
    });
  }
  if (std::min(*std::min_element(ours.begin(), ours.end()),
               *std::min_element(own.begin(), own.end())) < 0) {
    std::fprintf(stderr, "gamescope: a screenshot did not come\n%s", companion.err().c_str());
    return 1;
  }
  const double ours_median = median(ours);
  std::printf(
      "gamescope 1280x800  ours (key to complete PNG, median of %d, slowest %.0f): %7.1f ms"
      "  goal <= %.0f ms: %s\n",
      kRounds, *std::max_element(ours.begin(), ours.end()), ours_median, kGoalMs,
      ours_median <= kGoalMs ? "met" : "MISSED");
  std::printf(
      "gamescope 1280x800  gamescope's own (property to file, xprop, median of %d): %7.1f ms\n",
      kRounds, median(own));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qu4rn::testing::enter_private_namespaces(argc, argv, true);
  try {
    return run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "gamescope: %s\n", error.what());
    return 1;
  }
}
