/*
 * Creates and lists restore points, which are git tags on commits that snapshot a project folder.
 * Creation reads the repository's head, writes the folder's tree, commits it, and only then
 * searches for a free tag name built from the local time, so a failure before the tag leaves no
 * named point. Listing reads the tags with the same prefix back and sorts them by name in
 * descending order. The two project-level entry points resolve the id to a folder and build the
 * checkpoint context before handing over.
 */
#include "history/time_machine/restore_point.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::time_machine {

namespace fs = std::filesystem;

namespace {

// A timeout keeps its own kind so that callers can tell it from other git failures, which all
// become Io.
Error git_failure(const GitOutcome& out) {
  return Error(out.kind == GitOutcome::Kind::Timeout ? ErrorKind::Timeout : ErrorKind::Io,
               checkpoint_git_error_text(out));
}

// Text of nothing but whitespace gives an empty view. The result points into the argument and must
// not outlive it.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The registered folder; a missing project reads as one plain sentence,
// every other lookup failure passes through.
rt::Task<Result<fs::path>> resolve_project_folder(Registry db, std::string project_id) {
  db::AppPool pool = db::app_pool(*db);
  if (!pool) co_return std::unexpected(db::app_pool_error(db::AppPoolGap::NoPool));
  auto folder = co_await checkpoint_project_folder(*pool, project_id);
  // NotFound is returned unchanged. For any other kind a leading "read project: " is cut and the
  // kind kept, so "read project: disk error" becomes "disk error"; a message without that prefix
  // falls through as it is.
  if (!folder && folder.error().kind() != ErrorKind::NotFound) {
    const std::string& text = folder.error().message();
    constexpr std::string_view kPrefix = "read project: ";
    if (text.starts_with(kPrefix))
      co_return std::unexpected(Error(folder.error().kind(), text.substr(kPrefix.size())));
  }
  co_return folder;
}

}  // namespace

// The fields are zero-padded and of fixed width, so for four-digit years text order matches time
// order; 14:07:09 ends the stamp as "-140709". The 17 characters fit the buffer. Two calls within
// one second give the same stamp.
std::string restore_point_stamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d-%H%M%S", &local);
  return std::string(buf, n);
}

// Attempt 1 gives the bare stamp, attempt 2 adds "-2" and attempt 3 adds "-3". Values below 1
// count as the first attempt.
std::string restore_point_name(std::string_view stamp, int attempt) {
  if (attempt <= 1) return fmt::format("{}{}", kRestorePointPrefix, stamp);
  return fmt::format("{}{}-{}", kRestorePointPrefix, stamp, attempt);
}

rt::Task<Result<RestorePoint>> create_restore_point(CheckpointContext ctx, std::string project_id,
                                                    fs::path folder,
                                                    std::chrono::system_clock::time_point now) {
  const std::string stamp = restore_point_stamp(now);
  CO_ASSIGN_OR_RETURN(std::string head, co_await checkpoint_repo_head(ctx, folder));
  // The kept index is named by the project id, which must then be one that
  // can name a file; any other id snapshots on a copy of the repository's index.
  // Plain awaits: g++ 12 destroys the result of a co_await inside a
  // conditional expression twice.
  Result<std::string> snapshot = fail(ErrorKind::Internal, "no snapshot");
  // Both branches overwrite the placeholder error, so what follows sees either a tree or the
  // failure of the call that ran.
  if (check_restore_point_name(project_id))
    snapshot = co_await checkpoint_tree_on_kept_copy(ctx, folder, project_id);
  else
    snapshot = co_await checkpoint_tree(ctx, folder);
  CO_ASSIGN_OR_RETURN(std::string tree, std::move(snapshot));
  CO_ASSIGN_OR_RETURN(std::string commit,
                      co_await checkpoint_commit(ctx, folder, tree, head,
                                                 fmt::format("Quillbark restore point {}", stamp)));
  // The commit already exists here and is shared by all attempts; only the tag name changes
  // between them.
  std::optional<std::string> chosen;
  for (int attempt = 1; attempt <= kRestorePointAttempts && !chosen; ++attempt) {
    std::string name = restore_point_name(stamp, attempt);
    std::vector<std::string> probe{"tag", "--list", name};
    GitOutcome listed = co_await checkpoint_git(ctx, folder, std::move(probe));
    // A name that matches no tag still lets git exit with success and empty output, so a failed
    // probe means git itself had trouble and no further name is tried.
    if (!listed.ok()) co_return std::unexpected(git_failure(listed));
    if (!trimmed(listed.text).empty()) continue;
    std::vector<std::string> tag{"tag", name, commit};
    GitOutcome made = co_await checkpoint_git(ctx, folder, std::move(tag));
    // git refuses to create a tag that exists, so a name taken between the probe and this call
    // ends as Failed and the next suffix is tried. Other kinds, such as a timeout, return at once,
    // and the last attempt returns git's own error.
    if (made.ok()) {
      chosen = std::move(name);
    } else if (made.kind != GitOutcome::Kind::Failed || attempt == kRestorePointAttempts) {
      co_return std::unexpected(git_failure(made));
    }
  }
  // Reached when the probe of the last attempt still found its name in use.
  if (!chosen)
    co_return fail(ErrorKind::Conflict, "Quillbark could not choose a name for the restore point.");
  // The time reported is the commit's committer date in strict ISO form, read back from git rather
  // than formatted from the `now` argument.
  std::vector<std::string> log{"log", "-1", "--format=%cI", commit};
  auto made_at = co_await checkpoint_git_stdout(ctx, folder, std::move(log));
  if (!made_at) co_return std::unexpected(git_failure(made_at.error()));
  co_return RestorePoint{std::move(*chosen), std::move(commit), std::string(trimmed(*made_at))};
}

rt::Task<RestorePointList> list_restore_points(CheckpointContext ctx, fs::path folder) {
  RestorePointList list{.root = folder.string()};
  // %09 is a tab, which git does not allow in ref names, so it can separate the fields. For a
  // lightweight tag, creatordate is the committer date of its commit, the same value creation
  // reports.
  std::vector<std::string> args{
      "for-each-ref", "--format=%(refname:short)%09%(objectname)%09%(creatordate:iso-strict)",
      fmt::format("refs/tags/{}*", kRestorePointPrefix)};
  GitOutcome out = co_await checkpoint_git(ctx, folder, std::move(args));
  // A git failure, for example in a folder that is no repository, gives a list with only root set
  // instead of an error.
  if (!out.ok()) co_return list;
  std::string_view text = out.text;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> parts;
    // Splits off at most three fields. A line with a single tab gives two parts and is skipped
    // below, as is an empty line, which gives one empty part.
    for (std::size_t start = 0; parts.size() < 3;) {
      std::size_t tab = line.find('\t', start);
      parts.push_back(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (parts.size() < 3) continue;
    list.points.push_back({std::string(parts[0]), std::string(parts[1]), std::string(parts[2])});
  }
  // Descending text order puts later stamps first. Within one second the name ending in "-2"
  // precedes the bare one, because a longer string ranks above its own prefix.
  std::ranges::sort(list.points, std::greater<>{}, &RestorePoint::name);
  co_return list;
}

rt::Task<Result<RestorePoint>> project_restore_point_create(Registry db, std::string project_id) {
  CO_ASSIGN_OR_RETURN(fs::path folder, co_await resolve_project_folder(db, project_id));
  CO_ASSIGN_OR_RETURN(fs::path root, checkpoint_root_dir());
  CheckpointContext ctx{.root = root};
  // The time is taken after the lookups, so the stamp marks the start of the snapshot and not the
  // arrival of the request.
  co_return co_await create_restore_point(ctx, project_id, folder,
                                         std::chrono::system_clock::now());
}

// Failures to find the project or the checkpoint root are returned as errors, unlike a git failure
// inside list_restore_points.
rt::Task<Result<RestorePointList>> project_restore_point_list(Registry db, std::string project_id) {
  CO_ASSIGN_OR_RETURN(fs::path folder, co_await resolve_project_folder(db, project_id));
  CO_ASSIGN_OR_RETURN(fs::path root, checkpoint_root_dir());
  CheckpointContext ctx{.root = root};
  co_return co_await list_restore_points(ctx, folder);
}

}  // namespace qb::time_machine
