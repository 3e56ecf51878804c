// tag_screenshot: exiftool writes the screenshot's GUID, game and capture time into the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/failure.hpp"
#include "core/low_priority.hpp"

namespace qu4rn {

inline constexpr std::string_view kExiftoolFailed = "Failed to run exiftool";
inline constexpr std::string_view kTagFailed = "Failed to tag";

// A fresh random version-4 UUID in the 36-character form, upper case.
std::string new_guid();

// exiftool's command line for one file; a path beginning with "-" is given as "./" + path.
std::vector<std::string> exiftool_arguments(const std::string& path, const std::string& tag_config,
                                            const GamesConfig& game, std::int64_t capture_time,
                                            const std::string& guid);

// How long exiftool may take for one file.
inline constexpr std::chrono::seconds kExiftoolTimeLimit{60};

// Runs exiftool on path and waits for its end, at most time_limit from its start whether or not
// it has closed its output; then it is killed. With slices, exiftool runs in their turns and is
// stopped for each rest. Throws Failure(kExiftoolFailed, os error) when it cannot be run; an
// exiftool that fails or does not finish in time is reported on standard error, and that report
// is returned.
std::optional<Failure> tag_screenshot(const std::string& path, const std::string& tag_config,
                                      const GamesConfig& game, std::int64_t capture_time,
                                      std::chrono::seconds time_limit = kExiftoolTimeLimit,
                                      WorkSlices* slices = nullptr);

}  // namespace qu4rn
