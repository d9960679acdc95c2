/*
 * Takes a picture of the app window and turns it into a keyframe's picture or into a cropped WebP
 * image for the Designer. Both commands fetch the current surface from a shared holder and use the
 * same two-step capture: the webview's snapshot first, the window's client area when that fails or
 * comes back nearly white. A keyframe accepts even a white fallback frame, while the designer path
 * checks its crop again and refuses a blank one. The holder's mutex covers only the pointer, so a
 * surface once fetched stays alive for its capture even if the window detaches meanwhile.
 */
#include "history/time_machine/window_capture.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cmath>

#include "db/pool_registry.h"
#include "log/log.h"
#include "util/rt/one_shot.h"
#include "util/rt/runtime.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::time_machine {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::time_machine::capture";
constexpr std::string_view kDesignerTarget = "quillbark_lib::commands::time_machine::designer";

std::string base64(const std::vector<std::uint8_t>& bytes) {
  // Four characters for every started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL just past them, which lands on the string's own
  // terminator and is not part of the returned count.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Rounds to whole pixels: 10.4 at scale 1.5 is 15.6 and becomes 16. Sizes ask for at least one, so
// a width of 0.2 at scale 1 gives 1, not 0.
std::uint32_t scaled(double v, double s, bool at_least_one) {
  double r = std::round(v * s);
  if (at_least_one) r = std::max(r, 1.0);
  // Clamped before the cast, because converting a double outside the target's range is undefined.
  // An origin of -3 becomes 0.
  return static_cast<std::uint32_t>(std::clamp(r, 0.0, 4294967295.0));
}

}  // namespace

void WindowPictures::attach(std::shared_ptr<WindowSurface> surface) {
  std::lock_guard lock(mutex_);
  surface_ = std::move(surface);
}

// Clears the slot only if it still holds the caller's surface, so a late detach from an old window
// cannot drop one attached after it.
void WindowPictures::detach(const WindowSurface* surface) {
  std::lock_guard lock(mutex_);
  if (surface_.get() == surface) surface_.reset();
}

// Hands out a shared pointer, not a reference, so the caller can use the surface without the lock;
// it is null while no window is attached.
std::shared_ptr<WindowSurface> WindowPictures::surface() const {
  std::lock_guard lock(mutex_);
  return surface_;
}

rt::Task<Result<Picture>> capture_preview_image(std::shared_ptr<WindowSurface> surface,
                                                std::chrono::milliseconds limit) {
  QB_INFO(kTarget, "capture: CapturePreview attempt (dispatching to main-thread webview)");
  auto [tx, rx] = rt::OneShot<Result<Picture>>::make();
  // The sender sits in a shared optional so that copies of `done` share one slot and at most one
  // answer is sent.
  auto sender = std::make_shared<std::optional<rt::OneShot<Result<Picture>>::Sender>>(std::move(tx));
  auto slot_mutex = std::make_shared<std::mutex>();
  // The answer's only sender lives in `done`: once the window drops it
  // unanswered, the wait below ends at once.
  PictureDone done = [sender = std::move(sender), slot_mutex](Result<Picture> picture) {
    std::lock_guard lock(*slot_mutex);
    // The first call sends and empties the slot; a later call finds it empty and does nothing. The
    // mutex covers calls from different threads.
    if (*sender) std::move(**sender).send(std::move(picture));
    sender->reset();
  };
  if (auto handed = surface->snapshot(std::move(done)); !handed)
    co_return fail(handed.error().kind(),
                   fmt::format("with_webview dispatch: {}", handed.error().message()));
  // Three layers come back: an empty outer value is the timeout, an empty inner one means the
  // sender was dropped unanswered, and the innermost Result holds the picture or the window's own
  // error.
  auto answer = co_await rt::with_timeout(rx.wait(), limit);
  if (!answer)
    co_return fail(ErrorKind::Timeout,
                   "CapturePreview timed out (no frame within 3s — main-thread pump wedged, or "
                   "completion handler never fired)");
  if (!*answer) co_return fail(ErrorKind::Internal, "CapturePreview channel dropped before completion");
  Result<Picture> picture = std::move(**answer);
  if (!picture) co_return picture;
  // A finished snapshot can still be blank, so a nearly white frame is turned into an error here;
  // that is what sends capture_window_picture to its fallback.
  const NearWhite white = near_white_fraction(*picture);
  if (white.fraction >= kNearWhiteLimit)
    co_return fail(ErrorKind::Unavailable,
                   fmt::format("CapturePreview completed but the frame is near-uniform WHITE "
                               "({}x{}, {:.2f}% near-white) — renderer likely occlusion-throttled "
                               "(window minimized); check that additionalBrowserArgs carries "
                               "--disable-features=CalculateNativeWindowOcclusion",
                               picture->width, picture->height, white.fraction * 100));
  QB_INFO(kTarget, fmt::format("capture: CapturePreview OK ({}x{}, {} RGBA bytes, {:.2f}% near-white)",
                               picture->width, picture->height, picture->rgba.size(),
                               white.fraction * 100));
  co_return picture;
}

// `who` is a view kept across a suspension, so its text must outlive the task; both callers pass
// literals. It also picks the log wording below, so the designer's literal must match the one
// compared there.
rt::Task<Result<Picture>> capture_window_picture(std::shared_ptr<WindowSurface> surface,
                                                 std::string_view who) {
  auto preview = co_await capture_preview_image(surface);
  if (preview) co_return preview;
  QB_WARN(kTarget, fmt::format("{}: CapturePreview failed ({}); falling back to the window's client "
                               "area (white if minimized)",
                               who, preview.error().message()));
  auto frame = surface->client_area();
  if (!frame) co_return frame;
  const NearWhite white = near_white_fraction(*frame);
  // Only logged, not refused: the white frame is still returned, so success here does not prove
  // that the picture shows anything.
  if (white.fraction >= kNearWhiteLimit)
    QB_ERROR(kTarget, fmt::format("{}: fallback chain ALSO produced a near-uniform WHITE frame "
                                  "({}x{}, {:.2f}% near-white){}",
                                  who, frame->width, frame->height, white.fraction * 100,
                                  who == "designer capture"
                                      ? " — the Designer will receive a blank screenshot."
                                      : " — persisting for the git/DB anchors, but the thumbnail "
                                        "will be blank. Window minimized + occlusion throttling "
                                        "still active?"));
  co_return frame;
}

rt::Task<Result<KeyframeRow>> time_machine_capture_keyframe(Registry db,
                                                            std::shared_ptr<WindowPictures> window,
                                                            CapturePayload payload) {
  std::shared_ptr<WindowSurface> surface = window ? window->surface() : nullptr;
  if (!surface) co_return fail(ErrorKind::Unavailable, std::string(kNotAWindowText));
  // The picture is taken before the pool is fetched, so a failed capture ends the command before
  // the keyframe is pinned.
  CO_ASSIGN_OR_RETURN(Picture picture, co_await capture_window_picture(surface, "time-machine capture"));
  db::AppPool pool = db::app_pool(*db);
  if (!pool) co_return std::unexpected(db::app_pool_error(db::AppPoolGap::NoPool));
  auto row = co_await pin_keyframe_commit(*pool, std::move(payload), std::move(picture));
  // A pool timeout only adds a warning with the pool's numbers; the error itself still goes back
  // to the caller.
  if (!row && db::is_pool_timeout(row.error()))
    QB_WARN(db::kPoolLogTarget, db::kPoolSaturationWarning, {"pool_size", pool->size()},
            {"pool_idle", pool->idle()});
  co_return row;
}

Result<DesignerCapture> compose_designer_capture(const Picture& frame, const IframeRect& rect,
                                                 double scale) {
  // A scale that is NaN, infinite, zero or negative counts as 1.0. At 1.5, a rect of 400x300 at
  // (100,50) becomes 600x450 at (150,75).
  const double s = std::isfinite(scale) && scale > 0 ? scale : 1.0;
  const std::uint32_t x = scaled(rect.x, s, false);
  const std::uint32_t y = scaled(rect.y, s, false);
  const std::uint32_t w = scaled(rect.w, s, true);
  const std::uint32_t h = scaled(rect.h, s, true);
  // Pixels run from 0 to width - 1, so an origin equal to the width or height is already outside.
  if (x >= frame.width || y >= frame.height) {
    const std::string text = fmt::format(
        "designer-capture-degraded: crop rect {}x{} at ({},{}) has an origin outside the {}x{} "
        "capture, so the requested region lands nowhere in the captured image",
        w, h, x, y, frame.width, frame.height);
    QB_WARN(kDesignerTarget, text);
    return fail(ErrorKind::InvalidInput, text);
  }
  Picture crop = crop_picture(frame, x, y, w, h);
  if (crop.width == 0 || crop.height == 0)
    return fail(ErrorKind::InvalidInput, "designer capture: crop rect resolved to a zero-area region");
  // Measured on the crop, not the whole frame: a window full of content can still be blank in the
  // requested area.
  const NearWhite white = near_white_fraction(crop);
  if (white.fraction >= kNearWhiteLimit) {
    QB_WARN(kDesignerTarget,
            fmt::format("designer-capture-degraded: the cropped region is near-uniform WHITE — "
                        "crop {}x{} at ({},{}) of a {}x{} capture, {:.2f}% near-white, refusing "
                        "rather than encoding a blank review",
                        w, h, x, y, frame.width, frame.height, white.fraction * 100));
    return fail(ErrorKind::InvalidInput,
                fmt::format("designer-capture-degraded: the cropped region is near-uniform WHITE "
                            "({}x{} at ({},{}), {:.2f}% near-white) — the target area carried no "
                            "content, so nothing worth reviewing was captured",
                            w, h, x, y, white.fraction * 100));
  }
  // Crops are only ever shrunk; one whose longer side is within the limit is encoded at its own
  // size.
  const std::uint32_t longer = std::max(crop.width, crop.height);
  if (longer > kDesignerLongestSide) {
    // Both sides use the same factor, which keeps the proportions apart from rounding. The floor
    // of 1 saves thin crops: with k = 0.25, 4000x1 becomes 1000x1 instead of 1000x0.
    const float k = static_cast<float>(kDesignerLongestSide) / static_cast<float>(longer);
    const auto side = [k](std::uint32_t v) {
      return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(static_cast<float>(v) * k)));
    };
    crop = resize_lanczos3(crop, side(crop.width), side(crop.height));
  }
  ASSIGN_OR_RETURN(std::vector<std::uint8_t> webp, encode_webp(crop, kDesignerQuality));
  // Width and height are those of the encoded image after any shrinking, not of the requested
  // rect.
  DesignerCapture out{.data = base64(webp), .media_type = "image/webp", .width = crop.width,
                      .height = crop.height};
  QB_INFO(kDesignerTarget,
          fmt::format("designer-capture-ok: composed crop {}x{} at ({},{}) of a {}x{} capture, "
                      "encoded {}x{} webp ({} base64 chars), {:.2f}% near-white",
                      w, h, x, y, frame.width, frame.height, out.width, out.height,
                      out.data.size(), white.fraction * 100));
  return out;
}

rt::Task<Result<DesignerCapture>> quillbark_capture_for_designer(
    std::shared_ptr<WindowPictures> window, DesignerCapturePayload payload) {
  std::shared_ptr<WindowSurface> surface = window ? window->surface() : nullptr;
  if (!surface) co_return fail(ErrorKind::Unavailable, std::string(kNotAWindowText));
  // Read before the capture, so a window that cannot tell its scale is refused without taking a
  // picture.
  auto scale = surface->scale_factor();
  if (!scale) {
    const std::string text = fmt::format(
        "designer-capture-degraded: could not read the window scale factor (device pixel ratio): "
        "{}. Refusing rather than assuming 1.0, which would mis-scale the crop on any DPI-scaled "
        "display.",
        scale.error().message());
    QB_WARN(kDesignerTarget, text);
    co_return fail(ErrorKind::Unavailable, text);
  }
  CO_ASSIGN_OR_RETURN(Picture frame, co_await capture_window_picture(surface, "designer capture"));
  co_return compose_designer_capture(frame, payload.iframe_rect, *scale);
}

}  // namespace qb::time_machine
