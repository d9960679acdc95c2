#pragma once
// The write runs behind the registration commands: one run at a time (the
// busy flag), a live confirmation for exactly this action, then the add of
// every chosen program, or the removal or restore of one, each with its
// progress records and ending with the five status rows.
//
//   auto result = run_cli_tools_remove(context, state, "codex", token, progress);

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agents/cli_tools/agent_cli.h"
#include "agents/cli_tools/context.h"
#include "agents/cli_tools/outcome.h"
#include "agents/cli_tools/status.h"
#include "util/json/record.h"
#include "util/json/tagged.h"

namespace qb::cli_tools {

enum class ProgressStep : std::uint8_t { BackingUp, Writing, Checking, Done, Failed };
QB_JSON_ENUM(ProgressStep, {ProgressStep::BackingUp, "backingUp"},
             {ProgressStep::Writing, "writing"}, {ProgressStep::Checking, "checking"},
             {ProgressStep::Done, "done"}, {ProgressStep::Failed, "failed"})

struct CliToolsProgress {
  std::string agent_id{};
  ProgressStep step = ProgressStep::BackingUp;
  std::optional<std::string> file{};
  std::uint32_t index = 0;
  std::uint32_t total = 1;
  bool operator==(const CliToolsProgress&) const = default;
};
QB_JSON_RECORD(CliToolsProgress, field("agentId", &CliToolsProgress::agent_id),
               field("step", &CliToolsProgress::step),
               field("file", &CliToolsProgress::file).omit_if_none(),
               field("index", &CliToolsProgress::index), field("total", &CliToolsProgress::total))

// Where a run's progress goes (the command's channel); sending never fails the run.
using ProgressSink = std::function<void(const CliToolsProgress&)>;

// The runner of one program's part of a run: "writing" before an add or
// remove command, "checking" after an add that exited 0.
CliRunner progress_runner(CliRunner inner, AgentCli cli, ProgressSink sink, std::uint32_t index,
                          std::uint32_t total);

enum class WriteRefusal : std::uint8_t { Busy, TokenInvalid, BackupChanged, DevBuild, Unexpected };
QB_JSON_ENUM(WriteRefusal, {WriteRefusal::Busy, "busy"},
             {WriteRefusal::TokenInvalid, "token_invalid"},
             {WriteRefusal::BackupChanged, "backup_changed"},
             {WriteRefusal::DevBuild, "dev_build"}, {WriteRefusal::Unexpected, "unexpected"})
std::string_view diagnostic_name(WriteRefusal refusal) noexcept;  // "Busy", ...

struct RowResultRecord {
  std::string agent_id{};
  bool ok = false;
  std::optional<std::string> reason{};
  bool operator==(const RowResultRecord&) const = default;
};
QB_JSON_RECORD(RowResultRecord, field("agentId", &RowResultRecord::agent_id),
               field("ok", &RowResultRecord::ok),
               field("reason", &RowResultRecord::reason).omit_if_none())
RowResultRecord row_result_record(AgentCli cli, const RegistrationOutcome& outcome);

namespace write_result {
struct Done {
  static constexpr std::string_view kTag = "done";
  std::vector<CliToolsRow> rows;
  std::vector<RowResultRecord> results;
};
QB_JSON_RECORD(Done, field("rows", &Done::rows), field("results", &Done::results))
struct Refused {
  static constexpr std::string_view kTag = "refused";
  WriteRefusal code = WriteRefusal::Unexpected;
};
QB_JSON_RECORD(Refused, field("code", &Refused::code))
}  // namespace write_result

using CliToolsWriteResult = std::variant<write_result::Done, write_result::Refused>;

CliToolsWriteResult run_cli_tools_add(const CliToolsContext& context, CliToolsState& state,
                                      const std::vector<std::string>& clis,
                                      std::string_view token, const ProgressSink& progress);
CliToolsWriteResult run_cli_tools_remove(const CliToolsContext& context, CliToolsState& state,
                                         std::string_view cli, std::string_view token,
                                         const ProgressSink& progress);
CliToolsWriteResult run_cli_tools_restore(const CliToolsContext& context, CliToolsState& state,
                                          std::string_view cli, std::string_view backup_id,
                                          std::string_view token, const ProgressSink& progress);

// One program's removal (the run context carries the progress runner).
RegistrationOutcome remove_registration(AgentCli cli, const CliToolsContext& context);
// One program's restore of the confirmed backup; Refused BackupChanged when
// a newer backup exists.
RegistrationOutcome restore_registration(AgentCli cli, const CliToolsContext& context,
                                         std::string_view backup_id);

// Deletes the program's files that a backup records as absent and that are
// empty now (the configuration file only when `after_remove_command`).
void remove_created_files_left_empty(AgentCli cli, const CliToolsContext& context,
                                     bool after_remove_command);

}  // namespace qb::cli_tools

namespace qb::json {
template <>
struct Codec<cli_tools::CliToolsWriteResult>
    : InternallyTagged<cli_tools::CliToolsWriteResult, kKindKey> {};
}  // namespace qb::json
