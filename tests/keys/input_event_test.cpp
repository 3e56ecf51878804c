// Keycodes to keys, and recorded wire events to input events.
#include "keys/input_event.hpp"

#include <gtest/gtest.h>
// After gtest, which has names that X.h defines as macros.
#include <X11/X.h>
#include <X11/Xproto.h>

#include <array>
#include <cstring>

namespace qu4rn {
namespace {

// Comparing two truth values checks both directions: 110 must give home and the other 255 keycodes
// must not. The counter is wider than a byte because a std::uint8_t would wrap from 255 to 0 and
// the loop would not end.
TEST(KeyTable, OnlyKeycode110IsHome) {
  for (unsigned keycode = 0; keycode < 256; ++keycode) {
    EXPECT_EQ(key_for_keycode(static_cast<std::uint8_t>(keycode)) == Key::home, keycode == 110)
        << "keycode " << keycode;
  }
}

// Kind and key must both fit. The refused events include a release of home and a button press that
// carries home, so neither field is enough alone.
TEST(ScreenshotPress, OnlyAPressOfHomeIs) {
  auto event = [](EventKind kind, Key key) {
    InputEvent e;
    e.kind = kind;
    e.key = key;
    return e;
  };
  EXPECT_TRUE(is_screenshot_press(event(EventKind::key_press, Key::home)));
  for (const InputEvent& e :
       {event(EventKind::key_release, Key::home), event(EventKind::key_press, Key::kp7),
        event(EventKind::key_press, Key::end), event(EventKind::key_press, Key::unknown),
        event(EventKind::button_press, Key::home), event(EventKind::wheel, Key::unknown),
        event(EventKind::pointer_motion, Key::unknown)}) {
    EXPECT_FALSE(is_screenshot_press(e))
        << static_cast<int>(e.kind) << " " << static_cast<int>(e.key);
  }
}

// Lays out an X11 core event as 32 raw bytes, with the type and detail in front and the pointer
// position in the root coordinates. Fields that are not set stay zero.
std::array<std::uint8_t, 32> wire(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0,
                                  std::int16_t y = 0) {
  xEvent event{};
  event.u.u.type = type;
  event.u.u.detail = detail;
  event.u.keyButtonPointer.rootX = x;
  event.u.keyButtonPointer.rootY = y;
  std::array<std::uint8_t, 32> bytes;
  std::memcpy(bytes.data(), &event, bytes.size());
  return bytes;
}

TEST(ConvertDeviceEvent, Keys) {
  // The array from wire() lives only until the end of this statement, so the event checked below
  // must hold its own values and not point into those bytes.
  auto press = convert_device_event(wire(KeyPress, 110).data(), 32);
  ASSERT_TRUE(press);
  EXPECT_EQ(press->kind, EventKind::key_press);
  EXPECT_EQ(press->key, Key::home);
  EXPECT_EQ(press->keycode, 110);
  EXPECT_FALSE(press->text);

  auto release = convert_device_event(wire(KeyRelease, 110).data(), 32);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->kind, EventKind::key_release);
  EXPECT_EQ(release->key, Key::home);

  // SendEvent's flag does not change what the event is.
  auto sent = convert_device_event(wire(KeyPress | 0x80, 79).data(), 32);
  ASSERT_TRUE(sent);
  // KeyPress is 2, so the type byte sent here is 0x82; the top bit has to be masked off before the
  // type is compared.
  EXPECT_EQ(sent->kind, EventKind::key_press);
  EXPECT_EQ(sent->key, Key::kp7);

  // A keycode without a known key still yields an event, and the number is kept so that the key
  // can be told from other unknown ones.
  auto unknown = convert_device_event(wire(KeyPress, 200).data(), 32);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->key, Key::unknown);
  EXPECT_EQ(unknown->keycode, 200);
}

TEST(ConvertDeviceEvent, ButtonsAndWheel) {
  struct Case {
    std::uint8_t type;
    std::uint8_t detail;
    EventKind kind;
    Button button;
    int dx;
    int dy;
  };
  // Buttons 4 to 7 are wheel steps: 4 gives dy 1, 5 gives dy -1, 6 gives dx -1 and 7 gives dx 1.
  // Button 8 lies past them and is an ordinary press again, with no name of its own.
  for (const Case& c : {
           Case{ButtonPress, 1, EventKind::button_press, Button::left, 0, 0},
           Case{ButtonRelease, 1, EventKind::button_release, Button::left, 0, 0},
           Case{ButtonPress, 2, EventKind::button_press, Button::middle, 0, 0},
           Case{ButtonPress, 3, EventKind::button_press, Button::right, 0, 0},
           Case{ButtonPress, 8, EventKind::button_press, Button::unknown, 0, 0},
           Case{ButtonPress, 4, EventKind::wheel, Button::unknown, 0, 1},
           Case{ButtonPress, 5, EventKind::wheel, Button::unknown, 0, -1},
           Case{ButtonPress, 6, EventKind::wheel, Button::unknown, -1, 0},
           Case{ButtonPress, 7, EventKind::wheel, Button::unknown, 1, 0},
       }) {
    auto event = convert_device_event(wire(c.type, c.detail).data(), 32);
    // int{} makes the stream print a number; a std::uint8_t would come out as a character.
    ASSERT_TRUE(event) << "button " << int{c.detail};
    EXPECT_EQ(event->kind, c.kind) << "button " << int{c.detail};
    EXPECT_EQ(event->button, c.button) << "button " << int{c.detail};
    // The raw number is kept for wheel steps and unnamed buttons too, where button itself says
    // only unknown.
    EXPECT_EQ(event->button_number, c.detail);
    EXPECT_EQ(event->wheel_dx, c.dx) << "button " << int{c.detail};
    EXPECT_EQ(event->wheel_dy, c.dy) << "button " << int{c.detail};
  }
  // A wheel step is one press; its release adds nothing.
  EXPECT_FALSE(convert_device_event(wire(ButtonRelease, 4).data(), 32));
}

TEST(ConvertDeviceEvent, MotionOtherTypesAndShortData) {
  auto motion = convert_device_event(wire(MotionNotify, 0, 1919, -3).data(), 32);
  ASSERT_TRUE(motion);
  EXPECT_EQ(motion->kind, EventKind::pointer_motion);
  EXPECT_EQ(motion->x, 1919);
  // Root coordinates are signed 16-bit values: -3 travels as 0xFFFD and would come out as 65533 if
  // it were read as unsigned.
  EXPECT_EQ(motion->y, -3);

  // Expose and FocusIn come at full length, so it is their type alone that makes the result empty.
  EXPECT_FALSE(convert_device_event(wire(Expose, 0).data(), 32));
  EXPECT_FALSE(convert_device_event(wire(FocusIn, 0).data(), 32));
  // One byte short of an event is refused even though the type and detail are there, and a null
  // pointer is refused whatever length comes with it.
  EXPECT_FALSE(convert_device_event(wire(KeyPress, 110).data(), 31));
  EXPECT_FALSE(convert_device_event(nullptr, 32));
}

}  // namespace
}  // namespace qu4rn
