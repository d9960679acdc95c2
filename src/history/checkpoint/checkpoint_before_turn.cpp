#include "history/checkpoint/checkpoint_before_turn.h"

#include <unistd.h>

#include <fmt/format.h>
#include <array>
#include <system_error>
#include <vector>

#include "history/checkpoint/checkpoint_git.h"
#include "history/checkpoint/records.h"
#include "history/checkpoint/repository_facts.h"
#include "log/log.h"
#include "util/rt/async_mutex.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete in this file's checkpoint
// coroutine; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::time_machine {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::time_machine::checkpoint";

rt::AsyncMutex& checkpoint_lock() {
  static rt::AsyncMutex lock;
  return lock;
}

Error blocked(std::string_view reason, ErrorKind kind = ErrorKind::Conflict) {
  return Error(kind, ErrorCode::CheckpointFailed, checkpoint_blocked_text(reason));
}

std::string record_write_reason(std::string_view detail_source) {
  return fmt::format("Quillbark could not write the turn record ({}).",
                     git_error_detail(detail_source));
}

// Temporary record files of other processes (or of no process) are left-overs
// of an interrupted write; ours may still be in flight.
void sweep_stale_temporaries(const fs::path& folder) {
  const std::string own_pid = std::to_string(::getpid());
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".tmp")) continue;
    std::string_view stem(name);
    stem.remove_suffix(4);
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
      auto dot = stem.find('.', start);
      pieces.push_back(stem.substr(start, dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    std::optional<std::string_view> writer;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      if (pieces[i] == "json") {
        writer = pieces[i + 1];
        break;
      }
    }
    if (!writer || *writer != own_pid) {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
  }
}

// The record folder, its sweep and the two records of a new checkpoint.
Result<void> write_turn_records(const fs::path& root, const std::string& project_id,
                                std::uint64_t seq, const std::string& refname,
                                const std::string& commit, const std::string& session_id,
                                std::string first_line, const std::string& started_at) {
  fs::path records = root / project_id;
  std::error_code ec;
  fs::create_directories(records, ec);
  if (ec)
    return fail(ErrorKind::Io,
                record_write_reason(fmt::format("create {}: {}", records.string(), ec.message())));
  sweep_stale_temporaries(records);

  CheckpointRecord checkpoint{.project_id = project_id,
                              .seq = seq,
                              .refname = refname,
                              .checkpoint_sha = commit,
                              .started_at = started_at};
  if (auto wrote =
          write_checkpoint_record(checkpoint_record_path(root, project_id, seq), checkpoint);
      !wrote)
    return fail(ErrorKind::Io, record_write_reason(wrote.error().message()));
  TurnRecord turn{.project_id = project_id,
                  .seq = seq,
                  .session_id = session_id,
                  .checkpoint_sha = commit,
                  .first_line = std::move(first_line),
                  .started_at = started_at};
  if (auto wrote = write_turn_record(turn_record_path(root, project_id, seq), turn); !wrote)
    return fail(ErrorKind::Io, record_write_reason(wrote.error().message()));
  return {};
}

// A git step that failed in a folder without a commit is refused with the
// sentence for that; any other failure keeps its own text.
rt::Task<Error> explained(CheckpointContext ctx, fs::path folder, Error error) {
  auto head = co_await checkpoint_repo_head(ctx, folder);
  co_return head ? std::move(error) : std::move(head).error();
}

void remove_records(const fs::path& root, const std::string& project_id,
                    const std::vector<std::uint64_t>& seqs) {
  for (std::uint64_t seq : seqs) {
    std::error_code ignored;
    fs::remove(turn_record_path(root, project_id, seq), ignored);
    fs::remove(checkpoint_record_path(root, project_id, seq), ignored);
  }
}

// Four git processes once the repository's facts are known: add, write-tree,
// commit-tree and one update-ref that names the checkpoint and prunes the
// oldest. The checks git would make first are read from the repository's
// files, and git is asked only where they do not tell.
rt::Task<Result<TurnCheckpoint>> make_checkpoint(CheckpointContext ctx, std::string project_id,
                                                 fs::path project_path, std::string session_id,
                                                 std::string turn_text) {
  auto guard = co_await checkpoint_lock().lock();

  std::error_code ec;
  if (fs::symlink_status(project_path, ec).type() != fs::file_type::directory)
    co_return fail(ErrorKind::Conflict, "The project folder does not exist.");
  CO_ASSIGN_OR_RETURN(RepositoryFacts facts, co_await repository_facts(ctx, project_path));
  if (!head_has_a_commit(facts)) {
    CO_ASSIGN_OR_RETURN(std::ignore, co_await checkpoint_repo_head(ctx, project_path));
  }
  auto tree = co_await checkpoint_tree_kept_with(ctx, project_path, project_id, facts);
  if (!tree) co_return std::unexpected(co_await explained(ctx, project_path, tree.error()));
  auto commit = co_await checkpoint_commit(
      ctx, project_path, *tree, "HEAD",
      fmt::format("quillbark checkpoint before an AI turn (project {})", project_id));
  if (!commit) co_return std::unexpected(co_await explained(ctx, project_path, commit.error()));

  const std::string prefix = checkpoint_ref_prefix(project_id);
  CO_ASSIGN_OR_RETURN(auto named, co_await checkpoint_name_and_prune(
                                      ctx, project_path, facts, prefix, *commit, kCheckpointsKept));
  const bool pruned_already = named.has_value();
  if (!named) {
    CO_ASSIGN_OR_RETURN(auto claimed,
                        co_await checkpoint_name_ref(ctx, project_path, prefix, *commit));
    named = NamedCheckpoint{.seq = claimed.first, .refname = std::move(claimed.second)};
  }
  const std::uint64_t seq = named->seq;
  std::string started_at = now_rfc3339_millis();

  auto written = write_turn_records(ctx.root, project_id, seq, named->refname, *commit, session_id,
                                    first_line_120(turn_text), started_at);
  // The refs the transaction deleted are gone whatever happens to the new
  // records: so are their records.
  if (pruned_already) remove_records(ctx.root, project_id, named->pruned);
  CO_TRY(std::move(written));

  register_pending_turn_finish(session_id, PendingTurnFinish{.checkpoint_root = ctx.root,
                                                             .extra_env = ctx.extra_env,
                                                             .project_id = project_id,
                                                             .seq = seq});

  if (!pruned_already)
    remove_records(ctx.root, project_id,
                   co_await prune_checkpoints(ctx, project_path, prefix, kCheckpointsKept));
  guard.unlock();

  QB_INFO(kTarget, "checkpoint made before an AI turn", {"project_id", project_id}, {"seq", seq},
          {"session_id", session_id});
  co_return TurnCheckpoint{.project_id = project_id,
                           .checkpoint_sha = std::move(*commit),
                           .refname = std::move(named->refname),
                           .started_at = std::move(started_at)};
}

}  // namespace

bool provider_skips_checkpoint(std::string_view provider_id) {
  static constexpr std::array<std::string_view, 1> kSkipping = {"codex"};
  return std::ranges::find(kSkipping, provider_id) != kSkipping.end();
}

std::string checkpoint_blocked_text(std::string_view reason) {
  return fmt::format(
      "Quillbark could not make a restore point before this AI turn, so the turn did not start. "
      "{} If this folder has no git history yet, run git init and make one commit, then send "
      "again.",
      reason);
}

rt::Task<Result<TurnCheckpoint>> checkpoint_before_turn(std::optional<std::string> project_id,
                                                        fs::path project_path,
                                                        std::string session_id,
                                                        std::string turn_text) {
  auto root = checkpoint_root_dir();
  if (!root) co_return std::unexpected(blocked(root.error().message(), root.error().kind()));
  CheckpointContext ctx{.root = std::move(*root)};

  Result<TurnCheckpoint> made =
      fail(ErrorKind::InvalidInput, "This chat is not linked to a Quillbark project.");
  if (project_id) {
    if (auto named = check_restore_point_name(*project_id); !named)
      made = std::unexpected(std::move(named).error());
    else
      made = co_await make_checkpoint(ctx, *project_id, project_path, session_id, turn_text);
  }
  if (made) co_return made;
  const std::string& reason = made.error().message();
  QB_WARN(kTarget, "checkpoint failed; the AI turn is blocked (D-43)", {"session_id", session_id},
          {"reason", reason});
  co_return std::unexpected(blocked(reason, made.error().kind()));
}

rt::Task<void> finish_session_turn(std::string session_id) {
  auto pending = take_pending_turn_finish(session_id);
  if (!pending) co_return;
  auto job = [turn = std::move(*pending), session_id] { finish_turn_records(turn, session_id); };
  co_await rt::run_blocking(std::move(job));
}

}  // namespace qb::time_machine
