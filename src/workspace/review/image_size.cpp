#include "workspace/review/image_size.h"

#include <vips/vips.h>

#include "core/project_files/no_follow_open.h"

namespace qb::workspace {

namespace {

bool vips_started() {
  static const bool started = VIPS_INIT("quillbark") == 0;
  return started;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> image_header_size(
    const project_files::ResolvedFolder& folder, std::string_view rel) {
  if (!vips_started()) return std::nullopt;
  auto opened = project_files::open_project_file_no_follow(folder, rel);
  if (!opened || !*opened) return std::nullopt;
  VipsSource* source = vips_source_new_from_descriptor((*opened)->fd.get());
  if (source == nullptr) return std::nullopt;
  // Opening reads the header only; pixels would be decoded on first use.
  VipsImage* image = vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  if (image != nullptr) {
    const int w = vips_image_get_width(image);
    const int h = vips_image_get_height(image);
    if (w > 0 && h > 0) size = std::pair<std::uint32_t, std::uint32_t>(w, h);
    g_object_unref(image);
  } else {
    vips_error_clear();
  }
  g_object_unref(source);
  return size;
}

}  // namespace qb::workspace
