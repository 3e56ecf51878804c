// InputEvent: one key or pointer event of the X display, as the key listener hands it on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qu4rn {

enum class EventKind : std::uint8_t {
  key_press,
  key_release,
  button_press,
  button_release,
  pointer_motion,
  wheel,
};

// Physical keys by position, named after the US layout. unknown carries the raw keycode in
// InputEvent::keycode.
enum class Key : std::uint8_t {
  unknown,
  escape,
  num1,
  num2,
  num3,
  num4,
  num5,
  num6,
  num7,
  num8,
  num9,
  num0,
  minus,
  equal,
  backspace,
  tab,
  q,
  w,
  e,
  r,
  t,
  y,
  u,
  i,
  o,
  p,
  left_bracket,
  right_bracket,
  enter,
  control_left,
  a,
  s,
  d,
  f,
  g,
  h,
  j,
  k,
  l,
  semicolon,
  apostrophe,
  grave,
  shift_left,
  backslash,
  z,
  x,
  c,
  v,
  b,
  n,
  m,
  comma,
  period,
  slash,
  shift_right,
  kp_multiply,
  alt_left,
  space,
  caps_lock,
  f1,
  f2,
  f3,
  f4,
  f5,
  f6,
  f7,
  f8,
  f9,
  f10,
  num_lock,
  scroll_lock,
  kp7,
  kp8,
  kp9,
  kp_minus,
  kp4,
  kp5,
  kp6,
  kp_plus,
  kp1,
  kp2,
  kp3,
  kp0,
  kp_decimal,
  intl_backslash,
  f11,
  f12,
  kp_enter,
  control_right,
  kp_divide,
  print_screen,
  alt_right,
  home,
  up,
  page_up,
  left,
  right,
  end,
  down,
  page_down,
  insert,
  delete_key,
  pause,
  meta_left,
  meta_right,
  menu,
};

enum class Button : std::uint8_t { left, middle, right, unknown };

struct InputEvent {
  EventKind kind = EventKind::pointer_motion;
  // Key events.
  Key key = Key::unknown;
  std::uint8_t keycode = 0;
  // Button events; button_number is the raw X button.
  Button button = Button::unknown;
  std::uint8_t button_number = 0;
  // Pointer motion, relative to the root window.
  std::int32_t x = 0;
  std::int32_t y = 0;
  // Wheel steps: up and right are positive.
  std::int32_t wheel_dx = 0;
  std::int32_t wheel_dy = 0;
  std::chrono::system_clock::time_point time;
  // What a key press would type under the current keyboard state; none for other kinds.
  std::optional<std::string> text;
};

// The physical key of an X keycode (evdev numbering); keycode 110 is Home and no other is.
Key key_for_keycode(std::uint8_t keycode) noexcept;

// Whether event is a press of the screenshot key: the physical Home key, whatever the modifiers
// and the layout. Runs for every event of the display: two comparisons.
inline bool is_screenshot_press(const InputEvent& event) noexcept {
  return event.kind == EventKind::key_press && event.key == Key::home;
}

// A recorded X device event (the 32-byte wire form) as an InputEvent without text and time;
// none for other event types, wheel releases and short data.
std::optional<InputEvent> convert_device_event(const std::uint8_t* data, std::size_t length);

}  // namespace qu4rn
