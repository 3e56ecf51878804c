// CaptureScreen calls over the session bus, and the pixels that come back through pipes.
#include "capture/wayland/kwin_screenshot.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include "capture/wayland/dbus.hpp"
#include "capture/wayland/kwin_grant.hpp"
#include "capture/wayland/kwin_pixels.hpp"
#include "capture/wayland/wayland_outputs.hpp"
#include "core/failure.hpp"
#include "core/unique_fd.hpp"

namespace qu4rn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kService = "org.kde.KWin.ScreenShot2";
constexpr const char* kPath = "/org/kde/KWin/ScreenShot2";
constexpr const char* kInterface = "org.kde.KWin.ScreenShot2";
// KWin answers at its next frame and writes at once; a KWin that hangs must not hold the key
// listener for long.
constexpr auto kTimeout = 10s;
// Fewer wake-ups for a picture of several MiB; the kernel may refuse it, which costs nothing.
constexpr int kPipeBytes = 1 << 20;

// A failure already put in this way's words.
class Refused : public CaptureError {
 public:
  using CaptureError::CaptureError;
};

// Throws Refused rather than a plain CaptureError so that capture_all can let it through without
// putting the service's name in front twice.
[[noreturn]] void refuse(const std::string& why) {
  throw Refused("KWin's screenshot service (" + std::string(kInterface) + "): " + why);
}

// Gives a geometry such as 1920x1080+0-1080; a negative position brings its own sign, so '+' is
// added only for the others.
std::string describe_rect(const Monitor& monitor) {
  std::ostringstream text;
  text << monitor.width << 'x' << monitor.height << (monitor.x < 0 ? "" : "+") << monitor.x
       << (monitor.y < 0 ? "" : "+") << monitor.y;
  return text.str();
}

// One monitor's call: its answer, then its pixels.
struct Shot {
  std::string output;
  UniqueFd pipe;  // the read end
  // Letting go of the slot cancels the pending call, so on_answer cannot run with a Shot that is
  // gone.
  DbusSlot call;
  DbusMessage answer;
  QImageRaw described;
  std::vector<std::uint8_t> bytes;
  // Bytes read so far, never more than bytes.size(); the picture is complete when the two are
  // equal.
  std::size_t filled = 0;

  // Runs inside process_until and only keeps the message. Error replies arrive here too, a
  // timed-out call's among them; check_answer tells them apart.
  static int on_answer(sd_bus_message* message, void* data, sd_bus_error*) {
    static_cast<Shot*>(data)->answer.reset(sd_bus_message_ref(message));
    return 0;
  }
};

void check_answer(Shot& shot) {
  sd_bus_message* answer = shot.answer.get();
  if (const sd_bus_error* error = sd_bus_message_get_error(answer)) {
    refuse("CaptureScreen of " + shot.output + ": " + (error->name ? error->name : "error") + ": " +
           (error->message ? error->message : ""));
  }
  std::string type;
  check_dbus(sd_bus_message_enter_container(answer, 'a', "{sv}"), "unexpected answer");
  for (;;) {
    const int entered = sd_bus_message_enter_container(answer, 'e', "sv");
    check_dbus(entered, "unexpected answer");
    // Zero means that the array has no further entry.
    if (entered == 0) break;
    const char* key = nullptr;
    check_dbus(sd_bus_message_read(answer, "s", &key), "unexpected answer");
    const std::string_view name = key;
    // The four numeric keys share one read below, each into its own field. A key that never comes
    // leaves its field at 0.
    std::uint32_t* number = name == "width"    ? &shot.described.width
                            : name == "height" ? &shot.described.height
                            : name == "stride" ? &shot.described.stride
                            : name == "format" ? &shot.described.format
                                               : nullptr;
    if (number != nullptr) {
      // A value of another type than uint32 fails here instead of being converted.
      check_dbus(sd_bus_message_read(answer, "v", "u", number), "unexpected answer");
    } else if (name == "type") {
      const char* value = nullptr;
      check_dbus(sd_bus_message_read(answer, "v", "s", &value), "unexpected answer");
      type = value;
    } else {
      // An unknown key's value must still be consumed, or the entry could not be left below.
      check_dbus(sd_bus_message_skip(answer, "v"), "unexpected answer");
    }
    check_dbus(sd_bus_message_exit_container(answer), "unexpected answer");
  }
  if (type != "raw") refuse("the picture of " + shot.output + " is of type \"" + type + '"');
  // A size far beyond any screen is refused before memory is taken for it.
  constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 31;
  // The full stride counts for each row: 15360 bytes by 2160 rows make 33177600. Both factors are
  // 32-bit, so the 64-bit product cannot overflow. A missing stride or height makes it 0, which is
  // refused.
  const std::uint64_t size = std::uint64_t{shot.described.stride} * shot.described.height;
  if (size == 0 || size > kMaxBytes) {
    refuse("the picture of " + shot.output + " has an unusable size: stride " +
           std::to_string(shot.described.stride) + ", height " +
           std::to_string(shot.described.height));
  }
  shot.bytes.resize(static_cast<std::size_t>(size));
}

// Reads every pipe at once until each holds its picture: KWin writes them from a pool of
// threads, and one left unread could hold up another.
void read_pipes(std::vector<Shot>& shots, Clock::time_point deadline) {
  for (;;) {
    // Both lists are rebuilt in each round and run in parallel: waiting[i] is the pipe of
    // owners[i]. Finished pictures drop out, so poll does not keep waking for their closed pipes.
    std::vector<pollfd> waiting;
    std::vector<Shot*> owners;
    for (Shot& shot : shots) {
      if (shot.filled == shot.bytes.size()) continue;
      waiting.push_back({shot.pipe.get(), POLLIN, 0});
      owners.push_back(&shot);
    }
    if (waiting.empty()) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // With no time left poll is skipped, since a negative timeout would make it wait forever; the
    // 0 leads to the same refusal as a poll that timed out.
    const int ready = left.count() > 0
                          ? ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()))
                          : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) refuse("cannot wait for the pictures: " + describe_os_error(errno));
    if (ready == 0) {
      refuse("the picture of " + owners.front()->output + " did not arrive within " +
             std::to_string(kTimeout.count()) + " s");
    }
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      // Any event leads to a read, a hang-up included: data may still be in the pipe after the
      // writer has closed it, and the read tells data, end and error apart.
      if (waiting[i].revents == 0) continue;
      Shot& shot = *owners[i];
      // Asks for no more than is still missing, so bytes cannot be overrun. One read may bring
      // just a part; the next round carries on at filled.
      const ssize_t got =
          ::read(shot.pipe.get(), shot.bytes.data() + shot.filled, shot.bytes.size() - shot.filled);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got < 0)
        refuse("cannot read the picture of " + shot.output + ": " + describe_os_error(errno));
      // The request is never for zero bytes here, so 0 can only mean that every write end is
      // closed.
      if (got == 0) {
        refuse("the picture of " + shot.output + " ended after " + std::to_string(shot.filled) +
               " of " + std::to_string(shot.bytes.size()) + " bytes");
      }
      shot.filled += static_cast<std::size_t>(got);
    }
  }
}

// Looks only for an address or a socket path and does not connect; an address that leads nowhere
// shows up later, in capture_all.
bool has_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code error;
  return runtime != nullptr && *runtime == '/' && fs::exists(fs::path(runtime) / "bus", error);
}

}  // namespace

KWinScreenshotCapturer::KWinScreenshotCapturer(std::string display)
    : display_(std::move(display)) {}

std::optional<std::string> KWinScreenshotCapturer::unavailable() const {
  if (!has_session_bus()) {
    return "no session bus (DBUS_SESSION_BUS_ADDRESS unset and no $XDG_RUNTIME_DIR/bus)";
  }
  std::error_code error;
  // The link gives the absolute, resolved path of the running program, which is the form
  // kwin_grant_missing compares with.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return "cannot tell which program this is: " + error.message();
  const auto dirs = application_dirs();
  return kwin_grant_missing(dirs, self);
}

void KWinScreenshotCapturer::capture(const Monitor& monitor, std::span<const Monitor> layout,
                                     RgbaImage& image) {
  // Views the single monitor and image as spans of one element, so both entry points share one
  // path.
  capture_all({&monitor, 1}, layout, {&image, 1});
}

// images[i] receives the picture of monitors[i], so images must hold at least as many elements as
// monitors. Should a later picture fail to convert, the earlier images are already filled.
void KWinScreenshotCapturer::capture_all(std::span<const Monitor> monitors,
                                         std::span<const Monitor>, std::span<RgbaImage> images) {
  if (monitors.empty()) return;
  // One deadline covers the answers and the pixels together, so the second wait gets only what the
  // first has left.
  const auto deadline = Clock::now() + kTimeout;
  try {
    // KWin names its screens as its Wayland outputs; Xwayland's monitors lie where they do.
    const auto outputs = list_compositor_outputs(display_, kTimeout);
    const DbusConnection bus = DbusConnection::open_session();
    // After the bus, so that every call's slot goes before the connection.
    std::vector<Shot> shots(monitors.size());
    // Every monitor is matched to a screen before any call is sent, so an unknown one is refused
    // without asking KWin for pictures.
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      const CompositorOutput* output = output_showing(outputs, monitors[i]);
      if (output == nullptr) {
        refuse("no screen of KWin lies at " + describe_rect(monitors[i]) + " (monitor " +
               monitors[i].name + ")");
      }
      shots[i].output = output->name;
    }
    const auto timeout_usec = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(kTimeout).count());
    for (Shot& shot : shots) {
      int ends[2];
      // Non-blocking, so a read after a stale wake-up returns EAGAIN, which read_pipes passes
      // over, and cannot hang past the deadline. Close-on-exec keeps the ends out of programs
      // started meanwhile.
      if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        refuse("cannot make a pipe: " + describe_os_error(errno));
      }
      shot.pipe.reset(ends[0]);
      // Ours closes here: with KWin's copy the only write end, a KWin that stops writing shows
      // as the end of the pipe.
      const UniqueFd write_end(ends[1]);
      ::fcntl(ends[0], F_SETPIPE_SZ, kPipeBytes);
      const DbusMessage call = bus.method_call(kService, kPath, kInterface, "CaptureScreen");
      // The 2 is the number of dictionary entries that follow, each a key, a type and a value. For
      // the h argument sd-bus duplicates the descriptor, so write_end may close at the end of this
      // round.
      check_dbus(
          sd_bus_message_append(call.get(), "sa{sv}h", shot.output.c_str(), 2, "native-resolution",
                                "b", 1, "include-cursor", "b", 0, write_end.get()),
          "cannot build the call");
      sd_bus_slot* slot = nullptr;
      // sd-bus keeps &shot until the answer comes. The vector got its full size at the start and
      // must not grow from here on, or the address would go stale.
      check_dbus(
          sd_bus_call_async(bus.get(), &slot, call.get(), &Shot::on_answer, &shot, timeout_usec),
          "cannot send the call");
      shot.call.reset(slot);
    }
    // Also true for error replies, as they set answer too; one refused call therefore does not use
    // up the whole timeout.
    const bool answered = bus.process_until(
        [&] {
          for (const Shot& shot : shots) {
            if (!shot.answer) return false;
          }
          return true;
        },
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!answered) refuse("no answer within " + std::to_string(kTimeout.count()) + " s");
    // All answers are checked before the first pipe is read, so one failed screen ends the capture
    // without waiting for the others' pixels.
    for (Shot& shot : shots) check_answer(shot);
    read_pipes(shots, deadline);
    for (std::size_t i = 0; i < shots.size(); ++i) {
      // The span is set only now, when bytes has its final size; a resize after this could leave
      // it dangling.
      shots[i].described.bytes = shots[i].bytes;
      convert_qimage(shots[i].described, images[i]);
    }
  } catch (const Refused&) {
    throw;
  } catch (const std::exception& error) {
    // Failures from the bus, the output list and the pixel conversion get the service's name in
    // front here and leave as a CaptureError.
    refuse(error.what());
  }
}

}  // namespace qu4rn
