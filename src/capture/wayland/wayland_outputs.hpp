// The compositor's outputs as its clients see them (names and logical rectangles), and which of
// them shows an X/RandR monitor.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "capture/image.hpp"

namespace qu4rn {

struct CompositorOutput {
  std::string name;  // the compositor's own name, for example "Virtual-0" or "DP-1"
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;  // logical pixels
  std::int32_t height = 0;
  bool operator==(const CompositorOutput&) const = default;
};

// Every output of the compositor on display (a socket name or path; empty for the session's:
// $WAYLAND_DISPLAY, else wayland-0), read through xdg-output, within timeout.
// Throws CaptureError.
std::vector<CompositorOutput> list_compositor_outputs(const std::string& display,
                                                      std::chrono::milliseconds timeout);

// The output that shows monitor: the one overlapping it most, nearer origins breaking ties. At
// fractional scales Xwayland and the compositor may round a logical size apart, so sizes need not
// agree; but the overlap must be more than half of each of the two. Nothing when no output is.
const CompositorOutput* output_showing(std::span<const CompositorOutput> outputs,
                                       const Monitor& monitor);

}  // namespace qu4rn
