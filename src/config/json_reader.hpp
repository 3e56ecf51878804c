// Strict JSON pull reader: the config file's syntax, its messages and the position of a fault.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qu4rn::json {

// Where a reader stopped: line counted from 1, column in bytes (0 before the line's first byte).
struct Position {
  std::size_t line;
  std::size_t column;
  bool operator==(const Position&) const = default;
};

Position position_of(std::string_view text, std::size_t offset);

// The reader's fault: its message and the offset at which it stopped.
class ParseError : public std::runtime_error {
 public:
  ParseError(std::string message, std::size_t offset)
      : std::runtime_error(message), message_(std::move(message)), offset_(offset) {}
  const std::string& message() const noexcept { return message_; }
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::string message_;
  std::size_t offset_;
};

// "Error(\"message\", line: L, column: C)", the message quoted and escaped.
std::string describe(const ParseError& error, std::string_view text);

// Quotes text the way error messages show texts: "a\"b\n" with controls as \u{1b}.
std::string quoted(std::string_view text);

inline constexpr int kEnd = -1;

// Reads one JSON text from the front. Every method that fails throws ParseError.
// The text must be valid UTF-8 already; the reader checks the JSON grammar only.
class Reader {
 public:
  explicit Reader(std::string_view text) noexcept : text_(text) {}

  // Skips whitespace and returns the next byte (not consumed) or kEnd.
  int skip_space() noexcept;
  void eat() noexcept { ++pos_; }
  std::size_t offset() const noexcept { return pos_; }

  // A fault found after consuming what led to it, or at the byte not yet consumed.
  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_at_next(std::string message) const;

  // The body of a string whose opening quote has been eaten; returns it unescaped.
  std::string read_string_body();
  // The same for a text that reaches the system as a path, a file name or an argument: an
  // escaped U+0000 fails, since every system call would cut the text short there.
  std::string read_text_body();
  // true or false; anything else fails with "invalid type: ..., expected a boolean".
  bool read_bool();
  // Any well-formed value; nesting depth is limited only by memory.
  void skip_value();
  // The value at the cursor is not of the kind expected: consumes a scalar and fails with
  // "invalid type: <what was found>, expected <expected>".
  [[noreturn]] void fail_invalid_type(std::string_view expected);

  // Elements and members of a typed array or object whose bracket has been eaten.
  // next_element returns false at ']' and next_key returns false at '}' (not consumed).
  bool next_element(bool& first);
  bool next_key(bool& first, std::string& key);
  void expect_colon();
  void end_array();
  void end_object();
  // After the top-level value only whitespace may follow.
  void finish();

 private:
  int peek() const noexcept {
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEnd;
  }
  void expect_ident(std::string_view rest);
  void skip_number();
  std::string describe_number();
  void read_string_into(std::string* out, bool refuse_nul);
  unsigned read_hex4();
  void skip_key_and_colon();

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace qu4rn::json
