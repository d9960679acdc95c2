#pragma once
// Resolving a path argument the way it can be known at the escape gate
// (environment variables, the home folder, the project folder as base, the
// existing part canonicalised), and matching a path outside the project
// against the protected locations, the installed program, other projects
// and other accounts' homes. Paths compare exactly: letter case counts.
//
//   auto r = resolve_path_argument("~/.ssh/id_rsa", project);
//   if (r.kind == PathResolution::Kind::Resolved && !is_inside_root(r.path, root))
//     auto hit = match_protected_location(r.path, root, others);

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/guard/escape_hit.h"
#include "util/error.h"

namespace qb::agents {

struct PathResolution {
  enum class Kind { Resolved, Unresolvable, NotAPath };
  Kind kind = Kind::NotAPath;
  std::filesystem::path path;
  // Why it is unresolvable or not a path.
  std::string message;
};

// The expanded text, or why it cannot be expanded.
struct PathExpansion {
  std::optional<std::string> text;
  std::string message;
};

PathResolution resolve_path_argument(std::string_view text, std::string_view project_path);
PathExpansion expand_path_variables(std::string_view text, bool strict);
PathExpansion lookup_path_variable(std::string_view name, std::string_view text, bool strict);
// "cannot resolve the home directory" when there is none.
Result<std::filesystem::path> home_directory();
// The deepest existing ancestor canonicalised, the rest appended; unchanged
// when nothing of it exists.
std::filesystem::path resolve_existing_prefix(const std::filesystem::path& path);
std::filesystem::path normalize_path_lexically(const std::filesystem::path& path);
bool is_inside_root(const std::filesystem::path& path, const std::filesystem::path& root);
// The first protected location, installed-program, other-project or
// other-account rule the path (outside the canonical root) meets.
std::optional<EscapeHit> match_protected_location(const std::filesystem::path& path,
                                                  const std::filesystem::path& canonical_root,
                                                  const std::vector<std::string>& other_roots);

}  // namespace qb::agents
