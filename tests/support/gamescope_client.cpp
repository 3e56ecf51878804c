// A window for a nested gamescope to show: test_picture(width, height) as the background of a
// top-level window at the origin. Once gamescope has focused it, writes the display's name and a
// newline to the ready file; then stays until killed. Usage: gamescope_client WIDTH HEIGHT READY
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "support.hpp"
#include "x_paint.hpp"

namespace {

using namespace std::chrono_literals;

struct Disconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "gamescope_client: %s\n", why.c_str());
  std::exit(1);
}

// The window gamescope shows now, from the property it keeps on its root window.
xcb_window_t focused_window(xcb_connection_t* c, xcb_window_t root, xcb_atom_t focused) {
  std::unique_ptr<xcb_get_property_reply_t, FreeReply> reply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, root, focused, XCB_ATOM_CARDINAL, 0, 1), nullptr));
  if (reply == nullptr || xcb_get_property_value_length(reply.get()) != 4) return XCB_NONE;
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: gamescope_client WIDTH HEIGHT READY");
  const auto width = static_cast<std::uint32_t>(std::stoul(argv[1]));
  const auto height = static_cast<std::uint32_t>(std::stoul(argv[2]));
  const std::filesystem::path ready = argv[3];
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) fail("no DISPLAY");

  std::unique_ptr<xcb_connection_t, Disconnect> connection(xcb_connect(nullptr, nullptr));
  xcb_connection_t* c = connection.get();
  if (xcb_connection_has_error(c) != 0) fail(std::string("cannot connect to ") + display);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;

  const xcb_pixmap_t pixmap =
      qu4rn::testing::make_picture_pixmap(c, screen, qu4rn::testing::test_picture(width, height));
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0,
                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXMAP,
                    &pixmap);
  xcb_free_pixmap(c, pixmap);
  xcb_map_window(c, window);
  xcb_flush(c);

  constexpr std::string_view kFocused = "GAMESCOPE_FOCUSED_WINDOW";
  std::unique_ptr<xcb_intern_atom_reply_t, FreeReply> atom(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(kFocused.size()), kFocused.data()),
      nullptr));
  if (atom == nullptr) fail("the X server went away");
  const bool shown = qu4rn::testing::wait_until(
      [&] { return focused_window(c, screen->root, atom->atom) == window; }, 120s);
  if (!shown) fail("gamescope never focused the window");

  const std::filesystem::path partial = ready.string() + ".partial";
  qu4rn::testing::write_file(partial, std::string(display) + "\n");
  std::filesystem::rename(partial, ready);
  // The background is the server's to draw: nothing to do but keep the window.
  while (std::unique_ptr<xcb_generic_event_t, FreeReply> event{xcb_wait_for_event(c)}) {
  }
  return 0;
}
