#pragma once
// How every change of an agent program's registration ends: one outcome per
// program, a failure condition with its code, the per-program result the
// front end gets, and the log line of each step.
//
//   log_step("add", AgentCli::Codex, "backup taken");   // cli_tools add cli=codex step=backup
//   taken auto done = finish_row("add", cli, failed_outcome(Condition::AddFailed, stderr_text));

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/cli_tools/agent_cli.h"
#include "agents/cli_tools/entry.h"

namespace qb::cli_tools {

enum class Condition : std::uint8_t {
  ConfigUnreadable = 0,
  ForeignEntry = 1,
  LauncherMoved = 2,
  Incomplete = 3,
  OrphanBlock = 4,
  AddFailed = 5,
  ReadbackFailed = 6,
  RemoveFailed = 7,
  RollbackFailed = 8,
  Unexpected = 9,
};
std::string_view to_string(Condition condition) noexcept;        // "config_unreadable", ...
std::string_view diagnostic_name(Condition condition) noexcept;  // "ConfigUnreadable", ...

struct Reason {
  Condition code = Condition::Unexpected;
  std::optional<std::string> cli_text{};  // trimmed, at most 4096 bytes, none when empty
  std::vector<MissingPart> missing{};

  friend bool operator==(const Reason&, const Reason&) = default;
};

enum class RefusalReason : std::uint8_t { NotSupportedYet, NotInstalled, NoBackup, BackupChanged };
std::string_view to_string(RefusalReason reason) noexcept;

struct RegistrationOutcome {
  enum class Kind : std::uint8_t {
    Added,
    AlreadyAdded,
    Repaired,
    Removed,
    NotAdded,
    Restored,
    Failed,
    Refused
  };
  Kind kind = Kind::Failed;
  std::optional<Reason> reason{};          // with Failed
  std::optional<RefusalReason> refusal{};  // with Refused

  bool success() const noexcept { return kind != Kind::Failed && kind != Kind::Refused; }
  static RegistrationOutcome of(Kind kind) { return {kind, std::nullopt, std::nullopt}; }
  static RegistrationOutcome refused(RefusalReason reason) {
    return {Kind::Refused, std::nullopt, reason};
  }

  friend bool operator==(const RegistrationOutcome&, const RegistrationOutcome&) = default;
};
std::string_view to_string(RegistrationOutcome::Kind kind) noexcept;

// The message trimmed and cut at a character boundary to 4096 bytes; none when empty.
std::optional<std::string> reason_text(std::string_view message);

RegistrationOutcome failed_outcome(Condition condition,
                                   std::optional<std::string_view> message = std::nullopt);

// The program's outcome, logged ("failed code=...", "refused ...", "done ...").
struct RegistrationRowResult {
  AgentCli cli = AgentCli::Claude;
  RegistrationOutcome outcome;
};
RegistrationRowResult finish_row(std::string_view operation, AgentCli cli,
                                 RegistrationOutcome outcome);

struct CliToolsRowResult {
  std::string agent_id;
  bool success = false;
  std::optional<std::uint8_t> code{};  // the condition, 9 for a refusal, none for a success

  friend bool operator==(const CliToolsRowResult&, const CliToolsRowResult&) = default;
};
CliToolsRowResult row_result(AgentCli cli, const RegistrationOutcome& outcome);

// "cli_tools {operation} cli={id} step={step}"
std::string step_line(std::string_view operation, AgentCli cli, std::string_view step);
void log_step(std::string_view operation, AgentCli cli, std::string_view step);

}  // namespace qb::cli_tools
