// MainConfig: the placeholder file, the strict record mapping and MainConfig::load.
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <cstdint>
#include <new>

#include "config/json_reader.hpp"
#include "config/json_writer.hpp"
#include "core/console.hpp"
#include "core/failure.hpp"
#include "core/unique_fd.hpp"

namespace qu4rn {
namespace {

// One key of a record: a text member, a reader of its own for a nested value, or an optional
// switch, which a file may leave out.
template <class Record>
struct Field {
  std::string_view key;
  std::string Record::*text = nullptr;
  void (*read)(json::Reader&, Record&) = nullptr;
  bool Record::*flag = nullptr;
  constexpr bool required() const { return flag == nullptr; }
};

// The required keys, which come first: a record in array form may stop after them.
template <class Record, std::size_t N>
constexpr std::size_t required_count(const std::array<Field<Record>, N>& fields) {
  std::size_t count = 0;
  while (count < N && fields[count].required()) ++count;
  return count;
}

void read_text(json::Reader& in, std::string& out) {
  const int c = in.skip_space();
  if (c == json::kEnd) in.fail_at_next("EOF while parsing a value");
  if (c != '"') in.fail_invalid_type("a string");
  in.eat();
  out = in.read_text_body();
}

template <class Record>
void read_field(json::Reader& in, const Field<Record>& field, Record& record) {
  if (field.text != nullptr) {
    read_text(in, record.*field.text);
  } else if (field.flag != nullptr) {
    record.*field.flag = in.read_bool();
  } else {
    field.read(in, record);
  }
}

// A record as an object of its keys or as an array of its values in declaration order.
template <class Record, std::size_t N>
Record read_record(json::Reader& in, std::string_view name,
                   const std::array<Field<Record>, N>& fields) {
  const std::size_t required = required_count(fields);
  const int c = in.skip_space();
  if (c == json::kEnd) in.fail_at_next("EOF while parsing a value");
  Record record;
  if (c == '[') {
    in.eat();
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
      if (!in.next_element(first)) {
        // Optional values left out keep their defaults.
        if (i >= required) break;
        in.end_array();
        in.fail("invalid length " + std::to_string(i) + ", expected struct " + std::string(name) +
                " with " + std::to_string(required) + " elements");
      }
      read_field(in, fields[i], record);
    }
    in.end_array();
    return record;
  }
  if (c != '{') in.fail_invalid_type("struct " + std::string(name));
  in.eat();
  std::bitset<N> seen;
  bool first = true;
  std::string key;
  while (in.next_key(first, key)) {
    std::size_t i = 0;
    while (i < N && fields[i].key != key) ++i;
    if (i == N) {
      in.expect_colon();
      in.skip_value();
      continue;
    }
    if (seen[i]) in.fail("duplicate field `" + key + "`");
    in.expect_colon();
    read_field(in, fields[i], record);
    seen.set(i);
  }
  in.end_object();
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && fields[i].required()) {
      in.fail("missing field `" + std::string(fields[i].key) + "`");
    }
  }
  return record;
}

constexpr std::array<Field<CompanionConfig>, 7> kCompanionFields{{
    {"qu4rn_wineprefix", &CompanionConfig::qu4rn_wineprefix},
    {"qu4rn_Proton_wine64", &CompanionConfig::qu4rn_Proton_wine64},
    {"exiftool_quarnconfig", &CompanionConfig::exiftool_quarnconfig},
    {"screenshot_path", &CompanionConfig::screenshot_path},
    {"photo_key", &CompanionConfig::photo_key},
    {"screenshot_sound", nullptr, nullptr, &CompanionConfig::screenshot_sound},
    {"notify_failures", nullptr, nullptr, &CompanionConfig::notify_failures},
}};
static_assert(required_count(kCompanionFields) == 5);

constexpr std::array<Field<GamesConfig>, 4> kGameFields{{
    {"name", &GamesConfig::name},
    {"quarn_id", &GamesConfig::quarn_id},
    {"exe_name", &GamesConfig::exe_name},
    {"path_to_dummy", &GamesConfig::path_to_dummy},
}};

void read_games(json::Reader& in, MainConfig& config) {
  const int c = in.skip_space();
  if (c == json::kEnd) in.fail_at_next("EOF while parsing a value");
  if (c != '[') in.fail_invalid_type("a sequence");
  in.eat();
  bool first = true;
  while (in.next_element(first))
    config.games.push_back(read_record(in, "GamesConfig", kGameFields));
  in.end_array();
}

constexpr std::array<Field<MainConfig>, 2> kMainFields{{
    {"companion", nullptr,
     [](json::Reader& in, MainConfig& config) {
       config.companion = read_record(in, "CompanionConfig", kCompanionFields);
     }},
    {"games", nullptr, read_games},
}};

// Offset of the first byte that is not part of well-formed UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (s[i] >= 0xC2 && s[i] <= 0xDF) {
      length = 2;
    } else if (s[i] >= 0xE0 && s[i] <= 0xEF) {
      length = 3;
      if (s[i] == 0xE0) low = 0xA0;   // no overlong forms
      if (s[i] == 0xED) high = 0x9F;  // no surrogates
    } else if (s[i] >= 0xF0 && s[i] <= 0xF4) {
      length = 4;
      if (s[i] == 0xF0) low = 0x90;
      if (s[i] == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      return i;
    }
    if (i + 1 >= n || s[i + 1] < low || s[i + 1] > high) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

// What a file that is not a regular file is, for the report.
std::string_view kind_of_file(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Only a regular file of bounded size is read: a FIFO would block start-up for ever, a device
// such as /dev/zero never ends.
void check_readable_kind(const char* path, const struct stat& info) {
  if (S_ISDIR(info.st_mode)) fail_os(kReadFailed, EISDIR);
  if (!S_ISREG(info.st_mode)) {
    throw Failure(kReadFailed, std::string(path) + " is " +
                                   std::string(kind_of_file(info.st_mode)) +
                                   ", not a regular file");
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxConfigBytes) {
    throw Failure(kReadFailed, std::string(path) + " is " + std::to_string(info.st_size) +
                                   " bytes long, more than the 64 MiB a configuration may have");
  }
}

std::string read_file(const char* path, const struct stat& seen) {
  // Checked before opening, since opening a device may already do something.
  check_readable_kind(path, seen);
  // O_NONBLOCK: should a FIFO have taken the file's place meanwhile, opening it does not wait.
  UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) fail_os(kReadFailed, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail_os(kReadFailed, errno);
  check_readable_kind(path, info);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
      // A file that grows while it is read is held to the same bound.
      if (bytes.size() > kMaxConfigBytes) {
        info.st_size = static_cast<off_t>(bytes.size());
        check_readable_kind(path, info);
      }
    } else if (got == 0) {
      return bytes;
    } else if (errno != EINTR) {
      fail_os(kReadFailed, errno);
    }
  }
}

void write_file(const char* path, std::string_view text) {
  UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) fail_os(kWriteFailed, errno);
  while (!text.empty()) {
    const ssize_t written = ::write(fd.get(), text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail_os(kWriteFailed, errno);
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (fd.close_checked() != 0) fail_os(kWriteFailed, errno);
}

}  // namespace

MainConfig placeholder_config() {
  MainConfig config;
  config.companion = {
      .qu4rn_wineprefix = "path/to/prefix",
      .qu4rn_Proton_wine64 = "Path/to/proton/wine64",
      .exiftool_quarnconfig = "Path/to/QuarnTags.cfg",
      .screenshot_path = "Path/to/Bottles/Qu4rn-Bottle/drive_c/ProgramData/Quarn/screenshots/",
      .photo_key = "Home",
  };
  return config;
}

MainConfig parse_main_config(std::string_view text) {
  json::Reader in(text);
  try {
    MainConfig config = read_record(in, "MainConfig", kMainFields);
    in.finish();
    return config;
  } catch (const json::ParseError& error) {
    throw Failure(kParseFailed, json::describe(error, text));
  }
}

std::string to_json(const MainConfig& config) {
  json::Writer out;
  out.begin_object();
  out.begin_object("companion");
  for (const auto& field : kCompanionFields) {
    if (field.text != nullptr) {
      out.string(field.key, config.companion.*field.text);
    } else if (config.companion.*field.flag != CompanionConfig{}.*field.flag) {
      // A switch at its default is left out, as in the placeholder file.
      out.boolean(field.key, config.companion.*field.flag);
    }
  }
  out.end_object();
  out.begin_array("games");
  for (const GamesConfig& game : config.games) {
    out.begin_object();
    for (const auto& field : kGameFields) out.string(field.key, game.*field.text);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

void check_utf8(std::string_view bytes) {
  const std::size_t bad = first_invalid_utf8(bytes);
  if (bad == std::string_view::npos) return;
  const json::Position at = json::position_of(bytes, bad + 1);
  throw Failure(kReadFailed, std::string(kNotUtf8) + " (invalid byte at line " +
                                 std::to_string(at.line) + ", column " + std::to_string(at.column) +
                                 ")");
}

MainConfig load_main_config(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0) {
    say("Data file not found. Generating new one");
    MainConfig config = placeholder_config();
    std::string text;
    try {
      text = to_json(config);
    } catch (const std::exception& error) {
      throw Failure(kSerializeFailed, error.what());
    }
    write_file(path, text);
    return config;
  }
  say("Data file found!");
  try {
    const std::string bytes = read_file(path, info);
    check_utf8(bytes);
    return parse_main_config(bytes);
  } catch (const std::bad_alloc&) {
    // The memory of the text and of what was parsed is free again by now.
    fail_os(kReadFailed, ENOMEM);
  }
}

MainConfig MainConfig::load() { return load_main_config("config.json"); }

}  // namespace qu4rn
