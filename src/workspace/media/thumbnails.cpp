/*
 * Turns picture bytes into small WebP thumbnails and keeps them in a cache folder. make_thumbnail
 * drives the whole path: it reads the source, hashes it into a key, tries the cache, and otherwise
 * decodes, resizes, encodes and stores. Decoding goes through load_checked, to_rgba and write_out,
 * with the limits applied in the first, before pixels are produced in the last. libvips images
 * borrow the source bytes, so those must outlive every image made from them. Cache trouble only
 * costs a rebuild and never fails the call.
 */
#include "workspace/media/thumbnails.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/data_dirs.h"
#include "util/hashed_copy.h"
#include "util/text.h"
#include "util/uuid.h"
#include "workspace/vips_start.h"

namespace qb::workspace {

namespace {

// One reference of a libvips object, dropped at the end of the scope.
class VipsRef {
 public:
  VipsRef() = default;
  // Adopts the caller's reference without adding one, so the caller must not unref the image
  // itself.
  explicit VipsRef(VipsImage* image) : image_(image) {}
  VipsRef(VipsRef&& o) noexcept : image_(std::exchange(o.image_, nullptr)) {}
  VipsRef& operator=(VipsRef&& o) noexcept {
    if (this != &o) {
      reset();
      image_ = std::exchange(o.image_, nullptr);
    }
    return *this;
  }
  VipsRef(const VipsRef&) = delete;
  VipsRef& operator=(const VipsRef&) = delete;
  ~VipsRef() { reset(); }
  VipsImage* get() const { return image_; }
  // For libvips output arguments: the image held before is dropped first, then libvips writes its
  // new reference straight into the member, which the destructor later releases.
  VipsImage** out() {
    reset();
    return &image_;
  }
  explicit operator bool() const { return image_ != nullptr; }

 private:
  void reset() {
    if (image_) g_object_unref(image_);
    image_ = nullptr;
  }
  VipsImage* image_ = nullptr;
};

std::optional<ImageFormat> sniff(std::string_view h) {
  if (h.starts_with("\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (h.starts_with("\xff\xd8\xff")) return ImageFormat::Jpeg;
  if (h.starts_with("GIF87a") || h.starts_with("GIF89a")) return ImageFormat::Gif;
  // RIFF is a general container, so the form type at bytes 8 to 11 must also say WEBP; that is why
  // at least 12 bytes are needed.
  if (h.size() >= 12 && h.starts_with("RIFF") && h.substr(8, 4) == "WEBP") return ImageFormat::Webp;
  return std::nullopt;
}

// The picture opened by the one loader its first bytes name, its header
// checked against the limits; pixels are decoded only when the caller writes
// the result out.
std::expected<std::pair<VipsRef, ImageFormat>, MediaRefusalKind> load_checked(std::string_view bytes) {
  if (!start_vips()) return std::unexpected(MediaRefusalKind::DecodeFailed);
  const auto format = sniff(bytes);
  if (!format) return std::unexpected(MediaRefusalKind::DecodeFailed);
  VipsRef image;
  // The loader does not copy the buffer, so the returned image is usable only while the memory
  // behind `bytes` lives. The cast is there because the libvips signature takes a non-const
  // pointer.
  void* data = const_cast<char*>(bytes.data());
  // Starts as a failure, so a format without a case below is refused instead of passing with no
  // image.
  int failed = -1;
  switch (*format) {
    case ImageFormat::Png: failed = vips_pngload_buffer(data, bytes.size(), image.out(), nullptr); break;
    case ImageFormat::Jpeg:
      failed = vips_jpegload_buffer(data, bytes.size(), image.out(), nullptr);
      break;
    case ImageFormat::Gif: failed = vips_gifload_buffer(data, bytes.size(), image.out(), nullptr); break;
    case ImageFormat::Webp:
      failed = vips_webpload_buffer(data, bytes.size(), image.out(), nullptr);
      break;
  }
  if (failed != 0 || !image) {
    // libvips appends its messages to a shared error buffer; clearing it keeps them from piling up
    // over many bad pictures.
    vips_error_clear();
    return std::unexpected(MediaRefusalKind::DecodeFailed);
  }
  const auto w = static_cast<std::uint64_t>(vips_image_get_width(image.get()));
  const auto h = static_cast<std::uint64_t>(vips_image_get_height(image.get()));
  const auto pel = static_cast<std::uint64_t>(VIPS_IMAGE_SIZEOF_PEL(image.get()));
  // The pixel size is that of the image as loaded, 3 bytes for 8-bit RGB and 4 with alpha. At 4
  // bytes, 8192 by 2560 is exactly 83886080 and passes, while one more row is refused.
  if (w > kDecodeSideLimit || h > kDecodeSideLimit || w * h * pel > kDecodeAllocLimit)
    return std::unexpected(MediaRefusalKind::DecodeLimit);
  return std::pair{std::move(image), *format};
}

// sRGB, 8 bits, with an alpha band.
std::expected<VipsRef, MediaRefusalKind> to_rgba(VipsImage* in) {
  // Each libvips result holds its own references to its inputs, so the intermediate images here
  // may be dropped on return while the last one still works.
  VipsRef srgb;
  if (vips_colourspace(in, srgb.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
    vips_error_clear();
    return std::unexpected(MediaRefusalKind::DecodeFailed);
  }
  VipsRef with_alpha;
  if (vips_image_hasalpha(srgb.get())) {
    // The picture already has alpha, so the reference is just moved on; otherwise a constant band
    // of 255 makes it fully opaque.
    with_alpha = std::move(srgb);
  } else if (vips_bandjoin_const1(srgb.get(), with_alpha.out(), 255.0, nullptr) != 0) {
    vips_error_clear();
    return std::unexpected(MediaRefusalKind::DecodeFailed);
  }
  VipsRef uchar;
  if (vips_cast_uchar(with_alpha.get(), uchar.out(), nullptr) != 0) {
    vips_error_clear();
    return std::unexpected(MediaRefusalKind::DecodeFailed);
  }
  return uchar;
}

// This is where the lazy pipeline really runs, so damaged pixel data behind a good header shows up
// here as DecodeFailed.
std::expected<DecodedImage, MediaRefusalKind> write_out(VipsImage* image, ImageFormat format) {
  // Other band counts are refused because users of DecodedImage, such as the WebP encoder, step
  // through it at 4 bytes per pixel.
  if (vips_image_get_bands(image) != 4) return std::unexpected(MediaRefusalKind::DecodeFailed);
  std::size_t size = 0;
  void* mem = vips_image_write_to_memory(image, &size);
  if (!mem) {
    vips_error_clear();
    return std::unexpected(MediaRefusalKind::DecodeFailed);
  }
  DecodedImage out;
  out.width = static_cast<std::uint32_t>(vips_image_get_width(image));
  out.height = static_cast<std::uint32_t>(vips_image_get_height(image));
  out.format = format;
  out.rgba.assign(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + size);
  // The memory was allocated by GLib, so it goes back through g_free once the vector has its copy.
  g_free(mem);
  if (out.rgba.size() != std::size_t{out.width} * out.height * 4)
    return std::unexpected(MediaRefusalKind::DecodeFailed);
  return out;
}

// A cached thumbnail worth serving: a WebP of sides 1 to 256 that decodes.
bool is_good_cached(std::string_view bytes) {
  // Checked by a full decode, since a damaged file can still begin correctly. On false
  // make_thumbnail builds the thumbnail anew, and storing it replaces the bad file under the same
  // name.
  if (sniff(bytes) != ImageFormat::Webp) return false;
  int w = 0;
  int h = 0;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::uint8_t* pixels = WebPDecodeRGBA(data, bytes.size(), &w, &h);
  if (!pixels) return false;
  WebPFree(pixels);
  return w >= 1 && h >= 1 && std::max(w, h) <= static_cast<int>(kThumbLongSide);
}

// Gives none for whatever is not a plain file of at most 64 KiB, which the caller treats as a
// cache miss.
std::optional<std::string> read_cached(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kThumbFileTarget)
    return std::nullopt;
  // The name may change between lstat and open: O_NOFOLLOW refuses a link put there, O_NONBLOCK
  // keeps a FIFO from hanging the open, and fstat then checks what was really opened.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
  auto bytes = read_fd_capped(fd.get(), kThumbFileTarget);
  // The size is tested again on the bytes read, because the file may have grown since the lstat.
  if (!bytes || bytes->size() > kThumbFileTarget) return std::nullopt;
  return std::move(*bytes);
}

// Writes to a temporary name in the same folder and renames it into place, so a reader sees either
// the old file or the complete new one. On failure the temporary file is removed and false is
// returned.
bool store_cached(const std::filesystem::path& folder, const std::string& key, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return false;
  // The random part gives two writers of the same key separate files; O_EXCL makes a clash fail
  // instead of sharing one.
  const std::filesystem::path temp = folder / ("." + key + "." + new_uuid_v4() + ".part");
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as failure, so the loop cannot spin without progress.
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that a crash does not leave the final name on a file whose data
  // never reached the disk.
  ok = ok && ::fsync(fd.get()) == 0;
  // close stands first in the expression so that it runs even after a failed write; release()
  // keeps UniqueFd from closing the descriptor a second time.
  ok = ::close(fd.release()) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), (folder / (key + ".webp")).c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

// The tag is a literal and not built from the constants, so a change to a limit, a quality step or
// the filter needs a new tag, or old cached thumbnails would still match.
std::string thumbnail_key(std::string_view source) {
  std::string framed(kThumbTag);
  std::uint64_t n = source.size();
  // Lowest byte first: a length of 300 (0x012c) is written as 2c, 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) {
    framed.push_back(static_cast<char>(n & 0xff));
    n >>= 8;
  }
  framed.append(source);
  return sha256_hex(framed);
}

std::filesystem::path thumb_cache_folder_in(const std::filesystem::path& base,
                                            const std::filesystem::path& project_root) {
  std::error_code ec;
  // Resolving links lets two paths to one project share a cache folder. When that fails, for
  // example because the root does not exist, the normalized absolute path is used.
  std::filesystem::path canonical = std::filesystem::canonical(project_root, ec);
  if (ec) canonical = std::filesystem::absolute(project_root, ec).lexically_normal();
  return base / "list-thumbs" / sha256_hex(valid_utf8(canonical.string()));
}

std::optional<std::filesystem::path> thumb_cache_folder(const std::filesystem::path& project_root) {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // An unset, empty or relative XDG_CACHE_HOME is passed over in favour of the home directory.
  // With no home either the result is none, which make_thumbnail accepts as "no cache".
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    auto home = platform::user_home_dir();
    if (!home) return std::nullopt;
    base = *home / ".cache";
  }
  return thumb_cache_folder_in(base / platform::kAppIdentifier, project_root);
}

std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t m = std::max(w, h);
  // Small pictures are never enlarged; a side of 0 becomes 1.
  if (m <= kThumbLongSide) return {std::max(w, 1u), std::max(h, 1u)};
  const double s = static_cast<double>(kThumbLongSide) / static_cast<double>(m);
  auto side = [s](std::uint32_t v) {
    // For 1000 by 500 the scale is 0.256, giving 256 by 128. For 4000 by 3 the short side rounds
    // from 0.192 to 0, and the clamp lifts it to 1.
    const auto r = static_cast<std::uint32_t>(std::round(static_cast<double>(v) * s));
    return std::clamp(r, 1u, kThumbLongSide);
  };
  return {side(w), side(h)};
}

// The same steps as decode_thumbnail_pixels without the resize, so the result keeps the picture's
// own size.
std::expected<DecodedImage, MediaRefusalKind> decode_image_limited(std::string_view bytes) {
  auto loaded = load_checked(bytes);
  if (!loaded) return std::unexpected(loaded.error());
  auto rgba = to_rgba(loaded->first.get());
  if (!rgba) return std::unexpected(rgba.error());
  return write_out(rgba->get(), loaded->second);
}

std::expected<DecodedImage, MediaRefusalKind> decode_thumbnail_pixels(std::string_view bytes) {
  auto loaded = load_checked(bytes);
  if (!loaded) return std::unexpected(loaded.error());
  auto rgba = to_rgba(loaded->first.get());
  if (!rgba) return std::unexpected(rgba.error());
  const auto w = static_cast<std::uint32_t>(vips_image_get_width(rgba->get()));
  const auto h = static_cast<std::uint32_t>(vips_image_get_height(rgba->get()));
  const auto [tw, th] = thumbnail_size(w, h);
  if (tw == w && th == h) return write_out(rgba->get(), loaded->second);
  // Alpha is premultiplied around the resize, so clear pixels lend no colour.
  VipsRef pre;
  VipsRef resized;
  VipsRef unpre;
  VipsRef exact;
  VipsRef out;
  // The sides are scaled separately because each was rounded: 1000 by 333 becomes 256 by 85, a
  // factor of 0.256 across but about 0.2553 down.
  const double hscale = static_cast<double>(tw) / w;
  const double vscale = static_cast<double>(th) / h;
  // Each step feeds the next and the chain stops at the first failure. Premultiplying yields float
  // bands, so the final cast is needed to get back to the one byte per band that write_out
  // expects.
  if (vips_premultiply(rgba->get(), pre.out(), nullptr) != 0 ||
      vips_resize(pre.get(), resized.out(), hscale, "vscale", vscale, "kernel",
                  VIPS_KERNEL_LANCZOS3, nullptr) != 0 ||
      vips_unpremultiply(resized.get(), unpre.out(), nullptr) != 0 ||
      // Rounding inside the resampler may leave a side one pixel off.
      vips_embed(unpre.get(), exact.out(), 0, 0, static_cast<int>(tw), static_cast<int>(th),
                 "extend", VIPS_EXTEND_COPY, nullptr) != 0 ||
      vips_cast_uchar(exact.get(), out.out(), nullptr) != 0) {
    vips_error_clear();
    return std::unexpected(MediaRefusalKind::DecodeFailed);
  }
  return write_out(out.get(), loaded->second);
}

std::pair<std::string, bool> encode_thumbnail_webp(const DecodedImage& image) {
  std::string last;
  // If 70 gives 80 KiB and 60 gives 62 KiB, the second is returned with true. When none fits, the
  // last attempt comes back with false; it is empty if that encoding failed.
  for (const float quality : {70.0f, 60.0f, 50.0f}) {
    std::uint8_t* out = nullptr;
    const std::size_t size =
        WebPEncodeRGBA(image.rgba.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                       static_cast<int>(image.width * 4), quality, &out);
    last.assign(reinterpret_cast<const char*>(out), size);
    WebPFree(out);
    if (size > 0 && size <= kThumbFileTarget) return {std::move(last), true};
  }
  return {std::move(last), false};
}

std::string_view thumb_state_name(ThumbState state) {
  switch (state) {
    case ThumbState::Hit: return "hit";
    case ThumbState::Made: return "made";
    case ThumbState::MadeUncached: return "made-uncached";
  }
  return "made-uncached";
}

std::expected<Thumbnail, MediaRefusal> make_thumbnail(
    const std::filesystem::path& root, std::string_view rel,
    const std::optional<std::filesystem::path>& cache_folder) {
  auto opened = open_media_file_of_kind(root, rel, MediaKind::Image);
  if (!opened) return std::unexpected(std::move(opened).error());
  auto source = read_fd_capped(opened->file.fd.get(), kThumbSourceCap);
  // The bytes are in memory now, so the descriptor is not held through the slow decode.
  opened->file.fd.reset();
  if (!source) return std::unexpected(MediaRefusal{MediaRefusalKind::Unreadable, std::string(rel), 0});
  if (source->size() > kThumbSourceCap)
    return std::unexpected(MediaRefusal{MediaRefusalKind::TooLarge, std::string(rel), source->size()});
  // Keyed by content, so a renamed or copied picture still hits, and an edited one misses without
  // any invalidation.
  const std::string key = thumbnail_key(*source);
  if (cache_folder) {
    if (auto cached = read_cached(*cache_folder / (key + ".webp")); cached && is_good_cached(*cached))
      return Thumbnail{std::move(*cached), ThumbState::Hit};
  }
  auto pixels = decode_thumbnail_pixels(*source);
  if (!pixels) return std::unexpected(MediaRefusal{pixels.error(), {}, 0});
  auto [webp, fits] = encode_thumbnail_webp(*pixels);
  if (webp.empty()) return std::unexpected(MediaRefusal{MediaRefusalKind::DecodeFailed, {}, 0});
  // A thumbnail over the target is not stored, as read_cached would refuse it anyway; such a
  // picture is encoded again on each call.
  if (!fits || !cache_folder) return Thumbnail{std::move(webp), ThumbState::MadeUncached};
  // Stored before the bytes are moved into the result.
  const bool stored = store_cached(*cache_folder, key, webp);
  return Thumbnail{std::move(webp), stored ? ThumbState::Made : ThumbState::MadeUncached};
}

}  // namespace qb::workspace
