// Name matching: process names and exe_names compared after lossy UTF-8 decoding and lower-casing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace qu4rn {

inline constexpr std::string_view kLowerCaseFailed = "Failed to lower-case a name";

// The text that matching compares: bytes decoded as UTF-8 with each maximal invalid subsequence
// replaced by U+FFFD, then the Unicode default full lower-case mapping (final sigma included),
// encoded as UTF-8 again. Throws Failure(kLowerCaseFailed, ...) only when ICU runs out of memory.
std::string match_key(std::string_view bytes);

// The configured games' exe_names, lower-cased once; a key contains a game when it contains that
// game's exe key as a contiguous byte sequence.
class GameMatcher {
 public:
  explicit GameMatcher(const std::vector<GamesConfig>& games);

  // The index of the first game, in list order, that key contains.
  std::optional<std::size_t> match(std::string_view key) const;

 private:
  std::vector<std::string> exe_keys_;
};

}  // namespace qu4rn
