/*
 * Carries out the add, remove and restore runs on agent programs' registrations and reports their
 * progress. Each run takes the busy flag, checks its input and the confirm token, and only then
 * touches a program, so a refused run changes nothing. The work goes through add_registration,
 * remove_registration or restore_registration, whose outcome becomes a table row, a result record
 * and a last progress event. A removal takes a backup first and puts it back when a later step or
 * check fails. The CLI runner is wrapped for add and remove, so progress follows the commands
 * actually run.
 */
#include "agents/cli_tools/runs.h"

#include <array>
#include <system_error>

#include "agents/cli_tools/add.h"
#include "agents/cli_tools/backup.h"
#include "agents/cli_tools/block.h"
#include "agents/cli_tools/config_edit.h"
#include "agents/cli_tools/config_paths.h"
#include "agents/cli_tools/confirm.h"
#include "agents/cli_tools/entry.h"
#include "agents/cli_tools/fingerprint.h"
#include "agents/cli_tools/registration.h"
#include "agents/cli_tools/restore.h"
#include "agents/cli_tools/safe_file.h"
#include "util/text.h"

namespace qb::cli_tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRemove = "remove";
constexpr std::string_view kRestore = "restore";

// None when the program has no config file labels; the progress event then names no file.
std::optional<std::string> first_label(AgentCli cli) {
  auto labels = config_file_labels(cli);
  if (labels.empty()) return std::nullopt;
  return std::string(labels.front());
}

// An empty sink is allowed and drops the event, so callers need not test for one.
void send(const ProgressSink& sink, AgentCli cli, ProgressStep step,
          std::optional<std::string> file, std::uint32_t index, std::uint32_t total) {
  if (sink) sink(CliToolsProgress{std::string(cli_id(cli)), step, std::move(file), index, total});
}

// Holds the busy flag for one run: released on every way out.
class BusyHold {
 public:
  explicit BusyHold(CliToolsState& state) : state_(state), held_(state.try_mark_busy()) {}
  ~BusyHold() {
    // Only the holder that set the flag clears it; a run refused as busy must not release the flag
    // of the run still going.
    if (held_) state_.clear_busy();
  }
  // A copy would clear the flag a second time, perhaps while another run holds it.
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;
  bool held() const noexcept { return held_; }

 private:
  CliToolsState& state_;
  bool held_;
};

write_result::Refused refused(WriteRefusal code) { return write_result::Refused{code}; }

// Puts the removal's backup back. No copy of the failed state is kept: it
// would be the newest backup, and Restore would then offer the half removal in
// place of the files as they were.
RegistrationOutcome roll_back_removal(AgentCli cli, const CliToolsContext& context,
                                      const std::string& backup_id, RegistrationOutcome failed) {
  if (restore_backup(cli, context, backup_id)) {
    log_step(kRemove, cli, "rolled back");
    return failed;
  }
  log_step(kRemove, cli, "rollback failed");
  // Only the code changes; the text of the first failure stays, so the user still learns what went
  // wrong with the removal.
  if (failed.reason) failed.reason->code = Condition::RollbackFailed;
  return failed;
}

// Absent or without the block: the block is gone.
bool block_gone(const fs::path& path) {
  auto present = managed_block_present(path);
  return present && !*present;
}

// The config has no entry of ours here, so the agent program is not run, and only the instructions
// file is backed up and edited.
RegistrationOutcome remove_orphan_block(AgentCli cli, const CliToolsContext& context) {
  const auto instructions = copilot_instructions_path(context, cli);
  if (!instructions) return RegistrationOutcome::of(RegistrationOutcome::Kind::NotAdded);
  auto id = take_backup(context.data_dir, cli, BackupKind::PreRemove, {*instructions});
  if (!id) return failed_outcome(Condition::Unexpected, "The backup could not be written.");
  log_step(kRemove, cli, "backup taken for an orphan block");
  const WriteGuard guard{cli, context.lock_wait, {}, config_guard_root(context)};
  if (auto removed = remove_instruction_block(*instructions, guard); !removed)
    return roll_back_removal(cli, context, *id,
                             failed_outcome(Condition::RemoveFailed, removed.error().message()));
  // False because no remove command ran: an empty instructions file may go, but the config file is
  // left alone.
  remove_created_files_left_empty(cli, context, false);
  // Success is reported as NotAdded rather than Removed, since there was no registration to
  // remove.
  if (block_gone(*instructions)) return RegistrationOutcome::of(RegistrationOutcome::Kind::NotAdded);
  return roll_back_removal(cli, context, *id,
                           failed_outcome(Condition::RemoveFailed, "The managed block is still there."));
}

// Takes the backup, runs the program's own remove command, takes out the instruction block, then
// checks the result from the files. From the command onwards every failure goes through roll_back,
// because something may already have changed.
RegistrationOutcome remove_entry(AgentCli cli, const CliToolsContext& context,
                                 const fs::path& config_path) {
  auto pre = take_pre_change_backup(cli, context, BackupKind::PreRemove);
  if (auto* failed = std::get_if<RegistrationOutcome>(&pre)) {
    // An unreadable config is reported by its code alone, without the text the backup step
    // attached.
    if (failed->reason && failed->reason->code == Condition::ConfigUnreadable)
      return failed_outcome(Condition::ConfigUnreadable);
    return *failed;
  }
  const PreChange& pre_change = std::get<PreChange>(pre);
  log_step(kRemove, cli, "backup taken");
  auto roll_back = [&](std::string_view text) {
    return roll_back_removal(cli, context, pre_change.backup_id,
                             failed_outcome(Condition::RemoveFailed, text));
  };
  auto args = mcp_remove_args(cli);
  // Nothing has been changed yet, so this returns without a rollback.
  if (!args) return failed_outcome(Condition::Unexpected);
  const CliRunOutput out = context.runner.run(cli, *args, cli_run_environment(context, cli));
  // A command that failed or timed out may still have written part of its change, so the backup
  // goes back here too.
  if (!run_succeeded(out)) return roll_back(cli_failure_text(out));
  const auto instructions = copilot_instructions_path(context, cli);
  // Only some programs have an instructions file; for the others this step and the block check
  // below are skipped.
  if (instructions) {
    const WriteGuard guard{cli, context.lock_wait, {}, config_guard_root(context)};
    if (auto removed = remove_instruction_block(*instructions, guard); !removed)
      return roll_back(removed.error().message());
  }
  // Comes before the checks, so they judge the files in their final state.
  remove_created_files_left_empty(cli, context, true);
  auto entry = read_tool_server_entry(cli, config_path);
  // An entry that cannot be read fails the removal just like one that is still there.
  if (!entry || entry->has_value()) return roll_back("The config still holds a quillbark entry.");
  if (instructions && !block_gone(*instructions)) return roll_back("The managed block is still there.");
  auto after = config_fingerprint(cli, context);
  // The remove command rewrites the file itself, so an exit code of 0 does not show that the rest
  // was kept; the fingerprint has to match the one taken before the change.
  if (!after || *after != pre_change.fingerprint)
    return roll_back("Another change was made to the file during the remove.");
  return RegistrationOutcome::of(RegistrationOutcome::Kind::Removed);
}

// The configuration file holds nothing once our entry (and a servers table
// it leaves empty) is out, and no entry reads back.
bool config_left_empty(AgentCli cli, const fs::path& path) {
  auto doc = load_config_as_json(cli, path);
  // A missing or unreadable file is not called empty, so doubt never leads to a delete.
  if (!doc || !*doc) return false;
  auto rest = strip_own_entry(cli, *doc);
  if (!rest || !rest->empty()) return false;
  auto entry = read_tool_server_entry(cli, path);
  return entry && !entry->has_value();
}

// White space alone counts as empty; a missing or unreadable file does not.
bool text_left_empty(const fs::path& path) {
  auto text = read_config_text(path);
  return text && *text && trim_white_space(**text).empty();
}


// Works on a copy, so the caller's context keeps its plain runner and the next program in a list
// does not report through this one's wrapper.
CliToolsContext with_progress(const CliToolsContext& context, AgentCli cli,
                              const ProgressSink& sink, std::uint32_t index, std::uint32_t total) {
  CliToolsContext copy = context;
  copy.runner = progress_runner(context.runner, cli, sink, index, total);
  return copy;
}

// Shared end of the runs that handle one program: the outcome is logged, turned into a row and a
// record, and announced as item 0 of 1. The event is sent before the record is moved into the
// answer.
write_result::Done finish_single(std::string_view operation, AgentCli cli,
                                 RegistrationOutcome outcome, const CliToolsContext& context,
                                 const ProgressSink& progress) {
  finish_row(operation, cli, outcome);
  CliToolsRow row = finish_cli_row(cli, outcome, context);
  RowResultRecord result = row_result_record(cli, outcome);
  send(progress, cli, result.ok ? ProgressStep::Done : ProgressStep::Failed, std::nullopt, 0, 1);
  return write_result::Done{all_cli_rows({std::move(row)}, context), {std::move(result)}};
}

}  // namespace

// Wraps a runner so that progress follows its commands, judged by the second argument. For "mcp
// add ..." it sends Writing, runs the command and sends Checking if the exit code was 0; "mcp
// remove ..." sends only Writing; "mcp get ..." sends nothing.
CliRunner progress_runner(CliRunner inner, AgentCli cli, ProgressSink sink, std::uint32_t index,
                          std::uint32_t total) {
  CliRunner out;
  // Must be copied before the next statement moves inner into the lambda.
  out.installed = inner.installed;
  out.run = [inner = std::move(inner), cli, sink = std::move(sink), index, total](
                AgentCli program, const std::vector<std::string>& args, const EnvPairs& env) {
    const bool changes = args.size() >= 2 && (args[1] == "add" || args[1] == "remove");
    if (changes) send(sink, cli, ProgressStep::Writing, std::nullopt, index, total);
    CliRunOutput output = inner.run(program, args, env);
    if (args.size() >= 2 && args[1] == "add" && output.has_code && output.code == 0)
      send(sink, cli, ProgressStep::Checking, std::nullopt, index, total);
    return output;
  };
  return out;
}

// The names are looked up by enum value, so their order has to follow WriteRefusal; a new value
// needs a name here, or the index runs past the array.
std::string_view diagnostic_name(WriteRefusal refusal) noexcept {
  static constexpr std::array<std::string_view, 5> kNames = {"Busy", "TokenInvalid",
                                                             "BackupChanged", "DevBuild",
                                                             "Unexpected"};
  return kNames[static_cast<std::size_t>(refusal)];
}

RowResultRecord row_result_record(AgentCli cli, const RegistrationOutcome& outcome) {
  const CliToolsRowResult result = row_result(cli, outcome);
  RowResultRecord out{.agent_id = result.agent_id, .ok = result.success};
  // The reason is the condition's name and is left out when the outcome carries no code.
  if (result.code) out.reason = std::string(to_string(static_cast<Condition>(*result.code)));
  return out;
}

// Refusals come in a fixed order: busy, development build, unknown program, token. None of them
// starts a backup or a command.
CliToolsWriteResult run_cli_tools_add(const CliToolsContext& context, CliToolsState& state,
                                      const std::vector<std::string>& clis,
                                      std::string_view token, const ProgressSink& progress) {
  BusyHold busy(state);
  if (!busy.held()) return refused(WriteRefusal::Busy);
  if (context.dev_build) return refused(WriteRefusal::DevBuild);
  auto chosen = parse_cli_list(clis);
  if (!chosen) return refused(WriteRefusal::TokenInvalid);
  // The scope text is built from the parsed list, so the token is checked against the programs
  // this run would really change.
  if (!take_confirm_token(state, token, kActionAdd, add_scope_text(*chosen)))
    return refused(WriteRefusal::TokenInvalid);
  const auto total = static_cast<std::uint32_t>(chosen->size());
  std::vector<CliToolsRow> rows;
  std::vector<RowResultRecord> results;
  // A program that fails does not stop the ones after it; each chosen program gets its own row,
  // result and closing event.
  for (std::uint32_t index = 0; index < total; ++index) {
    const AgentCli cli = (*chosen)[index];
    send(progress, cli, ProgressStep::BackingUp, first_label(cli), index, total);
    const RegistrationRowResult done =
        add_registration(cli, with_progress(context, cli, progress, index, total));
    rows.push_back(finish_cli_row(cli, done.outcome, context));
    results.push_back(row_result_record(cli, done.outcome));
    send(progress, cli, results.back().ok ? ProgressStep::Done : ProgressStep::Failed,
         first_label(cli), index, total);
  }
  return write_result::Done{all_cli_rows(rows, context), std::move(results)};
}

// Reads the present state before acting and lets it choose the way: nothing to do, a refusal to
// touch the file, the block alone, or the full removal.
RegistrationOutcome remove_registration(AgentCli cli, const CliToolsContext& context) {
  auto pre = registration_preconditions(cli, context);
  if (auto* refusal = std::get_if<RegistrationOutcome>(&pre)) return *refusal;
  const fs::path config_path = std::get<fs::path>(pre);
  const EntryState state = entry_state(cli, context);
  log_step(kRemove, cli, "pre-read " + to_string(state));
  using K = EntryState::Kind;
  // There is no default case, so a compiler can warn when a new kind is not handled.
  switch (state.kind) {
    case K::Absent:
      return RegistrationOutcome::of(RegistrationOutcome::Kind::NotAdded);
    // An entry under our name that is not ours is never removed.
    case K::Foreign:
      return failed_outcome(Condition::ForeignEntry);
    case K::Unreadable:
      return failed_outcome(Condition::ConfigUnreadable);
    case K::OrphanBlock:
      return remove_orphan_block(cli, context);
    // A complete, incomplete or moved entry is still ours, and all three take the full removal.
    case K::Own:
    case K::OwnIncomplete:
    case K::OwnMoved:
      break;
  }
  return remove_entry(cli, context, config_path);
}

CliToolsWriteResult run_cli_tools_remove(const CliToolsContext& context, CliToolsState& state,
                                         std::string_view cli_text, std::string_view token,
                                         const ProgressSink& progress) {
  BusyHold busy(state);
  if (!busy.held()) return refused(WriteRefusal::Busy);
  auto cli = parse_cli_id(cli_text);
  // Text that names no known program gets the same answer as a bad token.
  if (!cli) return refused(WriteRefusal::TokenInvalid);
  if (!take_confirm_token(state, token, kActionRemove, remove_scope_text(*cli)))
    return refused(WriteRefusal::TokenInvalid);
  send(progress, *cli, ProgressStep::BackingUp, first_label(*cli), 0, 1);
  RegistrationOutcome outcome =
      remove_registration(*cli, with_progress(context, *cli, progress, 0, 1));
  return finish_single(kRemove, *cli, std::move(outcome), context, progress);
}

// Puts back the first backup in the list and no other. The order matters: the id is compared
// before the pre-restore backup is taken, since that adds a backup to the list.
RegistrationOutcome restore_registration(AgentCli cli, const CliToolsContext& context,
                                         std::string_view backup_id) {
  if (cli == AgentCli::Cursor || !cli_config_path(context, cli))
    return RegistrationOutcome::refused(RefusalReason::NotSupportedYet);
  const auto backups = list_backups(context.data_dir, cli);
  if (backups.empty()) return RegistrationOutcome::refused(RefusalReason::NoBackup);
  // The id comes from the caller's earlier view of the list; if another backup has taken first
  // place since then, the restore is refused rather than run with a different one.
  if (backups.front().id != backup_id)
    return RegistrationOutcome::refused(RefusalReason::BackupChanged);
  const auto files = cli_config_files(context, cli);
  // restore_backup verifies again, but checking here keeps a damaged backup from causing a
  // needless pre-restore copy.
  if (!verify_backup(context.data_dir, cli, backup_id, files))
    return failed_outcome(Condition::Unexpected, "The backup could not be checked.");
  // Without a copy of the present files nothing is put back, so the state being replaced is always
  // kept.
  if (!take_backup(context.data_dir, cli, BackupKind::PreRestore, files))
    return failed_outcome(Condition::Unexpected, "The backup could not be written.");
  log_step(kRestore, cli, "pre-restore backup taken");
  auto restored = restore_backup(cli, context, backup_id);
  if (restored) return RegistrationOutcome::of(RegistrationOutcome::Kind::Restored);
  // For this kind the error text is a file name, which gives messages such as ".claude.json could
  // not be written."
  if (restored.error().kind == RestoreError::Kind::WriteFailed)
    return failed_outcome(Condition::RollbackFailed, restored.error().text + " could not be written.");
  return failed_outcome(Condition::Unexpected, "The backup could not be put back.");
}

CliToolsWriteResult run_cli_tools_restore(const CliToolsContext& context, CliToolsState& state,
                                          std::string_view cli_text, std::string_view backup_id,
                                          std::string_view token, const ProgressSink& progress) {
  BusyHold busy(state);
  if (!busy.held()) return refused(WriteRefusal::Busy);
  auto cli = parse_cli_id(cli_text);
  if (!cli) return refused(WriteRefusal::TokenInvalid);
  if (!take_confirm_token(state, token, kActionRestore, restore_scope_text(*cli, backup_id)))
    return refused(WriteRefusal::TokenInvalid);
  send(progress, *cli, ProgressStep::BackingUp, first_label(*cli), 0, 1);
  RegistrationOutcome outcome = restore_registration(*cli, context, backup_id);
  // A changed backup refuses the whole run instead of giving a result row. The outcome is still
  // logged, and the sink still gets a Failed event to close the BackingUp one sent above.
  if (outcome.refusal == RefusalReason::BackupChanged) {
    finish_row(kRestore, *cli, outcome);
    (void)finish_cli_row(*cli, outcome, context);
    send(progress, *cli, ProgressStep::Failed, std::nullopt, 0, 1);
    return refused(WriteRefusal::BackupChanged);
  }
  return finish_single(kRestore, *cli, std::move(outcome), context, progress);
}

// Deletes the config or instructions file when some backup shows it was once absent and it now
// holds nothing of the user's. Every listed backup is searched, not just the latest, because the
// file may have been created several changes ago.
void remove_created_files_left_empty(AgentCli cli, const CliToolsContext& context,
                                     bool after_remove_command) {
  const auto config = cli_config_path(context, cli);
  const auto instructions = copilot_instructions_path(context, cli);
  const fs::path root = config_guard_root(context);
  for (const BackupListing& backup : list_backups(context.data_dir, cli)) {
    for (const BackupFileRecord& file : backup.record.files) {
      if (!file.absent) continue;
      const fs::path path(file.source_path);
      const bool is_note = instructions && path == *instructions;
      const bool is_config = config && path == *config;
      // Backups can name other paths, for instance when the config location has moved since; only
      // the two files in use now are considered.
      if (!is_note && !is_config) continue;
      std::error_code ec;
      // symlink_status does not follow links, so a dangling link counts as present. A path that an
      // earlier backup in this loop already led to deleting is skipped here.
      if (!fs::exists(fs::symlink_status(path, ec))) continue;
      // The config file qualifies only after the program's own remove command has run; the
      // instructions file does whenever it is blank.
      const bool empty = is_note ? text_left_empty(path)
                                 : after_remove_command && config_left_empty(cli, path);
      if (!empty || !check_config_target(path, root)) continue;
      // The error is ignored: a file that cannot be deleted stays behind empty, and the caller's
      // own checks decide the outcome.
      fs::remove(path, ec);
    }
  }
}

}  // namespace qb::cli_tools
