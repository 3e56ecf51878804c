// Whether KWin will grant this program its screenshot interface: KWin reads the caller's
// /proc/PID/exe and grants the restricted D-Bus interfaces that the installed desktop file whose
// Exec names that program lists in X-KDE-DBUS-Restricted-Interfaces.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qu4rn {

inline constexpr std::string_view kKWinScreenshotInterface = "org.kde.KWin.ScreenShot2";
// What `make install` puts in share/applications.
inline constexpr std::string_view kDesktopFileName = "qu4rn-companion.desktop";

// The applications folders in the order desktop files are looked up: $XDG_DATA_HOME (else
// ~/.local/share), then each of $XDG_DATA_DIRS (else /usr/local/share and /usr/share).
std::vector<std::filesystem::path> application_dirs();

// Why the first of dirs holding our desktop file does not grant the interface to executable (an
// absolute, resolved path), or why no folder holds one; nothing when it grants it.
std::optional<std::string> kwin_grant_missing(std::span<const std::filesystem::path> dirs,
                                              const std::filesystem::path& executable);

// The program an Exec value (its string escapes such as \s already undone) starts: the first
// word, unquoted. Nothing for an empty or badly quoted value.
std::optional<std::string> exec_program(std::string_view exec);

}  // namespace qu4rn
