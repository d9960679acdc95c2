/*
 * Decides from the present state of a program's configuration how much has to be done to register
 * the tool server, and does it. add_registration first runs the checks that change nothing, then
 * reads the entry's state: a finished entry is left alone, a foreign or unreadable one is refused,
 * and the others are backed up before the first change. A missing or moved entry goes through
 * add_entry, while an incomplete one gets just its missing parts. Once a PreChange exists, each
 * failure goes through roll_back_failed_change, and success is reported only after a read-back.
 */
#include "agents/cli_tools/add.h"

#include <boost/json.hpp>
#include <system_error>

#include "agents/cli_tools/block.h"
#include "agents/cli_tools/codex_approval.h"
#include "agents/cli_tools/config_paths.h"
#include "agents/cli_tools/entry.h"
#include "agents/cli_tools/entry_check.h"
#include "agents/cli_tools/fingerprint.h"
#include "agents/cli_tools/registration.h"

namespace qb::cli_tools {
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace {

constexpr std::string_view kOperation = "add";

// The add command must name exactly our launcher and "--connect" after the server name.
bool add_args_pass_self_check(AgentCli cli, const std::vector<std::string>& args) {
  // Looks only at what follows the first argument equal to the server name and drops each "--".
  // What comes after, say "--", the launcher and "--connect", must shrink to exactly the launcher
  // and "--connect".
  auto name = std::find(args.begin(), args.end(), std::string(kServerName));
  if (name == args.end()) return false;
  std::vector<std::string> rest;
  for (auto it = std::next(name); it != args.end(); ++it) {
    if (*it != "--") rest.push_back(*it);
  }
  if (rest.size() != 2 || rest[1] != "--connect") return false;
  // Rebuilds the entry these arguments should lead to and puts it through check_entry_shape, where
  // a result means a problem.
  bj::object entry;
  entry["command"] = rest[0];
  entry["args"] = bj::array{bj::string(rest[1])};
  return !check_entry_shape(cli, entry);
}

}  // namespace

std::variant<fs::path, RegistrationOutcome> registration_preconditions(
    AgentCli cli, const CliToolsContext& context) {
  if (cli == AgentCli::Cursor) return RegistrationOutcome::refused(RefusalReason::NotSupportedYet);
  auto path = cli_config_path(context, cli);
  if (!path) return RegistrationOutcome::refused(RefusalReason::NotSupportedYet);
  // An `installed` callback that is not set counts as not installed, so it is tested before it is
  // called.
  if (!context.runner.installed || !context.runner.installed(cli)) {
    return RegistrationOutcome::refused(RefusalReason::NotInstalled);
  }
  return *path;
}

// The fingerprint comes first: when the configuration cannot be read, the method ends before it
// creates a backup. The result holds both values, which the read-back and the rollback need later.
std::variant<PreChange, RegistrationOutcome> take_pre_change_backup(AgentCli cli,
                                                                    const CliToolsContext& context,
                                                                    BackupKind kind) {
  auto fingerprint = config_fingerprint(cli, context);
  if (!fingerprint)
    return failed_outcome(Condition::ConfigUnreadable, fingerprint.error().message());
  auto id = take_backup(context.data_dir, cli, kind, cli_config_files(context, cli));
  if (!id) return failed_outcome(Condition::Unexpected, "The backup could not be written.");
  return PreChange{std::move(*fingerprint), std::move(*id)};
}

// Runs the change itself; the caller must already hold the backup in `pre_change`. The order is
// remove (for a repair only), add, Codex approval, instruction block, read-back.
RegistrationOutcome add_entry(AgentCli cli, const CliToolsContext& context,
                              const fs::path& config_path,
                              const std::optional<fs::path>& instructions, bool repair,
                              const PreChange& pre_change) {
  // Each failure below must return through this, or a half-made change would stay in the
  // configuration.
  auto roll_back = [&](RegistrationOutcome failed) {
    return roll_back_failed_change(cli, context, kOperation, pre_change, std::move(failed));
  };
  const EnvPairs env = cli_run_environment(context, cli);
  // Used for the files edited directly here; the program's own commands run without it.
  const WriteGuard guard{cli, context.lock_wait, {}, config_guard_root(context)};
  // Codex refuses a configuration home that does not exist yet; the others
  // make their own. A new folder is private.
  if (!env.empty()) {
    std::error_code ec;
    // create_directory returns true only when it made the folder, so the permissions of an
    // existing one are not touched.
    if (fs::create_directory(config_path.parent_path(), ec))
      fs::permissions(config_path.parent_path(), fs::perms::owner_all, ec);
  }
  // The old entry is taken out before the new one is added. If the add then fails, the rollback
  // has to bring the old entry back.
  if (repair) {
    auto remove = mcp_remove_args(cli);
    if (!remove) return roll_back(failed_outcome(Condition::Unexpected));
    const CliRunOutput out = context.runner.run(cli, *remove, env);
    if (!run_succeeded(out))
      return roll_back(failed_outcome(Condition::AddFailed, cli_failure_text(out)));
  }
  auto add = mcp_add_args(cli, context.launcher.string());
  if (!add) return roll_back(failed_outcome(Condition::Unexpected));
  const CliRunOutput out = context.runner.run(cli, *add, env);
  if (!run_succeeded(out))
    return roll_back(failed_outcome(Condition::AddFailed, cli_failure_text(out)));
  // Runs after the add because it edits the same configuration file the command has just been told
  // to change.
  if (cli == AgentCli::Codex) {
    auto set = set_codex_approval(config_path, guard);
    if (!set) return roll_back(failed_outcome(Condition::AddFailed, set.error().message()));
  }
  if (instructions) {
    auto written = write_instruction_block(*instructions, guard);
    if (!written) return roll_back(failed_outcome(Condition::AddFailed, written.error().message()));
  }
  // A successful exit of the command is not taken as proof: the configuration is read again and
  // checked against the fingerprint from before the change.
  auto read_back = read_back_registration(cli, context, config_path, pre_change.fingerprint);
  if (!read_back)
    return roll_back(failed_outcome(Condition::ReadbackFailed, read_back.error().message()));
  return RegistrationOutcome::of(RegistrationOutcome::Kind::Added);
}

// Returns through `finish` on every path, so each outcome, refusals included, becomes a row
// result.
RegistrationRowResult add_registration(AgentCli cli, const CliToolsContext& context) {
  auto finish = [&](RegistrationOutcome outcome) {
    return finish_row(kOperation, cli, std::move(outcome));
  };
  auto pre = registration_preconditions(cli, context);
  if (auto* refused = std::get_if<RegistrationOutcome>(&pre)) return finish(std::move(*refused));
  const fs::path config_path = std::get<fs::path>(pre);
  const auto instructions = copilot_instructions_path(context, cli);
  // Copilot also needs the instruction file, so a missing path ends the run before anything is
  // changed.
  if (cli == AgentCli::Copilot && !instructions)
    return finish(failed_outcome(Condition::Unexpected));
  // Checked before the state is read and before any backup. add_entry builds the arguments again
  // from the same launcher path.
  auto args = mcp_add_args(cli, context.launcher.string());
  if (!args || !add_args_pass_self_check(cli, *args))
    return finish(failed_outcome(Condition::Unexpected));

  const EntryState state = entry_state(cli, context);
  log_step(kOperation, cli, "pre-read " + to_string(state));
  using K = EntryState::Kind;
  switch (state.kind) {
    case K::Own:
      return finish(RegistrationOutcome::of(RegistrationOutcome::Kind::AlreadyAdded));
    case K::Foreign:
      return finish(failed_outcome(Condition::ForeignEntry));
    case K::Unreadable:
      return finish(failed_outcome(Condition::ConfigUnreadable));
    // These three states need the full add command. Only OwnMoved passes repair as true, which
    // makes add_entry remove the old entry first.
    case K::Absent:
    case K::OrphanBlock:
    case K::OwnMoved: {
      auto backup = take_pre_change_backup(cli, context, BackupKind::PreAdd);
      if (auto* failed = std::get_if<RegistrationOutcome>(&backup))
        return finish(std::move(*failed));
      log_step(kOperation, cli, "backup taken");
      return finish(add_entry(cli, context, config_path, instructions, state.kind == K::OwnMoved,
                              std::get<PreChange>(backup)));
    }
    // The entry itself is in place, so no program command runs; the missing parts are written
    // straight into the files.
    case K::OwnIncomplete: {
      auto backup = take_pre_change_backup(cli, context, BackupKind::PreAdd);
      if (auto* failed = std::get_if<RegistrationOutcome>(&backup))
        return finish(std::move(*failed));
      const PreChange pre_change = std::get<PreChange>(backup);
      log_step(kOperation, cli, "backup taken for a repair");
      // Unlike the lambda of that name in add_entry, this one also finishes the row, because its
      // callers return directly from add_registration.
      auto roll_back = [&](RegistrationOutcome failed) {
        return finish(
            roll_back_failed_change(cli, context, kOperation, pre_change, std::move(failed)));
      };
      const WriteGuard guard{cli, context.lock_wait, {}, config_guard_root(context)};
      for (MissingPart part : state.missing) {
        // Any part other than the Codex approval value is handled as the instruction block, so a
        // new MissingPart needs its own branch here.
        if (part == MissingPart::CodexApprovalValue) {
          auto set = set_codex_approval(config_path, guard);
          if (!set) return roll_back(failed_outcome(Condition::AddFailed, set.error().message()));
        } else if (!instructions) {
          return roll_back(failed_outcome(Condition::AddFailed, "no instruction file"));
        } else if (auto written = write_instruction_block(*instructions, guard); !written) {
          return roll_back(failed_outcome(Condition::AddFailed, written.error().message()));
        }
      }
      auto read_back = read_back_registration(cli, context, config_path, pre_change.fingerprint);
      if (!read_back)
        return roll_back(failed_outcome(Condition::ReadbackFailed, read_back.error().message()));
      return finish(RegistrationOutcome::of(RegistrationOutcome::Kind::Repaired));
    }
  }
  // Reached only when the kind is none of the cases above, since each case returns.
  return finish(failed_outcome(Condition::Unexpected));
}

}  // namespace qb::cli_tools
