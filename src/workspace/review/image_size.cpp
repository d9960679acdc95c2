/*
 * Gets an image's width and height from its header through libvips. The file is opened without
 * following links, its type is told from its first bytes, and the loader for that type alone then
 * reads from the same descriptor. Any step that fails gives none, and a libvips error is cleared
 * rather than passed on.
 */
#include "workspace/review/image_size.h"

#include <unistd.h>

#include <vips/vips.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "core/project_files/no_follow_open.h"
#include "workspace/vips_start.h"

namespace qb::workspace {

namespace {

enum class WebPicture : std::uint8_t { None, Png, Jpeg, Webp, Gif };

// Art versions are web pictures. The type is told from the first bytes here,
// so that no other loader's sniffing runs: some read far into a big file
// looking for a line end.
WebPicture web_picture_type(int fd) {
  std::array<char, 12> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    // pread leaves the descriptor's offset where it was, so the loader still starts at the first
    // byte. Short reads go on, an interrupted one is repeated, and the end of the file or an error
    // leaves the bytes read so far.
    const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::string_view h(head.data(), got);
  if (h.starts_with("\x89PNG\r\n\x1a\n")) return WebPicture::Png;
  if (h.starts_with("\xff\xd8\xff")) return WebPicture::Jpeg;
  if (h.starts_with("GIF87a") || h.starts_with("GIF89a")) return WebPicture::Gif;
  // Other formats also begin with RIFF, so bytes 8 to 11 must be WEBP. The size test comes first
  // because substr throws when the text is shorter than 8.
  if (h.size() == 12 && h.starts_with("RIFF") && h.substr(8) == "WEBP") return WebPicture::Webp;
  return WebPicture::None;
}

// Opens the header only; pixels would be decoded on first use.
VipsImage* load_header(VipsSource* source, WebPicture type) {
  VipsImage* image = nullptr;
  // Stays -1 for None, so that case ends in null like a failed load.
  int failed = -1;
  switch (type) {
    case WebPicture::Png:
      failed = vips_pngload_source(source, &image, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
      break;
    case WebPicture::Jpeg:
      failed = vips_jpegload_source(source, &image, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
      break;
    case WebPicture::Webp:
      failed = vips_webpload_source(source, &image, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
      break;
    case WebPicture::Gif:
      failed = vips_gifload_source(source, &image, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
      break;
    case WebPicture::None:
      break;
  }
  if (failed != 0) {
    vips_error_clear();
    return nullptr;
  }
  return image;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> image_header_size(
    const project_files::ResolvedFolder& folder, std::string_view rel) {
  if (!start_vips()) return std::nullopt;
  auto opened = project_files::open_project_file_no_follow(folder, rel);
  if (!opened || !*opened) return std::nullopt;
  const WebPicture type = web_picture_type((*opened)->fd.get());
  if (type == WebPicture::None) return std::nullopt;
  VipsSource* source = vips_source_new_from_descriptor((*opened)->fd.get());
  if (source == nullptr) {
    vips_error_clear();
    return std::nullopt;
  }
  VipsImage* image = load_header(source, type);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  if (image != nullptr) {
    const int w = vips_image_get_width(image);
    const int h = vips_image_get_height(image);
    if (w > 0 && h > 0) size = std::pair<std::uint32_t, std::uint32_t>(w, h);
    // The image and the source are each a reference owned here; both must be released, whether or
    // not a size was found.
    g_object_unref(image);
  }
  g_object_unref(source);
  return size;
}

}  // namespace qb::workspace
