// Finding our installed desktop file and reading the two keys KWin looks at.
#include "capture/wayland/kwin_grant.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace qu4rn {
namespace {

namespace fs = std::filesystem;

// A desktop file is a few hundred bytes; anything this large is not one.
constexpr std::uintmax_t kMaxDesktopFileBytes = 1 << 20;

// Strips blanks at both ends, and at the end also the carriage return that getline leaves from a
// CRLF line: " Exec=x \r" gives "Exec=x".
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The string escapes of a desktop entry value: \s \n \t \r \\.
std::string unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    switch (value[++i]) {
      case 's':
        out.push_back(' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        // An unknown escape keeps its backslash, so "\;" stays two characters.
        out.push_back('\\');
        out.push_back(value[i]);
    }
  }
  return out;
}

// The unlocalised keys of the [Desktop Entry] group, values unescaped.
std::map<std::string, std::string> desktop_entry(std::istream& in) {
  std::map<std::string, std::string> keys;
  bool in_entry = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.front() == '[') {
      // Any group header ends the group before it, so a key of the same name in an action group
      // further down is not picked up.
      in_entry = text == "[Desktop Entry]";
      continue;
    }
    const auto equals = text.find('=');
    if (!in_entry || equals == std::string_view::npos) continue;
    // emplace leaves an existing key alone: of two Exec lines in the group, the first counts. Only
    // the first '=' splits the line, so values may contain more.
    keys.emplace(std::string(trim(text.substr(0, equals))),
                 unescape(trim(text.substr(equals + 1))));
  }
  return keys;
}

// Compares whole items, so a longer interface name that merely begins with item does not match.
// For "a,b" the items start at 0 and 2; start then becomes 4, past the size of 3, and the loop
// ends.
bool lists(std::string_view list, std::string_view item) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto end = std::min(list.find_first_of(",;", start), list.size());
    if (trim(list.substr(start, end - start)) == item) return true;
    start = end + 1;
  }
  return false;
}

std::vector<fs::path> data_dirs_from(const char* value) {
  std::vector<fs::path> dirs;
  std::string_view rest = value != nullptr ? value : "";
  while (!rest.empty()) {
    const auto colon = std::min(rest.find(':'), rest.size());
    // Relative entries are invalid and ignored, as the base directory rules say.
    if (rest.front() == '/') dirs.emplace_back(rest.substr(0, colon));
    // Clamped because the last entry has no colon after it; rest then becomes empty and the loop
    // ends.
    rest.remove_prefix(std::min(colon + 1, rest.size()));
  }
  return dirs;
}

}  // namespace

// The order matters: kwin_grant_missing judges only the first folder that holds the desktop file,
// so the user's own folder must come before the system ones. A relative XDG_DATA_HOME is passed
// over in favour of HOME.
std::vector<fs::path> application_dirs() {
  std::vector<fs::path> dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home != nullptr && data_home[0] == '/') {
    dirs.emplace_back(fs::path(data_home) / "applications");
  } else if (home != nullptr && home[0] == '/') {
    dirs.emplace_back(fs::path(home) / ".local/share/applications");
  }
  std::vector<fs::path> data_dirs = data_dirs_from(std::getenv("XDG_DATA_DIRS"));
  // The defaults also apply when XDG_DATA_DIRS is set but holds no absolute entry.
  if (data_dirs.empty()) data_dirs = {"/usr/local/share", "/usr/share"};
  for (const fs::path& dir : data_dirs) dirs.push_back(dir / "applications");
  return dirs;
}

std::optional<std::string> exec_program(std::string_view exec) {
  exec = trim(exec);
  if (exec.empty()) return std::nullopt;
  // Without a blank find_first_of gives npos, and substr then takes the whole value.
  if (exec.front() != '"') return std::string(exec.substr(0, exec.find_first_of(" \t")));
  std::string program;
  for (std::size_t i = 1; i < exec.size(); ++i) {
    if (exec[i] == '"') return program;
    // Inside quotes a backslash makes the next character literal, so an escaped quote does not end
    // the program: "/opt/a b/run" %U in quotes as shown gives /opt/a b/run.
    if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
    program.push_back(exec[i]);
  }
  // The closing quote was never found.
  return std::nullopt;
}

std::optional<std::string> kwin_grant_missing(std::span<const fs::path> dirs,
                                              const fs::path& executable) {
  for (const fs::path& dir : dirs) {
    const fs::path file = dir / kDesktopFileName;
    std::error_code error;
    // A folder that is absent or cannot be examined counts as one without the file, and the search
    // goes on.
    if (!fs::is_regular_file(file, error)) continue;
    // The first one found hides the others from KWin too.
    if (fs::file_size(file, error) > kMaxDesktopFileBytes || error) {
      return file.string() + " is no desktop file";
    }
    std::ifstream in(file);
    if (!in) return "cannot read " + file.string();
    const auto keys = desktop_entry(in);
    const auto exec = keys.find("Exec");
    const auto program = exec != keys.end() ? exec_program(exec->second) : std::nullopt;
    if (!program) return file.string() + " starts no program (Exec)";
    // Links are resolved because executable is already resolved: an Exec naming a symbolic link to
    // this program still matches.
    const fs::path named = fs::weakly_canonical(*program, error);
    // The name as written must be absolute; a relative one would be resolved against the current
    // directory and could match by accident.
    if (!fs::path(*program).is_absolute() || error || named != executable) {
      return file.string() + " names " + *program + ", not this program (" + executable.string() +
             ")";
    }
    const auto granted = keys.find("X-KDE-DBUS-Restricted-Interfaces");
    if (granted == keys.end() || !lists(granted->second, kKWinScreenshotInterface)) {
      return file.string() + " does not list " + std::string(kKWinScreenshotInterface) +
             " in X-KDE-DBUS-Restricted-Interfaces";
    }
    return std::nullopt;
  }
  std::ostringstream searched;
  // tellp() is still 0 before the first folder, so the separator goes only between names.
  for (const fs::path& dir : dirs) searched << (searched.tellp() > 0 ? ", " : "") << dir.string();
  return "no " + std::string(kDesktopFileName) + " in " + searched.str() +
         " grants it to this program (make install puts one in place)";
}

}  // namespace qu4rn
