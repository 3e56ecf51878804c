// Helpers of the screenshot tests.
#include "screenshot_test_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>

#include "xvfb.hpp"

namespace qu4rn::testing {

// Cuts a rectangle out of picture as packed RGBA, to compare with a capture byte by byte. The
// rectangle must lie inside the picture: past the right edge, the copy would run on into the next
// row.
PictureBytes expected_rgba(const RgbaImage& picture, std::uint32_t x, std::uint32_t y,
                           std::uint32_t width, std::uint32_t height) {
  PictureBytes rgba;
  rgba.reserve(std::size_t{width} * height * 4);
  for (std::uint32_t row = y; row < y + height; ++row) {
    // In a picture 100 wide, x = 10 in row 2 starts at byte (200 + 10) * 4 = 840.
    const std::uint8_t* start = &picture.pixels.at((std::size_t{row} * picture.width + x) * 4);
    rgba.insert(rgba.end(), start, start + std::size_t{width} * 4);
  }
  // The screen has no alpha: a capture is opaque.
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 0xff;
  return rgba;
}

std::filesystem::path tag_file() { return source_dir() / "data" / "QuarnTags.cfg"; }

// A tag that exiftool does not print is absent from the map, not empty.
std::map<std::string, std::string> read_tags(const std::filesystem::path& png) {
  // -s -s: "Name: value" lines with the tag names as written.
  const std::string out =
      run_checked({"exiftool", "-config", tag_file().string(), "-s", "-s", "-GUID", "-GameID",
                   "-GameName", "-ScreenshotTimestamp", png.string()});
  std::map<std::string, std::string> tags;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Split at the first ": " only, so a value may contain one itself: "GameName: A: B" gives "A:
    // B".
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) tags[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return tags;
}

std::filesystem::path real_exiftool() {
  std::string path = run_checked({"sh", "-c", "command -v exiftool"});
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

// Puts a script in front of exiftool that notes each run, holds the first one and then becomes the
// real program. mkdir either creates the folder or fails, so of several runs at once just one is
// held.
HeldExiftool::HeldExiftool() {
  if (::mkfifo((dir_ / "gate").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  // The first run takes the "held" folder and waits for a line on the gate.
  write_file(dir_ / "exiftool", "#!/bin/sh\necho run >> '" + (dir_ / "runs").string() +
                                    "'\nif mkdir '" + (dir_ / "held").string() +
                                    "' 2>/dev/null; then read line < '" + (dir_ / "gate").string() +
                                    "'; fi\nexec '" + real_exiftool().string() + "' \"$@\"\n");
  std::filesystem::permissions(dir_ / "exiftool", std::filesystem::perms::owner_all);
}

// A run still held would otherwise wait at the gate for good.
HeldExiftool::~HeldExiftool() {
  if (!released_) release();
}

// The folder goes first, so that the script is found before the real exiftool.
std::pair<std::string, std::string> HeldExiftool::path_env() const {
  return {"PATH", dir_.path().string() + ":" + std::getenv("PATH")};
}

// The script notes a run before it can be held, so the held run counts too. More runs than asked
// for also satisfy the wait.
bool HeldExiftool::wait_for_runs(std::size_t runs, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return occurrences(read_file(dir_ / "runs"), "run\n") >= runs; },
                    timeout);
}

// Competes with the script for the same "held" folder: whoever creates it decides whether there is
// a run to let go.
void HeldExiftool::release() {
  released_ = true;
  // Taken here first: no run is held, and none will be.
  if (::mkdir((dir_ / "held").c_str(), 0700) == 0) return;
  // A run took it: its read end opens in a moment, unless it was killed meanwhile.
  int gate = -1;
  wait_until([&] {
    // Opening a FIFO for writing with O_NONBLOCK fails while nobody reads it, hence the retries. A
    // blocking open would hang if the held run had been killed.
    gate = ::open((dir_ / "gate").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return gate >= 0;
  });
  if (gate < 0) return;
  // The newline completes the script's read, and it goes on to the real exiftool.
  [[maybe_unused]] const ssize_t written = ::write(gate, "\n", 1);
  ::close(gate);
}

// Sorted, because directory order is unspecified. A folder that cannot be opened gives an empty
// list, not an exception.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool is_upper_v4_guid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Checks both ways: a dash missing from its place and a dash anywhere else both fail.
    // Lower-case digits fail on the next line.
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  // The version nibble, then the variant bits 10.
  return text[14] == '4' && std::string_view("89AB").find(text[19]) != std::string_view::npos;
}

// Accepts GAME-TIME.png and GAME-TIME-ATTEMPT.png. For the game "zqs1", "zqs1-1700-2.png" is cut
// down to "1700-2", which gives time 1700 and attempt 2.
std::optional<ScreenshotName> parse_screenshot_name(std::string_view file, std::string_view game) {
  if (!file.starts_with(game) || !file.ends_with(".png")) return std::nullopt;
  file.remove_prefix(game.size());
  file.remove_suffix(4);
  if (!file.starts_with("-")) return std::nullopt;
  file.remove_prefix(1);
  auto number = [](std::string_view digits) -> std::optional<std::int64_t> {
    // Eighteen digits stay below 10^18 and so fit std::int64_t; longer numbers could overflow it.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return value;
  };
  ScreenshotName name;
  const std::size_t dash = file.find('-');
  // Without a dash, npos makes substr take the whole rest as the time.
  const auto time = number(file.substr(0, dash));
  if (!time) return std::nullopt;
  name.time = *time;
  if (dash != std::string_view::npos) {
    const auto attempt = number(file.substr(dash + 1));
    // A written attempt starts at 2; a name with "-0" or "-1" at the end is refused.
    if (!attempt || *attempt < 2) return std::nullopt;
    name.attempt = static_cast<unsigned>(*attempt);
  }
  return name;
}

std::string unique_game_name() {
  // Letters that ordinary names (and other tests' games) do not run into.
  std::random_device random;
  std::ostringstream name;
  // 24 random bits without padding, so one to six hex digits follow: 0x00ab12 gives "zqsab12".
  name << "zqs" << std::hex << (random() & 0xffffff);
  return name.str();
}

}  // namespace qu4rn::testing
