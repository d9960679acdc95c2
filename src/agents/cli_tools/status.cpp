/*
 * Builds the status rows from what is on disk now and resolves the paths the registration commands
 * use. A row combines the installed check, the state of the program's entry and its backups; after
 * a run, a failure is laid over the fresh row. Path resolution takes its inputs as a
 * ContextSources value, so its decisions depend on that value and not directly on the environment.
 */
#include "agents/cli_tools/status.h"

#include <algorithm>

#include "agents/cli_tools/backup.h"
#include "agents/cli_tools/entry.h"
#include "agents/cli_tools/launcher.h"
#include "build_flavour.h"
#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/env/env.h"

namespace qb::cli_tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "cli_tools";

// `missing` stays unset for an empty list, so the field is left out of the JSON instead of
// appearing as an empty array.
CliToolsReason reason_of(std::string_view code, std::vector<MissingPart> missing = {}) {
  CliToolsReason reason{.code = std::string(code)};
  if (!missing.empty()) {
    reason.missing.emplace();
    for (MissingPart part : missing) reason.missing->emplace_back(to_string(part));
  }
  return reason;
}

}  // namespace

// The files, condition and backup are filled in before the installed check, so a "notInstalled"
// row still carries them and a backup stays visible after the program is gone. The Cursor row
// returns earlier with just its id, name and state.
CliToolsRow build_status_row(AgentCli cli, const CliToolsContext& context) {
  CliToolsRow row{.agent_id = std::string(cli_id(cli)), .name = std::string(display_name(cli))};
  if (cli == AgentCli::Cursor) {
    row.state = "notSupported";
    return row;
  }
  for (std::string_view label : config_file_labels(cli)) row.files.emplace_back(label);
  if (auto note = condition_note(cli)) row.condition = std::string(*note);
  // `installed` may be an unset function; the first test avoids calling it then, and the program
  // counts as not installed.
  const bool installed = context.runner.installed && context.runner.installed(cli);
  const EntryState state = entry_state(cli, context);
  const auto backups = list_backups(context.data_dir, cli);
  if (!backups.empty()) {
    // Relies on list_backups putting the newest backup first. The time and the id come from the
    // same entry and must stay a pair.
    row.backup_at = backups.front().record.created_at;
    row.backup_id = backups.front().id;
  }
  if (!installed) {
    row.state = "notInstalled";
    return row;
  }
  using K = EntryState::Kind;
  // There is no default case: a new kind needs its own case here, or the row goes out with an
  // empty state.
  switch (state.kind) {
    case K::Absent:
      row.state = "notAdded";
      break;
    case K::Own:
      row.state = "added";
      break;
    case K::OwnIncomplete:
      row.state = "needsAttention";
      row.reason = reason_of(to_string(Condition::Incomplete), state.missing);
      break;
    case K::OrphanBlock:
      row.state = "needsAttention";
      row.reason = reason_of(to_string(Condition::OrphanBlock));
      break;
    case K::OwnMoved:
      row.state = "needsAttention";
      row.reason = reason_of(to_string(Condition::LauncherMoved));
      break;
    case K::Foreign:
      row.state = "needsAttention";
      row.reason = reason_of(to_string(Condition::ForeignEntry));
      break;
    case K::Unreadable:
      row.state = "needsAttention";
      row.reason = reason_of(to_string(Condition::ConfigUnreadable));
      break;
  }
  return row;
}

CliToolsRow finish_cli_row(AgentCli cli, const RegistrationOutcome& outcome,
                           const CliToolsContext& context) {
  CliToolsRow row = build_status_row(cli, context);
  // Other outcomes leave the fresh row as it is. A failure replaces the state and the whole
  // reason, including any `missing` parts just read, while the files and backup fields stay fresh.
  if (outcome.kind == RegistrationOutcome::Kind::Failed && outcome.reason) {
    row.state = "needsAttention";
    row.reason = CliToolsReason{.code = std::string(to_string(outcome.reason->code)),
                                .cli_text = outcome.reason->cli_text};
  }
  return row;
}

// A run's row is kept because rebuilding it would lose the failure reason, which is not on disk.
// The order follows kAgentClis, not the order of the run; if a program appears twice in
// `run_rows`, its first row is used.
std::vector<CliToolsRow> all_cli_rows(const std::vector<CliToolsRow>& run_rows,
                                      const CliToolsContext& context) {
  std::vector<CliToolsRow> rows;
  for (AgentCli cli : kAgentClis) {
    const auto id = cli_id(cli);
    const auto touched = std::find_if(run_rows.begin(), run_rows.end(),
                                      [&](const CliToolsRow& row) { return row.agent_id == id; });
    rows.push_back(touched != run_rows.end() ? *touched : build_status_row(cli, context));
  }
  return rows;
}

Result<CliToolsPaths> resolve_cli_tools_paths(const ContextSources& sources) {
  // The order decides which error is reported when several sources failed: the launcher first,
  // then the data folder, then the home folder.
  if (!sources.installed_launcher) return std::unexpected(sources.installed_launcher.error());
  if (!sources.data_dir) return std::unexpected(sources.data_dir.error());
  if (!sources.home_dir) return std::unexpected(sources.home_dir.error());
  // The installed launcher is the starting value and is replaced below if a copy is available.
  // `dev_build` needs both conditions: a development build with an overridden home gets false and
  // goes on to the sidecar copy.
  CliToolsPaths paths{.data_dir = *sources.data_dir,
                      .home_dir = *sources.home_dir,
                      .launcher = *sources.installed_launcher,
                      .dev_build = sources.development_build && !sources.home_overridden};
  if (paths.dev_build || !sources.sidecar) return paths;
  auto copy = sources.sidecar(*sources.installed_launcher);
  // A failed copy does not fail the resolution: the installed path set above stays in use and the
  // cause is logged.
  if (copy) {
    paths.launcher = *copy;
  } else {
    QB_WARN(kTarget,
            "cli_tools sidecar copy unavailable, the install path is used: " + copy.error().message());
  }
  return paths;
}

ContextSources production_context_sources() {
  // A variable that is set but empty counts as not overridden. The sidecar is passed as a
  // function, so building the sources makes no copy.
  auto override_dir = env::get("QUILLBARK_HOME_OVERRIDE");
  return ContextSources{
      .data_dir = platform::local_data_dir(),
      .home_dir = platform::resolve_home_dir(),
      .installed_launcher = installed_launcher_path(),
      .development_build = build::kDevelopmentBuild,
      .home_overridden = override_dir.has_value() && !override_dir->empty(),
      .sidecar = [](const fs::path& installed) { return sidecar_launcher(installed); },
  };
}

Result<CliToolsContext> resolve_cli_tools_context() {
  ASSIGN_OR_RETURN(CliToolsPaths paths, resolve_cli_tools_paths(production_context_sources()));
  return production_cli_tools_context(std::move(paths));
}

}  // namespace qb::cli_tools
