// The configuration records, read once from config.json at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qu4rn {

struct CompanionConfig {
  std::string qu4rn_wineprefix;
  std::string qu4rn_Proton_wine64;
  std::string exiftool_quarnconfig;
  std::string screenshot_path;
  std::string photo_key;
  // Optional switches: a file may leave them out, and the placeholder file does not name them.
  bool screenshot_sound = true;  // the desktop's shutter sound at each capture
  bool notify_failures = true;   // a desktop notification when a press fails
  bool operator==(const CompanionConfig&) const = default;
};

struct GamesConfig {
  std::string name;
  std::string quarn_id;
  std::string exe_name;
  std::string path_to_dummy;
  bool operator==(const GamesConfig&) const = default;
};

struct MainConfig {
  CompanionConfig companion;
  std::vector<GamesConfig> games;
  bool operator==(const MainConfig&) const = default;

  // Loads "config.json" from the working directory, creating it with placeholder values when it
  // is absent, and prints which of the two happened. Throws Failure when it cannot go on.
  static MainConfig load();
};

inline constexpr std::string_view kSerializeFailed = "Failde to serialize default settings";
inline constexpr std::string_view kWriteFailed = "Failed to write default config";
inline constexpr std::string_view kReadFailed = "Failed to read config json";
inline constexpr std::string_view kParseFailed = "Failed to parse config Json";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
// The largest config.json that is read; a larger one is refused before reading.
inline constexpr std::uint64_t kMaxConfigBytes = std::uint64_t{64} << 20;

// The configuration written when config.json is absent.
MainConfig placeholder_config();

// Reads a whole config text. Throws Failure(kParseFailed, "Error(...)") on any fault.
MainConfig parse_main_config(std::string_view text);

// The indented JSON text of a configuration, as written into a new config.json.
std::string to_json(const MainConfig& config);

// Checks config bytes as read from the file: throws Failure(kReadFailed, ...) unless UTF-8.
void check_utf8(std::string_view bytes);

// Does what load() does with the file at path.
MainConfig load_main_config(const char* path);

}  // namespace qu4rn
