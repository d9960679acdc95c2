#pragma once
// Pictures of the studio's own window: keyframes and the designer's capture.
// Two stages: the web view's rendering of its visible region (at most 3 s, a
// near-white frame counts as a failure), then the operating system's picture
// of the window's client area. The window itself lives above this layer; it
// hands a WindowSurface to the WindowPictures slot once it exists.
//
//   auto picture = co_await capture_preview_image(surface);
//   if (!picture) picture = surface->client_area();

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/pool.h"
#include "history/time_machine/keyframes.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::time_machine {

inline constexpr std::string_view kNotAWindowText = "current webview is not a WebviewWindow";
inline constexpr auto kPreviewLimit = std::chrono::seconds(3);
inline constexpr std::uint32_t kDesignerLongestSide = 1024;
inline constexpr float kDesignerQuality = 80.0F;

using PictureDone = std::function<void(Result<Picture>)>;

class WindowSurface {
 public:
  virtual ~WindowSurface() = default;
  // From any thread: renders the web view's visible region on the main
  // thread and hands it to `done` there, once. Fails when it cannot be
  // handed to the main thread.
  virtual Result<void> snapshot(PictureDone done) = 0;
  // The window's client area as the display server has it ("unavailable"
  // where it cannot tell, under Wayland).
  virtual Result<Picture> client_area() = 0;
  // Physical pixels per logical pixel.
  virtual Result<double> scale_factor() = 0;
};

// Managed state: the window's surface while the window exists.
class WindowPictures {
 public:
  void attach(std::shared_ptr<WindowSurface> surface);
  void detach(const WindowSurface* surface);
  std::shared_ptr<WindowSurface> surface() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<WindowSurface> surface_;
};

// The first stage; fails on time-out, a dropped answer or a near-white frame.
rt::Task<Result<Picture>> capture_preview_image(std::shared_ptr<WindowSurface> surface,
                                                std::chrono::milliseconds limit = kPreviewLimit);

// Both stages as the keyframe wants them: a near-white fallback frame is kept.
rt::Task<Result<Picture>> capture_window_picture(std::shared_ptr<WindowSurface> surface,
                                                 std::string_view who);

rt::Task<Result<KeyframeRow>> time_machine_capture_keyframe(Registry db,
                                                            std::shared_ptr<WindowPictures> window,
                                                            CapturePayload payload);

struct DesignerCapturePayload {
  IframeRect iframe_rect{};
};
QB_JSON_RECORD(DesignerCapturePayload, field("iframe_rect", &DesignerCapturePayload::iframe_rect))

struct DesignerCapture {
  std::string data{};
  std::string media_type{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
QB_JSON_RECORD(DesignerCapture, field("data", &DesignerCapture::data),
               field("media_type", &DesignerCapture::media_type),
               field("width", &DesignerCapture::width), field("height", &DesignerCapture::height))

// The crop, blank check, scaling and encoding of the designer's capture, on a
// frame already taken with the scale factor `scale`.
Result<DesignerCapture> compose_designer_capture(const Picture& frame, const IframeRect& rect,
                                                 double scale);

rt::Task<Result<DesignerCapture>> quillbark_capture_for_designer(
    std::shared_ptr<WindowPictures> window, DesignerCapturePayload payload);

}  // namespace qb::time_machine
