/*
 * Turns the end of a registration change into the forms other code needs: fixed names, a numeric
 * result for the front end, and one log line for each step. A program's error text passes through
 * reason_text into failed_outcome. finish_row then logs the outcome and pairs it with its program,
 * and row_result reduces it to success and a code. No state is kept between calls.
 */
#include "agents/cli_tools/outcome.h"

#include <fmt/format.h>

#include "log/log.h"
#include "util/text.h"

namespace qb::cli_tools {
namespace {

constexpr std::string_view kTarget = "cli_tools";
// Counted in bytes, so the limit can fall inside a UTF-8 character; reason_text steps back when it
// does.
constexpr std::size_t kMaxReasonBytes = 4096;

}  // namespace

// These names go into the log after "failed code=". The switch has no default, so a compiler
// warning can point out a condition without a case; the last return covers values outside the
// enumerators.
std::string_view to_string(Condition condition) noexcept {
  switch (condition) {
    case Condition::ConfigUnreadable:
      return "config_unreadable";
    case Condition::ForeignEntry:
      return "foreign_entry";
    case Condition::LauncherMoved:
      return "launcher_moved";
    case Condition::Incomplete:
      return "incomplete";
    case Condition::OrphanBlock:
      return "orphan_block";
    case Condition::AddFailed:
      return "add_failed";
    case Condition::ReadbackFailed:
      return "readback_failed";
    case Condition::RemoveFailed:
      return "remove_failed";
    case Condition::RollbackFailed:
      return "rollback_failed";
    case Condition::Unexpected:
      return "unexpected";
  }
  return "unexpected";
}

std::string_view diagnostic_name(Condition condition) noexcept {
  switch (condition) {
    case Condition::ConfigUnreadable:
      return "ConfigUnreadable";
    case Condition::ForeignEntry:
      return "ForeignEntry";
    case Condition::LauncherMoved:
      return "LauncherMoved";
    case Condition::Incomplete:
      return "Incomplete";
    case Condition::OrphanBlock:
      return "OrphanBlock";
    case Condition::AddFailed:
      return "AddFailed";
    case Condition::ReadbackFailed:
      return "ReadbackFailed";
    case Condition::RemoveFailed:
      return "RemoveFailed";
    case Condition::RollbackFailed:
      return "RollbackFailed";
    case Condition::Unexpected:
      return "Unexpected";
  }
  return "Unexpected";
}

std::string_view to_string(RefusalReason reason) noexcept {
  switch (reason) {
    case RefusalReason::NotSupportedYet:
      return "NotSupportedYet";
    case RefusalReason::NotInstalled:
      return "NotInstalled";
    case RefusalReason::NoBackup:
      return "NoBackup";
    case RefusalReason::BackupChanged:
      return "BackupChanged";
  }
  return "NotSupportedYet";
}

std::string_view to_string(RegistrationOutcome::Kind kind) noexcept {
  using K = RegistrationOutcome::Kind;
  switch (kind) {
    case K::Added:
      return "Added";
    case K::AlreadyAdded:
      return "AlreadyAdded";
    case K::Repaired:
      return "Repaired";
    case K::Removed:
      return "Removed";
    case K::NotAdded:
      return "NotAdded";
    case K::Restored:
      return "Restored";
    case K::Failed:
      return "Failed";
    case K::Refused:
      return "Refused";
  }
  return "Failed";
}

std::optional<std::string> reason_text(std::string_view message) {
  std::string_view text = trim_white_space(message);
  if (text.empty()) return std::nullopt;
  if (text.size() > kMaxReasonBytes) {
    // text[cut] is the first byte to be dropped. While it is a continuation byte (10xxxxxx), its
    // character began earlier, so the cut moves back. A three-byte character at bytes 4095 to 4097
    // moves the cut from 4096 to 4095 and is dropped whole.
    std::size_t cut = kMaxReasonBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  return std::string(text);
}

// An absent message and a blank one both give a reason without cli_text. The missing parts stay
// empty here, so a caller that knows them has to add them itself.
RegistrationOutcome failed_outcome(Condition condition, std::optional<std::string_view> message) {
  Reason reason{
      .code = condition, .cli_text = message ? reason_text(*message) : std::nullopt, .missing = {}};
  return {RegistrationOutcome::Kind::Failed, std::move(reason), std::nullopt};
}

RegistrationRowResult finish_row(std::string_view operation, AgentCli cli,
                                 RegistrationOutcome outcome) {
  std::string step;
  // A failure without a reason is logged as "unexpected", in line with the code 9 that row_result
  // gives for it.
  if (outcome.kind == RegistrationOutcome::Kind::Failed) {
    step = fmt::format("failed code={}",
                       to_string(outcome.reason ? outcome.reason->code : Condition::Unexpected));
  } else if (outcome.kind == RegistrationOutcome::Kind::Refused) {
    step = fmt::format("refused {}",
                       to_string(outcome.refusal.value_or(RefusalReason::NotSupportedYet)));
  } else {
    step = fmt::format("done {}", to_string(outcome.kind));
  }
  log_step(operation, cli, step);
  return {cli, std::move(outcome)};
}

CliToolsRowResult row_result(AgentCli cli, const RegistrationOutcome& outcome) {
  CliToolsRowResult out{
      .agent_id = std::string(cli_id(cli)), .success = outcome.success(), .code = std::nullopt};
  if (outcome.kind == RegistrationOutcome::Kind::Failed) {
    // The enumerator's number is what the front end receives (AddFailed gives 5), so renumbering
    // Condition changes that contract.
    out.code =
        static_cast<std::uint8_t>(outcome.reason ? outcome.reason->code : Condition::Unexpected);
  } else if (outcome.kind == RegistrationOutcome::Kind::Refused) {
    // The refusal's own reason is not carried over; by code alone, a refusal looks like an
    // unexpected failure.
    out.code = static_cast<std::uint8_t>(Condition::Unexpected);
  }
  return out;
}

std::string step_line(std::string_view operation, AgentCli cli, std::string_view step) {
  // The step goes in unescaped and may hold spaces, as in "step=done Added", so it comes last.
  return fmt::format("cli_tools {} cli={} step={}", operation, cli_id(cli), step);
}

void log_step(std::string_view operation, AgentCli cli, std::string_view step) {
  QB_INFO(kTarget, step_line(operation, cli, step));
}

}  // namespace qb::cli_tools
