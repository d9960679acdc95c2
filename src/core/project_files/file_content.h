#pragma once
// Whether a file of a project holds text, as the design self-check asks of
// the files a design names: a regular file (never through a link) with a
// byte other than white space. Blocking.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qb::project_files {

// Past this size a file counts as holding text without being read.
inline constexpr std::uintmax_t kContentCheckedBytes = 524288;

// Reads no more than it needs: it stops at the first byte that is not tab,
// line feed, form feed, carriage return or space.
bool file_has_content(const std::filesystem::path& folder, std::string_view file_name);

}  // namespace qb::project_files
