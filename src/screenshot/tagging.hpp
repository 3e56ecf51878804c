// tag_screenshot: exiftool writes the screenshot's GUID, game and capture time into the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace qu4rn {

inline constexpr std::string_view kExiftoolFailed = "Failed to run exiftool";
inline constexpr std::string_view kTagFailed = "Failed to tag";

// A fresh random version-4 UUID in the 36-character form, upper case.
std::string new_guid();

// exiftool's command line for one file.
std::vector<std::string> exiftool_arguments(const std::string& path, const std::string& tag_config,
                                            const GamesConfig& game, std::int64_t capture_time,
                                            const std::string& guid);

// Runs exiftool on path and waits for it. Throws Failure(kExiftoolFailed, os error) when it
// cannot be run; an exiftool that fails is reported on standard error and otherwise ignored.
void tag_screenshot(const std::string& path, const std::string& tag_config, const GamesConfig& game,
                    std::int64_t capture_time);

}  // namespace qu4rn
