// The configuration file: the placeholder text, the record mapping, every reader message.
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/failure.hpp"
#include "placeholder_text.hpp"
#include "support.hpp"

namespace qu4rn {
namespace {

using testing::kPlaceholderText;

// A complete companion object on one line, for building cases.
const std::string kCompanion =
    R"({"qu4rn_wineprefix":"p","qu4rn_Proton_wine64":"w","exiftool_quarnconfig":"e",)"
    R"("screenshot_path":"s","photo_key":"Home"})";
// What kCompanion loads as; change the two together. The two switches are not named here and keep
// their defaults.
const CompanionConfig kCompanionRecord{"p", "w", "e", "s", "Home"};

// Splices games in as raw JSON, valid or not. The expected columns below count on this prefix: 13
// bytes up to the companion, 118 of kCompanion and 9 of the games key put the first byte of games
// at column 141. Another length of kCompanion moves them all.
std::string with_games(std::string_view games) {
  return R"({"companion":)" + kCompanion + R"(,"games":)" + std::string(games) + "}";
}

// Gives the description of the failure, or "loaded" when the text was accepted, so that a wrongly
// accepted text shows up as an ordinary mismatch in the caller's comparison.
std::string parse_failure(std::string_view text) {
  try {
    parse_main_config(text);
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.words(), kParseFailed);
    return failure.description();
  }
  return "loaded";
}

// The size is checked besides the text, so an edit to the expected text that changes its length is
// noticed too. Reading the text back must give the record it was written from.
TEST(PlaceholderTest, WritesTheTenLinesByteForByte) {
  const std::string text = to_json(placeholder_config());
  EXPECT_EQ(text, kPlaceholderText);
  EXPECT_EQ(text.size(), 304u);
  EXPECT_EQ(parse_main_config(text), placeholder_config());
}

TEST(WriterTest, EscapesMinimallyAndRoundTrips) {
  MainConfig config = placeholder_config();
  config.companion.screenshot_path = "a\"b\\c/d\b\f\n\r\t\x01\x1f é";
  // The second game has four empty texts, which must be written and read back like others, not
  // dropped.
  config.games = {{"Game", "1", "game.exe", "C:\\dummy.exe"}, {"", "", "", ""}};
  const std::string text = to_json(config);
  EXPECT_NE(text.find(R"("a\"b\\c/d\b\f\n\r\t\u0001\u001f é")"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"games\": [\n    {\n      \"name\": \"Game\",\n"), std::string::npos)
      << text;
  EXPECT_EQ(parse_main_config(text), config);
}

// Ignored values are checked for syntax but not for meaning: 1e999 fits no double and still
// passes, as do the repeated "dup" and "note2". The games list mixes a record in object form with
// one in array form. The end of the text is an ordinary literal, so its tab, carriage return and
// newline are real characters, and white space after the value must be accepted.
TEST(ParseTest, KeysInAnyOrderAndIgnoredKeysOfAnyValueAtEveryLevel) {
  const std::string text = R"({
  "note": {"deep": [1, -2.5e-3, true, false, null, "x", {"": []}], "dup": 1, "dup": 2},
  "games": [
    {"path_to_dummy": "d", "comment": [[[]]], "exe_name": "game.exe", "quarn_id": "007", "name": "G"},
    ["Second", "2", "second", "d2"]
  ],
  "companion": {"photo_key": "End", "screenshot_path": "s", "exiftool_quarnconfig": "e",
                "qu4rn_Proton_wine64": "w", "qu4rn_wineprefix": "p", "extra": 1e999},
  "note2": "x", "note2": "y"
} )"
                           "\t\r\n";
  // "007" keeps its zeros because ids are texts, not numbers.
  MainConfig expected{{"p", "w", "e", "s", "End"},
                      {{"G", "007", "game.exe", "d"}, {"Second", "2", "second", "d2"}}};
  EXPECT_EQ(parse_main_config(text), expected);
}

// In array form the position decides: the companion comes before the games, and each record's
// values stand in the order of its fields.
TEST(ParseTest, RecordsInArrayForm) {
  const std::string text = R"([["p","w","e","s","Home"],[["G","1","g.exe","d"]]])";
  EXPECT_EQ(parse_main_config(text), (MainConfig{kCompanionRecord, {{"G", "1", "g.exe", "d"}}}));
}

// The optional switches: left out they are on, in either form of the record.
struct SwitchCase {
  std::string name;
  // The companion as JSON text, an object or an array, spliced into the config unchanged.
  std::string companion;
  bool screenshot_sound;
  bool notify_failures;
};

std::ostream& operator<<(std::ostream& out, const SwitchCase& c) { return out << c.name; }

class SwitchTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchTest, LoadsWithDefaultsForWhatIsLeftOut) {
  const MainConfig config =
      parse_main_config(R"({"games":[],"companion":)" + GetParam().companion + "}");
  // Shows that the record around the switches was still read properly, above all in array form,
  // where a shift by one place would change the key.
  EXPECT_EQ(config.companion.photo_key, "Home");
  EXPECT_EQ(config.companion.screenshot_sound, GetParam().screenshot_sound);
  EXPECT_EQ(config.companion.notify_failures, GetParam().notify_failures);
}

// Cuts the closing brace off kCompanion, then adds a comma, the members and the brace again.
// members must not be empty, or the comma would be a trailing one. In main_with the first added
// byte stands at column 132, so in "screenshot_sound":1 the digit, 19 bytes on, is at column 151.
std::string companion_with(std::string_view members) {
  return kCompanion.substr(0, kCompanion.size() - 1) + "," + std::string(members) + "}";
}

// A whole config whose companion object has members added at its end.
std::string main_with(std::string_view members) {
  return R"({"companion":)" + companion_with(members) + R"(,"games":[]})";
}

// In an array the sixth value is the sound and the seventh the notices, so turning off only the
// notices means writing the sound as true, as ArrayOfSeven does.
INSTANTIATE_TEST_SUITE_P(
    Companion, SwitchTest,
    ::testing::Values(
        SwitchCase{"LeftOut", kCompanion, true, true},
        SwitchCase{"SoundOff", companion_with(R"("screenshot_sound":false)"), false, true},
        SwitchCase{"NoticesOff", companion_with(R"("notify_failures" : false)"), true, false},
        SwitchCase{"BothNamed", companion_with(R"("notify_failures":true,"screenshot_sound":true)"),
                   true, true},
        SwitchCase{"ArrayOfFive", R"(["p","w","e","s","Home"])", true, true},
        SwitchCase{"ArrayOfSix", R"(["p","w","e","s","Home",false])", false, true},
        SwitchCase{"ArrayOfSeven", R"(["p","w","e","s","Home",true,false])", true, false}),
    [](const auto& test) { return test.param.name; });

// A switch that is on equals its default and is left out; reading the text back must restore it.
// The one that is off follows photo_key, so the comma after "Home" depends on it.
TEST(WriterTest, WritesSwitchesOnlyWhenOff) {
  MainConfig config = placeholder_config();
  config.companion.notify_failures = false;
  const std::string text = to_json(config);
  EXPECT_NE(text.find("\"photo_key\": \"Home\",\n    \"notify_failures\": false\n  },"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("screenshot_sound"), std::string::npos) << text;
  EXPECT_EQ(parse_main_config(text), config);
}

TEST(ParseTest, DecodesEscapesAndKeepsTextsAsWritten) {
  const std::string text =
      with_games(R"([{"name":" A\"\\\/\b\f\n\r\t\u00e9\u20AC\uD83D\uDE00 ","quarn_id":"",)"
                 R"("exe_name":"\u0041","path_to_dummy":"~/$HOME"}])");
  const MainConfig config = parse_main_config(text);
  ASSERT_EQ(config.games.size(), 1u);
  EXPECT_EQ(config.games[0].name, " A\"\\/\b\f\n\r\té€😀 ");
  EXPECT_EQ(config.games[0].quarn_id, "");
  EXPECT_EQ(config.games[0].exe_name, "A");
  EXPECT_EQ(config.games[0].path_to_dummy, "~/$HOME");
}

TEST(ParseTest, HugeTextsAndNumbers) {
  // 8 << 20 is 8,388,608 bytes, for a text that is stored and not just skipped.
  const std::string big(8 << 20, 'x');
  const std::string digits(100000, '9');
  const std::string text =
      with_games(R"([{"name":")" + big + R"(","quarn_id":"1","exe_name":"e",)" +
                 R"("path_to_dummy":"d","n":)" + digits + "." + digits + "}]");
  EXPECT_EQ(parse_main_config(text).games.at(0).name.size(), big.size());
  // The same kind of digits is skipped under the ignored key "n" but refused under "name", where
  // the reader needs the value to say what it found. The nine bytes [{"name": start at column 141,
  // so the digits run from 150 to 100149, the column reported.
  EXPECT_EQ(parse_failure(with_games(R"([{"name":)" + digits + "}]")),
            R"(Error("number out of range", line: 1, column: 100149))");
}

// A reader that called itself for each bracket would need a million stack frames here. The five
// bytes of {"x": and the million brackets give column 1000005.
TEST(ParseTest, DeepNestingInAnIgnoredKeyFailsWithoutOverflowingTheStack) {
  const std::string open(1'000'000, '[');
  EXPECT_EQ(parse_failure(R"({"x":)" + open),
            R"(Error("EOF while parsing a value", line: 1, column: 1000005))");
  // With the brackets closed, depth is no fault in itself: the value is skipped to its end, and
  // the complaint is about the missing companion, at the final brace: 5 + 2,000,000 + 1 = 2000006.
  const std::string nested = open + std::string(1'000'000, ']');
  EXPECT_EQ(parse_failure(R"({"x":)" + nested + "}"),
            R"(Error("missing field `companion`", line: 1, column: 2000006))");
}

struct FailureCase {
  std::string name;
  std::string text;
  // Compared in full, with line and column, so a change of wording or of the stopping place breaks
  // the case.
  std::string description;  // the whole "Error(...)" text
};

std::ostream& operator<<(std::ostream& out, const FailureCase& c) { return out << c.name; }

class ParseFailureTest : public ::testing::TestWithParam<FailureCase> {};

// One body serves both lists of cases below, wrong data and wrong syntax. The text is printed on a
// mismatch, since the case name alone does not show it.
TEST_P(ParseFailureTest, NamesTheFaultAndWhereTheReaderStopped) {
  EXPECT_EQ(parse_failure(GetParam().text), GetParam().description) << GetParam().text;
}

// One game whose id is raw JSON, so it can be of any type. Within with_games the id starts 24
// bytes after column 141, at 165: 1234 ends at 168 and -0 at 166, while the bracket of [] is
// refused at 165 itself.
std::string game(std::string_view quarn_id) {
  return R"([{"name":"G","quarn_id":)" + std::string(quarn_id) +
         R"(,"exe_name":"g","path_to_dummy":"d"}])";
}

// Column: the byte the reader stopped at (a scalar's last byte, a bracket it would not take).
INSTANTIATE_TEST_SUITE_P(
    DataModel, ParseFailureTest,
    ::testing::Values(
        FailureCase{"MissingPhotoKey",
                    R"({"companion":{"qu4rn_wineprefix":"p","qu4rn_Proton_wine64":"w",)"
                    "\n"
                    R"("exiftool_quarnconfig":"e","screenshot_path":"s"},"games":[]})",
                    R"(Error("missing field `photo_key`", line: 2, column: 49))"},
        FailureCase{"FirstMissingInDeclarationOrder",
                    R"({"games":[],"companion":{"photo_key":"Home","qu4rn_wineprefix":"p",)"
                    R"("qu4rn_Proton_wine64":"w","exiftool_quarnconfig":"e"}})",
                    R"(Error("missing field `screenshot_path`", line: 1, column: 120))"},
        FailureCase{"MissingGames", R"({"companion":)" + kCompanion + "}",
                    R"(Error("missing field `games`", line: 1, column: 132))"},
        FailureCase{"GamesIsAnObject", with_games("{}"),
                    R"(Error("invalid type: map, expected a sequence", line: 1, column: 141))"},
        FailureCase{
            "CompanionIsAString", R"({"companion":"x\"y","games":[]})",
            R"(Error("invalid type: string \"x\\\"y\", expected struct CompanionConfig", line: 1, column: 19))"},
        FailureCase{
            "MainIsNull", " null",
            R"(Error("invalid type: null, expected struct MainConfig", line: 1, column: 5))"},
        FailureCase{
            "IdIsAnInteger", with_games(game("1234")),
            R"(Error("invalid type: integer `1234`, expected a string", line: 1, column: 168))"},
        FailureCase{
            "IdIsNegative", with_games(game("-9223372036854775808")),
            R"(Error("invalid type: integer `-9223372036854775808`, expected a string", line: 1, column: 184))"},
        FailureCase{
            "IdBeyondIntegers", with_games(game("18446744073709551616")),
            R"(Error("invalid type: floating point `1.8446744073709552e19`, expected a string", line: 1, column: 184))"},
        FailureCase{
            "IdIsMinusZero", with_games(game("-0")),
            R"(Error("invalid type: floating point `-0.0`, expected a string", line: 1, column: 166))"},
        FailureCase{
            "IdIsAFraction", with_games(game("15E-1")),
            R"(Error("invalid type: floating point `1.5`, expected a string", line: 1, column: 169))"},
        FailureCase{
            "IdIsTrue", with_games(game("true")),
            R"(Error("invalid type: boolean `true`, expected a string", line: 1, column: 168))"},
        FailureCase{"IdIsAnArray", with_games(game("[]")),
                    R"(Error("invalid type: sequence, expected a string", line: 1, column: 165))"},
        FailureCase{"IdIsTooLarge", with_games(game("1e400")),
                    R"(Error("number out of range", line: 1, column: 169))"},
        FailureCase{
            "DuplicateEvenWhenEqual",
            with_games(
                R"([{"name":"G","name":"G","quarn_id":"1","exe_name":"g","path_to_dummy":"d"}])"),
            R"(Error("duplicate field `name`", line: 1, column: 159))"},
        FailureCase{
            "GameOfThreeTexts", with_games(R"([["G","1","g"]])"),
            R"(Error("invalid length 3, expected struct GamesConfig with 4 elements", line: 1, column: 154))"},
        FailureCase{"GameOfFiveTexts", with_games(R"([["G","1","g","d","x"]])"),
                    R"(Error("trailing characters", line: 1, column: 159))"},
        FailureCase{
            "CompanionOfFourTexts", R"({"companion":["p","w","e","s"],"games":[]})",
            R"(Error("invalid length 4, expected struct CompanionConfig with 5 elements", line: 1, column: 30))"},
        FailureCase{"CompanionOfEightValues",
                    R"({"companion":["p","w","e","s","Home",true,true,true],"games":[]})",
                    R"(Error("trailing characters", line: 1, column: 48))"},
        FailureCase{
            "SoundIsAString", R"({"games":[],"companion":["p","w","e","s","Home","x"]})",
            R"(Error("invalid type: string \"x\", expected a boolean", line: 1, column: 51))"},
        FailureCase{
            "SoundIsAnInteger", main_with(R"("screenshot_sound":1)"),
            R"(Error("invalid type: integer `1`, expected a boolean", line: 1, column: 151))"},
        FailureCase{"NoticesIsNull", main_with(R"("notify_failures":null)"),
                    R"(Error("invalid type: null, expected a boolean", line: 1, column: 153))"},
        FailureCase{"NoticesIsMisspelt", main_with(R"("notify_failures":flase)"),
                    R"(Error("expected ident", line: 1, column: 151))"},
        FailureCase{"SoundTwice", main_with(R"("screenshot_sound":true,"screenshot_sound":true)"),
                    R"(Error("duplicate field `screenshot_sound`", line: 1, column: 173))"},
        FailureCase{
            "MainOfOneValue", R"([["p","w","e","s","Home"]])",
            R"(Error("invalid length 1, expected struct MainConfig with 2 elements", line: 1, column: 26))"},
        FailureCase{"CharactersAfterTheValue", with_games("[]") + "\n x",
                    R"(Error("trailing characters", line: 2, column: 2))"}),
    [](const auto& test) { return test.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseFailureTest,
    ::testing::Values(
        FailureCase{"EmptyFile", "", R"(Error("EOF while parsing a value", line: 1, column: 0))"},
        FailureCase{"EndInObject", "{\n  ",
                    R"(Error("EOF while parsing an object", line: 2, column: 2))"},
        FailureCase{"EndInList", R"({"games": [)",
                    R"(Error("EOF while parsing a list", line: 1, column: 11))"},
        FailureCase{"EndInString", R"({"comp)",
                    R"(Error("EOF while parsing a string", line: 1, column: 6))"},
        FailureCase{"NoColon", R"({"companion" {})",
                    R"(Error("expected `:`", line: 1, column: 14))"},
        FailureCase{"NoCommaInObject", R"({"x": 1 "games"})",
                    R"(Error("expected `,` or `}`", line: 1, column: 9))"},
        FailureCase{"NoCommaInList", R"({"x": [1 2]})",
                    R"(Error("expected `,` or `]`", line: 1, column: 10))"},
        FailureCase{"Comment", "// settings\n{}", R"(Error("expected value", line: 1, column: 1))"},
        FailureCase{"ByteOrderMark", "\xEF\xBB\xBF{}",
                    R"(Error("expected value", line: 1, column: 1))"},
        FailureCase{"MisspeltLiteral", R"({"x": nul})",
                    R"(Error("expected ident", line: 1, column: 10))"},
        FailureCase{"KeyNotAString", R"({1: 2})",
                    R"(Error("key must be a string", line: 1, column: 2))"},
        FailureCase{"TrailingCommaInObject", R"({"x": 1,})",
                    R"(Error("trailing comma", line: 1, column: 9))"},
        FailureCase{"TrailingCommaInList", R"({"x": [1,]})",
                    R"(Error("trailing comma", line: 1, column: 10))"},
        FailureCase{"TrailingCommaInRecord", R"({"companion": ["p","w","e","s","Home",]})",
                    R"(Error("trailing comma", line: 1, column: 39))"},
        FailureCase{"InvalidEscape", R"({"x": "\q"})",
                    R"(Error("invalid escape", line: 1, column: 9))"},
        FailureCase{"ShortHexEscape", R"({"x": "\u12"})",
                    R"(Error("unexpected end of hex escape", line: 1, column: 12))"},
        FailureCase{"LoneTrailingSurrogate", R"({"x": "\uDC00"})",
                    R"(Error("invalid unicode code point", line: 1, column: 13))"},
        FailureCase{"LoneLeadingSurrogate", R"({"x": "\uD800"})",
                    R"(Error("lone leading surrogate in hex escape", line: 1, column: 14))"},
        FailureCase{"LeadingSurrogateThenBmp", R"({"x": "\uD800\u0041"})",
                    R"(Error("lone leading surrogate in hex escape", line: 1, column: 19))"},
        FailureCase{
            "RawControlCharacter", "{\"x\": \"a\tb\"}",
            R"(Error("control character (\\u0000-\\u001F) found while parsing a string", line: 1, column: 9))"},
        FailureCase{"LeadingZero", R"({"x": 01})",
                    R"(Error("invalid number", line: 1, column: 8))"},
        FailureCase{"BareMinus", R"({"x": -a})", R"(Error("invalid number", line: 1, column: 8))"},
        FailureCase{"NoFractionDigits", R"({"x": 1.})",
                    R"(Error("invalid number", line: 1, column: 9))"},
        FailureCase{"NoExponentDigits", R"({"x": 1e})",
                    R"(Error("invalid number", line: 1, column: 9))"}),
    [](const auto& test) { return test.param.name; });

TEST(Utf8Test, RefusesWhatIsNotUtf8AndSaysWhere) {
  // In order: a byte that UTF-8 does not use, a sequence cut short, overlong forms of the slash in
  // two and three bytes, the surrogate U+D800, U+110000 just past the last code point, and a
  // continuation byte with no lead.
  const std::string_view refused[] = {
      "\xff", "ab\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80",
  };
  for (const std::string_view bytes : refused) {
    try {
      check_utf8(bytes);
      // ADD_FAILURE does not leave the function, so the remaining sequences are still tried.
      ADD_FAILURE() << "accepted " << ::testing::PrintToString(std::string(bytes));
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.words(), kReadFailed);
      // Only the start is compared here, because the place of the invalid byte follows it.
      EXPECT_TRUE(failure.description().starts_with(kNotUtf8)) << failure.description();
    }
  }
  try {
    // Lines and columns count from 1 and restart after the newline: two spaces, "a", the colon, a
    // space and the opening quote take eight columns, so the bad byte is at 9.
    check_utf8("{\n  \"a\": \"\xe9\"");
    ADD_FAILURE() << "accepted a lone \\xe9";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.description(), std::string(kNotUtf8) + " (invalid byte at line 2, column 9)");
  }
  // Characters of one to four bytes, ending with U+FFFF and U+10FFFF, the highest that three and
  // four bytes may encode. A check that is too strict at either limit fails here.
  EXPECT_NO_THROW(check_utf8("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf"));
}

// Each case of a public conformance suite, as the value of an ignored key: y_ must load, n_
// must be refused by the read or the parse step, i_ may go either way but must end cleanly.
TEST(ConformanceTest, JsonTestSuite) {
  int accepted = 0, refused = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QU4RN_JSON_SUITE)) {
    const std::string name = entry.path().filename().string();
    // The content of the file goes in unquoted, as the value of "case". A case that is no single
    // valid value therefore spoils the whole object around it.
    const std::string text = R"({"companion":)" + kCompanion + R"(,"games":[],"case":)" +
                             testing::read_file(entry.path()) + "\n}";
    bool loaded = false;
    try {
      // Encoding is checked before parsing, so a case with bad UTF-8 fails with kReadFailed and
      // not kParseFailed.
      check_utf8(text);
      // Loading without a failure is not enough: the record must also be the expected one, so a
      // case whose content changed the config around it counts as refused.
      loaded = parse_main_config(text) == MainConfig{kCompanionRecord, {}};
    } catch (const Failure& failure) {
      // Just these two kinds of failure are a clean end. An exception of another type is not
      // caught here and fails the test.
      EXPECT_TRUE(failure.words() == kParseFailed || failure.words() == kReadFailed) << name;
    }
    (loaded ? accepted : refused)++;
    if (name.starts_with("y_")) {
      EXPECT_TRUE(loaded) << name;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(loaded) << name;
    }
  }
  // Lower bounds, so that an empty or incomplete folder cannot pass with little or nothing
  // checked. They are no exact counts, because the i_ cases may fall on either side.
  EXPECT_GT(accepted, 90);
  EXPECT_GT(refused, 180);
}

}  // namespace
}  // namespace qu4rn
