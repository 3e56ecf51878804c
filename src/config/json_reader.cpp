// Strict JSON pull reader.
#include "config/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

namespace qu4rn::json {
namespace {

// Walks a JSON text once from front to back, with pos_ as the cursor the reading methods share. A
// caller eats an opening bracket, loops on next_element or next_key until it returns false, then
// lets end_array or end_object take the closing bracket. After each key it calls expect_colon and
// reads or skips the value before asking for the next one. finish comes last. A fault throws
// ParseError with an offset, which describe turns into a line and column. The helpers before the
// reader encode UTF-8 and put numbers into the form the messages show.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kNulInText =
    "text value contains U+0000 (NUL), which paths, names and program arguments cannot carry";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";

// Takes an int so that the result of peek() can be passed straight in; kEnd is -1 and so counts as
// no digit.
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller must pass a valid code point. read_string_into ensures this by refusing unpaired
// surrogates, and a pair yields at most 0x10FFFF, so four bytes suffice. U+00E9, for example,
// becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a number that from_chars could not represent is too large (rather than too small).
bool overflows(std::string_view number) {
  // number must have passed skip_number: it is not empty, and an 'e' is followed by at least one
  // digit, so the unchecked indexing below stays inside it.
  std::size_t i = number.front() == '-' ? 1 : 0;
  std::int64_t magnitude = 0;  // decimal exponent of the first significant digit, plus one
  bool significant = false;
  for (; i < number.size() && is_digit(number[i]); ++i) {
    if (number[i] != '0') significant = true;
    if (significant) ++magnitude;
  }
  if (i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && is_digit(number[i]); ++i) {
      // Once a significant digit is found, further fraction digits do not change the magnitude.
      // Before that each zero lowers it: 0.001 gives -2, and 0.001e400 gives 398, which is too
      // large.
      if (significant) continue;
      if (number[i] == '0') {
        --magnitude;
      } else {
        significant = true;
      }
    }
  }
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    const bool negative = number[i] == '-';
    if (number[i] == '+' || number[i] == '-') ++i;
    std::int64_t exponent = 0;
    for (; i < number.size(); ++i) {
      // Capped so that an exponent of any length cannot overflow the 64-bit sum; the cap is still
      // far beyond what a double can hold.
      exponent = std::min<std::int64_t>(exponent * 10 + (number[i] - '0'), 1'000'000'000'000);
    }
    magnitude += negative ? -exponent : exponent;
  }
  // 1e400 gives 401 and is too large; 1e-400 gives -399 and is too small. A number whose digits
  // are all zero never overflows, whatever its exponent.
  return significant && magnitude > 0;
}

// Shortest round-trip text of a double: 1.5, 100.0, 1e300, 1.25e-7, 0.001.
std::string format_double(double value) {
  char buffer[64];
  // Without a precision argument to_chars writes the fewest digits that read back as the same
  // double, so the code below only has to move the decimal point.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  std::size_t i = 0;
  if (text[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (; i < e; ++i) {
    if (text[i] != '.') digits.push_back(text[i]);
  }
  int exponent = 0;
  // from_chars rejects a leading '+', so it is stepped over; a '-' is left in place for it to
  // read.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  // Zero leaves early with its sign kept, so negative zero reads -0.0.
  if (digits == "0") return out + "0.0";
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;
  // Whole numbers of up to 16 digits. 100 arrives as 1e+02: digits "1", kk 3, k 2, so two zeros
  // and ".0" follow. 1e15 is still written out, while 1e16 has kk 17 and falls to the exponent
  // form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk 2, giving "12", a point and
    // "5".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions get -kk zeros after the point: 0.001 has kk -2, giving "0.", "00" and "1".
    // The smallest power of ten written this way is 0.00001; 1e-6 has kk -5 and takes the exponent
    // form.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // One digit goes before the point and the rest after it, with no '+' or padding in the
    // exponent: 1.25e-7 has digits "125" and kk -6, hence the kk - 1.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

Position position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t newline = before.rfind('\n');
  const std::size_t start_of_line = newline == std::string_view::npos ? 0 : newline + 1;
  const auto lines =
      std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n');
  return {1 + static_cast<std::size_t>(lines), offset - start_of_line};
}

std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // 0x100 lies outside the values a control character can take here, so it can mark an ordinary
    // byte without clashing with NUL, which is 0.
    unsigned control = 0x100;  // none
    if (byte < 0x20 || byte == 0x7F) {
      control = byte;
    } else if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        control = next;
        ++i;
      }
    }
    switch (control) {
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case 0:
        out += "\\0";
        continue;
      case 0x100:
        break;
      default:
        out += "\\u{";
        if (control >= 0x10) out += kHex[control >> 4];
        out += kHex[control & 0xF];
        out += '}';
        continue;
    }
    if (byte == '"' || byte == '\\') out += '\\';
    out += static_cast<char>(byte);
  }
  out += '"';
  return out;
}

std::string describe(const ParseError& error, std::string_view text) {
  const Position position = position_of(text, error.offset());
  return "Error(" + quoted(error.message()) + ", line: " + std::to_string(position.line) +
         ", column: " + std::to_string(position.column) + ")";
}

// Leaves the cursor on the byte it returns, so calling it again without eating gives the same
// answer. The cast to unsigned char keeps a 0xFF byte from looking like kEnd.
int Reader::skip_space() noexcept {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return kEnd;
}

void Reader::fail(std::string message) const { throw ParseError(std::move(message), pos_); }

// Reports the offset after the byte at the cursor, as if it had been consumed, so both ways of
// failing give the column of the offending byte counted from 1. At the end of the text there is no
// such byte, and the offset stays at the end.
void Reader::fail_at_next(std::string message) const {
  throw ParseError(std::move(message), std::min(text_.size(), pos_ + 1));
}

// The caller has already eaten the first letter, so rest is "ull" for null. A wrong byte is
// consumed before failing, which makes the offset point past it. What follows the word is not
// checked here; the next call meets it.
void Reader::expect_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ == text_.size()) fail(std::string(kEofValue));
    if (text_[pos_++] != expected) fail(std::string(kExpectedIdent));
  }
}

// Checks the number's grammar and moves the cursor past it without computing a value. It stops at
// the first byte that cannot continue the number and leaves that byte to the caller.
void Reader::skip_number() {
  if (peek() == '-') eat();
  if (pos_ == text_.size()) fail(std::string(kEofValue));
  const char first = text_[pos_++];
  if (first == '0') {
    // A leading zero must stand alone: 0 and 0.5 pass, 01 fails at the 1.
    if (is_digit(peek())) fail_at_next(std::string(kInvalidNumber));
  } else if (is_digit(first)) {
    while (is_digit(peek())) eat();
  } else {
    fail(std::string(kInvalidNumber));
  }
  if (peek() == '.') {
    eat();
    if (peek() == kEnd) fail_at_next(std::string(kEofValue));
    if (!is_digit(peek())) fail_at_next(std::string(kInvalidNumber));
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    // At least one digit must follow the 'e' and its sign. overflows relies on this when it reads
    // past the 'e'.
    if (pos_ == text_.size()) fail(std::string(kEofValue));
    if (!is_digit(static_cast<unsigned char>(text_[pos_++]))) fail(std::string(kInvalidNumber));
    while (is_digit(peek())) eat();
  }
}

// Tries an unsigned 64-bit integer first and falls back to double for a fraction, an exponent or a
// value that does not fit. The grammar is checked before any conversion, so from_chars sees
// well-formed digits.
std::string Reader::describe_number() {
  const std::size_t begin = pos_;
  skip_number();
  const std::string_view number = text_.substr(begin, pos_ - begin);
  const bool negative = number.front() == '-';
  const std::string_view digits = number.substr(negative ? 1 : 0);
  if (digits.find_first_of(".eE") == std::string_view::npos) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc{}) {
      if (!negative) return "integer `" + std::string(digits) + "`";
      // -0 has no integer form; larger magnitudes than i64's go on as floating point.
      constexpr auto kMinMagnitude = std::uint64_t{1} << 63;
      // -9223372036854775808 is still shown as an integer, while one less goes through double. -0
      // does too, and comes out as -0.0.
      if (value != 0 && value <= kMinMagnitude) return "integer `-" + std::string(digits) + "`";
    }
  }
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error == std::errc::result_out_of_range) {
    if (overflows(number)) fail(std::string(kNumberOutOfRange));
    // Too small for a double, so it counts as zero with its sign kept; only a number that is too
    // large is a fault.
    value = negative ? -0.0 : 0.0;
  }
  return "floating point `" + format_double(value) + "`";
}

unsigned Reader::read_hex4() {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ == text_.size()) fail(std::string(kEofString));
    const int digit = hex_value(text_[pos_++]);
    if (digit < 0) fail(std::string(kEndOfHexEscape));
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

// Starts after the opening quote and ends after the closing one. A null out checks the string
// without storing it, which the skipping methods use. On a failure out may already hold the part
// read so far.
void Reader::read_string_into(std::string* out, bool refuse_nul) {
  for (;;) {
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    // Plain bytes are copied as a run up to the next quote, backslash or control byte. Bytes from
    // 0x80 up pass through unexamined, which is why the text must be valid UTF-8 beforehand.
    if (out != nullptr) out->append(text_.substr(start, pos_ - start));
    if (pos_ == text_.size()) fail(std::string(kEofString));
    const char c = text_[pos_++];
    if (c == '"') return;
    if (c != '\\') fail(std::string(kControlCharacter));
    if (pos_ == text_.size()) fail(std::string(kEofString));
    const char escape = text_[pos_++];
    char plain = 0;
    switch (escape) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        fail(std::string(kInvalidEscape));
    }
    if (escape != 'u') {
      if (out != nullptr) out->push_back(plain);
      continue;
    }
    std::uint32_t code_point = read_hex4();
    // A trailing surrogate may only come second, so meeting one here is a fault.
    if (code_point >= 0xDC00 && code_point <= 0xDFFF) fail(std::string(kInvalidCodePoint));
    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
      if (peek() == kEnd) fail(std::string(kEofString));
      if (peek() != '\\') fail_at_next(std::string(kLoneLeadingSurrogate));
      eat();
      if (peek() == kEnd) fail(std::string(kEofString));
      if (peek() != 'u') fail_at_next(std::string(kLoneLeadingSurrogate));
      eat();
      const std::uint32_t trailing = read_hex4();
      if (trailing < 0xDC00 || trailing > 0xDFFF) fail(std::string(kLoneLeadingSurrogate));
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (trailing - 0xDC00);
    }
    // An escape is the one way to get a NUL this far: a raw zero byte has already failed as a
    // control character.
    if (code_point == 0 && refuse_nul) fail(std::string(kNulInText));
    if (out != nullptr) append_utf8(*out, code_point);
  }
}

std::string Reader::read_string_body() {
  std::string out;
  read_string_into(&out, false);
  return out;
}

std::string Reader::read_text_body() {
  std::string out;
  read_string_into(&out, true);
  return out;
}

bool Reader::read_bool() {
  const int c = skip_space();
  if (c == kEnd) fail_at_next(std::string(kEofValue));
  if (c != 't' && c != 'f') fail_invalid_type("a boolean");
  eat();
  expect_ident(c == 't' ? "rue" : "alse");
  return c == 't';
}

// Applies the same rules to a member's key as next_key and expect_colon, but stores nothing.
void Reader::skip_key_and_colon() {
  const int c = skip_space();
  if (c == kEnd) fail_at_next(std::string(kEofObject));
  if (c != '"') fail_at_next(std::string(kKeyMustBeString));
  eat();
  read_string_into(nullptr, false);
  expect_colon();
}

// The outer loop reads the start of one value; the inner loop runs once a value is complete. In
// [1,{"a":2}] the 1 is followed by a comma, the object opens a second level, and after the 2 the
// inner loop closes '}' and ']' in turn and returns.
void Reader::skip_value() {
  // Open brackets are kept on a heap stack, not the call stack: nesting cannot overflow it.
  std::string open;
  for (;;) {
    const int c = skip_space();
    switch (c) {
      case kEnd:
        fail_at_next(std::string(kEofValue));
      case 'n':
        eat();
        expect_ident("ull");
        break;
      case 't':
        eat();
        expect_ident("rue");
        break;
      case 'f':
        eat();
        expect_ident("alse");
        break;
      case '"':
        eat();
        read_string_into(nullptr, false);
        break;
      case '[':
        eat();
        // An empty array or object is a complete value at once and is never pushed, so the inner
        // loop may treat a closing bracket as following a value.
        if (skip_space() == ']') {
          eat();
          break;
        }
        open.push_back('[');
        continue;
      case '{':
        eat();
        if (skip_space() == '}') {
          eat();
          break;
        }
        skip_key_and_colon();
        open.push_back('{');
        // Goes back to the outer loop for the first member's value; its key and colon have just
        // been read.
        continue;
      default:
        if (c != '-' && !is_digit(c)) fail_at_next(std::string(kExpectedValue));
        skip_number();
    }
    // A value has ended: close what it ended, or go on to the next element or member.
    for (;;) {
      // No bracket is open, so the value that just ended is the one asked for. The cursor is left
      // right behind it.
      if (open.empty()) return;
      const bool in_list = open.back() == '[';
      const int close = in_list ? ']' : '}';
      const int next = skip_space();
      if (next == ',') {
        eat();
        if (skip_space() == close) fail_at_next(std::string(kTrailingComma));
        if (!in_list) skip_key_and_colon();
        break;
      }
      if (next == close) {
        eat();
        open.pop_back();
        continue;
      }
      if (next == kEnd) fail_at_next(std::string(in_list ? kEofList : kEofObject));
      fail_at_next(std::string(in_list ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
    }
  }
}

// Looks at the cursor without skipping whitespace, so the caller must have called skip_space
// first. A malformed scalar fails with its own syntax message before the type is reported.
void Reader::fail_invalid_type(std::string_view expected) {
  const int c = peek();
  std::string found;
  switch (c) {
    case 'n':
      eat();
      expect_ident("ull");
      found = "null";
      break;
    case 't':
      eat();
      expect_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      expect_ident("alse");
      found = "boolean `false`";
      break;
    case '"':
      eat();
      found = "string " + quoted(read_string_body());
      break;
    case '[':
      // An array or object is not read through: the fault is placed at its opening bracket.
      fail_at_next("invalid type: sequence, expected " + std::string(expected));
    case '{':
      fail_at_next("invalid type: map, expected " + std::string(expected));
    default:
      if (c != '-' && !is_digit(c)) fail_at_next(std::string(kExpectedValue));
      found = describe_number();
  }
  fail("invalid type: " + found + ", expected " + std::string(expected));
}

// Start with first set to true for each array; the call clears it, and from then on a comma is
// required before an element. On true the cursor stands at the element's first byte, which the
// caller must consume before calling again.
bool Reader::next_element(bool& first) {
  int c = skip_space();
  if (c == ']') return false;
  if (first) {
    first = false;
  } else if (c == ',') {
    eat();
    c = skip_space();
    if (c == ']') fail_at_next(std::string(kTrailingComma));
  } else {
    fail_at_next(std::string(c == kEnd ? kEofList : kExpectedListCommaOrEnd));
  }
  if (c == kEnd) fail_at_next(std::string(kEofList));
  return true;
}

// Follows the same protocol as next_element, then also reads the key and leaves the cursor before
// the colon. Repeated keys are returned each time they occur, so a caller that cares must notice
// them.
bool Reader::next_key(bool& first, std::string& key) {
  int c = skip_space();
  if (c == '}') return false;
  if (first) {
    first = false;
  } else if (c == ',') {
    eat();
    c = skip_space();
    if (c == '}') fail_at_next(std::string(kTrailingComma));
  } else {
    fail_at_next(std::string(c == kEnd ? kEofObject : kExpectedObjectCommaOrEnd));
  }
  if (c == kEnd) fail_at_next(std::string(kEofObject));
  if (c != '"') fail_at_next(std::string(kKeyMustBeString));
  eat();
  key.clear();
  read_string_into(&key, false);
  return true;
}

void Reader::expect_colon() {
  const int c = skip_space();
  if (c == ':') {
    eat();
    return;
  }
  fail_at_next(std::string(c == kEnd ? kEofObject : kExpectedColon));
}

// Also serves a caller that stops asking before the elements run out: a comma found here means
// either a trailing comma or more elements than the caller wanted.
void Reader::end_array() {
  const int c = skip_space();
  if (c == ']') {
    eat();
    return;
  }
  if (c == ',') {
    eat();
    // The argument is evaluated first, so skip_space has moved the cursor to the byte after the
    // comma and its spaces before the offset is taken.
    fail_at_next(std::string(skip_space() == ']' ? kTrailingComma : kTrailingCharacters));
  }
  fail_at_next(std::string(c == kEnd ? kEofList : kExpectedListCommaOrEnd));
}

void Reader::end_object() {
  const int c = skip_space();
  if (c != '}') fail_at_next(std::string(c == kEnd ? kEofObject : kExpectedObjectCommaOrEnd));
  eat();
}

void Reader::finish() {
  if (skip_space() != kEnd) fail_at_next(std::string(kTrailingCharacters));
}

}  // namespace qu4rn::json
