// Painting the root window through xcb, in whatever pixel layout the server's root visual has.
#include "x_paint.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qu4rn::testing {
namespace {

// Runs on every way out of paint_root, including its throws. A connection that failed to open
// still has to be passed to xcb_disconnect.
struct Disconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};

// An 8-bit channel value placed into mask, its top bits kept and, for wide masks, repeated.
std::uint32_t place(std::uint32_t value, std::uint32_t mask) {
  // The mask gives both the channel's width and its position, on the assumption that its set bits
  // are contiguous. For mask 0xf800, bits is 5 and shift is 11, so 0xf8 becomes 0x1f and lands as
  // 0xf800.
  const int bits = std::popcount(mask);
  const int shift = std::countr_zero(mask);
  std::uint32_t wide = value;
  int have = 8;
  // Repeating the byte lets 0xff reach the top of a channel wider than 8 bits. With 10 bits, 0xff
  // grows to 0xffff and is cut to 0x3ff, where plain shifting would stop at 0x3fc.
  while (have < bits) {
    wide = (wide << 8) | value;
    have += 8;
  }
  return ((wide >> (have - bits)) << shift) & mask;
}

}  // namespace

RgbaImage test_picture(std::uint32_t width, std::uint32_t height, bool coarse) {
  RgbaImage picture{width, height, PictureBytes(std::size_t{width} * height * 4)};
  // All bits off or on: exact in channels of any width.
  auto level = [coarse](std::uint32_t value) {
    // The top bit decides: 0x7f becomes 0 and 0x80 becomes 0xff. The four corners stay distinct,
    // as red, green, blue and yellow.
    return coarse ? ((value & 0x80) != 0 ? 0xffu : 0u) : value;
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // With an odd size the right and bottom halves take the extra column or row: width 5 splits
      // into 2 and 3.
      const bool right = x >= width / 2;
      const bool bottom = y >= height / 2;
      std::uint32_t r = 0, g = 0, b = 0;
      if (!right && !bottom) r = 0xf8, g = 0x10, b = 0x40;  // top left: mostly red
      if (right && !bottom) r = 0x20, g = 0xe0, b = 0x08;   // top right: mostly green
      if (!right && bottom) r = 0x08, g = 0x30, b = 0xf0;   // bottom left: mostly blue
      if (right && bottom) r = 0xc0, g = 0xa0, b = 0x60;    // bottom right: tan
      // A gradient band in the middle rows: every column different.
      if (y >= height / 4 && y < height / 4 + 8) {
        // The band replaces the corner colours for up to eight rows, 120 to 127 at height 480. At
        // x = 40, y = 120 it gives 24, 240, 215. Within a row the colours repeat after 256
        // columns, and the y in green sets neighbouring rows apart.
        r = (x * 7) & 0xff;
        g = (x * 3 + y) & 0xff;
        b = 0xff - (x & 0xff);
      }
      std::uint8_t* pixel = &picture.pixels[(std::size_t{y} * width + x) * 4];
      pixel[0] = static_cast<std::uint8_t>(level(r));
      pixel[1] = static_cast<std::uint8_t>(level(g));
      pixel[2] = static_cast<std::uint8_t>(level(b));
      pixel[3] = 0xff;
    }
  }
  return picture;
}

xcb_pixmap_t make_picture_pixmap(xcb_connection_t* c, const xcb_screen_t* screen,
                                 const RgbaImage& picture) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_visualtype_t* visual = nullptr;
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0;
       xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
         xcb_visualtype_next(&visuals)) {
      // Visuals are listed under their depths, so every depth is searched. The match supplies the
      // channel masks used for packing below.
      if (visuals.data->visual_id == screen->root_visual) visual = visuals.data;
    }
  }
  unsigned bits_per_pixel = 0;
  unsigned scanline_pad = 0;
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0;
       xcb_format_next(&formats)) {
    // Storage per pixel can exceed the depth, commonly 32 bits for depth 24, so it has to come
    // from the server's format list.
    if (formats.data->depth == screen->root_depth) {
      bits_per_pixel = formats.data->bits_per_pixel;
      scanline_pad = formats.data->scanline_pad;
    }
  }
  // Also protects the arithmetic below: without a matching format scanline_pad is still 0, and the
  // stride would divide by it.
  if (visual == nullptr || bits_per_pixel == 0) throw std::runtime_error("no root visual format");

  // Rows are rounded up to a multiple of scanline_pad bits, then turned into bytes. Three pixels
  // of 16 bits with a pad of 32 take 48 bits, rounded to 64, so the stride is 8.
  const std::size_t stride = (std::size_t{picture.width} * bits_per_pixel + scanline_pad - 1) /
                             scanline_pad * scanline_pad / 8;
  const unsigned bytes = bits_per_pixel / 8;
  const bool msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  std::vector<std::uint8_t> data(stride * picture.height);
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    for (std::uint32_t x = 0; x < picture.width; ++x) {
      const std::uint8_t* rgba = &picture.pixels[(std::size_t{y} * picture.width + x) * 4];
      const std::uint32_t pixel = place(rgba[0], visual->red_mask) |
                                  place(rgba[1], visual->green_mask) |
                                  place(rgba[2], visual->blue_mask);
      std::uint8_t* out = data.data() + y * stride + std::size_t{x} * bytes;
      for (unsigned i = 0; i < bytes; ++i) {
        // The byte order is the server's, whatever this machine uses. With four bytes, 0x00f81040
        // is written as 40 10 f8 00, or as 00 f8 10 40 when the most significant byte comes first.
        const unsigned shift = 8 * (msb_first ? bytes - 1 - i : i);
        out[i] = static_cast<std::uint8_t>(pixel >> shift);
      }
    }
  }

  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root,
                    static_cast<std::uint16_t>(picture.width),
                    static_cast<std::uint16_t>(picture.height));
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, pixmap, 0, nullptr);
  // PutImage in strips that fit the server's request size.
  const std::size_t max_bytes = std::size_t{xcb_get_maximum_request_length(c)} * 4 - 64;
  // At least one row, or the loop below would never advance.
  const std::uint32_t rows_per_strip =
      static_cast<std::uint32_t>(std::max<std::size_t>(1, max_bytes / stride));
  for (std::uint32_t y = 0; y < picture.height; y += rows_per_strip) {
    // The last strip may be shorter: 480 rows in strips of 102 end with one of 72.
    const std::uint32_t rows = std::min(rows_per_strip, picture.height - y);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc,
                  static_cast<std::uint16_t>(picture.width), static_cast<std::uint16_t>(rows), 0,
                  static_cast<std::int16_t>(y), 0, screen->root_depth,
                  static_cast<std::uint32_t>(rows * stride), data.data() + y * stride);
  }
  xcb_free_gc(c, gc);
  return pixmap;
}

void paint_root(const std::string& display, const RgbaImage& picture) {
  int screen_number = 0;
  std::unique_ptr<xcb_connection_t, Disconnect> connection(
      xcb_connect(display.c_str(), &screen_number));
  xcb_connection_t* c = connection.get();
  if (xcb_connection_has_error(c) != 0) throw std::runtime_error("cannot connect to " + display);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_pixmap_t pixmap = make_picture_pixmap(c, screen, picture);
  xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXMAP, &pixmap);
  // Changing the background attribute repaints nothing, so the clear has to follow it. A width and
  // height of 0 reach to the window's far edges.
  xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
  // The root keeps its own reference to the background; the picture stays after we go.
  xcb_free_pixmap(c, pixmap);
  // A round trip: everything above has been processed once the reply arrives.
  std::unique_ptr<xcb_get_input_focus_reply_t, FreeReply> reply(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (reply == nullptr || xcb_connection_has_error(c) != 0) {
    throw std::runtime_error("painting the root window of " + display + " failed");
  }
}

}  // namespace qu4rn::testing
