// bench_screenshot's Wayland part: screencopy + encode + write beside grim on a headless sway.
#pragma once

#include <filesystem>

// Prints the figures of a 1920x1080 output; returns how many times faster ours is than grim
// (0 when the desktop did not come up). Files go to dir.
double run_wayland_screenshot_bench(const std::filesystem::path& dir, int rounds, int tool_rounds);
