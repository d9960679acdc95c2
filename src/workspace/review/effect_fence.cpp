/*
 * Plans the effects of a decision from its kind and tool, and separately tests whether a project
 * path may be written. The path test checks the owned places twice: first on the path as given,
 * then on its real location once links are followed, so a link cannot lead into an owned folder.
 * Each refusal of the path test gives the same sentence, and an empty optional means the write may
 * go on. The two entry points share no state.
 */
#include "workspace/review/effect_fence.h"

#include <array>
#include <climits>
#include <cstdlib>

#include "core/project_files/planning_fence.h"
#include "core/project_files/project_path.h"

namespace qb::workspace {

namespace pf = project_files;

namespace {

// Windows drops trailing dots and spaces and compares names without case, so
// the owned places are tested in that form here too.
bool is_owned_place(const std::vector<std::string>& parts) {
  // Parts are folded one by one, so "Docs. /Bible" becomes docs, bible and is owned, while docs,
  // assets is not.
  std::vector<std::string> folded;
  folded.reserve(parts.size());
  for (const auto& part : parts) {
    std::string_view s = part;
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
    // A part made only of dots and spaces, such as "...", has no name left after the trimming, so
    // the path counts as owned.
    if (s.empty()) return true;
    folded.push_back(pf::unicode_lower(s));
  }
  if (folded.empty()) return true;
  const auto& first = folded.front();
  if (first == ".planning" || first == ".quillbark" || first == ".claude" || first == ".git") {
    return true;
  }
  if (first == "docs" && folded.size() > 1 && folded[1] == "bible") return true;
  // These two names are owned only directly in the root; "src/claude.md" passes.
  return folded.size() == 1 && (first == "claude.md" || first == "agents.md");
}

// realpath needs the path to exist, so a missing root gives none and the caller refuses.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::filesystem::path(buffer);
}

}  // namespace

std::expected<std::vector<PlannedEffect>, DecisionRefusal> decision_effects(std::string_view kind,
                                                                            std::string_view tool) {
  static constexpr std::array<std::string_view, 7> kKinds = {
      "approve", "choose", "not-now", "send-back", "go-back", "undo", "reopen"};
  bool known = false;
  for (auto k : kKinds) known = known || k == kind;
  if (!known) {
    return std::unexpected(
        DecisionRefusal{"invalid-kind", "This decision has a kind that Quillbark does not know."});
  }
  if (tool != "art" && tool != "code") {
    return std::unexpected(
        DecisionRefusal{"invalid-tool", "Decisions can be made for 2D Art and Code items only."});
  }
  using Effects = std::vector<PlannedEffect>;
  const bool art = tool == "art";
  // An empty list is a success with nothing to carry out, not a refusal.
  if (kind == "approve") return art ? Effects{{"art-approve", "T"}} : Effects{};
  if (kind == "choose") {
    if (art) return Effects{{"art-approve", "T"}};
    return std::unexpected(DecisionRefusal{
        "no-set-choice", "Code work has no set choices. Approve it or send it back."});
  }
  if (kind == "go-back") {
    if (art) return Effects{{"art-approve", "T"}};
    return std::unexpected(DecisionRefusal{
        "not-runnable", "Going back to an older version is not available for Code work yet."});
  }
  if (kind == "send-back") {
    return art ? Effects{{"art-request", "T"}} : Effects{{"code-send-back", "send"}};
  }
  if (kind == "reopen" && !art) {
    return std::unexpected(
        DecisionRefusal{"not-runnable", "Reopen for review works for 2D Art items only."});
  }
  // Only not-now, undo and an art reopen get this far, and they plan no effect.
  return Effects{};
}

std::optional<std::string> effect_fence_check(const std::filesystem::path& root,
                                              std::string_view rel, bool strict) {
  const auto refuse = [] { return std::optional<std::string>(std::string(kFenceSentence)); };
  std::string path(rel);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // Backslashes are slashes by now, so this stops both "\x" and "/x"; the colon test stops drive
  // forms such as "C:/x".
  if (path.empty() || path.front() == '/' || path.find(':') != std::string::npos) return refuse();

  std::vector<std::string> parts;
  std::size_t start = 0;
  // Empty and "." parts fall away, so "a//./b/" gives a, b. A ".." is refused even where it would
  // stay inside, as in "a/../b".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return refuse();
    parts.push_back(std::move(part));
  }
  if (parts.empty() || is_owned_place(parts)) return refuse();

  std::string normalised;
  for (const auto& part : parts) {
    if (!normalised.empty()) normalised += '/';
    normalised += part;
  }
  // A value here means refusal, the reverse of the resolving calls below, where a missing value
  // refuses.
  if (pf::resolve_in_project_root(root, (root / normalised).string())) return refuse();

  auto canonical = pf::canonical_project_root(root);
  if (!canonical) return refuse();
  auto resolved = pf::resolve_child(*canonical, normalised);
  if (!resolved) return refuse();

  // Both sides of the comparison must have their links resolved, or a root that is itself reached
  // through a link would not match.
  auto canonical_root = real_path(root);
  if (!canonical_root) return refuse();
  auto target = pf::canonicalize_existing_prefix(*resolved);
  if (!target) return refuse();

  // A target outside the root gives ".." parts and the root itself gives ".", both refused in the
  // loop; an empty result is caught after it.
  const auto relative = target->lexically_relative(*canonical_root);
  std::vector<std::string> canonical_parts;
  for (const auto& part : relative) {
    if (part.empty() || part == "." || part == ".." || part.has_root_path()) return refuse();
    canonical_parts.push_back(part.string());
  }
  if (canonical_parts.empty() || is_owned_place(canonical_parts)) return refuse();

  // The cleaned form is compared, so "docs\assets\.\assets.json" passes, but the letter case must
  // match exactly.
  if (strict && normalised != "docs/assets/assets.json") return refuse();
  return std::nullopt;
}

}  // namespace qb::workspace
