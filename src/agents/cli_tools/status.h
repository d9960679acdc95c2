#pragma once
// The status row of each agent program as the front end shows it, and the
// paths every registration command works from.
//
//   ASSIGN_OR_RETURN(CliToolsContext context, resolve_cli_tools_context());
//   CliToolsStatus status{all_status_rows(context), context.dev_build};

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/cli_tools/agent_cli.h"
#include "agents/cli_tools/context.h"
#include "agents/cli_tools/outcome.h"
#include "util/error.h"
#include "util/json/record.h"

namespace qb::cli_tools {

struct CliToolsReason {
  std::string code{};
  std::optional<std::string> cli_text{};
  std::optional<std::vector<std::string>> missing{};  // none when empty

  bool operator==(const CliToolsReason&) const = default;
};
QB_JSON_RECORD(CliToolsReason, field("code", &CliToolsReason::code),
               field("cliText", &CliToolsReason::cli_text).omit_if_none(),
               field("missing", &CliToolsReason::missing).omit_if_none())

struct CliToolsRow {
  std::string agent_id{};
  std::string name{};
  std::string state{};  // "added", "notAdded", "notSupported", "notInstalled", "needsAttention"
  std::optional<CliToolsReason> reason{};
  std::optional<std::string> condition{};
  std::vector<std::string> files{};
  std::optional<std::string> backup_at{};
  std::optional<std::string> backup_id{};

  bool operator==(const CliToolsRow&) const = default;
};
QB_JSON_RECORD(CliToolsRow, field("agentId", &CliToolsRow::agent_id),
               field("name", &CliToolsRow::name), field("state", &CliToolsRow::state),
               field("reason", &CliToolsRow::reason).omit_if_none(),
               field("condition", &CliToolsRow::condition).omit_if_none(),
               field("files", &CliToolsRow::files),
               field("backupAt", &CliToolsRow::backup_at).omit_if_none(),
               field("backupId", &CliToolsRow::backup_id).omit_if_none())

struct CliToolsStatus {
  std::vector<CliToolsRow> rows;
  bool dev_build = false;
};
QB_JSON_RECORD(CliToolsStatus, field("rows", &CliToolsStatus::rows),
               field("devBuild", &CliToolsStatus::dev_build))

// The row of one program, read afresh: whether it is installed, its entry's
// state and its newest backup.
CliToolsRow build_status_row(AgentCli cli, const CliToolsContext& context);

// The row after a run: afresh, and for a failed outcome "needsAttention"
// with the run's code and the program's text.
CliToolsRow finish_cli_row(AgentCli cli, const RegistrationOutcome& outcome,
                           const CliToolsContext& context);

// The five rows in the fixed order: a touched program's row from the run, the others afresh.
std::vector<CliToolsRow> all_cli_rows(const std::vector<CliToolsRow>& run_rows,
                                      const CliToolsContext& context);

// What the context is built from; the production values come from the
// running program and the environment.
struct ContextSources {
  Result<std::filesystem::path> data_dir;
  Result<std::filesystem::path> home_dir;
  Result<std::filesystem::path> installed_launcher;
  // The build type's flag; a development build with QUILLBARK_HOME_OVERRIDE
  // set works on that scratch home like a release build.
  bool development_build = false;
  bool home_overridden = false;
  // The process-wide sidecar copy; called only when it is needed.
  std::function<Result<std::filesystem::path>(const std::filesystem::path&)> sidecar;
};

// The paths, the launcher entries must name (the sidecar copy, else the
// installed program with a warning; the installed one in a development
// build) and the flag, or the first failure's text.
Result<CliToolsPaths> resolve_cli_tools_paths(const ContextSources& sources);
ContextSources production_context_sources();
// The production context: resolve_cli_tools_paths over production_context_sources.
Result<CliToolsContext> resolve_cli_tools_context();

}  // namespace qb::cli_tools
