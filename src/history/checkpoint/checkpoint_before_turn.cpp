#include "history/checkpoint/checkpoint_before_turn.h"

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>
#include <array>
#include <system_error>
#include <vector>

#include "history/checkpoint/background_pack.h"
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

struct TurnRecordsOf {
  fs::path root{};
  std::string project_id{};
  std::uint64_t seq = 0;
  std::string refname{};
  std::string commit{};
  std::string session_id{};
  std::string first_line{};
  std::string started_at{};
};

Result<void> create_record_folder(const TurnRecordsOf& of) {
  fs::path records = of.root / of.project_id;
  std::error_code ec;
  fs::create_directories(records, ec);
  if (ec)
    return fail(ErrorKind::Io,
                record_write_reason(fmt::format("create {}: {}", records.string(), ec.message())));
  return {};
}

// The record folder, its sweep and the checkpoint record flushed under its
// temporary name.
Result<std::shared_ptr<StagedRecord>> stage_checkpoint_of(const TurnRecordsOf& of) {
  TRY(create_record_folder(of));
  sweep_stale_temporaries(of.root / of.project_id);
  CheckpointRecord checkpoint{.project_id = of.project_id,
                              .seq = of.seq,
                              .refname = of.refname,
                              .checkpoint_sha = of.commit,
                              .started_at = of.started_at};
  auto staged =
      stage_checkpoint_record(checkpoint_record_path(of.root, of.project_id, of.seq), checkpoint);
  if (!staged) return fail(ErrorKind::Io, record_write_reason(staged.error().message()));
  return std::make_shared<StagedRecord>(std::move(*staged));
}

// The turn record flushed under its temporary name (which the sweep spares:
// it carries this process's id).
Result<std::shared_ptr<StagedRecord>> stage_turn_of(const TurnRecordsOf& of) {
  TRY(create_record_folder(of));
  TurnRecord turn{.project_id = of.project_id,
                  .seq = of.seq,
                  .session_id = of.session_id,
                  .checkpoint_sha = of.commit,
                  .first_line = of.first_line,
                  .started_at = of.started_at};
  auto staged = stage_turn_record(turn_record_path(of.root, of.project_id, of.seq), turn);
  if (!staged) return fail(ErrorKind::Io, record_write_reason(staged.error().message()));
  return std::make_shared<StagedRecord>(std::move(*staged));
}

Result<void> place_record(StagedRecord& staged) {
  if (auto placed = staged.place(); !placed)
    return fail(ErrorKind::Io, record_write_reason(placed.error().message()));
  return {};
}

Result<void> write_turn_records(const TurnRecordsOf& of) {
  ASSIGN_OR_RETURN(auto checkpoint, stage_checkpoint_of(of));
  TRY(place_record(*checkpoint));
  ASSIGN_OR_RETURN(auto turn, stage_turn_of(of));
  return place_record(*turn);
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
  using namespace boost::asio::experimental::awaitable_operators;
  auto guard = co_await checkpoint_lock().lock();

  std::error_code ec;
  if (fs::symlink_status(project_path, ec).type() != fs::file_type::directory)
    co_return fail(ErrorKind::Conflict, "The project folder does not exist.");
  CO_ASSIGN_OR_RETURN(RepositoryFacts facts, co_await repository_facts(ctx, project_path));
  // A turn is about to start: a pack under way yields the machine to it.
  stop_background_pack(facts.common_dir);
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
  TurnRecordsOf records{.root = ctx.root,
                        .project_id = project_id,
                        .commit = *commit,
                        .session_id = session_id,
                        .first_line = first_line_120(turn_text)};
  bool named = false;
  if (auto plan = plan_checkpoint_name(facts, prefix, kCheckpointsKept)) {
    // The records are written and flushed while git takes the number; they
    // take their names only once the ref is there, so that they never stand
    // over the records of a checkpoint that took the number first.
    records.seq = plan->seq;
    records.refname = plan->refname;
    records.started_at = now_rfc3339_millis();
    auto stage_checkpoint = [records] { return stage_checkpoint_of(records); };
    auto stage_turn = [records] { return stage_turn_of(records); };
    auto checkpoint_staging = rt::run_blocking(std::move(stage_checkpoint));
    auto turn_staging = rt::run_blocking(std::move(stage_turn));
    auto naming = apply_checkpoint_name(ctx, project_path, prefix, *plan, *commit);
    auto [checkpoint_record, turn_record, taken] =
        co_await (std::move(checkpoint_staging) && std::move(turn_staging) && std::move(naming));
    if (!taken) co_return std::unexpected(std::move(taken).error());
    if (*taken) {
      named = true;
      // The refs the transaction deleted are gone whatever happens to the new
      // records: so are their records.
      remove_records(ctx.root, project_id, plan->pruned);
      if (!checkpoint_record) co_return std::unexpected(std::move(checkpoint_record).error());
      CO_TRY(place_record(**checkpoint_record));
      if (!turn_record) co_return std::unexpected(std::move(turn_record).error());
      CO_TRY(place_record(**turn_record));
    }
  }
  if (!named) {
    CO_ASSIGN_OR_RETURN(auto claimed,
                        co_await checkpoint_name_ref(ctx, project_path, prefix, *commit));
    records.seq = claimed.first;
    records.refname = std::move(claimed.second);
    records.started_at = now_rfc3339_millis();
    CO_TRY(write_turn_records(records));
  }
  const std::uint64_t seq = records.seq;

  register_pending_turn_finish(session_id, PendingTurnFinish{.checkpoint_root = ctx.root,
                                                             .extra_env = ctx.extra_env,
                                                             .project_id = project_id,
                                                             .seq = seq});

  if (!named)
    remove_records(ctx.root, project_id,
                   co_await prune_checkpoints(ctx, project_path, prefix, kCheckpointsKept));
  guard.unlock();

  QB_INFO(kTarget, "checkpoint made before an AI turn", {"project_id", project_id}, {"seq", seq},
          {"session_id", session_id});
  co_return TurnCheckpoint{.project_id = project_id,
                           .checkpoint_sha = std::move(*commit),
                           .refname = std::move(records.refname),
                           .started_at = std::move(records.started_at)};
}

}  // namespace

bool provider_skips_checkpoint(std::string_view provider_id) {
  static constexpr std::array<std::string_view, 1> kSkipping = {"codex"};
  return std::ranges::find(kSkipping, provider_id) != kSkipping.end();
}

rt::AsyncMutex& checkpoint_lock() {
  static rt::AsyncMutex lock;
  return lock;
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
