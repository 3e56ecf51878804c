// The screencopy client: registry, output layout, one shared-memory frame, and its pixels.
#include "capture/wayland/screencopy.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "capture/wayland/screencopy_pixels.hpp"
#include "capture/wayland/wayland_client.hpp"
#include "core/failure.hpp"
#include "core/unique_fd.hpp"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace qu4rn {
namespace {

using namespace std::chrono_literals;

// A compositor that stops answering must not hold the key listener for ever.
constexpr auto kCaptureTimeout = 5s;

template <typename T, void (*kDestroy)(T*)>
using Owned = WaylandOwned<T, kDestroy>;

// Geometry in the X11 manner. A negative coordinate prints its own minus sign, so the plus is
// added only from zero up: 1920 by 1080 at x -1920, y 0 gives "1920x1080-1920+0".
std::string describe_rect(const Monitor& monitor) {
  std::ostringstream text;
  text << monitor.width << 'x' << monitor.height << (monitor.x < 0 ? "" : "+") << monitor.x
       << (monitor.y < 0 ? "" : "+") << monitor.y;
  return text.str();
}

// What the listeners learn of one wl_output: transform from its geometry event, position, size and
// name from its xdg-output. The listeners hold its address, so it is kept behind a unique_ptr and
// stays put when the list grows. Width and height are 0 until the xdg-output has reported them.
struct Output {
  std::uint32_t global = 0;
  std::string name;  // xdg-output version 2 and later
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  OutputTransform transform = OutputTransform::normal;
  // Its global went away: the output is kept until the connection ends, as frames point at it.
  bool removed = false;
  // Declared in this order so that the xdg-output goes before its wl_output.
  Owned<wl_output, wl_output_destroy> output;
  Owned<zxdg_output_v1, zxdg_output_v1_destroy> xdg;

  // How much of monitor this output's logical rectangle covers, in square pixels.
  std::int64_t overlap(const Monitor& monitor) const {
    // Widened to 64 bits before adding, so that an origin plus a size cannot overflow. An output
    // of 1706x960 and a monitor of 1704x960, both at 0,0, share 1704 * 960 = 1635840.
    const std::int64_t left = std::max<std::int64_t>(x, monitor.x);
    const std::int64_t top = std::max<std::int64_t>(y, monitor.y);
    const std::int64_t right =
        std::min<std::int64_t>(std::int64_t{x} + width, std::int64_t{monitor.x} + monitor.width);
    const std::int64_t bottom =
        std::min<std::int64_t>(std::int64_t{y} + height, std::int64_t{monitor.y} + monitor.height);
    // Both tests are needed: two rectangles apart in both directions give two negative
    // differences, whose product would look like a real area. Rectangles that only touch share 0.
    return right > left && bottom > top ? (right - left) * (bottom - top) : 0;
  }
};

// The output that shows monitor: the one overlapping it most, nearer origins breaking ties. At
// fractional scales Xwayland and the compositor round the logical size apart (1704 against 1706
// pixels for 2560 at 1.5), so sizes never have to agree; but the overlap must be most of each
// of the two, or the output is not that monitor.
const Output* output_showing(const std::vector<std::unique_ptr<Output>>& outputs,
                             const Monitor& monitor) {
  const Output* best = nullptr;
  std::int64_t best_overlap = 0;
  std::int64_t best_distance = 0;
  for (const auto& output : outputs) {
    // Removed outputs stay in the list and must be passed over here, as must an output whose
    // logical size has not arrived.
    if (output->removed || output->width <= 0 || output->height <= 0) continue;
    const std::int64_t shared = output->overlap(monitor);
    const std::int64_t larger =
        std::max(std::int64_t{output->width} * output->height,
                 std::int64_t{monitor.width} * std::int64_t{monitor.height});
    // More than half of the larger rectangle is also more than half of the smaller, so one test
    // serves for both. 1706x960 against 1704x960 passes: 3271680 exceeds 1637760. A 1920x1080
    // monitor inside a 3840x2160 output does not: 4147200 is below 8294400. Exactly half is
    // refused too.
    if (shared * 2 <= larger) continue;
    const std::int64_t distance = std::abs(std::int64_t{output->x} - monitor.x) +
                                  std::abs(std::int64_t{output->y} - monitor.y);
    // Distance counts only between equal overlaps; when that is equal as well, the output
    // announced first stays.
    if (best == nullptr || shared > best_overlap ||
        (shared == best_overlap && distance < best_distance)) {
      best = output.get();
      best_overlap = shared;
      best_distance = distance;
    }
  }
  return best;
}

// One output's frame of a capture, from the request to its pixels.
struct Frame {
  // Borrowed from the connection's list, which never drops an entry, so it stays valid even after
  // the output is removed.
  const Output* output = nullptr;
  Owned<zwlr_screencopy_frame_v1, zwlr_screencopy_frame_v1_destroy> proxy;
  std::uint32_t version = 1;
  // Empty until a buffer event offers a format that can be read here. Width, height and stride are
  // those of that same event.
  std::optional<ShmFormat> format;
  // Formats offered but not readable, kept only for the error text.
  std::vector<std::uint32_t> other_formats;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::size_t offset = 0;  // where its pixels lie in the shared memory
  Owned<wl_buffer, wl_buffer_destroy> buffer;
  bool described = false;
  bool y_invert = false;
  bool ready = false;
  bool failed = false;
  // Whether the compositor has said all it will about the buffer, or the frame has no future.
  bool settled_description() const { return described || failed || output->removed; }
  // Removal ends the wait too, so that it does not hang on a ready or failed event for an output
  // that is gone.
  bool settled_copy() const { return ready || failed || output->removed; }
};

// The name is empty when the compositor's xdg-output manager is version 1; the position then tells
// the user which output is meant.
std::string shown_name(const Output& output) {
  if (!output.name.empty()) return output.name;
  Monitor rect{"", output.x, output.y, static_cast<std::uint32_t>(output.width),
               static_cast<std::uint32_t>(output.height)};
  return "at " + describe_rect(rect);
}

// Why frame gives no pixels; empty when it can, or did (a frame that arrived before its output
// went away is kept).
std::string frame_problem(const Frame& frame) {
  // Asked twice for a frame: once it is described, to leave it out of the copy if it has no usable
  // buffer, and again after the copy, to learn whether it failed or its output vanished.
  if (frame.ready) return {};
  const std::string output = shown_name(*frame.output);
  if (frame.output->removed) return "output " + output + " went away during the capture";
  if (frame.failed) return "the Wayland compositor could not copy output " + output;
  if (!frame.format) {
    std::ostringstream formats;
    for (std::uint32_t code : frame.other_formats) formats << " 0x" << std::hex << code;
    return "the Wayland compositor offers output " + output +
           " in no wl_shm format this program reads (offered:" + formats.str() + ")";
  }
  // A row must hold width pixels of four bytes. Dividing the stride avoids overflowing width * 4:
  // for a width of 2560, a stride of 10240 passes and 10236 gives 2559 and is refused. The total
  // is capped because wl_shm takes sizes and offsets as signed 32-bit numbers; the 64-bit product
  // cannot wrap.
  if (frame.width == 0 || frame.height == 0 || frame.stride / 4 < frame.width ||
      std::uint64_t{frame.stride} * frame.height > std::numeric_limits<std::int32_t>::max()) {
    return "the Wayland compositor described an unusable buffer for output " + output;
  }
  return {};
}

}  // namespace

// An anonymous memory file and its mapping, shared with the compositor and kept between captures.
// MAP_FAILED means nothing is mapped, so one that was only half set up can still be destroyed.
struct ScreencopyMemory {
  UniqueFd fd;
  void* data = MAP_FAILED;
  std::size_t size = 0;
  ScreencopyMemory() = default;
  ScreencopyMemory(const ScreencopyMemory&) = delete;
  ScreencopyMemory& operator=(const ScreencopyMemory&) = delete;
  ~ScreencopyMemory() {
    if (data != MAP_FAILED) ::munmap(data, size);
  }

  // Memory of at least size bytes, in memory (made anew when it is too small).
  static void ensure(std::unique_ptr<ScreencopyMemory>& memory, std::size_t size) {
    // Larger memory is reused as it is, so it grows to the largest capture and shrinks only when
    // it is released altogether.
    if (memory && memory->size >= size) return;
    // The old memory goes first, so the two never exist side by side. If making the new one fails,
    // memory is left empty and the next call starts afresh.
    memory.reset();
    auto fresh = std::make_unique<ScreencopyMemory>();
    fresh->fd.reset(::memfd_create("qu4rn-screencopy", MFD_CLOEXEC));
    // A new memfd has length 0. It must be given its size before use, as touching mapped pages
    // beyond the end of the file raises SIGBUS.
    if (!fresh->fd || ::ftruncate(fresh->fd.get(), static_cast<off_t>(size)) != 0) {
      throw CaptureError("cannot make shared memory for the screencopy: " +
                         describe_os_error(errno));
    }
    fresh->data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fresh->fd.get(), 0);
    if (fresh->data == MAP_FAILED) {
      throw CaptureError("cannot map shared memory for the screencopy: " +
                         describe_os_error(errno));
    }
    fresh->size = size;
    memory = std::move(fresh);
  }
};

namespace {

// One connection to the compositor for one capture. Members are declared so that every proxy
// is destroyed before the display it lives on is disconnected.
class CompositorConnection {
 public:
  // Two round trips, in this order. The first delivers the globals, in whatever order the
  // compositor lists them; only then are both the xdg-output manager and all the outputs known,
  // and an xdg-output can be asked for each.
  explicit CompositorConnection(const std::string& display_name)
      : client_(display_name, kCaptureTimeout) {
    registry_.reset(wl_display_get_registry(client_.display()));
    // The listener keeps this pointer, so the connection must stay where it was made.
    wl_registry_add_listener(registry_.get(), &kRegistryListener, this);
    client_.roundtrip();
    if (!screencopy_) {
      throw CaptureError("the Wayland compositor on " + client_.shown_name() +
                         " offers no screencopy (zwlr_screencopy_manager_v1)");
    }
    if (!xdg_output_manager_) {
      throw CaptureError("the Wayland compositor on " + client_.shown_name() +
                         " offers no output layout (zxdg_output_manager_v1)");
    }
    if (!shm_) {
      throw CaptureError("the Wayland compositor on " + client_.shown_name() +
                         " offers no shared memory buffers (wl_shm)");
    }
    for (auto& output : outputs_) {
      output->xdg.reset(
          zxdg_output_manager_v1_get_xdg_output(xdg_output_manager_.get(), output->output.get()));
      zxdg_output_v1_add_listener(output->xdg.get(), &kXdgOutputListener, output.get());
    }
    // Brings the logical positions and sizes, and the geometry of the outputs bound during the
    // first round trip. Without it every output would still be 0 by 0 and match no monitor.
    client_.roundtrip();
  }

  // The reference holds as long as this connection does, since outputs are marked as removed and
  // not erased.
  const Output& output_of(const Monitor& monitor) const {
    if (const Output* output = output_showing(outputs_, monitor)) return *output;
    throw CaptureError("no output of the Wayland compositor on " + client_.shown_name() +
                       " lies at " + describe_rect(monitor) + " (monitor " + monitor.name + ")");
  }

  // Every output's frame into images (one per output), all asked for before the first is
  // waited for, so that the compositor copies them from one round of rendering. An output that
  // cannot be copied, or goes away meanwhile, gets its reason in problems.
  void capture(std::span<const Output* const> outputs, std::unique_ptr<ScreencopyMemory>& memory,
               std::span<RgbaImage> images, std::span<std::string> problems) {
    // The listeners hold each frame's address, hence the pointers. Frames die with this call, on
    // an exception too, and their proxies with them, so no later event can reach a dead frame.
    std::vector<std::unique_ptr<Frame>> frames;
    for (const Output* output : outputs) {
      auto frame = std::make_unique<Frame>();
      frame->output = output;
      // A frame inherits the version of the manager that made it; on_buffer needs it to know when
      // the description is complete.
      frame->version = screencopy_version_;
      // The 0 asks for the picture without the pointer.
      frame->proxy.reset(
          zwlr_screencopy_manager_v1_capture_output(screencopy_.get(), 0, output->output.get()));
      zwlr_screencopy_frame_v1_add_listener(frame->proxy.get(), &kFrameListener, frame.get());
      frames.push_back(std::move(frame));
    }
    // Format, size and stride of every frame must be known before the shared memory can be laid
    // out.
    client_.dispatch_until([&] {
      return std::all_of(frames.begin(), frames.end(),
                         [](const auto& frame) { return frame->settled_description(); });
    });

    // One pool for all frames: the memory is mapped once and kept for the next press.
    std::size_t size = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      problems[i] = frame_problem(*frames[i]);
      if (!problems[i].empty()) continue;
      // Frames lie one behind the other, and those with a problem take no room. With a 1920x1080
      // frame of stride 7680 first, a 2560x1440 one of stride 10240 starts at 8294400 and the
      // total is 23040000 bytes.
      frames[i]->offset = size;
      size += std::size_t{frames[i]->stride} * frames[i]->height;
    }
    // Each frame was checked alone, but their sum can still exceed the signed 32-bit size that a
    // wl_shm pool takes. This fails the whole capture, not one output.
    if (size > std::size_t{std::numeric_limits<std::int32_t>::max()}) {
      throw CaptureError("the outputs of the Wayland compositor on " + client_.shown_name() +
                         " are too large to copy at once");
    }
    // Size 0 means that no frame can be copied. The memory may then not exist at all; the last
    // loop skips every such frame before it reads from it.
    if (size > 0) {
      ScreencopyMemory::ensure(memory, size);
      // The pool spans what this capture needs, which can be less than the memory kept from an
      // earlier one.
      Owned<wl_shm_pool, wl_shm_pool_destroy> pool(
          wl_shm_create_pool(shm_.get(), memory->fd.get(), static_cast<std::int32_t>(size)));
      for (std::size_t i = 0; i < frames.size(); ++i) {
        if (!problems[i].empty()) continue;
        Frame& frame = *frames[i];
        // Must repeat the size, stride and format the compositor announced, or it rejects the
        // copy.
        frame.buffer.reset(wl_shm_pool_create_buffer(
            pool.get(), static_cast<std::int32_t>(frame.offset),
            static_cast<std::int32_t>(frame.width), static_cast<std::int32_t>(frame.height),
            static_cast<std::int32_t>(frame.stride), static_cast<std::uint32_t>(*frame.format)));
        zwlr_screencopy_frame_v1_copy(frame.proxy.get(), frame.buffer.get());
      }
      client_.dispatch_until([&] {
        for (std::size_t i = 0; i < frames.size(); ++i) {
          // A frame with a problem was never asked to copy and would never become ready, so
          // waiting for it would only run into the timeout.
          if (problems[i].empty() && !frames[i]->settled_copy()) return false;
        }
        return true;
      });
    }

    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (!problems[i].empty()) continue;
      const Frame& frame = *frames[i];
      // The pixels are read only once the frame is ready; one that failed or lost its output
      // during the copy gets its reason here, while the others are still converted.
      problems[i] = frame_problem(frame);
      if (!problems[i].empty()) continue;
      ShmFrame pixels;
      // Only a view into the shared memory, which the next capture overwrites; the conversion has
      // to be done with it before this call returns.
      pixels.bytes = {static_cast<const std::uint8_t*>(memory->data) + frame.offset,
                      std::size_t{frame.stride} * frame.height};
      pixels.format = *frame.format;
      pixels.width = frame.width;
      pixels.height = frame.height;
      pixels.stride = frame.stride;
      pixels.y_invert = frame.y_invert;
      pixels.transform = frame.output->transform;
      convert_shm_frame(pixels, images[i]);
    }
  }

 private:
  // Also runs for globals that appear later, during a capture. An output added then gets no
  // xdg-output, so its size stays 0 and it is never chosen.
  static void on_global(void* data, wl_registry* registry, std::uint32_t name,
                        const char* interface, std::uint32_t version) {
    auto* self = static_cast<CompositorConnection*>(data);
    const std::string_view kind = interface;
    if (kind == wl_shm_interface.name) {
      self->shm_.reset(
          static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1)));
    } else if (kind == zwlr_screencopy_manager_v1_interface.name) {
      // Binding above the offered version is a protocol error, and the frame listener knows events
      // up to version 3: an offer of 1 binds 1, an offer of 4 binds 3. Kept because frames
      // describe their buffers differently before version 3.
      self->screencopy_version_ = std::min<std::uint32_t>(version, 3);
      self->screencopy_.reset(static_cast<zwlr_screencopy_manager_v1*>(wl_registry_bind(
          registry, name, &zwlr_screencopy_manager_v1_interface, self->screencopy_version_)));
    } else if (kind == zxdg_output_manager_v1_interface.name) {
      self->xdg_output_manager_.reset(static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
          registry, name, &zxdg_output_manager_v1_interface, std::min<std::uint32_t>(version, 2))));
    } else if (kind == wl_output_interface.name) {
      auto output = std::make_unique<Output>();
      output->global = name;
      output->output.reset(
          static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1)));
      wl_output_add_listener(output->output.get(), &kOutputListener, output.get());
      self->outputs_.push_back(std::move(output));
    }
  }
  static void on_global_remove(void* data, wl_registry*, std::uint32_t name) {
    // The number may belong to any kind of global; one that is no output matches nothing. The
    // waits in capture see the mark and stop waiting for that output's frame.
    for (const auto& output : static_cast<CompositorConnection*>(data)->outputs_) {
      if (output->global == name) output->removed = true;
    }
  }
  static constexpr wl_registry_listener kRegistryListener = {on_global, on_global_remove};

  static void on_geometry(void* data, wl_output*, std::int32_t, std::int32_t, std::int32_t,
                          std::int32_t, std::int32_t, const char*, const char*,
                          std::int32_t transform) {
    // The eight transforms of wl_output. Any other value leaves the transform as it was, at first
    // normal.
    if (transform >= 0 && transform <= 7) {
      static_cast<Output*>(data)->transform = static_cast<OutputTransform>(transform);
    }
  }
  // The mode is not needed: the size in pixels comes with each frame's buffer event.
  static void on_mode(void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {}
  static void on_output_done(void*, wl_output*) {}
  static void on_scale(void*, wl_output*, std::int32_t) {}
  // The outputs are bound at version 1, which does not send this event; the name comes from the
  // xdg-output.
  static void on_output_name(void*, wl_output*, const char*) {}
  static void on_output_description(void*, wl_output*, const char*) {}
  static constexpr wl_output_listener kOutputListener = {
      on_geometry, on_mode, on_output_done, on_scale, on_output_name, on_output_description};

  static void on_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
    static_cast<Output*>(data)->x = x;
    static_cast<Output*>(data)->y = y;
  }
  static void on_size(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
    static_cast<Output*>(data)->width = width;
    static_cast<Output*>(data)->height = height;
  }
  // Not waited for: the constructor's second round trip already ensures that the first position
  // and size have come.
  static void on_xdg_done(void*, zxdg_output_v1*) {}
  static void on_name(void* data, zxdg_output_v1*, const char* name) {
    static_cast<Output*>(data)->name = name;
  }
  static void on_description(void*, zxdg_output_v1*, const char*) {}
  static constexpr zxdg_output_v1_listener kXdgOutputListener = {on_position, on_size, on_xdg_done,
                                                                 on_name, on_description};

  static void on_buffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format,
                        std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
    auto* frame = static_cast<Frame*>(data);
    const auto readable = readable_shm_format(format);
    // The first readable format wins and later ones are ignored, so size and stride never mix two
    // offers.
    if (readable && !frame->format) {
      frame->format = readable;
      frame->width = width;
      frame->height = height;
      frame->stride = stride;
    } else if (!readable) {
      frame->other_formats.push_back(format);
    }
    // Before version 3 the one buffer event is the whole description.
    if (frame->version < 3) frame->described = true;
  }
  static void on_flags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
    static_cast<Frame*>(data)->y_invert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
  }
  static void on_ready(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                       std::uint32_t) {
    static_cast<Frame*>(data)->ready = true;
  }
  static void on_failed(void* data, zwlr_screencopy_frame_v1*) {
    static_cast<Frame*>(data)->failed = true;
  }
  static void on_damage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                        std::uint32_t, std::uint32_t) {}
  // Copies go through wl_shm only, so the offer of a dmabuf is passed over.
  static void on_dmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                        std::uint32_t) {}
  // From version 3 on, this ends the list of buffer offers; until then a better format may still
  // follow.
  static void on_buffer_done(void* data, zwlr_screencopy_frame_v1*) {
    static_cast<Frame*>(data)->described = true;
  }
  static constexpr zwlr_screencopy_frame_v1_listener kFrameListener = {
      on_buffer, on_flags, on_ready, on_failed, on_damage, on_dmabuf, on_buffer_done};

  WaylandClient client_;
  Owned<wl_registry, wl_registry_destroy> registry_;
  Owned<wl_shm, wl_shm_destroy> shm_;
  std::uint32_t screencopy_version_ = 1;
  Owned<zwlr_screencopy_manager_v1, zwlr_screencopy_manager_v1_destroy> screencopy_;
  Owned<zxdg_output_manager_v1, zxdg_output_manager_v1_destroy> xdg_output_manager_;
  std::vector<std::unique_ptr<Output>> outputs_;
};

}  // namespace

// Connects to nothing yet: each capture opens its own connection and so sees the outputs as they
// are at that moment.
ScreencopyCapturer::ScreencopyCapturer(std::string display) : display_(std::move(display)) {}

// Defined here, where ScreencopyMemory is complete, as unique_ptr needs that to delete it.
ScreencopyCapturer::~ScreencopyCapturer() = default;

// Gives the shared memory back between captures; the next one makes it anew.
void ScreencopyCapturer::rest() noexcept { memory_.reset(); }

void ScreencopyCapturer::capture(const Monitor& monitor, std::span<const Monitor> layout,
                                 RgbaImage& image) {
  try {
    // With a single monitor, the failure of some monitors is the failure of this one, and is
    // reported as such. Other errors pass through unchanged.
    capture_all({&monitor, 1}, layout, {&image, 1});
  } catch (const SomeMonitorsUnavailable& error) {
    throw MonitorUnavailable(error.what());
  }
}

// The layout is not used, since the compositor reports where its outputs lie.
void ScreencopyCapturer::capture_all(std::span<const Monitor> monitors, std::span<const Monitor>,
                                     std::span<RgbaImage> images) {
  CompositorConnection compositor(display_);
  // Every monitor must have its output before the first frame is asked for.
  std::vector<const Output*> outputs;
  for (const Monitor& monitor : monitors) outputs.push_back(&compositor.output_of(monitor));
  // Monitors, outputs, images and problems share one index; an empty problem means that the image
  // was filled.
  std::vector<std::string> problems(monitors.size());
  compositor.capture(outputs, memory_, images, problems);
  if (std::any_of(problems.begin(), problems.end(),
                  [](const std::string& problem) { return !problem.empty(); })) {
    // Thrown only after every frame was dealt with, so the images of the monitors without a
    // problem are already complete.
    throw SomeMonitorsUnavailable(std::move(problems));
  }
}

}  // namespace qu4rn
