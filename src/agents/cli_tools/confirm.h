#pragma once
// No agent program's configuration changes before the user said yes in a
// native dialog that says what will change: the confirmation gives out a
// one-use token bound to the action and its exact scope, which the write
// command must present within 120 s.
//
//   auto answer = request_confirmation(context, state, dialog.get(), "add", {"gemini", "claude"});
//   TRY(take_confirm_token(state, token, "add", add_scope_text(clis)));

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/cli_tools/agent_cli.h"
#include "agents/cli_tools/context.h"
#include "platform/confirm_dialog.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/json/tagged.h"

namespace qb::cli_tools {

inline constexpr std::string_view kActionAdd = "add";
inline constexpr std::string_view kActionRemove = "remove";
inline constexpr std::string_view kActionRestore = "restore";

// The programs named, once each, in the fixed order; none for an empty list,
// more than 8 texts or a text that is no program id.
std::optional<std::vector<AgentCli>> parse_cli_list(const std::vector<std::string>& texts);

std::string add_scope_text(const std::vector<AgentCli>& clis);      // "add:claude,gemini"
std::string remove_scope_text(AgentCli cli);                        // "remove:codex"
std::string restore_scope_text(AgentCli cli, std::string_view id);  // "restore:codex:<id>"

// Drops the entries older than 120 s, then stores a new one; answers its token.
std::string issue_confirm_token(CliToolsState& state, std::string_view action,
                                std::string scope);
// Drops the old entries, then spends the token when it was given for this
// action and scope: "confirmation missing, already used or expired", or
// "confirmation was given for a different action" (the token stays).
Result<void> take_confirm_token(CliToolsState& state, std::string_view token,
                                std::string_view action, std::string_view scope);

enum class ConfirmRefusal : std::uint8_t {
  DevBuild,
  Busy,
  NothingToAdd,
  NothingToRemove,
  CliMissing,
  NoBackup,
  Unexpected
};
QB_JSON_ENUM(ConfirmRefusal, {ConfirmRefusal::DevBuild, "dev_build"},
             {ConfirmRefusal::Busy, "busy"}, {ConfirmRefusal::NothingToAdd, "nothing_to_add"},
             {ConfirmRefusal::NothingToRemove, "nothing_to_remove"},
             {ConfirmRefusal::CliMissing, "cli_missing"}, {ConfirmRefusal::NoBackup, "no_backup"},
             {ConfirmRefusal::Unexpected, "unexpected"})
// "DevBuild", ... as the log names them.
std::string_view diagnostic_name(ConfirmRefusal refusal) noexcept;

namespace confirmation {
struct Confirmed {
  static constexpr std::string_view kTag = "confirmed";
  std::string token;
  std::vector<std::string> clis;
  bool operator==(const Confirmed&) const = default;
};
QB_JSON_RECORD(Confirmed, field("token", &Confirmed::token), field("clis", &Confirmed::clis))
struct Declined {
  static constexpr std::string_view kTag = "declined";
  bool operator==(const Declined&) const = default;
};
struct Refused {
  static constexpr std::string_view kTag = "refused";
  ConfirmRefusal code = ConfirmRefusal::Unexpected;
  bool operator==(const Refused&) const = default;
};
QB_JSON_RECORD(Refused, field("code", &Refused::code))
}  // namespace confirmation

using CliToolsConfirmation =
    std::variant<confirmation::Confirmed, confirmation::Declined, confirmation::Refused>;

// The dialog a confirmation shows, or the refusal that shows none.
struct ConfirmationPlan {
  std::string action;
  std::string scope;
  std::vector<AgentCli> clis;
  platform::ConfirmDialog::Request dialog;
};
std::variant<ConfirmationPlan, confirmation::Refused> plan_confirmation(
    const CliToolsContext& context, const CliToolsState& state, std::string_view action,
    const std::vector<std::string>& clis);

// The plan, then the dialog (none: declined); a token only for the confirm button.
CliToolsConfirmation request_confirmation(const CliToolsContext& context, CliToolsState& state,
                                          platform::ConfirmDialog* dialog,
                                          std::string_view action,
                                          const std::vector<std::string>& clis);

// "%Y-%m-%d %H:%M" in local time, else the text's first 16 characters.
std::string backup_time_text(std::string_view created_at);

}  // namespace qb::cli_tools

namespace qb::json {
template <>
struct Codec<cli_tools::CliToolsConfirmation>
    : InternallyTagged<cli_tools::CliToolsConfirmation, kKindKey> {};
}  // namespace qb::json
