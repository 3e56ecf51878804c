// Test helper: KWin's own CaptureScreen of one output, as a plain client takes it, written as a
// PNG. Kept apart from the product's code on purpose, so that both would have to be wrong alike.
//   kwin_reference_capture OUTPUT OUT.png [cursor]
// Run as the desktop's user, from a path that a desktop file in the session's data folders names
// with X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2. With "cursor", the pointer is
// drawn in. Exit status 2 with the reason on standard error when KWin refuses.
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "png_file.hpp"

namespace {

int fail(const std::string& why) {
  std::cerr << why << '\n';
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: kwin_reference_capture OUTPUT OUT.png [cursor]");
  const bool cursor = argc > 3 && std::string(argv[3]) == "cursor";
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return fail("no session bus");
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail("no pipe");
  sd_bus_message* call = nullptr;
  sd_bus_message_new_method_call(bus, &call, "org.kde.KWin.ScreenShot2",
                                 "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2",
                                 "CaptureScreen");
  sd_bus_message_append(call, "sa{sv}h", argv[1], 2, "native-resolution", "b", 1, "include-cursor",
                        "b", cursor ? 1 : 0, ends[1]);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int called = sd_bus_call(bus, call, 20'000'000, &error, &reply);
  sd_bus_message_unref(call);
  ::close(ends[1]);
  if (called < 0)
    return fail(std::string(error.name ? error.name : "") + ": " +
                (error.message ? error.message : ""));
  std::uint32_t width = 0, height = 0, stride = 0, format = 0;
  sd_bus_message_enter_container(reply, 'a', "{sv}");
  while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(reply, "s", &key);
    const std::string name = key;
    std::uint32_t* field = name == "width"    ? &width
                           : name == "height" ? &height
                           : name == "stride" ? &stride
                           : name == "format" ? &format
                                              : nullptr;
    if (field != nullptr) {
      sd_bus_message_read(reply, "v", "u", field);
    } else {
      sd_bus_message_skip(reply, "v");
    }
    sd_bus_message_exit_container(reply);
  }
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);

  std::vector<std::uint8_t> raw(std::size_t{stride} * height);
  std::size_t filled = 0;
  while (filled < raw.size()) {
    const ssize_t got = ::read(ends[0], raw.data() + filled, raw.size() - filled);
    if (got <= 0) return fail("the picture ended early");
    filled += static_cast<std::size_t>(got);
  }
  ::close(ends[0]);
  // QImage 4, 5, 6: RGB32, ARGB32, ARGB32_Premultiplied; words 0xAARRGGBB in memory order.
  if (format < 4 || format > 6) return fail("QImage format " + std::to_string(format));
  qu4rn::RgbaImage image{width, height, qu4rn::PictureBytes(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t word = 0;
      std::memcpy(&word, &raw[std::size_t{y} * stride + std::size_t{x} * 4], 4);
      const std::uint32_t a = format == 4 ? 255 : word >> 24;
      std::uint8_t* out = &image.pixels[(std::size_t{y} * width + x) * 4];
      for (int c = 0; c < 3; ++c) {
        std::uint32_t value = (word >> (16 - 8 * c)) & 0xff;
        if (format == 6 && a != 255) value = a == 0 ? 0 : std::min(255u, (value * 255 + a / 2) / a);
        out[c] = static_cast<std::uint8_t>(value);
      }
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  qu4rn::testing::save_png(argv[2], image);
  std::cout << width << 'x' << height << " format " << format << '\n';
  return 0;
}
