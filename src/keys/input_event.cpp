// The evdev keycode table and the conversion of recorded X device events.
#include "keys/input_event.hpp"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <array>
#include <cstring>
#include <utility>

namespace qu4rn {
namespace {

// X keycodes of the evdev driver: the kernel's key number plus 8.
constexpr std::pair<std::uint8_t, Key> kKeycodes[] = {
    {9, Key::escape},
    {10, Key::num1},
    {11, Key::num2},
    {12, Key::num3},
    {13, Key::num4},
    {14, Key::num5},
    {15, Key::num6},
    {16, Key::num7},
    {17, Key::num8},
    {18, Key::num9},
    {19, Key::num0},
    {20, Key::minus},
    {21, Key::equal},
    {22, Key::backspace},
    {23, Key::tab},
    {24, Key::q},
    {25, Key::w},
    {26, Key::e},
    {27, Key::r},
    {28, Key::t},
    {29, Key::y},
    {30, Key::u},
    {31, Key::i},
    {32, Key::o},
    {33, Key::p},
    {34, Key::left_bracket},
    {35, Key::right_bracket},
    {36, Key::enter},
    {37, Key::control_left},
    {38, Key::a},
    {39, Key::s},
    {40, Key::d},
    {41, Key::f},
    {42, Key::g},
    {43, Key::h},
    {44, Key::j},
    {45, Key::k},
    {46, Key::l},
    {47, Key::semicolon},
    {48, Key::apostrophe},
    {49, Key::grave},
    {50, Key::shift_left},
    {51, Key::backslash},
    {52, Key::z},
    {53, Key::x},
    {54, Key::c},
    {55, Key::v},
    {56, Key::b},
    {57, Key::n},
    {58, Key::m},
    {59, Key::comma},
    {60, Key::period},
    {61, Key::slash},
    {62, Key::shift_right},
    {63, Key::kp_multiply},
    {64, Key::alt_left},
    {65, Key::space},
    {66, Key::caps_lock},
    {67, Key::f1},
    {68, Key::f2},
    {69, Key::f3},
    {70, Key::f4},
    {71, Key::f5},
    {72, Key::f6},
    {73, Key::f7},
    {74, Key::f8},
    {75, Key::f9},
    {76, Key::f10},
    {77, Key::num_lock},
    {78, Key::scroll_lock},
    {79, Key::kp7},
    {80, Key::kp8},
    {81, Key::kp9},
    {82, Key::kp_minus},
    {83, Key::kp4},
    {84, Key::kp5},
    {85, Key::kp6},
    {86, Key::kp_plus},
    {87, Key::kp1},
    {88, Key::kp2},
    {89, Key::kp3},
    {90, Key::kp0},
    {91, Key::kp_decimal},
    {94, Key::intl_backslash},
    {95, Key::f11},
    {96, Key::f12},
    {104, Key::kp_enter},
    {105, Key::control_right},
    {106, Key::kp_divide},
    {107, Key::print_screen},
    {108, Key::alt_right},
    {110, Key::home},
    {111, Key::up},
    {112, Key::page_up},
    {113, Key::left},
    {114, Key::right},
    {115, Key::end},
    {116, Key::down},
    {117, Key::page_down},
    {118, Key::insert},
    {119, Key::delete_key},
    {127, Key::pause},
    {133, Key::meta_left},
    {134, Key::meta_right},
    {135, Key::menu},
};

// Value initialisation fills the table with zeros, and Key::unknown is the enumerator with value
// 0, so a keycode that kKeycodes leaves out, such as 92 or 93, maps to unknown. Inserting an
// enumerator ahead of unknown would break this. The table is built at compile time, and were a
// keycode listed twice, the later entry would win.
constexpr std::array<Key, 256> make_key_table() {
  std::array<Key, 256> table{};
  for (const auto& [keycode, key] : kKeycodes) table[keycode] = key;
  return table;
}

constexpr std::array<Key, 256> kKeyTable = make_key_table();

// The core X protocol sends each event as 32 bytes; both the size assertion and the length check
// in convert_device_event rest on this.
constexpr std::size_t kWireEventSize = 32;

}  // namespace

// Needs no range check: a std::uint8_t index reaches at most 255, the last of the 256 entries.
Key key_for_keycode(std::uint8_t keycode) noexcept { return kKeyTable[keycode]; }

// Keeps no state between calls. Each case fills only the fields of its own kind and the rest keep
// the defaults of InputEvent; the key listener adds text and time afterwards.
std::optional<InputEvent> convert_device_event(const std::uint8_t* data, std::size_t length) {
  static_assert(sizeof(xEvent) == kWireEventSize);
  // Longer data is accepted, but only its first 32 bytes are read.
  if (data == nullptr || length < kWireEventSize) return std::nullopt;
  // Recorded data carries no alignment promise; copy it out.
  xEvent wire;
  std::memcpy(&wire, data, sizeof wire);
  const std::uint8_t detail = wire.u.u.detail;
  InputEvent event;
  // The top bit only says that the event came from SendEvent.
  switch (wire.u.u.type & 0x7f) {
    // A key press sent by SendEvent arrives as type 0x82; masked with 0x7f it becomes 2, KeyPress,
    // and is handled like one from the device.
    case KeyPress:
    case KeyRelease:
      event.kind =
          (wire.u.u.type & 0x7f) == KeyPress ? EventKind::key_press : EventKind::key_release;
      event.key = key_for_keycode(detail);
      // Kept for known keys too, so a handler can still tell apart keys that map to unknown.
      event.keycode = detail;
      return event;
    case ButtonPress:
    case ButtonRelease: {
      const bool press = (wire.u.u.type & 0x7f) == ButtonPress;
      // Set ahead of the wheel check, so wheel events carry their raw number as well.
      event.button_number = detail;
      // Buttons 4 to 7 are the wheel: one press per step, the release carries nothing new.
      if (detail >= 4 && detail <= 7) {
        // One notch up is a press and a release of button 4; dropping the release makes it a
        // single event with wheel_dy 1.
        if (!press) return std::nullopt;
        event.kind = EventKind::wheel;
        if (detail == 4) event.wheel_dy = 1;
        if (detail == 5) event.wheel_dy = -1;
        if (detail == 6) event.wheel_dx = -1;
        if (detail == 7) event.wheel_dx = 1;
        return event;
      }
      event.kind = press ? EventKind::button_press : EventKind::button_release;
      // Side buttons, such as 8 and 9, become unknown and are told apart by button_number.
      event.button = detail == 1   ? Button::left
                     : detail == 2 ? Button::middle
                     : detail == 3 ? Button::right
                                   : Button::unknown;
      return event;
    }
    case MotionNotify:
      event.kind = EventKind::pointer_motion;
      // Root coordinates are signed 16-bit values on the wire, so widening them keeps the sign.
      event.x = wire.u.keyButtonPointer.rootX;
      event.y = wire.u.keyButtonPointer.rootY;
      return event;
    default:
      return std::nullopt;
  }
}

}  // namespace qu4rn
