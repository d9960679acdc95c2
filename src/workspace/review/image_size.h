#pragma once
// The pixel size of an image file from its header alone (nothing is decoded),
// read from a plain file reached without links. Blocking.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/project_files/project_path.h"

namespace qb::workspace {

// (width, height), or none when the file is not a plain file or not an image
// the decoders know.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_header_size(
    const project_files::ResolvedFolder& folder, std::string_view rel);

}  // namespace qb::workspace
