// Name matching: lossy decoding, Unicode lower-casing and which game a list of entries gives.
#include "detection/name_match.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "find_running_game.hpp"

namespace qu4rn {
namespace {

struct KeyCase {
  const char* label;
  std::string bytes;
  std::string key;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const KeyCase& value, std::ostream* out) { *out << value.label; }

class MatchKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(MatchKey, DecodesLossilyAndLowerCases) {
  EXPECT_EQ(match_key(GetParam().bytes), GetParam().key);
}

// U+FFFD in UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Cases, MatchKey,
    ::testing::Values(KeyCase{"Empty", "", ""}, KeyCase{"Ascii", "Game.EXE", "game.exe"},
                      KeyCase{"Umlauts", "ÄRGER", "ärger"},
                      // Final sigma: at the end of a word Σ becomes ς, elsewhere σ.
                      KeyCase{"FinalSigma", "ΟΔΟΣ ΣΑ", "οδος σα"}, KeyCase{"LoneSigma", "Σ", "σ"},
                      // Full mapping: one character may become two.
                      KeyCase{"DottedCapitalI", "İ", "i\xCC\x87"},
                      KeyCase{"CapitalSharpS", "ẞ", "ß"},
                      KeyCase{"FourByteSequence", "\xF0\x90\x90\x80",
                              "\xF0\x90\x90\xA8"},  // 𐐀 -> 𐐨
                      KeyCase{"LoneInvalidByte",
                              "a\xFF"
                              "B",
                              "a" + kFffd + "b"},
                      // A truncated sequence is one maximal subpart: one replacement.
                      KeyCase{"TruncatedSequence",
                              "\xE2\x82"
                              "A",
                              kFffd + "a"},
                      KeyCase{"TruncatedAtEnd", "x\xF0\x9F\x98", "x" + kFffd},
                      // Bytes that can start no valid sequence are replaced one by one.
                      KeyCase{"Overlong", "\xC0\xAF", kFffd + kFffd},
                      KeyCase{"OverlongThreeBytes", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
                      KeyCase{"Surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
                      KeyCase{"AboveUnicode", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
                      KeyCase{"StrayContinuations", "\x80\x80", kFffd + kFffd},
                      KeyCase{"ValidAfterInvalid", "\xFE€", kFffd + "€"}),
    [](const auto& test) { return std::string(test.param.label); });

struct GameCase {
  const char* label;
  std::vector<std::string> entry_names;
  std::vector<std::string> exe_names;
  std::optional<std::size_t> game;
};

void PrintTo(const GameCase& value, std::ostream* out) { *out << value.label; }

class FindRunningGame : public ::testing::TestWithParam<GameCase> {};

TEST_P(FindRunningGame, FirstEntryThenFirstGameWins) {
  std::vector<GamesConfig> games;
  for (const std::string& exe_name : GetParam().exe_names) {
    games.push_back({"name of " + exe_name, "1", exe_name, "dummy.exe"});
  }
  std::vector<std::string> keys;
  for (const std::string& name : GetParam().entry_names) keys.push_back(match_key(name));
  EXPECT_EQ(find_running_game(keys, GameMatcher(games)), GetParam().game);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindRunningGame,
    ::testing::Values(
        GameCase{"CaseIgnored", {"game.exe"}, {"Game.EXE"}, 0},
        GameCase{"CaseIgnoredBeyondAscii", {"ärger"}, {"ÄRGER"}, 0},
        GameCase{"EntryCaseIgnoredToo", {"ÄRGER"}, {"ärger"}, 0},
        GameCase{"EntryContainsExeName", {"mygame.bin"}, {"game"}, 0},
        GameCase{"ExeNameLongerThanEntry", {"game"}, {"mygame.bin"}, std::nullopt},
        GameCase{"SameLengthNotEqual", {"gamf"}, {"game"}, std::nullopt},
        // A 16-byte exe_name never matches a user program's 15-byte name.
        GameCase{"CutKernelName", {"averyverylongga"}, {"averyverylonggame"}, std::nullopt},
        GameCase{"EmptyExeNameMatchesAnyEntry", {"anything"}, {""}, 0},
        GameCase{"EmptyExeNameAndEmptyName", {""}, {""}, 0},
        GameCase{"NoEntries", {}, {""}, std::nullopt},
        GameCase{"NoGames", {"game"}, {}, std::nullopt},
        GameCase{"ListOrderWithinOneEntry", {"alphabeta"}, {"beta", "alpha"}, 0},
        GameCase{"FirstEntryWins", {"beta-proc", "alpha-proc"}, {"alpha", "beta"}, 1},
        GameCase{"FirstEntryWinsOverEmptyLast", {"other", "alpha"}, {"alpha", ""}, 1},
        GameCase{"LaterEntryWhenFirstMisses", {"shell", "xalphax"}, {"alpha"}, 0},
        GameCase{"InvalidUtf8Replaced", {"bad\xFFname"}, {"BAD\xEF\xBF\xBDNAME"}, 0},
        GameCase{"InvalidUtf8NotDropped", {"bad\xFFname"}, {"badname"}, std::nullopt},
        GameCase{"FinalSigmaInBoth", {"οδος"}, {"ΟΔΟΣ"}, 0},
        // Lower-cased, a final Σ differs from a medial one.
        GameCase{"FinalSigmaAgainstMedial", {"οδοσ"}, {"ΟΔΟΣ"}, std::nullopt},
        GameCase{"FinalSigmaInsideLongerName", {"ΟΔΟΣΑ"}, {"ΟΔΟΣ"}, std::nullopt},
        GameCase{"DottedCapitalIKeepsItsDot", {"İSTANBUL"}, {"istanbul"}, std::nullopt}),
    [](const auto& test) { return std::string(test.param.label); });

}  // namespace
}  // namespace qu4rn
