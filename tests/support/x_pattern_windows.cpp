// Test helper: one fullscreen X window per monitor, each showing a pattern of three colours (top
// half, bottom half, a left strip an eighth wide) that the X server paints by itself. Runs until
// it is ended.
//   x_pattern_windows X,Y,WIDTH,HEIGHT,TOPRGB,BOTTOMRGB,LEFTRGB ...   (colours as rrggbb)
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct Pattern {
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned top = 0;
  unsigned bottom = 0;
  unsigned left = 0;
};

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  const auto cookie =
      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

xcb_window_t area(xcb_connection_t* connection, const xcb_screen_t* screen, xcb_window_t parent,
                  int x, int y, unsigned width, unsigned height, unsigned colour) {
  const xcb_window_t window = xcb_generate_id(connection);
  const std::uint32_t values[] = {colour};
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, parent, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL, values);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection) != 0) {
    std::fprintf(stderr, "x_pattern_windows: cannot connect to the X display\n");
    return 1;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const xcb_atom_t state = atom(connection, "_NET_WM_STATE");
  const xcb_atom_t fullscreen = atom(connection, "_NET_WM_STATE_FULLSCREEN");
  const xcb_atom_t normal_hints = atom(connection, "WM_NORMAL_HINTS");
  for (int i = 1; i < argc; ++i) {
    Pattern pattern;
    if (std::sscanf(argv[i], "%d,%d,%u,%u,%x,%x,%x", &pattern.x, &pattern.y, &pattern.width,
                    &pattern.height, &pattern.top, &pattern.bottom, &pattern.left) != 7) {
      std::fprintf(stderr, "x_pattern_windows: bad monitor %s\n", argv[i]);
      return 2;
    }
    const xcb_window_t window = area(connection, screen, screen->root, pattern.x, pattern.y,
                                     pattern.width, pattern.height, pattern.top);
    // Later siblings lie above earlier ones: the strip covers the bottom half's left end.
    xcb_map_window(connection,
                   area(connection, screen, window, 0, int(pattern.height / 2), pattern.width,
                        pattern.height - pattern.height / 2, pattern.bottom));
    xcb_map_window(connection, area(connection, screen, window, 0, 0, pattern.width / 8,
                                    pattern.height, pattern.left));
    // Placed where asked (user-given position and size), then fullscreen on that monitor.
    const std::uint32_t hints[18] = {1 | 2, static_cast<std::uint32_t>(pattern.x),
                                     static_cast<std::uint32_t>(pattern.y), pattern.width,
                                     pattern.height};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, normal_hints,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, state, XCB_ATOM_ATOM, 32, 1,
                        &fullscreen);
    xcb_map_window(connection, window);
  }
  xcb_flush(connection);
  // The server paints the backgrounds; events need no answer.
  while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) std::free(event);
  xcb_disconnect(connection);
  return 0;
}
