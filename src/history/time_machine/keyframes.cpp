/*
 * Turns a picture of the window and a capture request into a stored keyframe, and reads keyframes
 * and board labels back from the database. A capture crops and shrinks the picture, encodes it as
 * WebP and writes the thumbnail; then it takes the tree snapshot, pins it with a ref and moves the
 * card anchor. The row goes in last, so that it never points to something not yet written. A git
 * or database failure after the thumbnail undoes what was written before it, but a failed anchor
 * is only logged. The picture functions touch neither disk nor database and expect tightly packed
 * RGBA.
 */
#include "history/time_machine/keyframes.h"

#include <fmt/format.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <numbers>

#include "board/board_phases.h"
#include "db/pool_registry.h"
#include "board/course_card_roles.h"
#include "history/checkpoint/checkpoint_git.h"
#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/git_cmd/git_runner.h"
#include "util/process/line_reader.h"
#include "util/rt/runtime.h"
#include "util/uuid.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::time_machine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::time_machine::capture";
constexpr std::string_view kListTarget = "quillbark_lib::commands::time_machine::list";
// Holds for each git run on its own, so a capture, which makes several runs, can take longer than
// this in total.
constexpr auto kTimeMachineGitLimit = std::chrono::seconds(30);

// Text of nothing but whitespace gives an empty string. Callers rely on that to treat a blank card
// id, blank git output or a blank milestone name as absent.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// At 0 the quotient would be 0/0, which is NaN and would spoil the sum of a whole tap, so the
// limit value 1 is returned there.
double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// Even in x, 1 at the centre and cut to 0 from distance 3 on. Between the zero crossings it goes
// negative, which is why filtered values can leave 0..255 and need clamp_channel.
double lanczos3(double x) {
  x = std::abs(x);
  return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

// The source pixels that feed one output pixel: weights[k] belongs to source index first + k.
struct Tap {
  std::uint32_t first = 0;
  std::vector<double> weights{};
};

// The taps of each output position along one axis, normalised to sum 1.
std::vector<Tap> lanczos_taps(std::uint32_t from, std::uint32_t to) {
  std::vector<Tap> taps(to);
  if (from == 0) return taps;
  // Shrinking 960 to 240 gives scale 4, widen 4 and support 12, so each output draws on about 24
  // source pixels. Enlarging 120 to 240 gives scale 0.5, but widen stays 1 and support 3, because
  // a narrower kernel would miss source pixels.
  const double scale = static_cast<double>(from) / to;
  const double widen = std::max(scale, 1.0);
  const double support = 3.0 * widen;
  for (std::uint32_t i = 0; i < to; ++i) {
    // Pixel i covers i to i + 1, so its middle is at i + 0.5. Without the half, the result would
    // be shifted against the source. For 960 to 240, output 0 is centred at source position 2.0.
    const double centre = (i + 0.5) * scale;
    // The window is cut at both edges so that no tap reads outside the source. With centre 2.0 and
    // support 12 it would start at -10, and becomes 0 up to but not including 14.
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support)));
    const auto hi = static_cast<std::int64_t>(std::min<double>(from, std::ceil(centre + support)));
    Tap& tap = taps[i];
    tap.first = static_cast<std::uint32_t>(lo);
    double sum = 0;
    for (std::int64_t j = lo; j < hi; ++j) {
      const double w = lanczos3((static_cast<double>(j) + 0.5 - centre) / widen);
      tap.weights.push_back(w);
      sum += w;
    }
    // Sampled or cut weights do not add up to exactly 1. Dividing by the sum keeps an evenly
    // coloured area at its own value, also at the edges where part of the kernel is missing.
    if (sum != 0)
      for (double& w : tap.weights) w /= sum;
  }
  return taps;
}

// The filter can overshoot near sharp edges. A plain cast to eight bits would wrap, turning 260
// into 4, a dark dot in a bright area.
std::uint8_t clamp_channel(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// Replaces a file that already exists. The stream is closed by hand before the last check because
// the final flush can fail, on a full disk for example, and the destructor would hide that.
Result<void> write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out)
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (!out) return fail(ErrorKind::Io, std::strerror(errno));
  return {};
}

// A project id names a folder and a file: one plain name component only.
bool plain_name(std::string_view id) {
  // The id is joined to a folder path. A slash would make more than one component, and an absolute
  // right-hand side replaces the left one altogether; ".." would climb out of the folder, and a
  // zero byte would end the name early in a system call.
  return !id.empty() && id != "." && id != ".." && !id.contains('/') && !id.contains('\0');
}

// Clean-up for a failed capture. A failure here is logged and not returned, so the caller still
// reports the error that started the rollback. A file that is already gone is no error to
// fs::remove.
rt::Task<void> remove_thumbnail(fs::path path) {
  auto remove_job = [path]() -> std::string {
    std::error_code ec;
    fs::remove(path, ec);
    return ec ? ec.message() : std::string();
  };
  auto removed = co_await rt::run_blocking(std::move(remove_job));
  const std::string why = removed ? *removed : std::string("background task failed");
  if (!why.empty())
    QB_WARN(kTarget, fmt::format("keyframe rollback: failed to remove {}: {}", path.string(), why));
}

// Like remove_thumbnail, this logs its own failure and returns nothing, so that the first error is
// the one the caller passes on.
rt::Task<void> delete_ref(fs::path folder, std::string ref) {
  std::vector<std::string> args{"update-ref", "-d", ref};
  auto deleted = co_await time_machine_git(folder, std::move(args));
  if (!deleted)
    QB_WARN(kTarget, fmt::format("keyframe rollback: failed to delete {}: {}", ref, deleted.error()));
}

}  // namespace

// A buffer too short for its stated size is treated like a picture with no pixels and gives the
// defaults, fraction 1.0 and count 0. Alpha is not looked at. With 21600 matching pixels in a
// 240x180 picture of 43200, the fraction is 0.5.
NearWhite near_white_fraction(const Picture& picture) {
  // One side is widened before the multiplication, which would otherwise wrap at 32 bits.
  const std::uint64_t pixels = static_cast<std::uint64_t>(picture.width) * picture.height;
  if (pixels == 0 || picture.rgba.size() < pixels * 4) return {};
  std::uint64_t count = 0;
  const std::uint8_t* p = picture.rgba.data();
  for (std::uint64_t i = 0; i < pixels; ++i, p += 4)
    if (p[0] >= 250 && p[1] >= 250 && p[2] >= 250) ++count;
  return {.fraction = static_cast<double>(count) / static_cast<double>(pixels), .count = count};
}

Picture crop_picture(const Picture& picture, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                     std::uint32_t h) {
  // The origin is clamped first; only then can width - cx not wrap below zero. In a picture 800
  // wide, x 700 and w 200 give cx 700 and cw 100, while x 900 gives cx 800 and cw 0, an empty
  // picture and not an error.
  const std::uint32_t cx = std::min(x, picture.width);
  const std::uint32_t cy = std::min(y, picture.height);
  const std::uint32_t cw = std::min(w, picture.width - cx);
  const std::uint32_t ch = std::min(h, picture.height - cy);
  Picture out{.width = cw, .height = ch, .rgba = {}};
  out.rgba.resize(static_cast<std::size_t>(cw) * ch * 4);
  for (std::uint32_t row = 0; row < ch; ++row) {
    // The source offset steps by the full picture width and the target offset by the cropped
    // width. The buffer must hold width * height * 4 bytes, which is not checked here.
    const auto* from =
        picture.rgba.data() + ((static_cast<std::size_t>(cy) + row) * picture.width + cx) * 4;
    std::copy_n(from, static_cast<std::size_t>(cw) * 4,
                out.rgba.data() + static_cast<std::size_t>(row) * cw * 4);
  }
  return out;
}

// Filters rows first and columns second, so the cost per pixel grows with the sum of the two tap
// lengths and not with their product.
Picture resize_lanczos3(const Picture& picture, std::uint32_t width, std::uint32_t height) {
  Picture out{.width = width, .height = height, .rgba = {}};
  // All bytes start at 0, which is transparent black. An empty source or target returns this as it
  // is, and pin_keyframe_commit makes it opaque afterwards.
  out.rgba.assign(static_cast<std::size_t>(width) * height * 4, 0);
  if (picture.width == 0 || picture.height == 0 || width == 0 || height == 0) return out;
  // Horizontal pass into doubles, then the vertical pass.
  const auto across = lanczos_taps(picture.width, width);
  const auto down = lanczos_taps(picture.height, height);
  // Already has the new width but still the source height. Values stay unrounded doubles, so that
  // rounding and clamping happen once, after the second pass. For a source 1080 high and a target
  // 240 wide this is 1,036,800 doubles, about 8 MB.
  std::vector<double> mid(static_cast<std::size_t>(width) * picture.height * 4);
  for (std::uint32_t y = 0; y < picture.height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      const Tap& tap = across[x];
      for (std::size_t k = 0; k < tap.weights.size(); ++k) {
        const auto* s =
            picture.rgba.data() + (static_cast<std::size_t>(y) * picture.width + tap.first + k) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += tap.weights[k] * s[c];
      }
      for (int c = 0; c < 4; ++c)
        mid[(static_cast<std::size_t>(y) * width + x) * 4 + static_cast<std::size_t>(c)] = acc[c];
    }
  for (std::uint32_t y = 0; y < height; ++y) {
    const Tap& tap = down[y];
    for (std::uint32_t x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < tap.weights.size(); ++k) {
        // The vertical tap walks down one column: from k to k + 1 is a whole row of `width` pixels
        // in mid.
        const double* s = mid.data() + ((tap.first + k) * width + x) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += tap.weights[k] * s[c];
      }
      auto* d = out.rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      for (int c = 0; c < 4; ++c) d[c] = clamp_channel(acc[c]);
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode_webp(const Picture& picture, float quality) {
  if (picture.width == 0 || picture.height == 0)
    return fail(ErrorKind::InvalidInput, "encode webp: the picture has no pixels");
  // The encoder allocates this buffer, and it has to go back through WebPFree. The bytes are
  // copied into a vector so that callers own ordinary memory.
  std::uint8_t* bytes = nullptr;
  const std::size_t size =
      WebPEncodeRGBA(picture.rgba.data(), static_cast<int>(picture.width),
                     static_cast<int>(picture.height), static_cast<int>(picture.width * 4),
                     quality, &bytes);
  if (size == 0 || bytes == nullptr) {
    WebPFree(bytes);
    return fail(ErrorKind::Internal, "encode webp: the encoder failed");
  }
  std::vector<std::uint8_t> out(bytes, bytes + size);
  WebPFree(bytes);
  return out;
}

Result<Picture> decode_webp(std::span<const std::uint8_t> bytes) {
  int w = 0;
  int h = 0;
  // The decoder owns the returned pixels until WebPFree; the copy below must come first. w and h
  // hold the picture size only when the pointer is not null.
  std::uint8_t* pixels = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h);
  if (pixels == nullptr) return fail(ErrorKind::InvalidInput, "decode webp: not a WebP picture");
  Picture out{.width = static_cast<std::uint32_t>(w), .height = static_cast<std::uint32_t>(h),
              .rgba = std::vector<std::uint8_t>(pixels, pixels + static_cast<std::size_t>(w) * h * 4)};
  WebPFree(pixels);
  return out;
}

Result<fs::path> time_machine_data_root() {
  auto base = platform::local_data_dir();
  if (!base) return fail(ErrorKind::NotFound, "LOCALAPPDATA unavailable");
  return *base;
}

Result<fs::path> time_machine_dir() {
  ASSIGN_OR_RETURN(fs::path root, time_machine_data_root());
  return root / "time-machine";
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // floor and not a truncating cast, so that a time before 1970 keeps a fraction of zero or more:
  // -0.5 s becomes second -1 plus 500,000,000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  auto frac = (ns - secs).count();
  const std::time_t tt = secs.count();
  std::tm utc{};
  ::gmtime_r(&tt, &utc);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out(buf, n);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5,000,000 ns is "005000000" and is then cut
    // to ".005". The cut to three or six digits is made only when the dropped digits are all zero.
    std::string digits = fmt::format("{:09}", frac);
    if (frac % 1000000 == 0)
      digits.resize(3);
    else if (frac % 1000 == 0)
      digits.resize(6);
    out += "." + digits;
  }
  return out + "+00:00";
}

// Reads fields at fixed positions and rejects the whole text on the first mismatch. The length
// check comes first, so that the separators can be indexed directly; 20 characters are the
// shortest form, 19 for date and time plus a "Z". A local time of 01:30:00+02:00 gives 23:30:00
// UTC of the day before.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (text.size() < 20) return std::nullopt;
  // Gives nothing when it meets the end of the text or a character that is no digit, so signs and
  // blanks inside a field are refused.
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
       minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' ||
      text[7] != '-' || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      text[13] != ':' || text[16] != ':')
    return std::nullopt;
  // A coarse check of the ranges; the real length of the month is checked further down. Second 60
  // is let through for leap seconds and, being simply added, becomes second 0 of the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60)
    return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int n = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits after the ninth are consumed but not used, so a longer fraction is cut to
      // nanoseconds and does not overflow the number.
      if (n < 9) nanos = nanos * 10 + (text[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".25" has read 25 from two digits, and seven
    // multiplications make it 250,000,000.
    for (int i = std::min(n, 9); i < 9; ++i) nanos *= 10;
  }
  if (at >= text.size()) return std::nullopt;
  int offset = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om || at + 3 >= text.size() || text[at + 3] != ':') return std::nullopt;
    // Seconds east of UTC, subtracted below because local time is ahead there: "+02:30" gives
    // 9000.
    offset = (*oh * 60 + *om) * 60 * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the offset makes the text invalid.
  if (at != text.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*year),
                                        std::chrono::month(static_cast<unsigned>(*month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  // Refuses days the month does not have, such as 30 February, which passed the check up to 31.
  if (!ymd.ok()) return std::nullopt;
  const auto t = std::chrono::sys_days(ymd) + std::chrono::hours(*hour) +
                 std::chrono::minutes(*minute) + std::chrono::seconds(*second) -
                 std::chrono::seconds(offset) + std::chrono::nanoseconds(nanos);
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
}

// A non-zero exit comes back as the unexpected value, even where git uses it to answer "no".
// Callers that ask a question, such as the anchor steps of pin_keyframe_commit, read it as that
// answer and not as a failure.
rt::Task<std::expected<std::string, std::string>> time_machine_git(fs::path folder,
                                                                   std::vector<std::string> args) {
  process::Command command = git::git_command(folder, std::move(args));
  auto ran = co_await git::run_git(std::move(command), kTimeMachineGitLimit);
  if (!ran) co_return std::unexpected("git spawn: " + ran.error().message());
  if (!ran->success()) co_return std::unexpected(trimmed(process::repair_utf8(ran->stderr_bytes)));
  co_return process::repair_utf8(ran->stdout_bytes);
}

rt::Task<Result<KeyframeRow>> pin_keyframe_commit(db::PoolHandle pool, CapturePayload payload,
                                                  Picture picture) {
  // One id names the thumbnail file, the keyframe ref and the database row, which ties the three
  // together.
  const std::string id = new_uuid_v4();
  const fs::path folder(payload.project_path);
  if (!plain_name(payload.project_id))
    co_return fail(ErrorKind::InvalidInput,
                   fmt::format("project id {:?} cannot name a thumbnail folder", payload.project_id));

  // The region of the picture that shows the game.
  std::uint32_t rx = 0;
  std::uint32_t ry = 0;
  std::uint32_t rw = picture.width;
  std::uint32_t rh = picture.height;
  // No rect means the whole picture. A rect with zero width or height also falls back to the whole
  // picture, with a warning; one that reaches past the picture is left to crop_picture to clamp.
  if (payload.iframe_rect) {
    const IframeRect& r = *payload.iframe_rect;
    if (r.w != 0 && r.h != 0) {
      rx = r.x;
      ry = r.y;
      rw = r.w;
      rh = r.h;
    } else {
      QB_WARN(kTarget,
              fmt::format("keyframe-rect-degenerate: supplied iframe rect {}x{} at ({},{}) has no "
                          "area (preview surface mounted but hidden) — capturing the WHOLE {}x{} "
                          "window instead of cropping to nothing",
                          r.w, r.h, r.x, r.y, picture.width, picture.height));
    }
  }
  Picture region = crop_picture(picture, rx, ry, rw, rh);
  // A region with no pixels (an origin past the picture) gives a black thumbnail.
  Picture thumb = resize_lanczos3(region, kThumbWidth, kThumbHeight);
  // Alpha is the fourth byte of each pixel, so the loop starts at 3 and steps by 4. Without it the
  // thumbnail of an empty region would be transparent.
  if (region.width == 0 || region.height == 0)
    for (std::size_t i = 3; i < thumb.rgba.size(); i += 4) thumb.rgba[i] = 255;
  CO_ASSIGN_OR_RETURN(std::vector<std::uint8_t> webp, encode_webp(thumb, kThumbQuality));

  CO_ASSIGN_OR_RETURN(fs::path dir, time_machine_dir());
  const fs::path thumb_folder = dir / payload.project_id;
  // A folder that is already there is not an error, so later captures of the same project pass
  // here too. The job returns the file system's message, or an empty string on success; `made`
  // itself fails only when the job could not be run.
  auto make_job = [thumb_folder]() -> std::string {
    std::error_code ec;
    fs::create_directories(thumb_folder, ec);
    return ec ? ec.message() : std::string();
  };
  auto made = co_await rt::run_blocking(std::move(make_job));
  if (!made) co_return fail(ErrorKind::Internal, "background task failed");
  if (!made->empty())
    co_return fail(ErrorKind::Io,
                   fmt::format("create_dir_all {}: {}", thumb_folder.string(), *made));
  const fs::path thumb_path = thumb_folder / (id + ".webp");
  if (auto wrote = write_file(thumb_path, webp); !wrote)
    co_return fail(ErrorKind::Io,
                   fmt::format("write thumb {}: {}", thumb_path.string(), wrote.error().message()));

  // What the dev server served: the whole working tree, untracked files
  // that are not ignored included, written as a tree without touching the
  // user's index. HEAD^{tree} would drop every uncommitted edit.
  std::string tree;
  {
    auto root = checkpoint_root_dir();
    Result<std::string> snapshot = fail(ErrorKind::NotFound, "no data folder");
    if (root) {
      CheckpointContext ctx{.root = *root};
      snapshot = co_await checkpoint_tree(ctx, folder);
    } else {
      snapshot = std::unexpected(root.error());
    }
    if (!snapshot) {
      // The thumbnail is on disk by now, so each early return from here on has to remove it first.
      // A new step added below must do the same.
      co_await remove_thumbnail(thumb_path);
      co_return fail(snapshot.error().kind(),
                     fmt::format("rev-parse HEAD^{{tree}}: {}", snapshot.error().message()));
    }
    tree = *snapshot;
  }
  // The tree alone carries no history, so the commit is recorded beside it; the anchor below also
  // needs a commit. In a repository without a commit this git run fails, and the capture with it.
  std::vector<std::string> head_args{"rev-parse", "HEAD"};
  auto head = co_await time_machine_git(folder, std::move(head_args));
  if (!head) {
    co_await remove_thumbnail(thumb_path);
    co_return fail(ErrorKind::Io, fmt::format("rev-parse HEAD: {}", head.error()));
  }
  const std::string commit = trimmed(*head);

  const std::string ref = fmt::format("{}{}", kKeyframeRefPrefix, id);
  // The ref points straight at a tree object and not at a commit. The tree may belong to no commit
  // at all, and without a ref git's garbage collection could drop it.
  std::vector<std::string> pin_args{"update-ref", ref, tree};
  if (auto pinned = co_await time_machine_git(folder, std::move(pin_args)); !pinned) {
    co_await remove_thumbnail(thumb_path);
    co_return fail(ErrorKind::Io, fmt::format("update-ref {}: {}", ref, pinned.error()));
  }

  // Set only after the anchor ref was written, so the rollback further down leaves an anchor alone
  // that this capture did not touch.
  std::optional<std::string> anchor_written;
  const std::string card = payload.card_id ? trimmed(*payload.card_id) : std::string();
  if (!card.empty()) {
    const std::string anchor = fmt::format("{}{}", kCardAnchorPrefix, card);
    // With --verify --quiet, a missing ref gives a failing exit and no message, which is read
    // below as "no anchor yet". The ^{commit} suffix makes sure that the name resolves to a
    // commit.
    std::vector<std::string> look{"rev-parse", "--verify", "--quiet", anchor + "^{commit}"};
    auto existing = co_await time_machine_git(folder, std::move(look));
    bool leave = false;
    if (existing && !trimmed(*existing).empty()) {
      const std::string e = trimmed(*existing);
      // Asks whether the new commit is already contained in the anchored one. In a history A, B, C
      // with the anchor at C, a capture at B or at C itself leaves it there, since a commit counts
      // as its own ancestor; a later commit D moves it. On diverged branches the answer is no, and
      // the anchor moves.
      std::vector<std::string> ancestor{"merge-base", "--is-ancestor", commit, e};
      if (co_await time_machine_git(folder, std::move(ancestor))) {
        QB_DEBUG(kTarget, fmt::format("card-anchor left at {} (candidate {} is already an "
                                      "ancestor); an anchor never moves backwards",
                                      e, commit));
        leave = true;
      }
    }
    if (!leave) {
      std::vector<std::string> move{"update-ref", anchor, commit};
      if (auto moved = co_await time_machine_git(folder, std::move(move)); !moved)
        QB_WARN(kTarget, fmt::format("card-anchor update-ref {} failed (keyframe still captured, "
                                     "cascade undo will have no clean anchor for this card): {}",
                                     anchor, moved.error()));
      else
        anchor_written = anchor;
    }
  }

  // captured_at is taken here, after the git work, so it is slightly later than the moment the
  // picture shows.
  KeyframeRow row{.id = id,
                  .project_id = payload.project_id,
                  .git_commit_sha = commit,
                  .git_tree_sha = tree,
                  .thumbnail_path = thumb_path.string(),
                  .captured_at = rfc3339_utc(std::chrono::system_clock::now()),
                  .label = payload.label};
  // The job holds its own copy of the row, and the original is still there to be returned. An
  // absent label is stored as NULL, which keeps it apart from an empty one when the list reads it
  // back.
  auto insert = [row](db::Connection& c) -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("INSERT INTO keyframes (id, project_id, git_commit_sha, "
                               "git_tree_sha, thumbnail_path, captured_at, label) VALUES (?1, ?2, "
                               "?3, ?4, ?5, ?6, ?7)"));
    TRY(s.bind(1, row.id));
    TRY(s.bind(2, row.project_id));
    TRY(s.bind(3, row.git_commit_sha));
    TRY(s.bind(4, row.git_tree_sha));
    TRY(s.bind(5, row.thumbnail_path));
    TRY(s.bind(6, row.captured_at));
    if (row.label)
      TRY(s.bind(7, *row.label));
    else
      TRY(s.bind_null(7));
    return s.run();
  };
  auto inserted = co_await pool.run(std::move(insert));
  if (!inserted) {
    // The rollback helpers only log, so the insert error and its kind are what the caller gets.
    co_await remove_thumbnail(thumb_path);
    co_await delete_ref(folder, ref);
    if (anchor_written) co_await delete_ref(folder, *anchor_written);
    co_return fail(inserted.error().kind(),
                   fmt::format("INSERT keyframe: {}", inserted.error().message()));
  }
  co_return row;
}

rt::Task<Result<std::vector<KeyframeRow>>> time_machine_list_keyframes(Registry db,
                                                                       std::string project_id) {
  db::AppPool pool = db::app_pool(*db);
  if (!pool) co_return std::unexpected(db::app_pool_error(db::AppPoolGap::NoPool));
  auto work = [project_id](db::Connection& c) -> Result<std::vector<KeyframeRow>> {
    // captured_at is sorted as text. That matches time order for values from rfc3339_utc: they
    // share one offset, and where one fraction ends earlier, its "+" sorts before the "." or digit
    // in the longer one.
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT id, project_id, git_commit_sha, git_tree_sha, "
                               "thumbnail_path, captured_at, label FROM keyframes WHERE "
                               "project_id = ?1 AND deleted_at IS NULL ORDER BY captured_at DESC"));
    TRY(s.bind(1, project_id));
    std::vector<KeyframeRow> rows;
    for (;;) {
      // An error in the middle of the rows ends the job and drops those already read; a partial
      // list is not returned.
      ASSIGN_OR_RETURN(bool more, s.step());
      if (!more) break;
      KeyframeRow row{.id = s.column_text(0),
                      .project_id = s.column_text(1),
                      .git_commit_sha = s.column_text(2),
                      .git_tree_sha = s.column_text(3),
                      .thumbnail_path = s.column_text(4),
                      .captured_at = s.column_text(5),
                      .label = std::nullopt};
      if (!s.column_is_null(6)) row.label = s.column_text(6);
      rows.push_back(std::move(row));
    }
    return rows;
  };
  auto rows = co_await pool->run(std::move(work));
  if (!rows) {
    const std::string message = fmt::format("list keyframes: {}", rows.error().message());
    // A pool timeout gets a warning of its own with the pool's size and idle count, in addition to
    // the general error below.
    if (db::is_pool_timeout(rows.error()))
      QB_WARN(db::kPoolLogTarget, db::kPoolSaturationWarning, {"pool_size", pool->size()},
              {"pool_idle", pool->idle()});
    QB_ERROR(kListTarget,
             fmt::format("time-machine list FAILED for project {}: {}", project_id, message));
    co_return fail(rows.error().kind(), message);
  }
  QB_INFO(kListTarget,
          fmt::format("time-machine list: {} keyframes for project {}", rows->size(), project_id));
  co_return rows;
}

rt::Task<Result<std::string>> lookup_keyframe_column(db::PoolHandle pool, std::string column,
                                                     std::string keyframe_id,
                                                     std::string project_id) {
  auto work = [column, keyframe_id, project_id](db::Connection& c) -> Result<std::string> {
    // A placeholder can stand for a value but not for a column name, so the name is written into
    // the statement and only the two ids are bound.
    ASSIGN_OR_RETURN(db::Statement s, c.prepare(fmt::format(
                                          "SELECT {} FROM keyframes WHERE id = ?1 AND project_id = ?2",
                                          column)));
    TRY(s.bind(1, keyframe_id));
    TRY(s.bind(2, project_id));
    ASSIGN_OR_RETURN(bool found, s.step());
    // A keyframe that belongs to another project ends here too. The NotFound kind survives the new
    // message below, so callers can tell a missing row from a database failure.
    if (!found) return fail(ErrorKind::NotFound, std::string(kNoRowText));
    return s.column_text(0);
  };
  auto value = co_await pool.run(std::move(work));
  if (!value)
    co_return fail(value.error().kind(), fmt::format("lookup keyframe: {}", value.error().message()));
  co_return value;
}

// Finds the milestone run that holds the first open phase and counts from 1 for the reader. With
// runs over phases 0 to 2 and 3 to 6 and phase 4 open, the result is "Milestone 2 of 2", "phase
// 2/4".
std::optional<std::string> board_position_label(std::string_view board_text) {
  auto phases = worktree::parse_course_card_roles(board_text);
  if (!phases || phases->empty()) return std::nullopt;
  const auto open = agents::first_open_phase_index(*phases);
  if (!open) return std::nullopt;
  const auto runs = agents::milestone_runs(*phases);
  // A single run without a name says nothing worth showing, so there is no label. Among several
  // runs an unnamed one still gets a label, with "Untitled milestone" in place of the name.
  if (runs.size() == 1 && trimmed(runs.front().name).empty()) return std::nullopt;
  for (std::size_t n = 0; n < runs.size(); ++n) {
    const auto& run = runs[n];
    // first and last are both inside the run, hence the + 1 in the phase count below.
    if (*open < run.first || *open > run.last) continue;
    const std::string name = trimmed(run.name).empty() ? "Untitled milestone" : run.name;
    return fmt::format("Milestone {} of {} ('{}'), phase {}/{}", n + 1, runs.size(), name,
                       *open - run.first + 1, run.last - run.first + 1);
  }
  return std::nullopt;
}

rt::Task<std::optional<std::string>> project_board_label(db::PoolHandle pool,
                                                         std::string project_id) {
  auto work = [project_id](db::Connection& c) -> Result<std::optional<std::string>> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT course_phases_json FROM projects WHERE id = ?1"));
    TRY(s.bind(1, project_id));
    ASSIGN_OR_RETURN(bool found, s.step());
    if (!found || s.column_is_null(0)) return std::optional<std::string>();
    return std::optional<std::string>(s.column_text(0));
  };
  auto board = co_await pool.run(std::move(work));
  // The outer result is a failed read, the inner optional a missing project or a NULL board; both
  // end as no label. The board text is parsed only after the database job has finished.
  if (!board || !*board) co_return std::nullopt;
  co_return board_position_label(**board);
}

}  // namespace qb::time_machine
