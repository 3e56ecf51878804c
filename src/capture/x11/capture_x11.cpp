// X11 capture: monitors from RandR 1.5, pixels in bands through one small kept MIT-SHM segment
// or GetImage, under a grab of the server.
#include "capture/x11/capture_x11.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "capture/x11/pixel_format.hpp"

namespace qu4rn {
namespace {

struct Disconnect {
  void operator()(xcb_connection_t* connection) const noexcept { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

struct FreeReply {
  void operator()(void* reply) const noexcept { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

std::string connection_error_text(int error) {
  switch (error) {
    case XCB_CONN_ERROR:
      return "the connection to the X server failed or was lost";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "the X server lacks a required extension";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "a request was too long for the X server";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the display name could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the display has no such screen";
    default:
      return "xcb error " + std::to_string(error);
  }
}

std::string x_error_text(const xcb_generic_error_t& error) {
  static constexpr const char* kNames[] = {
      "",          "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
      "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
      "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
  std::string text = "X error " + std::to_string(error.error_code);
  if (error.error_code > 0 && error.error_code < std::size(kNames)) {
    text.append(" ").append(kNames[error.error_code]);
  }
  return text;
}

std::string describe(const Monitor& monitor) {
  return "monitor " + monitor.name + " (" + std::to_string(monitor.width) + "x" +
         std::to_string(monitor.height) + "+" + std::to_string(monitor.x) + "+" +
         std::to_string(monitor.y) + ")";
}

// The most bytes of a monitor that one band brings: the shared segment holds two bands, so that
// the server fills one while the other is converted. Small enough to be kept between presses;
// a fresh segment the size of a screen costs far more in page faults than the capture itself.
constexpr std::size_t kBandBytes = std::size_t{2} << 20;

// The server's requests from other clients wait while this lives, so that bands taken one after
// the other show one moment.
class ServerGrab {
 public:
  explicit ServerGrab(xcb_connection_t* connection) : connection_(connection) {
    xcb_grab_server(connection_);
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;
  ~ServerGrab() {
    xcb_ungrab_server(connection_);
    xcb_flush(connection_);
  }

 private:
  xcb_connection_t* connection_;
};

// A SysV shared-memory segment attached both here and in the X server.
class SharedSegment {
 public:
  SharedSegment() noexcept = default;
  SharedSegment(SharedSegment&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)),
        id_(other.id_),
        address_(std::exchange(other.address_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  SharedSegment& operator=(SharedSegment&& other) noexcept {
    SharedSegment taken(std::move(other));
    std::swap(connection_, taken.connection_);
    std::swap(id_, taken.id_);
    std::swap(address_, taken.address_);
    std::swap(size_, taken.size_);
    return *this;
  }
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;
  ~SharedSegment() {
    if (address_ == nullptr) return;
    if (connection_ != nullptr) {
      xcb_shm_detach(connection_, id_);
      xcb_flush(connection_);
    }
    shmdt(address_);
  }

  // A segment of size bytes that the server has attached, or an empty one when the server or
  // the system refuses (a remote display, a size above the system's limit).
  static SharedSegment create(xcb_connection_t* connection, std::size_t size) {
    const int shm_id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shm_id < 0) return {};
    void* address = shmat(shm_id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(shm_id, IPC_RMID, nullptr);
      return {};
    }
    SharedSegment segment;
    segment.address_ = address;
    segment.size_ = size;
    segment.id_ = xcb_generate_id(connection);
    Reply<xcb_generic_error_t> error(xcb_request_check(
        connection,
        xcb_shm_attach_checked(connection, segment.id_, static_cast<std::uint32_t>(shm_id), 0)));
    // Marked for removal now, so that the segment goes with its last user even after a crash.
    shmctl(shm_id, IPC_RMID, nullptr);
    if (error != nullptr || xcb_connection_has_error(connection) != 0) return {};
    segment.connection_ = connection;
    return segment;
  }

  explicit operator bool() const noexcept { return address_ != nullptr; }
  xcb_shm_seg_t id() const noexcept { return id_; }
  const std::uint8_t* data() const noexcept { return static_cast<const std::uint8_t*>(address_); }
  std::size_t size() const noexcept { return size_; }

 private:
  // Set once the server has attached the segment: only then is there something to detach.
  xcb_connection_t* connection_ = nullptr;
  xcb_shm_seg_t id_ = 0;
  void* address_ = nullptr;
  std::size_t size_ = 0;
};

class X11Capture final : public CaptureFacility {
 public:
  explicit X11Capture(const char* display_name) {
    int screen_number = 0;
    connection_.reset(xcb_connect(display_name, &screen_number));
    if (const int error = xcb_connection_has_error(connection_.get()); error != 0) {
      const char* name = display_name != nullptr ? display_name : std::getenv("DISPLAY");
      throw CaptureError(name == nullptr || *name == '\0'
                             ? "no X display is set (DISPLAY is empty)"
                             : "cannot connect to the X display " + std::string(name) + ": " +
                                   connection_error_text(error));
    }
    const xcb_setup_t* setup = xcb_get_setup(connection_.get());
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0)
      throw CaptureError("the X display has no screen " + std::to_string(screen_number));
    screen_ = screens.data;
    msb_first_ = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    check_randr();
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection_.get(), &xcb_shm_id);
    shm_possible_ = shm != nullptr && shm->present != 0;
  }

  std::vector<Monitor> list_monitors() override {
    if (!randr_error_.empty()) throw CaptureError(randr_error_);
    xcb_connection_t* connection = connection_.get();
    xcb_generic_error_t* raw_error = nullptr;
    Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
        connection, xcb_randr_get_monitors(connection, screen_->root, 1), &raw_error));
    Reply<xcb_generic_error_t> error(raw_error);
    if (reply == nullptr) throw request_failure("listing the RandR monitors", error.get());

    std::vector<Monitor> monitors;
    std::vector<xcb_get_atom_name_cookie_t> names;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t& info = *it.data;
      monitors.push_back(
          {.name = {}, .x = info.x, .y = info.y, .width = info.width, .height = info.height});
      names.push_back(xcb_get_atom_name(connection, info.name));
    }
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      Reply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(connection, names[i], nullptr));
      if (name != nullptr) {
        monitors[i].name.assign(
            xcb_get_atom_name_name(name.get()),
            static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
      }
    }
    return monitors;
  }

  std::vector<MonitorCapture> capture_all(const std::vector<Monitor>& monitors) override {
    std::vector<MonitorCapture> captures(monitors.size());
    std::vector<RgbaImage> images(monitors.size());
    std::vector<std::string> errors(monitors.size());
    capture_monitors(monitors, images, errors);
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      captures[i].image = std::move(images[i]);
      captures[i].error = std::move(errors[i]);
    }
    return captures;
  }

 private:
  struct Layout {
    unsigned bits_per_pixel;
    std::size_t stride;
  };

  void check_randr() {
    xcb_connection_t* connection = connection_.get();
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
    if (randr == nullptr || randr->present == 0) {
      randr_error_ = "the X server does not offer the RandR extension, which lists the monitors";
      return;
    }
    Reply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
        connection, xcb_randr_query_version(connection, 1, 5), nullptr));
    if (version == nullptr || version->major_version < 1 ||
        (version->major_version == 1 && version->minor_version < 5)) {
      randr_error_ = "the X server's RandR extension is older than 1.5 and lists no monitors";
    }
  }

  Layout layout_for(std::uint8_t depth, std::uint32_t width) const {
    const xcb_setup_t* setup = xcb_get_setup(connection_.get());
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
      if (it.data->depth != depth) continue;
      const std::size_t pad = it.data->scanline_pad;
      const std::size_t bits = std::size_t{width} * it.data->bits_per_pixel;
      return {it.data->bits_per_pixel, (bits + pad - 1) / pad * pad / 8};
    }
    throw CaptureError("the X server lists no pixel format for depth " + std::to_string(depth));
  }

  PixelFormat format_for(std::uint8_t depth, xcb_visualid_t visual_id) const {
    const xcb_visualtype_t* visual = nullptr;
    for (auto depths = xcb_screen_allowed_depths_iterator(screen_); depths.rem > 0 && !visual;
         xcb_depth_next(&depths)) {
      for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
           xcb_visualtype_next(&visuals)) {
        if (visuals.data->visual_id == visual_id) {
          visual = visuals.data;
          break;
        }
      }
    }
    if (visual == nullptr) throw CaptureError("the X server sent an image of an unknown visual");
    if (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR &&
        visual->_class != XCB_VISUAL_CLASS_DIRECT_COLOR) {
      throw CaptureError(
          "the screen's visual has a colour map; only true-colour screens are captured");
    }
    PixelFormat format{.bits_per_pixel = layout_for(depth, 1).bits_per_pixel,
                       .msb_first = msb_first_,
                       .red_mask = visual->red_mask,
                       .green_mask = visual->green_mask,
                       .blue_mask = visual->blue_mask};
    if (!is_convertible(format)) {
      throw CaptureError("the screen's pixel layout (" + std::to_string(format.bits_per_pixel) +
                         " bits per pixel) cannot be converted");
    }
    return format;
  }

  CaptureError request_failure(const std::string& what, const xcb_generic_error_t* error) const {
    if (error != nullptr)
      return CaptureError("the X server refused " + what + " (" + x_error_text(*error) + ")");
    return CaptureError(
        what + " failed: " + connection_error_text(xcb_connection_has_error(connection_.get())));
  }

  // A monitor's rectangle cut to the screen.
  struct Piece {
    std::size_t index;  // into the monitors asked for
    std::int16_t x;
    std::int16_t y;
    std::uint16_t width;
    std::uint16_t height;
    std::size_t stride;
  };

  // Rows of a piece that one request brings, into one half of the segment.
  struct Band {
    const Piece* piece;
    std::uint16_t first_row;
    std::uint16_t rows;
  };

  // The root window's size now: a mode change since connecting shows here, not in the setup.
  std::pair<std::int64_t, std::int64_t> screen_size() const {
    xcb_connection_t* connection = connection_.get();
    xcb_generic_error_t* raw_error = nullptr;
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(
        connection, xcb_get_geometry(connection, screen_->root), &raw_error));
    Reply<xcb_generic_error_t> error(raw_error);
    if (geometry == nullptr) throw request_failure("the size of the screen", error.get());
    return {geometry->width, geometry->height};
  }

  // Captures monitors[i] into images[i]; a monitor wholly off the screen or without area gets
  // errors[i] instead, one partly off is cut to the screen. The server is grabbed while the
  // bands are taken, so every monitor shows one moment. Throws CaptureError.
  void capture_monitors(std::span<const Monitor> monitors, std::span<RgbaImage> images,
                        std::span<std::string> errors) {
    const auto [screen_width, screen_height] = screen_size();
    std::vector<Piece> pieces;
    std::size_t widest = 0;
    std::size_t largest = 0;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      const Monitor& monitor = monitors[i];
      if (monitor.width == 0 || monitor.height == 0 || monitor.width > 0x7fff ||
          monitor.height > 0x7fff) {
        errors[i] = describe(monitor) + " has no capturable area";
        continue;
      }
      const std::int64_t left = std::max<std::int64_t>(monitor.x, 0);
      const std::int64_t top = std::max<std::int64_t>(monitor.y, 0);
      const std::int64_t right =
          std::min<std::int64_t>(std::int64_t{monitor.x} + monitor.width, screen_width);
      const std::int64_t bottom =
          std::min<std::int64_t>(std::int64_t{monitor.y} + monitor.height, screen_height);
      if (right <= left || bottom <= top) {
        errors[i] = describe(monitor) + " lies outside the screen (" +
                    std::to_string(screen_width) + "x" + std::to_string(screen_height) + ")";
        continue;
      }
      Piece piece{
          .index = i,
          .x = static_cast<std::int16_t>(left),
          .y = static_cast<std::int16_t>(top),
          .width = static_cast<std::uint16_t>(right - left),
          .height = static_cast<std::uint16_t>(bottom - top),
          .stride =
              layout_for(screen_->root_depth, static_cast<std::uint32_t>(right - left)).stride};
      widest = std::max(widest, piece.stride);
      largest = std::max(largest, piece.stride * piece.height);
      pieces.push_back(piece);
    }
    if (pieces.empty()) return;
    if (!screen_readable_) check_screen_readable();
    // The pictures' memory is mapped before the server is held; its pages are touched only as
    // the bands arrive.
    for (const Piece& piece : pieces) {
      RgbaImage& image = images[piece.index];
      image.width = piece.width;
      image.height = piece.height;
      image.pixels.resize(std::size_t{piece.width} * piece.height * 4);
    }
    // A band is at least one row: a monitor 32767 pixels wide has rows of 128 KiB.
    const std::size_t band_bytes = std::max(widest, std::min(kBandBytes, largest));
    const std::vector<Band> bands = plan_bands(pieces, band_bytes);
    const std::size_t segment_bytes = band_bytes * std::min<std::size_t>(bands.size(), 2);
    if (shm_possible_ && segment_.size() < segment_bytes) {
      segment_ = SharedSegment();
      segment_ = SharedSegment::create(connection_.get(), segment_bytes);
      // Refused once, refused for good: this server takes plain GetImage.
      shm_possible_ = static_cast<bool>(segment_);
    }
    const ServerGrab grab(connection_.get());
    if (shm_possible_) {
      capture_shared(monitors, bands, band_bytes, images);
    } else {
      capture_plain(monitors, bands, images);
    }
  }

  static std::vector<Band> plan_bands(const std::vector<Piece>& pieces, std::size_t band_bytes) {
    std::vector<Band> bands;
    for (const Piece& piece : pieces) {
      const auto rows = static_cast<std::uint16_t>(
          std::min<std::size_t>(band_bytes / piece.stride, piece.height));
      for (std::uint16_t first = 0; first < piece.height; first += rows) {
        bands.push_back({&piece, first, std::min<std::uint16_t>(rows, piece.height - first)});
      }
    }
    return bands;
  }

  void convert(const Monitor& monitor, const Band& band, std::uint8_t depth, xcb_visualid_t visual,
               const std::uint8_t* data, std::size_t length, RgbaImage& image) const {
    const PixelFormat format = format_for(depth, visual);
    const Piece& piece = *band.piece;
    if (length < piece.stride * band.rows) {
      throw CaptureError("the X server sent a short image of " + describe(monitor));
    }
    convert_to_rgba(data, piece.stride, format, piece.width, band.rows,
                    image.pixels.data() + std::size_t{band.first_row} * piece.width * 4);
  }

  // Sends the request of each band, at most two ahead of the reply being read, and hands each
  // reply, in order, to use(band, slot, monitor, reply), slot being the half of the segment the
  // band was asked into. A failure leaves no reply queued on the connection.
  template <class Send, class Receive, class Use>
  void request_bands(std::span<const Monitor> monitors, const std::vector<Band>& bands, Send send,
                     Receive receive, Use use) {
    xcb_connection_t* connection = connection_.get();
    using Cookie = std::invoke_result_t<Send&, xcb_connection_t*, const Band&, std::size_t>;
    using ReplyType = std::remove_pointer_t<
        std::invoke_result_t<Receive&, xcb_connection_t*, Cookie, xcb_generic_error_t**>>;
    Cookie cookies[2]{};
    std::size_t sent = 0;
    const auto send_next = [&] {
      cookies[sent % 2] = send(connection, bands[sent], sent % 2);
      ++sent;
    };
    while (sent < std::min<std::size_t>(bands.size(), 2)) send_next();
    for (std::size_t n = 0; n < bands.size(); ++n) {
      xcb_generic_error_t* raw_error = nullptr;
      Reply<ReplyType> reply(receive(connection, cookies[n % 2], &raw_error));
      Reply<xcb_generic_error_t> error(raw_error);
      const Monitor& monitor = monitors[bands[n].piece->index];
      if (reply == nullptr) {
        if (sent > n + 1) xcb_discard_reply(connection, cookies[(n + 1) % 2].sequence);
        throw request_failure("the capture of " + describe(monitor), error.get());
      }
      try {
        use(bands[n], n % 2, monitor, *reply);
      } catch (...) {
        if (sent > n + 1) xcb_discard_reply(connection, cookies[(n + 1) % 2].sequence);
        throw;
      }
      // The slot just read is free for the band after next.
      if (sent < bands.size()) send_next();
    }
  }

  void capture_shared(std::span<const Monitor> monitors, const std::vector<Band>& bands,
                      std::size_t band_bytes, std::span<RgbaImage> images) {
    request_bands(
        monitors, bands,
        [&](xcb_connection_t* connection, const Band& band, std::size_t slot) {
          const Piece& piece = *band.piece;
          return xcb_shm_get_image(connection, screen_->root, piece.x,
                                   static_cast<std::int16_t>(piece.y + band.first_row), piece.width,
                                   band.rows, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_.id(),
                                   static_cast<std::uint32_t>(slot * band_bytes));
        },
        xcb_shm_get_image_reply,
        [&](const Band& band, std::size_t slot, const Monitor& monitor,
            const xcb_shm_get_image_reply_t& reply) {
          const std::size_t offset = slot * band_bytes;
          convert(monitor, band, reply.depth, reply.visual, segment_.data() + offset,
                  std::min<std::size_t>({reply.size, band_bytes, segment_.size() - offset}),
                  images[band.piece->index]);
        });
  }

  // Xwayland answers GetImage of the screen with BadMatch but fills a shared segment with black.
  // One pixel at the screen's origin, which every screen has, tells which kind of server this
  // is; a BadMatch anywhere else is a rectangle the server no longer has, not a refusal.
  void check_screen_readable() {
    xcb_connection_t* connection = connection_.get();
    xcb_generic_error_t* raw_error = nullptr;
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, 0, 0, 1, 1, ~0u),
        &raw_error));
    Reply<xcb_generic_error_t> error(raw_error);
    if (reply == nullptr) {
      if (error != nullptr && error->error_code == XCB_MATCH) {
        throw CaptureError("the X server will not read the screen (" + x_error_text(*error) +
                           "), as Xwayland answers for pixels that the compositor holds");
      }
      throw request_failure("reading the screen", error.get());
    }
    screen_readable_ = true;
  }

  void capture_plain(std::span<const Monitor> monitors, const std::vector<Band>& bands,
                     std::span<RgbaImage> images) {
    request_bands(
        monitors, bands,
        [&](xcb_connection_t* connection, const Band& band, std::size_t) {
          const Piece& piece = *band.piece;
          return xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, piece.x,
                               static_cast<std::int16_t>(piece.y + band.first_row), piece.width,
                               band.rows, ~0u);
        },
        xcb_get_image_reply,
        [&](const Band& band, std::size_t, const Monitor& monitor,
            const xcb_get_image_reply_t& reply) {
          convert(monitor, band, reply.depth, reply.visual, xcb_get_image_data(&reply),
                  static_cast<std::size_t>(xcb_get_image_data_length(&reply)),
                  images[band.piece->index]);
        });
  }
  // Declared first so that the segment, which detaches through it, goes before it.
  Connection connection_;
  xcb_screen_t* screen_ = nullptr;
  bool msb_first_ = false;
  std::string randr_error_;
  bool shm_possible_ = false;
  bool screen_readable_ = false;
  // Kept between captures: a fresh segment per capture costs far more than the capture itself.
  SharedSegment segment_;
};

}  // namespace

std::unique_ptr<CaptureFacility> open_x11_capture(const char* display_name) {
  return std::make_unique<X11Capture>(display_name);
}

}  // namespace qu4rn
