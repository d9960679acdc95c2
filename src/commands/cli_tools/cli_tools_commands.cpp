/*
 * Runs the cli_tools commands on a blocking thread and logs how each one starts and ends. Every
 * command follows the same path: guarded wraps the work, rt::run_blocking executes it, framed logs
 * a failure and drops its details, and the command turns the missing value into a generic answer.
 * For status that answer is an error; for confirmations and writes it is a successful Result
 * holding a Refused value. The shared CliToolsState is passed to the confirmation and to the
 * writes alike, so all of them work on the same state.
 */
#include "commands/cli_tools/cli_tools_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "log/log.h"
#include "platform/confirm_dialog.h"

namespace qb::commands {

namespace {

namespace ct = cli_tools;

constexpr std::string_view kTarget = "cli_tools";

// A context_source set on the state takes the place of the normal lookup. Called inside each job,
// so the context is resolved afresh for every command and on the blocking thread.
Result<ct::CliToolsContext> command_context(const ct::CliToolsState& state) {
  if (state.context_source) return state.context_source();
  return ct::resolve_cli_tools_context();
}

// The work for a blocking thread, its exceptions turned into a failure.
template <class T, class Work>
auto guarded(Work work) {
  // The returned lambda owns the work and is not mutable, so the work must be callable as const; a
  // job written as a mutable lambda would not compile.
  return [work = std::move(work)]() -> Result<T> {
    try {
      return work();
    } catch (const std::exception& e) {
      return fail(ErrorKind::Internal, std::string("the background task failed: ") + e.what());
    }
  };
}

// A failure of the work is logged under the command's name and answers none.
template <class T>
std::optional<T> framed(std::string_view command, Result<T> done) {
  // The error text goes to the log and no further; callers see only an empty optional and choose
  // their own generic reply.
  if (!done) {
    QB_ERROR(kTarget, fmt::format("cli_tools command: {} FAILED: {}", command, done.error().message()));
    return std::nullopt;
  }
  return std::move(*done);
}

ct::CliToolsWriteResult logged_write(std::string_view command,
                                     std::optional<ct::CliToolsWriteResult> result) {
  if (!result) {
    // Here the work itself failed, as opposed to a refusal it returned, and the front end gets the
    // Unexpected code for it.
    QB_INFO(kTarget, fmt::format("cli_tools command: {} RETURN refused {}", command,
                                 ct::diagnostic_name(ct::WriteRefusal::Unexpected)));
    return ct::write_result::Refused{ct::WriteRefusal::Unexpected};
  }
  if (auto* refused = std::get_if<ct::write_result::Refused>(&*result)) {
    QB_INFO(kTarget, fmt::format("cli_tools command: {} RETURN refused {}", command,
                                 ct::diagnostic_name(refused->code)));
  } else {
    // std::get throws on a mismatch, so a further alternative in the result type would need its
    // own branch before this one.
    const auto& done = std::get<ct::write_result::Done>(*result);
    // Rows can fail one by one while the whole still counts as done: with three rows of which two
    // are ok, the log reads "done ok=2 of 3".
    const auto ok = std::count_if(done.results.begin(), done.results.end(),
                                  [](const ct::RowResultRecord& r) { return r.ok; });
    QB_INFO(kTarget, fmt::format("cli_tools command: {} RETURN done ok={} of {}", command, ok,
                                 done.results.size()));
  }
  return std::move(*result);
}

// The sink owns its channel, because it is moved into a job that runs after the call creating it
// has finished. A failed send is ignored on purpose, so lost progress does not stop the write.
ct::ProgressSink channel_sink(cmd::Channel channel) {
  return [channel = std::move(channel)](const ct::CliToolsProgress& progress) {
    (void)channel.try_send_json(json::to_string(progress));
  };
}

}  // namespace

rt::Task<Result<ct::CliToolsStatus>> cli_tools_status(cmd::State<ct::CliToolsState> state) {
  QB_INFO(kTarget, "cli_tools command: cli_tools_status ENTRY");
  auto shared = state.shared();
  // The job captures the shared handle by value, which keeps the state alive for as long as the
  // blocking thread uses it.
  auto job = guarded<ct::CliToolsStatus>([shared]() -> Result<ct::CliToolsStatus> {
    ASSIGN_OR_RETURN(ct::CliToolsContext context, command_context(*shared));
    return ct::CliToolsStatus{ct::all_cli_rows({}, context), context.dev_build};
  });
  auto status = framed("cli_tools_status", co_await rt::run_blocking(std::move(job)));
  // The real cause was already logged by framed; the caller is told only "unexpected".
  if (!status) co_return fail(ErrorKind::Internal, "unexpected");
  QB_INFO(kTarget, fmt::format("cli_tools command: cli_tools_status RETURN rows={} dev_build={}",
                               status->rows.size(), status->dev_build));
  co_return std::move(*status);
}

rt::Task<Result<ct::CliToolsConfirmation>> cli_tools_request_confirmation(
    cmd::AppHandle app, cmd::State<ct::CliToolsState> state, std::string action,
    std::vector<std::string> clis) {
  // Used for the log line alone: text outside the three actions is logged as "unknown", while the
  // original action still goes to request_confirmation, which gets to judge it.
  const bool known = action == ct::kActionAdd || action == ct::kActionRemove ||
                     action == ct::kActionRestore;
  QB_INFO(kTarget, "cli_tools command: cli_tools_request_confirmation ENTRY action=" +
                       (known ? action : std::string("unknown")));
  // A dialog scripted through the environment wins over the one held in the app state. If neither
  // exists the pointer stays null and is passed on as null.
  std::shared_ptr<platform::ConfirmDialog> dialog = platform::scripted_confirm_dialog_from_env();
  if (!dialog) dialog = app.state().get<platform::ConfirmDialog>();
  auto shared = state.shared();
  auto job = guarded<ct::CliToolsConfirmation>(
      [shared, dialog, action, clis]() -> Result<ct::CliToolsConfirmation> {
        ASSIGN_OR_RETURN(ct::CliToolsContext context, command_context(*shared));
        // The raw dialog pointer is valid here because the job holds its own copy of the
        // shared_ptr until it ends.
        return ct::request_confirmation(context, *shared, dialog.get(), action, clis);
      });
  auto answer = framed("cli_tools_request_confirmation", co_await rt::run_blocking(std::move(job)));
  // A failed job becomes a refusal, so from this line on answer has a value and may be
  // dereferenced.
  if (!answer) answer = ct::confirmation::Refused{ct::ConfirmRefusal::Unexpected};
  if (auto* confirmed = std::get_if<ct::confirmation::Confirmed>(&*answer)) {
    std::string ids;
    // Joins with commas and no leading one: for ids a and b, the first pass adds "a" and the
    // second ",b", giving "a,b".
    for (const auto& id : confirmed->clis) ids += (ids.empty() ? "" : ",") + id;
    QB_INFO(kTarget, "cli_tools command: cli_tools_request_confirmation RETURN confirmed clis=" + ids);
  } else if (std::holds_alternative<ct::confirmation::Declined>(*answer)) {
    QB_INFO(kTarget, "cli_tools command: cli_tools_request_confirmation RETURN declined");
  } else {
    // Reached when the answer is neither Confirmed nor Declined, so it has to be Refused or
    // std::get throws.
    QB_INFO(kTarget, fmt::format("cli_tools command: cli_tools_request_confirmation RETURN refused {}",
                                 ct::diagnostic_name(std::get<ct::confirmation::Refused>(*answer).code)));
  }
  co_return std::move(*answer);
}

rt::Task<Result<ct::CliToolsWriteResult>> cli_tools_add(cmd::State<ct::CliToolsState> state,
                                                        std::vector<std::string> clis,
                                                        std::string token,
                                                        cmd::Channel on_progress) {
  // The entry line records only how many ids came in; neither the ids nor the token is logged
  // here.
  QB_INFO(kTarget, fmt::format("cli_tools command: cli_tools_add ENTRY n={}", clis.size()));
  auto shared = state.shared();
  auto job = guarded<ct::CliToolsWriteResult>(
      [shared, clis, token, sink = channel_sink(on_progress)]() -> Result<ct::CliToolsWriteResult> {
        ASSIGN_OR_RETURN(ct::CliToolsContext context, command_context(*shared));
        // The token is forwarded without being looked at in this function, together with the
        // shared state that the confirmation request also received.
        return ct::run_cli_tools_add(context, *shared, clis, token, sink);
      });
  auto result = framed("cli_tools_add", co_await rt::run_blocking(std::move(job)));
  // logged_write accepts the empty optional too, so this command answers with a value even when
  // the job failed.
  co_return logged_write("cli_tools_add", std::move(result));
}

rt::Task<Result<ct::CliToolsWriteResult>> cli_tools_remove(cmd::State<ct::CliToolsState> state,
                                                           std::string cli, std::string token,
                                                           cmd::Channel on_progress) {
  QB_INFO(kTarget, "cli_tools command: cli_tools_remove ENTRY");
  auto shared = state.shared();
  auto job = guarded<ct::CliToolsWriteResult>(
      [shared, cli, token, sink = channel_sink(on_progress)]() -> Result<ct::CliToolsWriteResult> {
        ASSIGN_OR_RETURN(ct::CliToolsContext context, command_context(*shared));
        // Takes a single id, where cli_tools_add takes a list; the reply type is the same, so the
        // logging and the refusal path are shared.
        return ct::run_cli_tools_remove(context, *shared, cli, token, sink);
      });
  auto result = framed("cli_tools_remove", co_await rt::run_blocking(std::move(job)));
  co_return logged_write("cli_tools_remove", std::move(result));
}

rt::Task<Result<ct::CliToolsWriteResult>> cli_tools_restore(cmd::State<ct::CliToolsState> state,
                                                            std::string cli, std::string backup_id,
                                                            std::string token,
                                                            cmd::Channel on_progress) {
  QB_INFO(kTarget, "cli_tools command: cli_tools_restore ENTRY");
  auto shared = state.shared();
  auto job = guarded<ct::CliToolsWriteResult>(
      [shared, cli, backup_id, token,
       sink = channel_sink(on_progress)]() -> Result<ct::CliToolsWriteResult> {
        ASSIGN_OR_RETURN(ct::CliToolsContext context, command_context(*shared));
        // cli, backup_id and token are all passed in a row as text, so their order must follow
        // run_cli_tools_restore exactly.
        return ct::run_cli_tools_restore(context, *shared, cli, backup_id, token, sink);
      });
  auto result = framed("cli_tools_restore", co_await rt::run_blocking(std::move(job)));
  co_return logged_write("cli_tools_restore", std::move(result));
}

}  // namespace qb::commands
