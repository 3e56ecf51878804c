// find_running_game: the scan's rule written plainly, the reference for the table and the bench.
#pragma once

#include <cstddef>
#include <optional>

#include "detection/name_match.hpp"

namespace qu4rn {

// The game of one scan: the first entry key, in the order given, that contains any game decides,
// and among the games it contains the first in list order wins.
template <class Keys>
std::optional<std::size_t> find_running_game(const Keys& entry_keys, const GameMatcher& matcher) {
  for (const auto& key : entry_keys) {
    if (auto game = matcher.match(key)) return game;
  }
  return std::nullopt;
}

}  // namespace qu4rn
