/*
 * Backs the footer's ahead/behind counts and its one-message save of the working tree. The two
 * git_ commands turn a project id into its folder through the registry, then hand over to the _in
 * functions, which need only a folder. The save reads git's status, drops planning paths and
 * passes the rest to save_to_history, which reads the status again under its own checks. The
 * answer and the trace are built side by side, so a save that never starts is recorded like one
 * that does.
 */
#include "workspace/git/quick_commit.h"

#include <boost/json/object.hpp>

#include <charconv>
#include <utility>
#include <vector>

#include "core/decision_trace/decision_trace.h"
#include "history/root_owner/root_owner.h"
#include "util/git_cmd/drawer_status.h"
#include "util/git_cmd/git_runner.h"
#include "util/text.h"
#include "workspace/git/save_to_history.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::workspace_git {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The whole word must be a decimal number that fits 32 bits, otherwise the count is 0: "12" gives
// 12, while "12x", "-1" and "4294967296" give 0.
std::uint32_t count_word(std::string_view word) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc{} || end != word.data() + word.size()) return 0;
  return value;
}

// True for a rename whose old path lies in the planning folder, which the entry's current path
// alone would not show.
bool planning_orig(const std::optional<std::string>& orig) {
  return orig && git::is_planning_path(*orig);
}

rt::Task<Result<fs::path>> project_folder(std::shared_ptr<const db::PoolRegistry> registry,
                                          std::string project_id, std::string job) {
  if (!registry) co_return fail(ErrorKind::Unavailable, "quillbark.db connection not initialized");
  auto lookup = [project_id](db::PoolHandle pool) {
    return worktree::project_registered_path(std::move(pool), project_id);
  };
  co_return co_await db::acquire_db_conn_with_backoff(registry, project_id, job, lookup);
}

}  // namespace

rt::Task<json::value> sync_status_in(fs::path folder) {
  // The three dots compare both sides from their common ancestor. The left count is commits only
  // the upstream has, the right count those only HEAD has.
  process::Command command{.program = "git",
                           .args = {"rev-list", "--left-right", "--count", "@{u}...HEAD"},
                           .cwd = folder};
  auto run = co_await git::run_git(std::move(command), std::chrono::seconds(30));
  // A branch with no upstream makes git exit with an error, so that ordinary state ends here as
  // null.
  if (!run || !run->success()) co_return json::value(nullptr);
  // The words below are views into this string, so it has to stay alive and unchanged until they
  // are parsed.
  const std::string text = valid_utf8(run->stdout_bytes);
  std::vector<std::string_view> words;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \t\r\n");
    words.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  json::object status;
  // Output of "2\t3" reads as behind 2 and ahead 3; a missing word counts as 0.
  status["ahead"] = words.size() > 1 ? count_word(words[1]) : 0u;
  status["behind"] = !words.empty() ? count_word(words[0]) : 0u;
  co_return json::value(std::move(status));
}

rt::Task<json::value> quick_commit_in(std::shared_ptr<gsd::GsdAdmission> admission,
                                      std::string project_id, fs::path folder,
                                      std::string message) {
  SaveAnswer answer;
  SaveTrace trace;
  git::DrawerStatus read = co_await git::read_git_status(folder, 4u << 20, std::chrono::seconds(30));
  const auto* status = std::get_if<git::GitStatusRead>(&read);
  std::vector<std::string> paths;
  if (status) {
    for (const auto& entry : status->entries) {
      // save_to_history refuses the whole list when one path is a planning path, so these are left
      // out first. A rename out of the planning folder is skipped as a whole.
      if (entry.planning || planning_orig(entry.orig_path)) continue;
      paths.push_back(entry.path);
    }
  }
  if (!status) {
    answer = SaveRefusal{.error = "failed"};
    trace = save_trace_detail("failed", 0, nullptr);
  } else if (paths.empty()) {
    answer = SaveRefusal{.error = "nothingToSave"};
    trace = save_trace_detail("nothingToSave", 0, nullptr);
  } else {
    // A path that leaves git's status between the read above and the one inside this call refuses
    // the save as "stale".
    SaveResult saved = co_await save_to_history(std::move(admission), project_id, folder,
                                                std::move(message), std::move(paths));
    answer = std::move(saved.answer);
    trace = std::move(saved.trace);
  }
  // All three branches meet here, so each run leaves one trace, with the paths of an unstarted
  // save counted as 0.
  json::object record;
  record["project_id"] = project_id;
  record["decision"] = trace.decision;
  record["detail"] = trace.detail;
  record["caller"] = "footer";
  decision_trace::record_decision_trace(kSaveTraceSubtype, std::move(record));
  co_return save_answer_json(answer);
}

rt::Task<Result<json::value>> git_sync_status(std::shared_ptr<const db::PoolRegistry> registry,
                                              std::string project_id) {
  CO_ASSIGN_OR_RETURN(fs::path folder,
                      co_await project_folder(std::move(registry), project_id, "git_sync_status"));
  co_return co_await sync_status_in(std::move(folder));
}

rt::Task<Result<json::value>> git_quick_commit(std::shared_ptr<gsd::GsdAdmission> admission,
                                               std::shared_ptr<const db::PoolRegistry> registry,
                                               std::string project_id, std::string message) {
  CO_ASSIGN_OR_RETURN(fs::path folder,
                      co_await project_folder(std::move(registry), project_id, "git_quick_commit"));
  // Ending here or at the folder lookup returns an error instead of a save answer, and leaves no
  // trace because quick_commit_in has not run.
  if (!admission) co_return fail(ErrorKind::Unavailable, "The admission state is not ready.");
  co_return co_await quick_commit_in(std::move(admission), std::move(project_id), std::move(folder),
                                     std::move(message));
}

}  // namespace qb::workspace_git
