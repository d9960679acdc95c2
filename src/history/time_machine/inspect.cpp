/*
 * Shows what has changed in a project since one of its checkpoints. Both entry points, by number
 * and for the last one, take the same path: look up the folder and build a context, list the
 * checkpoint refs, then take a snapshot tree and diff the chosen commit against it. The time and
 * first line come from the stored turn record, with git supplying the time when there is none.
 * Errors travel up as results, while a checkpoint that does not exist is an ordinary answer.
 */
#include "history/time_machine/inspect.h"

#include <algorithm>

#include "core/project_files/root_owner.h"
#include "history/checkpoint/repository_facts.h"
#include "history/checkpoint/records.h"
#include "log/log.h"
#include "util/process/line_reader.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::time_machine {

namespace fs = std::filesystem;

namespace {

Error refused(std::string text) {
  return Error(ErrorKind::Io, std::move(text));
}

// The result is a view into the argument, so the caller's text must outlive it. Text of nothing
// but whitespace gives an empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// What every checkpoint command reads before it looks: the project's
// registered folder and a checkpoint context on its repository.
struct Prepared {
  fs::path folder;
  CheckpointContext ctx;
};

// The folder lookup comes before the name check, so an unknown project is reported as such. The
// head check is made only so that its error can stop the command before any listing.
rt::Task<Result<Prepared>> prepare(Registry db, std::string project_id) {
  db::AppPool pool = db::app_pool(*db);
  if (!pool) co_return std::unexpected(db::app_pool_error(db::AppPoolGap::NoPool));
  CO_ASSIGN_OR_RETURN(fs::path root, checkpoint_root_dir());
  CO_ASSIGN_OR_RETURN(fs::path folder, co_await checkpoint_project_folder(*pool, project_id));
  CO_TRY(check_restore_point_name(project_id));
  CheckpointContext ctx{.root = root};
  CO_TRY(co_await checkpoint_repo_head(ctx, folder));
  co_return Prepared{std::move(folder), std::move(ctx)};
}

}  // namespace

// Sorting has to come first, because unique removes only equal neighbours.
void sort_changed_files(std::vector<ChangedFile>& files) {
  std::ranges::sort(files);
  auto dup = std::ranges::unique(files);
  files.erase(dup.begin(), dup.end());
}

// Reads git's NUL-separated pairs of status and path: "M", "a.txt", "D", "b.txt" gives a.txt as
// changed and b.txt as deleted. Paths are copied out, so the result does not depend on `bytes`
// staying alive.
std::vector<ChangedFile> parse_name_status_z(std::string_view bytes) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0; start <= bytes.size();) {
    const std::size_t nul = bytes.find('\0', start);
    if (nul == std::string_view::npos) {
      // Text after the last NUL still counts as a field; when the input ends in a NUL, nothing is
      // left and no empty field is added.
      if (start < bytes.size()) fields.push_back(bytes.substr(start));
      break;
    }
    fields.push_back(bytes.substr(start, nul - start));
    start = nul + 1;
  }
  std::vector<ChangedFile> out;
  // Steps by pairs and drops a last field without a partner. This fits only output without
  // renames, since a rename entry carries two paths and would shift every pair after it.
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string_view status = fields[i];
    // Anything other than A or D, such as M for modified or T for a type change, counts as
    // changed.
    ChangeKind kind = ChangeKind::Changed;
    if (!status.empty() && status[0] == 'A') kind = ChangeKind::Added;
    if (!status.empty() && status[0] == 'D') kind = ChangeKind::Deleted;
    out.push_back({std::string(fields[i + 1]), kind});
  }
  return out;
}

rt::Task<Result<std::vector<CheckpointRef>>> list_checkpoints(CheckpointContext ctx,
                                                              fs::path folder,
                                                              std::string project_id) {
  // The id becomes part of a ref prefix, so it is checked here too, for callers that did not come
  // through `prepare`.
  CO_TRY(check_restore_point_name(project_id));
  co_return co_await list_checkpoint_refs(ctx, folder, checkpoint_ref_prefix(project_id));
}

rt::Task<Result<std::vector<ChangedFile>>> changed_files_since(CheckpointContext ctx,
                                                               fs::path folder,
                                                               std::string checkpoint,
                                                               std::string tree) {
  // The checkpoint is the old side, so a file that exists only in `tree` is reported as added.
  // --relative limits the list to the project folder and gives paths from there, which matters
  // when the project is a subfolder of its repository. --no-ext-diff keeps a configured diff
  // program from replacing the output that the parser expects.
  std::vector<std::string> args{"diff", "--no-renames", "--no-ext-diff", "--name-status",
                                "-z",   "--relative",   checkpoint,      tree};
  GitOutcome out = co_await checkpoint_git(ctx, folder, std::move(args));
  if (!out.ok()) co_return std::unexpected(refused(checkpoint_git_error_text(out)));
  // With -z git writes paths as raw bytes, so they are repaired to UTF-8 before they are split.
  std::vector<ChangedFile> files = parse_name_status_z(process::repair_utf8(out.text));
  sort_changed_files(files);
  co_return files;
}

rt::Task<Result<CheckpointView>> checkpoint_view(CheckpointContext ctx, fs::path folder,
                                                 std::string project_id, std::uint64_t seq,
                                                 std::string sha) {
  // No lock is held here, so the kept index of the turn checkpoints is only
  // read: the snapshot starts from a copy of it (or of the repository's own
  // index when that one cannot stand for it). The repository's filter
  // switches, found once, serve the diff too.
  CO_ASSIGN_OR_RETURN(RepositoryFacts facts, co_await repository_facts(ctx, folder));
  // `changed_files_since` takes its context by value, so the switches must be set before that
  // call. `ctx` is this coroutine's own copy, and the caller's stays as it was.
  ctx.repository_filters = facts.filter_switches;
  CO_ASSIGN_OR_RETURN(std::string tree,
                      co_await checkpoint_tree_on_kept_copy(ctx, folder, project_id));
  CO_ASSIGN_OR_RETURN(std::vector<ChangedFile> changed,
                      co_await changed_files_since(ctx, folder, sha, tree));
  CheckpointView view{.seq = seq, .sha = sha, .changed = std::move(changed)};
  // A record that cannot be read is treated like a missing one, so neither fails the view.
  auto record = read_turn_record(ctx.root, project_id, seq);
  if (record && *record) {
    view.made_at = (*record)->started_at;
    view.first_line = (*record)->first_line;
  } else {
    // Falls back on the commit's committer date in ISO form, trimmed of git's line end;
    // `first_line` stays unset. If this fails as well, the view is returned without a time.
    std::vector<std::string> args{"show", "-s", "--format=%cI", sha};
    auto made = co_await checkpoint_git_stdout(ctx, folder, std::move(args));
    if (made) view.made_at = std::string(trimmed(*made));
  }
  co_return view;
}

// A missing project gets a plain sentence for the user. Other errors keep their kind and gain a
// prefix, so callers can still tell them apart; a pool timeout is also logged with the pool's
// figures.
rt::Task<Result<fs::path>> checkpoint_project_folder(db::PoolHandle pool, std::string project_id) {
  auto work = [project_id](db::Connection& c) {
    return worktree::root_owner_for_view(c, project_id);
  };
  auto folder = co_await pool.run(std::move(work));
  if (folder) co_return std::move(*folder);
  if (folder.error().kind() == ErrorKind::NotFound)
    co_return std::unexpected(Error(ErrorKind::NotFound, "There is no project with this id."));
  if (db::is_pool_timeout(folder.error()))
    QB_WARN(db::kPoolLogTarget, db::kPoolSaturationWarning, {"pool_size", pool.size()},
            {"pool_idle", pool.idle()});
  co_return std::unexpected(
      Error(folder.error().kind(), "read project: " + std::string(folder.error().message())));
}

rt::Task<Result<CheckpointAt>> checkpoint_at(Registry db, std::string project_id,
                                             std::uint64_t seq) {
  CO_ASSIGN_OR_RETURN(Prepared p, co_await prepare(db, project_id));
  CO_ASSIGN_OR_RETURN(auto refs, co_await list_checkpoints(p.ctx, p.folder, project_id));
  auto it = std::ranges::find(refs, seq, &CheckpointRef::seq);
  // A number that is not in the list is a successful answer of its own, which lets the caller tell
  // a vanished checkpoint from a failed read.
  if (it == refs.end()) co_return GoneCheckpoint{};
  CO_ASSIGN_OR_RETURN(CheckpointView view,
                      co_await checkpoint_view(p.ctx, p.folder, project_id, seq, it->object_id));
  co_return view;
}

rt::Task<Result<std::optional<LastCheckpoint>>> checkpoint_last(Registry db,
                                                                std::string project_id) {
  CO_ASSIGN_OR_RETURN(Prepared p, co_await prepare(db, project_id));
  CO_ASSIGN_OR_RETURN(auto refs, co_await list_checkpoints(p.ctx, p.folder, project_id));
  if (refs.empty()) co_return std::nullopt;
  // Nothing is sorted here, so taking the last entry as the latest relies on
  // `list_checkpoint_refs` returning refs in ascending order.
  const CheckpointRef last = refs.back();
  CO_ASSIGN_OR_RETURN(CheckpointView view, co_await checkpoint_view(p.ctx, p.folder, project_id,
                                                                    last.seq, last.object_id));
  co_return LastCheckpoint{.seq = last.seq,
                           .made_at = std::move(view.made_at),
                           .first_line = std::move(view.first_line),
                           .checkpoint_sha = last.object_id,
                           .files = std::move(view.changed)};
}

}  // namespace qb::time_machine
