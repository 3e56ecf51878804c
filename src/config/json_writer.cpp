// Indented JSON text for the placeholder config.json.
#include "config/json_writer.hpp"

namespace qu4rn::json {

// Builds the JSON text in one string as the calls arrive, without keeping a tree. Each begin,
// string or boolean call goes through member, which writes the comma, line break, indent and key;
// close does the same for a bracket. depth_ and empty_ carry the state between calls, so each
// begin needs its matching end, and take comes last.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void Writer::member(std::string_view key) {
  // The top-level value has nothing before it, and a key given for it is ignored.
  if (depth_ == 0) return;
  if (!empty_) out_.push_back(',');
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(2 * depth_), ' ');
  // An array's elements are passed with an empty key, which writes no name.
  if (!key.empty()) {
    append_quoted(out_, key);
    out_ += ": ";
  }
  empty_ = false;
}

void Writer::close(char bracket) {
  --depth_;
  // An empty object or array closes on the same line, as {} or [].
  if (!empty_) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(2 * depth_), ' ');
  }
  out_.push_back(bracket);
  // The container just closed is itself a member of the one around it, so the next member there
  // needs a comma.
  empty_ = false;
}

void Writer::begin_object(std::string_view key) {
  member(key);
  out_.push_back('{');
  ++depth_;
  empty_ = true;
}

void Writer::end_object() { close('}'); }

void Writer::begin_array(std::string_view key) {
  member(key);
  out_.push_back('[');
  ++depth_;
  empty_ = true;
}

void Writer::end_array() { close(']'); }

void Writer::string(std::string_view key, std::string_view value) {
  member(key);
  append_quoted(out_, value);
}

void Writer::boolean(std::string_view key, bool value) {
  member(key);
  out_ += value ? "true" : "false";
}

}  // namespace qu4rn::json
