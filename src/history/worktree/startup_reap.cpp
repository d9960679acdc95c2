/*
 * Reads the worktree table and the folders on disk at startup and removes what does not belong to
 * this run. Both passes treat a folder alike: skip it if this run made it, probe it with git
 * status, try git's own removal through the projects, then fall back to the guarded recursive
 * delete. The table pass must come first: rows it keeps shield their folders from the folder pass,
 * while rows it deletes leave any remaining folder to it. Failures are logged, not returned.
 */
#include "history/worktree/startup_reap.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>
#include <utility>

#include "log/log.h"
#include "util/text.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::worktree {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::worktree::reap";

// Paths are compared as plain strings in the sweep, so table paths, manager paths and folders
// found on disk all go through here first.
std::string slashes(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// Uses lstat, so a dangling link still counts as existing.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The set mixes ids and paths: cleanup_stale looks rows up by id, the sweep looks folders up by
// path. A null manager gives an empty set, so nothing is then held to belong to this run.
std::set<std::string> made_this_run(const std::shared_ptr<const WorktreeMgr>& mgr) {
  std::set<std::string> out;
  if (!mgr) return out;
  for (const auto& view : mgr->all()) {
    out.insert(view.id);
    out.insert(slashes(view.path));
  }
  return out;
}

// Removed: done; Refused: stop and keep; every project's git failing (or no
// project): removed without git.
enum class GitRemoval { Removed, Aborted, NotRemoved };
struct GitRemovalResult {
  GitRemoval kind = GitRemoval::NotRemoved;
  std::string error{};
};

// Tries the projects in turn because the caller does not know which repository owns the folder. A
// git failure moves on to the next project; a refusal ends the search, since it comes from the
// path guard or the link detaching and not from the choice of repository. With no projects the
// result is NotRemoved.
rt::Task<GitRemovalResult> remove_through_projects(std::vector<fs::path> projects, fs::path folder) {
  for (const fs::path& project : projects) {
    auto outcome = co_await git_remove_worktree(project, folder);
    if (std::holds_alternative<remove_outcome::Removed>(outcome))
      co_return GitRemovalResult{GitRemoval::Removed, {}};
    if (auto* refused = std::get_if<remove_outcome::Refused>(&outcome))
      co_return GitRemovalResult{GitRemoval::Aborted, refused->text};
  }
  co_return GitRemovalResult{};
}

struct Row {
  std::string id, path, kind;
};

rt::Task<Result<std::vector<fs::path>>> project_folders(db::PoolHandle pool) {
  auto job = [](db::Connection& c) -> Result<std::vector<fs::path>> {
    ASSIGN_OR_RETURN(db::Statement s, c.prepare("SELECT path FROM projects"));
    std::vector<fs::path> out;
    for (;;) {
      ASSIGN_OR_RETURN(bool more, s.step());
      if (!more) break;
      // A project without a path has no repository to ask, so its row is passed over.
      if (!s.column_is_null(0)) out.emplace_back(s.column_text(0));
    }
    return out;
  };
  co_return co_await pool.run(std::move(job));
}

}  // namespace

rt::Task<ChangeProbe> probe_worktree_changes(fs::path folder) {
  // The --no-optional-locks switch keeps this status call from taking the index lock just to
  // refresh it, so it does not get in the way of other git commands. Untracked files are listed
  // too, so new files that were never added also count as changes.
  std::vector<std::string> args{"--no-optional-locks",     "-c",
                                "core.longpaths=true",     "status",
                                "--porcelain",             "--untracked-files=normal",
                                "--ignore-submodules=none", "--",
                                ".",                       ":(exclude).quillbark",
                                ":(exclude)node_modules"};
  auto out = co_await worktree_git(folder, std::move(args));
  if (!out) co_return ChangeProbe{ChangeProbe::Kind::Unreadable, out.error().message()};
  std::vector<std::string> lines;
  std::size_t count = 0;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const auto at = rest.find('\n');
    // For a last line without a newline, at is npos and substr takes the whole rest.
    const std::string_view line = rest.substr(0, at);
    if (!trim_white_space(line).empty()) {
      ++count;
      // Counting goes on after five lines are stored, so seven changes read as "7 entries, first:
      // " followed by the first five, joined with " | ".
      if (lines.size() < 5) lines.emplace_back(line);
    }
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  if (count == 0) co_return ChangeProbe{};
  std::string joined;
  for (const auto& l : lines) {
    if (!joined.empty()) joined += " | ";
    joined += l;
  }
  co_return ChangeProbe{ChangeProbe::Kind::Changes,
                        fmt::format("{} entries, first: {}", count, joined)};
}

// Works through the table row by row. A row whose folder is kept for its contents, or because its
// status is unreadable, stays in the table; the other rows are deleted, whether or not the folder
// could be removed.
rt::Task<void> cleanup_stale(db::PoolHandle pool, std::vector<fs::path> projects,
                             std::shared_ptr<const WorktreeMgr> mgr) {
  auto read = [](db::Connection& c) -> Result<std::vector<Row>> {
    ASSIGN_OR_RETURN(db::Statement s, c.prepare("SELECT id, path, kind FROM worktree"));
    std::vector<Row> rows;
    for (;;) {
      ASSIGN_OR_RETURN(bool more, s.step());
      if (!more) break;
      rows.push_back({s.column_text(0), s.column_text(1), s.column_text(2)});
    }
    return rows;
  };
  auto rows = co_await pool.run(std::move(read));
  if (!rows) {
    QB_WARN(kTarget,
            "startup cleanup_stale (orphaned parallel worktree reap, post-pool-seed) failed; "
            "non-fatal",
            {"error", fmt::format("cleanup_stale SELECT: {}", rows.error().message())});
    co_return;
  }
  // Taken after the table was read, so a worktree that this run registered before the read is in
  // the set as well.
  const std::set<std::string> ours = made_this_run(mgr);
  for (const Row& row : *rows) {
    if (ours.contains(row.id)) continue;
    const fs::path folder(row.path);
    // Rows of kind "peek" skip the probe and are removed even with changes in them. A missing
    // folder skips it too: git could not run there, and the Unreadable result would keep a row for
    // a folder that is gone.
    if (row.kind != "peek" && exists_no_follow(folder)) {
      auto probe = co_await probe_worktree_changes(folder);
      if (probe.kind == ChangeProbe::Kind::Changes) {
        QB_WARN(kTarget,
                "startup kept a lane worktree that holds uncommitted or staged work; nothing was "
                "deleted. Commit or discard the work in this folder, then remove the worktree",
                {"worktree", row.id}, {"folder", row.path}, {"changes", probe.detail});
        // Leaving the row in place also protects the folder in the sweep that follows, which
        // spares paths named in the table.
        continue;
      }
      if (probe.kind == ChangeProbe::Kind::Unreadable) {
        QB_WARN(kTarget,
                "startup kept a lane worktree whose git status could not be read; nothing was "
                "deleted",
                {"worktree", row.id}, {"folder", row.path}, {"error", probe.detail});
        continue;
      }
    }
    auto removal = co_await remove_through_projects(projects, folder);
    if (removal.kind == GitRemoval::Aborted) {
      QB_WARN(kTarget,
              "cleanup_stale: teardown aborted (a link inside the worktree could not be detached); "
              "nothing deleted",
              {"worktree", row.id}, {"path", row.path}, {"error", removal.error});
    } else if (removal.kind == GitRemoval::NotRemoved) {
      // Reached when no project's git removed the folder, for instance because its repository is
      // no longer registered. A folder that is already gone counts as success here.
      auto removed = co_await guarded_recursive_delete(folder);
      if (removed)
        QB_INFO(kTarget, "cleanup_stale: stale worktree FS-removed (no parent repo matched)",
                {"worktree", row.id}, {"path", row.path});
      else
        QB_WARN(kTarget, "cleanup_stale: safe_remove_worktree_dir failed", {"worktree", row.id},
                {"path", row.path}, {"error", removed.error().message()});
    }
    // The row goes even after an aborted or failed removal. Its folder then has no row, so the
    // sweep takes it up as an orphan and tries again.
    auto del = [id = row.id](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s, c.prepare("DELETE FROM worktree WHERE id = ?1"));
      TRY(s.bind(1, id));
      return s.run();
    };
    // A failed delete only leaves the row for the next start, so the loop carries on.
    auto deleted = co_await pool.run(std::move(del));
    (void)deleted;
  }
}

// Expects the layout root/project/worktree: the first level is read as buckets, the second as
// worktrees. A folder is an orphan when neither the table nor this run's manager names its path.
rt::Task<SweepCounts> sweep_orphaned_worktree_dirs(db::PoolHandle pool,
                                                   std::vector<fs::path> projects,
                                                   std::shared_ptr<const WorktreeMgr> mgr) {
  SweepCounts counts;
  auto root = worktrees_root();
  if (!root) {
    QB_WARN(kTarget, "sweep_orphaned_worktree_dirs: worktree_root unavailable",
            {"error", root.error().message()});
    co_return counts;
  }
  if (!exists_no_follow(*root)) co_return counts;
  auto read = [](db::Connection& c) -> Result<std::set<std::string>> {
    ASSIGN_OR_RETURN(db::Statement s, c.prepare("SELECT path FROM worktree"));
    std::set<std::string> known;
    for (;;) {
      ASSIGN_OR_RETURN(bool more, s.step());
      if (!more) break;
      known.insert(slashes(s.column_text(0)));
    }
    return known;
  };
  auto known = co_await pool.run(std::move(read));
  // Without the table every folder would look like an orphan, so a failed read must end the sweep
  // before anything is removed.
  if (!known) {
    QB_WARN(kTarget,
            "sweep_orphaned_worktree_dirs: could not read the worktree table; skipping the sweep",
            {"error", known.error().message()});
    co_return counts;
  }
  // The ids in this set go in as well; they do no harm, since lookups are made with full paths.
  for (const auto& p : made_this_run(mgr)) known->insert(p);
  std::error_code ec;
  fs::directory_iterator root_it(*root, ec);
  if (ec) {
    QB_WARN(kTarget, "sweep_orphaned_worktree_dirs: read_dir root failed",
            {"root", root->string()}, {"error", ec.message()});
    co_return counts;
  }
  // Buckets are listed in full before any work, as the loop below removes emptied ones from the
  // same root while it runs.
  std::vector<fs::path> buckets;
  for (; root_it != fs::directory_iterator(); root_it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (root_it->is_directory(e2)) buckets.push_back(root_it->path());
  }
  for (const fs::path& bucket : buckets) {
    std::error_code be;
    fs::directory_iterator it(bucket, be);
    if (be) {
      QB_WARN(kTarget, "sweep_orphaned_worktree_dirs: read_dir project failed",
              {"dir", bucket.string()}, {"error", be.message()});
      continue;
    }
    // Collected first for the same reason: what a directory iterator shows is unspecified once
    // entries are removed under it.
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(be)) {
      if (be) break;
      std::error_code e2;
      if (!it->is_directory(e2)) continue;
      // The shared dependency link of the bucket's worktrees, not a worktree.
      if (it->path().filename() == "node_modules" && is_link(it->path())) continue;
      entries.push_back(it->path());
    }
    for (const fs::path& folder : entries) {
      if (known->contains(slashes(folder.string()))) continue;
      // A linked worktree has a .git file at its top. Without one the folder is no checkout of its
      // own, and git status would fail or answer for an enclosing repository, so such a folder is
      // removed without a probe.
      if (exists_no_follow(folder / ".git")) {
        auto probe = co_await probe_worktree_changes(folder);
        if (probe.kind == ChangeProbe::Kind::Changes) {
          QB_WARN(kTarget,
                  "sweep_orphaned_worktree_dirs: kept an orphaned worktree that holds uncommitted "
                  "or staged work; nothing was deleted",
                  {"folder", folder.string()}, {"changes", probe.detail});
          continue;
        }
        if (probe.kind == ChangeProbe::Kind::Unreadable) {
          QB_WARN(kTarget,
                  "sweep_orphaned_worktree_dirs: kept an orphaned worktree whose git status could "
                  "not be read; nothing was deleted",
                  {"folder", folder.string()}, {"error", probe.detail});
          continue;
        }
      }
      auto removal = co_await remove_through_projects(projects, folder);
      if (removal.kind == GitRemoval::Aborted) {
        QB_WARN(kTarget,
                "sweep_orphaned_worktree_dirs: orphaned worktree dir left in place (a link inside "
                "it could not be detached); nothing deleted",
                {"path", folder.string()}, {"error", removal.error});
        continue;
      }
      const bool via_git = removal.kind == GitRemoval::Removed;
      // Git has already deleted the folder when via_git is true; the recursive delete is for
      // folders that no project's git would remove.
      if (!via_git) {
        auto removed = co_await guarded_recursive_delete(folder);
        if (!removed) {
          QB_WARN(kTarget,
                  "sweep_orphaned_worktree_dirs: orphaned worktree dir could not be removed; left "
                  "in place",
                  {"path", folder.string()}, {"error", removed.error().message()});
          continue;
        }
      }
      ++counts.removed_dirs;
      QB_INFO(kTarget,
              "sweep_orphaned_worktree_dirs: collected an orphaned worktree directory left by a "
              "teardown that failed under a held handle",
              {"path", folder.string()}, {"via_git", via_git});
    }
    // Runs for each readable bucket, also when nothing was removed from it, so buckets that were
    // already empty are collected too.
    auto rmdir_job = [bucket]() -> bool {
      // A bucket holding only its dependency link is empty of worktrees: the
      // link goes first (it is unlinked, its target untouched).
      std::error_code e;
      std::size_t others = 0;
      bool link = false;
      for (fs::directory_iterator d(bucket, e); !e && d != fs::directory_iterator(); d.increment(e)) {
        if (d->path().filename() == "node_modules" && is_link(d->path()))
          link = true;
        else
          ++others;
      }
      if (e) return false;
      // The link goes only when nothing else is left, because kept worktrees find their
      // dependencies through it. With one kept worktree, others is 1, the link stays, rmdir fails
      // on the non-empty folder and the bucket is not counted.
      if (others == 0 && link) ::unlink((bucket / "node_modules").c_str());
      return ::rmdir(bucket.c_str()) == 0;
    };
    auto emptied = co_await rt::run_blocking(std::move(rmdir_job));
    if (emptied && *emptied) ++counts.removed_parents;
  }
  if (counts.removed_dirs > 0 || counts.removed_parents > 0)
    QB_INFO(kTarget, "sweep_orphaned_worktree_dirs: startup sweep complete",
            {"removed_dirs", counts.removed_dirs}, {"removed_parents", counts.removed_parents});
  co_return counts;
}

// If the project list cannot be read, both phases run with an empty one: git removal is then never
// tried and folders go through the guarded delete alone.
rt::Task<void> run_startup_worktree_reap(db::PoolHandle pool,
                                         std::shared_ptr<const WorktreeMgr> mgr) {
  auto folders = co_await project_folders(pool);
  std::vector<fs::path> projects = folders ? std::move(*folders) : std::vector<fs::path>{};
  co_await cleanup_stale(pool, projects, mgr);
  auto counts = co_await sweep_orphaned_worktree_dirs(pool, projects, mgr);
  if (counts.removed_dirs > 0 || counts.removed_parents > 0)
    QB_INFO(kTarget,
            "startup orphaned-worktree sweep collected directories a failed teardown left behind",
            {"orphaned_dirs_collected", counts.removed_dirs},
            {"empty_project_dirs_collected", counts.removed_parents});
}

}  // namespace qb::worktree
