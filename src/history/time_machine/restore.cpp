#include "history/time_machine/restore.h"

#include <unistd.h>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include <algorithm>
#include <fstream>

#include "core/decision_trace/decision_trace.h"
#include "core/project_files/no_follow_files.h"
#include "history/checkpoint/background_pack.h"
#include "history/checkpoint/checkpoint_before_turn.h"
#include "history/checkpoint/records.h"
#include "history/checkpoint/repository_facts.h"
#include "log/log.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::time_machine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::time_machine::checkpoint";

using Failure = std::unexpected<RestoreFailure>;

Failure failed(Error error, RestoreWord word = RestoreWord::Failed) {
  return Failure(RestoreFailure{std::move(error), word});
}
Failure failed_text(std::string_view text, RestoreWord word = RestoreWord::Failed) {
  return failed(Error(ErrorKind::Conflict, std::string(text)), word);
}

// After the before-restore ref exists, a failure says where the folder's
// earlier state is kept: nothing is rolled back.
Error naming_ref(Error error, const std::string& ref) {
  return Error(error.kind(),
               fmt::format("{} The folder as it was before the restore is kept under {}.",
                           error.message(), ref));
}

// The plain components of an added path, "." dropped; nothing when the path
// may not be deleted.
std::optional<std::vector<std::string>> plain_components(std::string_view path) {
  if (path.empty() || path.contains(':') || path.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  bool first = true;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (part == "..") return std::nullopt;
    if (part == "." && first) return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (!part.empty()) first = false;
    start = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

Result<fs::path> write_restore_list(const fs::path& root, const std::vector<std::string>& paths) {
  const fs::path dir = root / ".index";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return fail(ErrorKind::Io, fmt::format("Quillbark could not create its checkpoint folder ({}).",
                                           ec.message()));
  const fs::path file = dir / fmt::format("pathspec-{}-{}", ::getpid(), next_file_counter());
  std::string bytes;
  for (const auto& p : paths) {
    bytes += p;
    bytes.push_back('\0');
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    fs::remove(file, ec);
    return fail(ErrorKind::Io,
                fmt::format("Quillbark could not write the restore list ({}).",
                            std::error_code(errno, std::generic_category()).message()));
  }
  return file;
}

void remove_list(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
  fs::remove(fs::path(file.string() + ".lock"), ignored);
}

}  // namespace

std::string_view restore_word_text(RestoreWord word) {
  switch (word) {
    case RestoreWord::Done:
      return "done";
    case RestoreWord::Stale:
      return "stale";
    case RestoreWord::Gone:
      return "gone";
    case RestoreWord::Busy:
      return "busy";
    case RestoreWord::Failed:
      break;
  }
  return "failed";
}

std::string before_restore_prefix(std::string_view project_id) {
  return fmt::format("refs/quillbark/checkpoints/{}/before-restore/", project_id);
}

bool deletable_added_path(std::string_view path) {
  return plain_components(path).has_value();
}

std::chrono::milliseconds restore_git_limit(std::chrono::milliseconds base, std::size_t count) {
  const auto grown = base + std::chrono::seconds((count + 49) / 50);
  return std::min<std::chrono::milliseconds>(grown, std::chrono::seconds(120));
}

rt::Task<std::expected<RestoreOutcome, RestoreFailure>> restore_to_checkpoint(
    std::optional<std::uint64_t> seq, CheckpointContext ctx, std::string project_id,
    fs::path folder, std::vector<ChangedFile> confirmed, RestoreGuards guards, bool delete_added) {
  if (auto named = check_restore_point_name(project_id); !named) co_return failed(named.error());
  auto lock = co_await checkpoint_lock().lock();
  std::optional<std::any> lease;
  if (guards.take_lease) {
    lease = guards.take_lease();
    if (!lease) co_return failed_text(kRestoreBusyText, RestoreWord::Busy);
  }
  // An agent in a turn would write over what comes back.
  if (guards.turn_running && guards.turn_running())
    co_return failed_text(kRestoreTurnText, RestoreWord::Busy);

  // The checks git would make first are read from the repository's files
  // (remembered by their stamps); git is asked only where they do not tell.
  const CheckpointContext unswitched = ctx;
  std::error_code missing;
  if (fs::symlink_status(folder, missing).type() != fs::file_type::directory)
    co_return failed_text("The project folder does not exist.");
  auto facts = co_await repository_facts(ctx, folder);
  if (!facts) co_return failed(facts.error());
  stop_background_pack(facts->common_dir);
  if (!head_has_a_commit(*facts)) {
    auto head = co_await checkpoint_repo_head(ctx, folder);
    if (!head) co_return failed(head.error());
  }
  auto refs = co_await list_checkpoints(ctx, folder, project_id);
  if (!refs) co_return failed(refs.error());
  std::optional<CheckpointRef> checkpoint;
  if (seq) {
    auto it = std::ranges::find(*refs, *seq, &CheckpointRef::seq);
    if (it == refs->end()) co_return failed_text(kRestoreGoneText, RestoreWord::Gone);
    checkpoint = *it;
  } else {
    if (refs->empty()) co_return failed_text(kNoRestorePointText);
    checkpoint = refs->back();
  }

  // The checkpoint lock is held: the kept index may be brought up to date.
  // The repository's filter switches, found once, serve the snapshot's calls.
  ctx.repository_filters = facts->filter_switches;
  auto tree = co_await checkpoint_tree_kept_with(ctx, folder, project_id, *facts);
  if (!tree) co_return failed(tree.error());
  auto now = co_await changed_files_since(ctx, folder, checkpoint->object_id, *tree);
  if (!now) co_return failed(now.error());
  sort_changed_files(confirmed);
  if (confirmed != *now) co_return failed_text(kRestoreStaleText, RestoreWord::Stale);
  if (confirmed.empty()) co_return RestoreOutcome{};

  auto snapshot = co_await checkpoint_commit(
      ctx, folder, *tree, "HEAD",
      fmt::format("quillbark snapshot before a restore (project {})", project_id));
  if (!snapshot) co_return failed(snapshot.error());
  // The ref is named and the oldest beyond those kept deleted in one git
  // transaction where the repository's files tell the numbers.
  const std::string prefix = before_restore_prefix(project_id);
  RestoreOutcome outcome;
  bool pruned = false;
  if (auto plan = plan_checkpoint_name(*facts, prefix, kBeforeRestoreKept)) {
    auto taken = co_await apply_checkpoint_name(ctx, folder, prefix, *plan, *snapshot);
    if (!taken) co_return failed(taken.error());
    if (*taken) {
      outcome.before_restore_ref = plan->refname;
      pruned = true;
    }
  }
  if (!pruned) {
    auto named = co_await checkpoint_name_ref(ctx, folder, prefix, *snapshot);
    if (!named) co_return failed(named.error());
    outcome.before_restore_ref = named->second;
  }

  // Added files go first: a folder that became a link is itself an added
  // entry, and the restore of what was under it needs the link gone.
  for (const auto& f : confirmed) {
    if (f.kind != ChangeKind::Added) continue;
    auto parts = plain_components(f.path);
    if (!delete_added || !parts) {
      outcome.kept_added.push_back(f.path);
      continue;
    }
    auto removed = project_files::remove_file_no_follow(folder, *parts);
    if (!removed)
      co_return failed(
          naming_ref(Error(ErrorKind::Io, fmt::format("Quillbark could not delete {} ({}).", f.path,
                                                      removed.error().message())),
                     outcome.before_restore_ref));
    // A folder of the path turned into a link: what it points at is not ours.
    if (*removed == project_files::RemoveOutcome::FolderIsLink)
      outcome.kept_added.push_back(f.path);
    else
      outcome.deleted.push_back(f.path);
  }

  std::vector<std::string> restore_list;
  for (const auto& f : confirmed)
    if (f.kind != ChangeKind::Added) restore_list.push_back(f.path);
  if (!restore_list.empty()) {
    auto list = write_restore_list(ctx.root, restore_list);
    if (!list) co_return failed(naming_ref(list.error(), outcome.before_restore_ref));
    // The repository's settings may have changed during the snapshot; the
    // files are written with the filters of this moment switched off. The
    // facts are remembered by file stamps, so unchanged settings cost no git.
    auto now_facts = co_await repository_facts(unswitched, folder);
    if (!now_facts) {
      remove_list(*list);
      co_return failed(naming_ref(now_facts.error(), outcome.before_restore_ref));
    }
    CheckpointContext restore_ctx = ctx;
    restore_ctx.repository_filters = now_facts->filter_switches;
    restore_ctx.git_limit = restore_git_limit(ctx.git_limit, restore_list.size());
    std::vector<std::string> args{"-c",
                                  "core.autocrlf=false",
                                  "restore",
                                  "--source=" + checkpoint->object_id,
                                  "--worktree",
                                  "--pathspec-from-file=" + list->string(),
                                  "--pathspec-file-nul"};
    GitOutcome ran = co_await checkpoint_git(restore_ctx, folder, std::move(args), std::nullopt,
                                             /*literal_pathspecs=*/true);
    remove_list(*list);
    if (!ran.ok())
      co_return failed(naming_ref(Error(ErrorKind::Io, checkpoint_git_error_text(ran)),
                                  outcome.before_restore_ref));
    outcome.restored = std::move(restore_list);
  }

  if (!pruned) (void)co_await prune_checkpoints(ctx, folder, prefix, kBeforeRestoreKept);
  if (seq)
    QB_INFO(kTarget, "restore checkpoint at a sequence number", {"project_id", project_id},
            {"seq", *seq}, {"restored", outcome.restored.size()},
            {"deleted", outcome.deleted.size()}, {"kept_added", outcome.kept_added.size()});
  else
    QB_INFO(kTarget, "restore last checkpoint", {"project_id", project_id},
            {"restored", outcome.restored.size()}, {"deleted", outcome.deleted.size()},
            {"kept_added", outcome.kept_added.size()});
  co_return outcome;
}

rt::Task<Result<RestoreOutcome>> run_checkpoint_restore(Registry db, std::string project_id,
                                                        std::optional<std::uint64_t> seq,
                                                        std::vector<ChangedFile> files,
                                                        bool delete_added, RestoreGuards guards,
                                                        bool trace) {
  db::AppPool pool = db::app_pool(*db);
  if (!pool) co_return std::unexpected(db::app_pool_error(db::AppPoolGap::NoPool));
  CO_ASSIGN_OR_RETURN(fs::path root, checkpoint_root_dir());
  CO_ASSIGN_OR_RETURN(fs::path folder, co_await checkpoint_project_folder(*pool, project_id));
  CheckpointContext ctx{.root = root};
  PackGuards pack_guards{.turn_running = guards.turn_running};
  if (guards.take_lease)
    pack_guards.lease_free = [take = guards.take_lease] { return take().has_value(); };
  auto outcome = co_await restore_to_checkpoint(seq, ctx, project_id, folder, std::move(files),
                                                std::move(guards), delete_added);
  // The restore has let the lease go; the objects its snapshot wrote may be
  // packed now.
  if (outcome) pack_loose_objects_when_due(ctx, folder, std::move(pack_guards));
  if (trace) {
    boost::json::object data;
    data["project_id"] = project_id;
    data["seq"] = seq.value_or(0);
    data["decision"] = restore_word_text(outcome ? RestoreWord::Done : outcome.error().word);
    decision_trace::record_decision_trace("checkpoint-restore", std::move(data));
  }
  if (!outcome) co_return std::unexpected(std::move(outcome).error().error);
  co_return std::move(*outcome);
}

}  // namespace qb::time_machine
