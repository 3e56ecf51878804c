// Whether this session's screenshots wait on the desktop portal's one-time screenshot permission,
// and the command that grants it.
#pragma once

#include <chrono>
#include <string_view>

namespace qu4rn {

// Grants the portal's screenshot permission to programs outside a sandbox (application id "").
inline constexpr std::string_view kGrantScreenshotPermission =
    "gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore "
    "--object-path /org/freedesktop/impl/portal/PermissionStore "
    "--method org.freedesktop.impl.portal.PermissionStore.SetPermission "
    "screenshot true screenshot '' \"['yes']\"";

// True on a GNOME Shell session on Wayland whose screenshots go through the desktop portal (GNOME
// 41 and later refuse ordinary callers of their own service) while the portal's permission store
// does not say "yes" for programs outside a sandbox. False wherever that cannot be told within
// timeout: no compositor, no session bus, no GNOME Shell, no permission store.
bool screenshot_permission_missing(std::chrono::milliseconds timeout) noexcept;

}  // namespace qu4rn
