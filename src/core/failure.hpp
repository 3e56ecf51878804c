// Failure: a step that cannot go on, carried as its fixed words and a description.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qu4rn {

class Failure : public std::runtime_error {
 public:
  Failure(std::string_view words, std::string_view description);

  const std::string& words() const noexcept { return words_; }
  const std::string& description() const noexcept { return description_; }

 private:
  std::string words_;
  std::string description_;
};

// "Permission denied (os error 13, PermissionDenied)": the text, number and kind of an errno.
std::string describe_os_error(int error);

// Throws Failure(words, describe_os_error(error)).
[[noreturn]] void fail_os(std::string_view words, int error);

// Writes "words: description" as one line on standard error; never fails.
void report(std::string_view words, std::string_view description) noexcept;
void report(const Failure& failure) noexcept;

}  // namespace qu4rn
