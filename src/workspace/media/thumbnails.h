#pragma once
// Thumbnails of a project's pictures for the workspace lists: a lossy WebP
// whose longer side is at most 256 pixels and whose file is at most 64 KiB
// where the quality ladder allows, kept in a per-user cache outside the
// project, keyed by the picture's bytes and the thumbnail parameters.
//
// Only the PNG, JPEG, GIF and WebP loaders ever see a file (told from its
// first bytes; untrusted loaders are blocked), and the side and allocation
// limits are checked from the header before a pixel is decoded. Blocking.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workspace/media/media_access.h"

namespace qb::workspace {

inline constexpr std::string_view kThumbTag =
    "quillbark.thumb/1;long=256;q=70,60,50;side=8192;alloc=83886080;filter=lanczos3";
inline constexpr std::uint32_t kThumbLongSide = 256;
inline constexpr std::uint32_t kDecodeSideLimit = 8192;
inline constexpr std::uint64_t kDecodeAllocLimit = 83886080;
inline constexpr std::uint64_t kThumbFileTarget = 65536;
inline constexpr std::uint64_t kThumbSourceCap = 26214400;

// SHA-256 of the tag, the source's length (64-bit little-endian) and its bytes.
std::string thumbnail_key(std::string_view source);
// <cache base>/list-thumbs/<SHA-256 of the canonical project path>; the base is
// $XDG_CACHE_HOME (else ~/.cache) joined with the application identifier.
std::optional<std::filesystem::path> thumb_cache_folder(const std::filesystem::path& project_root);
// The same below a given cache base (tests, and callers that know theirs).
std::filesystem::path thumb_cache_folder_in(const std::filesystem::path& base,
                                            const std::filesystem::path& project_root);

// The thumbnail's width and height for a picture of w by h.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t w, std::uint32_t h);

enum class ImageFormat { Png, Jpeg, Gif, Webp };

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ImageFormat format = ImageFormat::Png;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// Decodes under the limits: DecodeLimit for a side over 8192 or more than
// 80 MiB of decoded pixels, DecodeFailed for anything else that is not a
// picture of the four formats.
std::expected<DecodedImage, MediaRefusalKind> decode_image_limited(std::string_view bytes);
// Decodes and resizes to the thumbnail size (Lanczos3), as RGBA.
std::expected<DecodedImage, MediaRefusalKind> decode_thumbnail_pixels(std::string_view bytes);

// Lossy WebP at 70, then 60, then 50 until it fits in 64 KiB; the bytes and
// whether they fit.
std::pair<std::string, bool> encode_thumbnail_webp(const DecodedImage& image);

enum class ThumbState { Hit, Made, MadeUncached };
std::string_view thumb_state_name(ThumbState state);

struct Thumbnail {
  std::string webp;
  ThumbState state = ThumbState::MadeUncached;
};

std::expected<Thumbnail, MediaRefusal> make_thumbnail(
    const std::filesystem::path& root, std::string_view rel,
    const std::optional<std::filesystem::path>& cache_folder);

}  // namespace qb::workspace
