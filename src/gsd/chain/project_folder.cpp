/*
 * Finds a project's folder and decides whether its `.planning` entries may be used. The link
 * checks look at the entry itself with lstat first, and resolve paths only when it is a link.
 * planning_link_refusal builds on planning_folder_inside and reaches `config.json` only after the
 * folder has passed.
 */
#include "gsd/chain/project_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "board/board_helpers.h"

namespace qb::gsd {

namespace {

namespace fs = std::filesystem;

enum class Entry { Missing, Link, Other, Unreadable };

// Only ENOENT counts as missing. If `.planning` is a plain file, looking up `config.json` under it
// fails with ENOTDIR, which is Unreadable and so refuses.
Entry entry_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Entry::Missing : Entry::Unreadable;
  return S_ISLNK(st.st_mode) ? Entry::Link : Entry::Other;
}

// Component by component, exactly as the file system spells them.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  // Comparing components keeps /a/proj2 out of /a/proj, which a plain string prefix test would let
  // in. Equal paths count as within.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Both sides are made canonical, so a project that is itself reached through a link still compares
// correctly. A dangling link cannot be resolved and answers false.
bool link_resolves_inside(const fs::path& link, const fs::path& project) {
  std::error_code ec;
  fs::path target = fs::canonical(link, ec);
  if (ec) return false;
  fs::path root = fs::canonical(project, ec);
  if (ec) return false;
  return lies_within(target, root);
}

}  // namespace

bool planning_folder_inside(const fs::path& project) {
  fs::path planning = project / ".planning";
  switch (entry_of(planning)) {
    case Entry::Missing:
    case Entry::Other:
      return true;
    case Entry::Link:
      return link_resolves_inside(planning, project);
    case Entry::Unreadable:
      return false;
  }
  return false;
}

std::optional<std::string> planning_link_refusal(const fs::path& project) {
  if (!planning_folder_inside(project)) return std::string(kPlanningLinkText);
  fs::path config = project / ".planning" / "config.json";
  switch (entry_of(config)) {
    case Entry::Missing:
    case Entry::Other:
      return std::nullopt;
    case Entry::Link:
      if (link_resolves_inside(config, project)) return std::nullopt;
      return std::string(kConfigLinkText);
    case Entry::Unreadable:
      return std::string(kConfigLinkText);
  }
  return std::nullopt;
}

rt::Task<Result<ProjectFolder>> gsd_project_folder(std::shared_ptr<const agents::EngineGate> gate,
                                                   std::shared_ptr<const db::PoolRegistry> db,
                                                   std::string project_id) {
  // The engine check comes before the pool check, so shell mode is the reported reason when both
  // would fail.
  if (!gate || gate->engine_enabled.load())
    co_return fail(ErrorKind::Unavailable, std::string(kShellModeOnlyText));
  if (!db) co_return fail(ErrorKind::Unavailable, std::string(db::kAppDbNotInitializedText));
  auto folder = co_await course::resolve_project_root(db, project_id);
  if (!folder) co_return std::unexpected(std::move(folder).error());
  co_return ProjectFolder{std::move(project_id), std::move(*folder)};
}

}  // namespace qb::gsd
