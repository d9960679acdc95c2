#pragma once
// Keyframes: saved moments of a project that the time machine lists, peeks
// into, rewinds to and restores in place. A keyframe is a 240x180 WebP picture
// of what the window showed, HEAD's commit, the tree of the whole working
// tree at that moment (uncommitted and untracked, not ignored, files in: the
// dev server served them), a ref refs/quillbark/keyframes/<id> that keeps that
// tree alive, an optional card anchor, and one row of `keyframes`.
//
//   auto row = co_await pin_keyframe_commit(pool, payload, picture);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "history/time_machine/inspect.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::time_machine {

inline constexpr std::uint32_t kThumbWidth = 240;
inline constexpr std::uint32_t kThumbHeight = 180;
inline constexpr float kThumbQuality = 60.0F;
inline constexpr double kNearWhiteLimit = 0.995;
inline constexpr std::string_view kKeyframeRefPrefix = "refs/quillbark/keyframes/";
inline constexpr std::string_view kCardAnchorPrefix = "refs/quillbark/card-anchors/";
inline constexpr std::string_view kNoRowText =
    "no rows returned by a query that expected to return at least one row";

struct IframeRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};
QB_JSON_RECORD(IframeRect, field("x", &IframeRect::x), field("y", &IframeRect::y),
               field("w", &IframeRect::w), field("h", &IframeRect::h))

struct CapturePayload {
  std::string project_id{};
  std::string project_path{};
  std::optional<IframeRect> iframe_rect{};
  std::optional<std::string> session_id{};
  std::optional<std::string> label{};
  std::optional<std::string> card_id{};
};
QB_JSON_RECORD(CapturePayload, field("project_id", &CapturePayload::project_id),
               field("project_path", &CapturePayload::project_path),
               field("iframe_rect", &CapturePayload::iframe_rect),
               field("session_id", &CapturePayload::session_id),
               field("label", &CapturePayload::label), field("card_id", &CapturePayload::card_id))

struct KeyframeRow {
  std::string id{};
  std::string project_id{};
  std::string git_commit_sha{};
  std::string git_tree_sha{};
  std::string thumbnail_path{};
  std::string captured_at{};
  std::optional<std::string> label{};
  friend bool operator==(const KeyframeRow&, const KeyframeRow&) = default;
};
QB_JSON_RECORD(KeyframeRow, field("id", &KeyframeRow::id),
               field("project_id", &KeyframeRow::project_id),
               field("git_commit_sha", &KeyframeRow::git_commit_sha),
               field("git_tree_sha", &KeyframeRow::git_tree_sha),
               field("thumbnail_path", &KeyframeRow::thumbnail_path),
               field("captured_at", &KeyframeRow::captured_at),
               field("label", &KeyframeRow::label))

// Rows of RGBA bytes, top row first, no padding.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba{};
};

struct NearWhite {
  double fraction = 1.0;
  std::uint64_t count = 0;
};
// Pixels whose red, green and blue are all 250 or more; no pixels reads as 1.0.
NearWhite near_white_fraction(const Picture& picture);

// The region clamped to the picture: x' = min(x, W), w' = min(w, W - x').
Picture crop_picture(const Picture& picture, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                     std::uint32_t h);
// A separable Lanczos filter of radius 3 (widened by the factor when
// shrinking), each channel on its own; the aspect ratio is not kept.
Picture resize_lanczos3(const Picture& picture, std::uint32_t width, std::uint32_t height);
// Lossy WebP of the RGBA pixels at the quality, the encoder's defaults otherwise.
Result<std::vector<std::uint8_t>> encode_webp(const Picture& picture, float quality);
// The picture a WebP file holds, as RGBA.
Result<Picture> decode_webp(std::span<const std::uint8_t> bytes);

// `<data>/Quillbark` (the override variable, else $XDG_DATA_HOME); fails with
// "LOCALAPPDATA unavailable".
Result<std::filesystem::path> time_machine_data_root();
// time_machine_data_root() / "time-machine": the thumbnails, one folder per project.
Result<std::filesystem::path> time_machine_dir();

// RFC 3339 in UTC with "+00:00" and a fraction only as far as needed (0, 3, 6
// or 9 digits).
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// One git run in the project folder with a 30-second limit: stdout (not
// trimmed), or "git spawn: {error}" / git's trimmed standard error.
rt::Task<std::expected<std::string, std::string>> time_machine_git(
    std::filesystem::path folder, std::vector<std::string> args);

// Stores a picture and a capture request as a keyframe, undoing the
// thumbnail, the ref and the anchor it wrote when a later step fails.
rt::Task<Result<KeyframeRow>> pin_keyframe_commit(db::PoolHandle pool, CapturePayload payload,
                                                  Picture picture);

rt::Task<Result<std::vector<KeyframeRow>>> time_machine_list_keyframes(Registry db,
                                                                       std::string project_id);

// One column of the keyframe `id` of `project_id`, soft-deleted rows
// included; fails with "lookup keyframe: {error}".
rt::Task<Result<std::string>> lookup_keyframe_column(db::PoolHandle pool, std::string column,
                                                     std::string keyframe_id,
                                                     std::string project_id);

// "Milestone {n} of {m} ('{name}'), phase {i}/{k}" for the board's first open
// phase; nothing for a board that does not parse, has no open phase, or is one
// milestone without a name.
std::optional<std::string> board_position_label(std::string_view board_text);
// The same for a project's stored board; any read failure gives nothing.
rt::Task<std::optional<std::string>> project_board_label(db::PoolHandle pool,
                                                         std::string project_id);

}  // namespace qb::time_machine
