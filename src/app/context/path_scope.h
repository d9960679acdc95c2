#pragma once
// Glob scopes over file paths: a target is allowed when it matches an allow
// pattern and no deny pattern. `*` matches within one path component, `**`
// across components. Patterns start with a path variable ($HOME, $APPDATA,
// ...) that is resolved once for this user.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::context {

bool glob_match(std::string_view pattern, std::string_view path) noexcept;

struct PathVariables {
  std::filesystem::path home;
  std::filesystem::path roaming;   // the user's roaming application-data folder
  std::filesystem::path app_data;  // roaming joined with the application identifier
  // There is deliberately no $LOCALAPPDATA: the local data folder holds the
  // run folder (with the tool server's handoff file) and the agent homes, so
  // entries that name it stay without effect.

  // From the platform's data folders; fields that cannot be resolved stay empty.
  static PathVariables for_current_user();
};

// Expands the leading variable ($HOME, $ROAMING, $APPDATA); nothing when the
// variable is unknown or empty (such an entry matches no path).
std::optional<std::string> expand_path_pattern(std::string_view pattern, const PathVariables& vars);

class PathScope {
 public:
  PathScope() = default;
  PathScope(std::vector<std::string> allow, std::vector<std::string> deny,
            const PathVariables& vars);

  // Adds the patterns of another scope (grants are joined by union).
  void merge(const PathScope& other);

  // The check on a path as given: absolute, lexically normal.
  bool allows_lexical(std::string_view absolute_path) const noexcept;
  // The check a plug-in makes on a target: the path must be absolute; it is
  // resolved through every link (an unresolvable tail is kept as written), the
  // resolved path must be allowed, and neither it nor the path as given may
  // match a deny pattern. A link inside an allowed folder that leads outside
  // it is refused.
  bool allows(const std::filesystem::path& target) const;

  // Opens a file for reading only when allows(target) holds, and opens exactly
  // the file that was checked: the target is resolved once, the resolved path
  // is checked, and then opened one component at a time from the file-system
  // root without following any link, so a link planted or swapped in after the
  // check is refused rather than followed. A descriptor the caller owns, or
  // why nothing was opened.
  std::expected<int, std::string> open_allowed(const std::filesystem::path& target) const;

  const std::vector<std::string>& allow_patterns() const noexcept { return allow_; }
  const std::vector<std::string>& deny_patterns() const noexcept { return deny_; }

 private:
  std::vector<std::string> allow_;
  std::vector<std::string> deny_;
  bool matches_deny(std::string_view path) const noexcept;
};

}  // namespace qb::context
