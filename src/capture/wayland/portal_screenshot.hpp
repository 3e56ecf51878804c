// The desktop portal's Screenshot interface: one image of the whole desktop, cut to a monitor.
#pragma once

#include "capture/image.hpp"

namespace qu4rn {

class PortalScreenshotCapturer : public CaptureWay {
 public:
  std::string_view name() const override { return "desktop portal"; }
  // A non-interactive Screenshot request; the answer comes as the Request's Response signal.
  // The portal's file is read and the monitor cut out of it; the file is removed when it is
  // one the portal wrote for this request (a ServiceFile in the portals' folders). A request left
  // unanswered (a permission dialog) is watched, and captures fail at once while it waits.
  void capture(const Monitor& monitor, std::span<const Monitor> layout, RgbaImage& image) override;
  // One picture of the desktop, every monitor cut from it: one moment, one request.
  void capture_all(std::span<const Monitor> monitors, std::span<const Monitor> layout,
                   std::span<RgbaImage> images) override;
};

// The object path of the Request that a call with handle_token token from the bus name sender
// will answer on.
std::string portal_request_path(std::string_view sender, std::string_view token);

}  // namespace qu4rn
