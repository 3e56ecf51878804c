// Lossy UTF-8 decoding and Unicode lower-casing through ICU, and the substring match of games.
#include "detection/name_match.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <climits>
#include <string>

#include "core/failure.hpp"

namespace qu4rn {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;

void check(UErrorCode status) {
  if (U_FAILURE(status)) throw Failure(kLowerCaseFailed, u_errorName(status));
}

int32_t icu_length(std::size_t size) {
  // Process names are at most a few dozen bytes; a configured name this long is no name.
  if (size > INT32_MAX / 4) throw Failure(kLowerCaseFailed, u_errorName(U_INDEX_OUTOFBOUNDS_ERROR));
  return static_cast<int32_t>(size);
}

std::u16string decode_lossy(std::string_view bytes) {
  // Every input byte yields at most one UTF-16 unit: a four-byte sequence gives two units.
  std::u16string text(bytes.size(), u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(text.data(), icu_length(text.size()), &length, bytes.data(),
                       icu_length(bytes.size()), kReplacement, nullptr, &status);
  check(status);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::u16string lower(const std::u16string& text) {
  // Full lower-casing may lengthen the text (U+0130 becomes two units): measure, then convert.
  std::u16string lowered(text.size(), u'\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    // The root locale "" gives the language-independent default mapping.
    const int32_t length = u_strToLower(lowered.data(), icu_length(lowered.size()), text.data(),
                                        icu_length(text.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lowered.assign(static_cast<std::size_t>(length), u'\0');
      continue;
    }
    check(status);
    lowered.resize(static_cast<std::size_t>(length));
    return lowered;
  }
}

std::string encode(const std::u16string& text) {
  // At most three bytes per UTF-16 unit (a surrogate pair gives four bytes for two units).
  std::string bytes(text.size() * 3, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(bytes.data(), icu_length(bytes.size()), &length, text.data(), icu_length(text.size()),
              &status);
  check(status);
  bytes.resize(static_cast<std::size_t>(length));
  return bytes;
}

}  // namespace

std::string match_key(std::string_view bytes) {
  if (bytes.empty()) return {};
  return encode(lower(decode_lossy(bytes)));
}

GameMatcher::GameMatcher(const std::vector<GamesConfig>& games) {
  exe_keys_.reserve(games.size());
  for (const GamesConfig& game : games) exe_keys_.push_back(match_key(game.exe_name));
}

std::optional<std::size_t> GameMatcher::match(std::string_view key) const {
  for (std::size_t index = 0; index < exe_keys_.size(); ++index) {
    if (key.find(exe_keys_[index]) != std::string_view::npos) return index;
  }
  return std::nullopt;
}

}  // namespace qu4rn
