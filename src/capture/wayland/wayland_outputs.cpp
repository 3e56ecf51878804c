// A short Wayland connection that reads the outputs' names and logical rectangles, and the
// geometry that matches them with X/RandR monitors.
#include "capture/wayland/wayland_outputs.hpp"

#include <wayland-client.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "capture/wayland/wayland_client.hpp"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace qu4rn {
namespace {

template <typename T, void (*kDestroy)(T*)>
using Owned = WaylandOwned<T, kDestroy>;

struct Output {
  std::uint32_t global = 0;
  // The xdg-output's listener writes here through a raw pointer, so an Output must stay at one
  // address while its proxy lives.
  CompositorOutput seen;
  // Declared in this order so that the xdg-output goes before its wl_output.
  Owned<wl_output, wl_output_destroy> output;
  Owned<zxdg_output_v1, zxdg_output_v1_destroy> xdg;
};

// Members are declared so that every proxy goes before the display it lives on.
class OutputReader {
 public:
  // Two round trips are needed. The first collects the globals, which may come in any order, so
  // the xdg-outputs can only be requested once it ends and the manager is known. The second brings
  // their positions, sizes and names. The registry listener keeps this, so the reader must not be
  // moved.
  OutputReader(const std::string& display_name, std::chrono::milliseconds timeout)
      : client_(display_name, timeout) {
    registry_.reset(wl_display_get_registry(client_.display()));
    wl_registry_add_listener(registry_.get(), &kRegistryListener, this);
    client_.roundtrip();
    // Still null when the compositor offers no manager, or only version 1, which on_global passes
    // over.
    if (!manager_) {
      throw CaptureError("the Wayland compositor on " + client_.shown_name() +
                         " names no outputs (zxdg_output_manager_v1 version 2)");
    }
    for (auto& output : outputs_) {
      output->xdg.reset(
          zxdg_output_manager_v1_get_xdg_output(manager_.get(), output->output.get()));
      zxdg_output_v1_add_listener(output->xdg.get(), &kXdgOutputListener, &output->seen);
    }
    client_.roundtrip();
  }

  std::vector<CompositorOutput> outputs() const {
    std::vector<CompositorOutput> seen;
    for (const auto& output : outputs_) seen.push_back(output->seen);
    return seen;
  }

 private:
  // Here name is the registry's number for the global, not an output's readable name;
  // on_global_remove later gets the same number.
  static void on_global(void* data, wl_registry* registry, std::uint32_t name,
                        const char* interface, std::uint32_t version) {
    auto* self = static_cast<OutputReader*>(data);
    const std::string_view kind = interface;
    // Names came with version 2.
    if (kind == zxdg_output_manager_v1_interface.name && version >= 2) {
      self->manager_.reset(static_cast<zxdg_output_manager_v1*>(
          wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, 2)));
    } else if (kind == wl_output_interface.name) {
      auto output = std::make_unique<Output>();
      output->global = name;
      // No listener: its events are dropped, the xdg-output tells all that is needed.
      output->output.reset(
          static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1)));
      self->outputs_.push_back(std::move(output));
    }
  }
  static void on_global_remove(void* data, wl_registry*, std::uint32_t name) {
    auto& outputs = static_cast<OutputReader*>(data)->outputs_;
    // Removals of other kinds of global arrive here too and match nothing. Erasing an Output
    // destroys its proxies, so no event can reach its seen afterwards.
    std::erase_if(outputs, [name](const auto& output) { return output->global == name; });
  }
  static constexpr wl_registry_listener kRegistryListener = {on_global, on_global_remove};

  static void on_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
    static_cast<CompositorOutput*>(data)->x = x;
    static_cast<CompositorOutput*>(data)->y = y;
  }
  static void on_size(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
    static_cast<CompositorOutput*>(data)->width = width;
    static_cast<CompositorOutput*>(data)->height = height;
  }
  // Nothing waits for this event, as the constructor's second round trip marks the end of the
  // details. The empty handler must exist all the same: libwayland aborts on an event whose
  // listener entry is null.
  static void on_done(void*, zxdg_output_v1*) {}
  static void on_name(void* data, zxdg_output_v1*, const char* name) {
    static_cast<CompositorOutput*>(data)->name = name;
  }
  static void on_description(void*, zxdg_output_v1*, const char*) {}
  static constexpr zxdg_output_v1_listener kXdgOutputListener = {on_position, on_size, on_done,
                                                                 on_name, on_description};

  // Destroyed last, after the outputs, the manager and the registry, since members go in reverse
  // order.
  WaylandClient client_;
  Owned<wl_registry, wl_registry_destroy> registry_;
  Owned<zxdg_output_manager_v1, zxdg_output_manager_v1_destroy> manager_;
  std::vector<std::unique_ptr<Output>> outputs_;
};

// How much of monitor the output's logical rectangle covers, in square pixels.
std::int64_t overlap(const CompositorOutput& output, const Monitor& monitor) {
  // Widened to 64 bits before adding, as x + width can exceed 32 bits. An output 1920x1080 at 0,0
  // and a monitor of that size at 960,0 share 960 to 1920 across, so 960 * 1080 = 1036800.
  const std::int64_t left = std::max<std::int64_t>(output.x, monitor.x);
  const std::int64_t top = std::max<std::int64_t>(output.y, monitor.y);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{output.x} + output.width,
                                                    std::int64_t{monitor.x} + monitor.width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{output.y} + output.height,
                                                     std::int64_t{monitor.y} + monitor.height);
  // Both sides are tested because rectangles apart in both directions would give two negative
  // lengths and a positive product. Touching edges share nothing.
  return right > left && bottom > top ? (right - left) * (bottom - top) : 0;
}

}  // namespace

std::vector<CompositorOutput> list_compositor_outputs(const std::string& display,
                                                      std::chrono::milliseconds timeout) {
  // The reader is a temporary: the list is copied out of it, then the connection closes before the
  // caller sees the result.
  return OutputReader(display, timeout).outputs();
}

// The result points into outputs, so it lasts only as long as the caller's list; null means no
// output matches closely enough.
const CompositorOutput* output_showing(std::span<const CompositorOutput> outputs,
                                       const Monitor& monitor) {
  const CompositorOutput* best = nullptr;
  std::int64_t best_overlap = 0;
  std::int64_t best_distance = 0;
  for (const CompositorOutput& output : outputs) {
    if (output.width <= 0 || output.height <= 0) continue;
    const std::int64_t shared = overlap(output, monitor);
    const std::int64_t larger =
        std::max(std::int64_t{output.width} * output.height,
                 std::int64_t{monitor.width} * std::int64_t{monitor.height});
    // More than half of the larger area is more than half of both. A 1920x1080 monitor within a
    // 3840x1080 output shares 2073600, and twice that equals the larger area, 4147200, so the
    // output is passed over.
    if (shared * 2 <= larger) continue;
    const std::int64_t distance =
        std::abs(std::int64_t{output.x} - monitor.x) + std::abs(std::int64_t{output.y} - monitor.y);
    // Equal overlaps go to the nearer top left corner. For a 1920x1080 monitor at 100,0, outputs
    // of 2000x1080 at 50,0 and 100,0 both cover it whole, and the second wins with distance 0
    // against 50. A full tie keeps the earlier output.
    if (best == nullptr || shared > best_overlap ||
        (shared == best_overlap && distance < best_distance)) {
      best = &output;
      best_overlap = shared;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace qu4rn
