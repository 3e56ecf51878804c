// Indented JSON text: one member or element per line, two spaces per level, minimal escapes.
#pragma once

#include <string>
#include <string_view>

namespace qu4rn::json {

class Writer {
 public:
  void begin_object(std::string_view key = {});
  void end_object();
  void begin_array(std::string_view key);
  void end_array();
  void string(std::string_view key, std::string_view value);
  void boolean(std::string_view key, bool value);
  std::string take() { return std::move(out_); }

 private:
  void member(std::string_view key);
  void close(char bracket);

  std::string out_;
  int depth_ = 0;
  bool empty_ = true;  // no member yet in the innermost object or array
};

void append_quoted(std::string& out, std::string_view text);

}  // namespace qu4rn::json
