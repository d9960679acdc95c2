#pragma once
// Plain checks on project-relative path texts, shared by the project-path
// operations and the art code.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/project_files/project_path.h"

namespace qb::project_files {

// The refusal of split_relative_path: it carries the whole text.
struct SplitRefusal {
  std::string path;
  friend bool operator==(const SplitRefusal&, const SplitRefusal&) = default;
};

// The components of a relative path, split at "/" only. A component that is
// empty, "." or "..", or holds "\", ":" or NUL refuses the whole text. The
// empty text gives no components.
std::expected<std::vector<std::string>, SplitRefusal> split_relative_path(std::string_view path);

// The refusal of split_relative_path as the project-path refusal (Invalid).
ProjectPathError resolve_refusal_from_path_check(SplitRefusal refusal);
// The refusal as an Error: that of its project-path refusal.
Error to_error(const SplitRefusal& refusal);

// "refused path '<path>': <reason>"
std::string refused_path_message(std::string_view path, std::string_view reason);

// A path text from outside (a command argument, a link, a page request) as a
// path. A NUL cannot be part of a file name: the system would end the path
// there and act on another one, so such a text is refused with
// "refused path '<path>': a path cannot hold a NUL character" (each NUL shown
// as \0).
std::expected<std::filesystem::path, std::string> outside_path(std::string_view text);

// The folder's canonical_target, or MissingFolder with its rel when it has none.
PathResult<std::filesystem::path> resolved_folder_itself(const ResolvedFolder& folder);

}  // namespace qb::project_files
