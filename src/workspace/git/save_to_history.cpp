/*
 * Commits a chosen list of paths with a message, or refuses with a code the caller can act on.
 * Control runs from checks on the input, through git's current status, to an admission lease held
 * while the identity is checked and the commit is made. Refusals and successes both become a
 * SaveResult, which pairs the answer with its trace. save_to_history does not record that trace;
 * its callers do, and they turn the answer into JSON with save_answer_json.
 */
#include "workspace/git/save_to_history.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <unordered_set>
#include <utility>

#include "core/decision_trace/decision_trace.h"
#include "gsd/admission_lease.h"
#include "history/root_owner/root_owner.h"
#include "projects/git_identity.h"
#include "util/git_cmd/drawer_status.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::workspace_git {

namespace {

namespace fs = std::filesystem;
using git_seam::FailureKind;

constexpr std::size_t kStatusCap = 4 * 1024 * 1024;
constexpr auto kStatusLimit = std::chrono::seconds(30);

// Empty text counts as blank too, since the search finds nothing in either case.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

SaveResult refused(SaveRefusal refusal, std::size_t paths) {
  // The trace reads the refusal's code, so it has to be built before the refusal is moved into the
  // answer.
  SaveTrace trace = save_trace_detail(refusal.error, paths, nullptr);
  return {.answer = std::move(refusal), .trace = std::move(trace)};
}

SaveRefusal refusal(std::string code) {
  return SaveRefusal{.error = std::move(code)};
}

SaveRefusal invalid(std::string reason) {
  return SaveRefusal{.error = "invalid", .reason = std::move(reason)};
}

// Translates a failed commit into the refusal codes used here. Each kind fills only the extra
// fields that belong to it, and the others stay unset and so stay out of the JSON.
SaveRefusal from_engine(git_seam::SeamFailure failed) {
  SaveRefusal out;
  switch (failed.kind) {
    case FailureKind::OperationInProgress:
      out.error = "operationInProgress";
      out.operation = failed.name;
      break;
    case FailureKind::HookFailed:
      out.error = "hookFailed";
      out.hook_tail = std::move(failed.hook_tail);
      break;
    case FailureKind::HeadMoved:
      out.error = "headMoved";
      break;
    case FailureKind::TreeMismatch:
      out.error = "treeMismatch";
      out.extra = std::move(failed.extra);
      break;
    case FailureKind::NothingToSave:
      out.error = "nothingToSave";
      break;
    case FailureKind::TimedOut:
      out.error = "timedOut";
      out.stale_lock = std::move(failed.stale_lock);
      break;
    case FailureKind::Locked:
      out.error = "locked";
      break;
    case FailureKind::EmptyMessage:
      // Shares its code and reason with the blank-message check in save_to_history, so callers
      // handle one case wherever the message is found empty.
      out.error = "invalid";
      out.reason = "emptyMessage";
      break;
    case FailureKind::Failed:
      out.error = "failed";
      break;
  }
  // Carried over for every kind of failure, not just for a moved head.
  out.head_after = std::move(failed.head_after);
  return out;
}

// Keeps an unknown count apart from a count of zero by writing null.
boost::json::value count_or_null(const std::optional<std::uint64_t>& count) {
  return count ? boost::json::value(*count) : boost::json::value(nullptr);
}

boost::json::array texts(const std::vector<std::string>& list) {
  boost::json::array out;
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

}  // namespace

// Sorts a result code into one of three decisions. A stale index still counts as "ok" because the
// commit exists; "timedOut" and "failed" are failures, and any other code is a refusal. The saved
// pointer is null when nothing was committed, and is only read during the call.
SaveTrace save_trace_detail(std::string_view code, std::size_t paths,
                            const git_seam::SeamSaved* saved) {
  SaveTrace trace;
  if (code == "saved" || code == "savedIndexStale")
    trace.decision = "ok";
  else if (code == "timedOut" || code == "failed")
    trace.decision = "failed";
  else
    trace.decision = "refused";
  boost::json::object detail;
  detail["code"] = code;
  detail["paths"] = paths;
  if (saved) {
    detail["indexRefreshed"] = saved->index_refreshed;
    detail["stagedOutsideBefore"] = count_or_null(saved->staged_outside_before);
    detail["stagedOutsideAfter"] = count_or_null(saved->staged_outside_after);
    // Only the fact that there is a post-commit tail is traced; its text goes into the answer
    // alone. It does not alter the decision.
    detail["postCommitFailed"] = saved->post_commit_tail.has_value();
  }
  trace.detail = std::move(detail);
  return trace;
}

// The object has either an "ok" or an "error" key, never both. Optional fields without a value are
// left out instead of being written as null.
boost::json::value save_answer_json(const SaveAnswer& answer) {
  boost::json::object out;
  if (const auto* saved = std::get_if<SavedDto>(&answer)) {
    boost::json::object dto;
    dto["hash"] = saved->hash;
    dto["shortHash"] = saved->short_hash;
    dto["code"] = saved->code;
    if (saved->index_stale_paths) dto["indexStalePaths"] = texts(*saved->index_stale_paths);
    if (saved->post_commit_tail) dto["postCommitTail"] = texts(*saved->post_commit_tail);
    out["ok"] = std::move(dto);
    return out;
  }
  const auto& r = std::get<SaveRefusal>(answer);
  out["error"] = r.error;
  if (r.reason) out["reason"] = *r.reason;
  if (r.hook_tail) out["hookTail"] = texts(*r.hook_tail);
  if (r.extra) out["extra"] = texts(*r.extra);
  if (r.operation) out["operation"] = *r.operation;
  if (r.stale_lock) out["staleLock"] = texts(*r.stale_lock);
  if (r.head_after) out["headAfter"] = *r.head_after;
  return out;
}

// The checks run from cheap to costly, and the lease is taken only once the list of paths is
// final. One unacceptable path refuses the whole save, so a partial selection is never committed.
rt::Task<SaveResult> save_to_history(std::shared_ptr<gsd::GsdAdmission> admission,
                                     std::string project_id, fs::path folder, std::string message,
                                     std::vector<std::string> paths) {
  // Refusals before the list is complete report the number of paths asked for; later results
  // report the number to be committed, which can differ.
  const std::size_t asked = paths.size();
  if (blank(message)) co_return refused(invalid("emptyMessage"), asked);
  if (paths.empty()) co_return refused(invalid("noPaths"), asked);
  // Runs before any git command, so a bad path is turned away without touching the repository.
  for (const std::string& path : paths) {
    if (!git_seam::save_path_ok(path)) co_return refused(invalid("badPath"), asked);
    if (git::is_planning_path(path)) co_return refused(invalid("planningPath"), asked);
  }

  git::DrawerStatus status = co_await git::read_git_status(folder, kStatusCap, kStatusLimit);
  const auto* read = std::get_if<git::GitStatusRead>(&status);
  if (!read) co_return refused(refusal("failed"), asked);
  // An unfinished git operation refuses the save up front, and its name goes into the answer.
  if (read->operation != git::GitOperation::None) {
    SaveRefusal busy = refusal("operationInProgress");
    busy.operation = std::string(git::operation_name(read->operation));
    co_return refused(std::move(busy), asked);
  }

  // The vector keeps the order of the paths and the set drops repeats. Asking for both sides of
  // one rename therefore gives two paths, although each side adds the other.
  std::vector<std::string> save_list;
  std::unordered_set<std::string> listed;
  auto add = [&](const std::string& path) {
    if (listed.insert(path).second) save_list.push_back(path);
  };
  for (const std::string& path : paths) {
    const git::GitEntry* entry = nullptr;
    for (const git::GitEntry& e : read->entries) {
      // Either side of a rename may be named, so both are compared.
      if (e.path == path || e.orig_path == path) {
        entry = &e;
        break;
      }
    }
    // The path is not among the changes git reports now, so the caller's list is out of date.
    if (!entry) co_return refused(refusal("stale"), asked);
    if (entry->planning) co_return refused(invalid("planningPath"), asked);
    if (entry->unmerged) co_return refused(refusal("unmerged"), asked);
    add(path);
    // Both sides of a rename are saved together. For a.txt renamed to b.txt, asking for b.txt also
    // adds a.txt; without it the commit would add the new file and leave the old one in place.
    if (entry->orig_path) {
      const std::string& other = entry->path == path ? *entry->orig_path : entry->path;
      // The other side was not in the caller's list, so it has not been through the path checks
      // above.
      if (git::is_planning_path(other) || !git_seam::save_path_ok(other))
        co_return refused(invalid("planningPath"), asked);
      add(other);
    }
  }

  // Taken now because save_list is moved into the request before the count is last used.
  const std::size_t listed_count = save_list.size();
  // A null admission is treated like a closed one and ends as "leaseRefused".
  auto lease = admission ? gsd::take_admission_lease(admission, project_id)
                         : std::unexpected(gsd::LeaseRefusal::Closed);
  if (!lease) co_return refused(refusal("leaseRefused"), listed_count);
  const bool identity = co_await project::git_identity_present(folder);
  if (!identity) {
    // From here on the lease is held, so this early exit has to give it back itself.
    lease->release();
    co_return refused(refusal("noIdentity"), listed_count);
  }
  git_seam::SaveRequest request{
      .folder = folder, .message = std::move(message), .paths = std::move(save_list)};
  git_seam::SeamOutcome outcome = co_await git_seam::save_through_seam(std::move(request));
  // Released as soon as the commit attempt ends, before the outcome is examined, so success and
  // failure share this line.
  lease->release();

  if (!outcome) co_return refused(from_engine(std::move(outcome.error())), listed_count);
  SavedDto dto{.hash = outcome->commit,
               .short_hash = outcome->short_commit,
               .code = outcome->index_refreshed ? "saved" : "savedIndexStale",
               .post_commit_tail = outcome->post_commit_tail};
  // The commit was made but the index was not refreshed, so the answer names the affected paths
  // alongside the code "savedIndexStale".
  if (!outcome->index_refreshed) dto.index_stale_paths = outcome->index_stale_paths;
  SaveTrace trace = save_trace_detail(dto.code, listed_count, &*outcome);
  co_return SaveResult{.answer = std::move(dto), .trace = std::move(trace)};
}

// Gives an answer in every case it handles: a missing registry, admission or folder becomes the
// code "failed" instead of an error result. The lookup's own message is dropped.
rt::Task<boost::json::value> workspace_save_to_history(
    std::shared_ptr<gsd::GsdAdmission> admission, std::shared_ptr<const db::PoolRegistry> registry,
    std::string project_id, std::string message, std::vector<std::string> paths) {
  std::optional<fs::path> folder;
  if (registry) {
    auto lookup = [project_id](db::PoolHandle pool) {
      return worktree::project_registered_path(std::move(pool), project_id);
    };
    auto found = co_await db::acquire_db_conn_with_backoff(registry, project_id,
                                                           "workspace_save_to_history", lookup);
    if (found) folder = std::move(*found);
  }
  SaveResult result;
  if (!admission || !folder) {
    result = refused(refusal("failed"), paths.size());
  } else {
    result = co_await save_to_history(std::move(admission), project_id, std::move(*folder),
                                      std::move(message), std::move(paths));
  }
  // Both branches arrive here, so a save that could not start is traced as well.
  boost::json::object trace;
  trace["project_id"] = project_id;
  trace["decision"] = result.trace.decision;
  trace["detail"] = result.trace.detail;
  decision_trace::record_decision_trace(kSaveTraceSubtype, std::move(trace));
  co_return save_answer_json(result.answer);
}

}  // namespace qb::workspace_git
