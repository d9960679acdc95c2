/*
 * Turns a request to add, remove or restore into a dialog text, and a confirmed dialog into a
 * token. plan_confirmation picks one planner per action, and the planner either refuses or returns
 * the texts together with the scope they describe. request_confirmation shows that plan and, on a
 * confirm answer, stores a token in the table held by CliToolsState. A write later passes the same
 * action and scope text to take_confirm_token, which spends the token. The scope strings are
 * compared character by character, so both sides have to build them with the functions here.
 */
#include "agents/cli_tools/confirm.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "agents/cli_tools/backup.h"
#include "agents/cli_tools/config_paths.h"
#include "agents/cli_tools/entry.h"
#include "agents/cli_tools/status.h"
#include "util/uuid.h"

namespace qb::cli_tools {

namespace {

// Counts the texts as given, before duplicates are merged: nine times the same program id is
// refused.
constexpr std::size_t kMaxListedClis = 8;

void prune_confirmations(std::unordered_map<std::string, Confirmation>& table,
                         rt::Clock::time_point now) {
  // The comparison is strict, so an entry whose age equals the lifetime exactly still counts. Both
  // token functions prune first, which is how expiry is enforced; there is no timer.
  std::erase_if(table, [&](const auto& entry) {
    return now - entry.second.issued_at > CliToolsState::kConfirmationLifetime;
  });
}

std::string first_file_label(AgentCli cli) {
  auto labels = config_file_labels(cli);
  return labels.empty() ? std::string("the config file") : std::string(labels.front());
}

// Relies on Copilot having at least two labels, the second being its instructions file;
// add_message makes the same assumption with i == 1.
std::string note_file_label() { return std::string(config_file_labels(AgentCli::Copilot)[1]); }

// Needs at least one name, since it ends with names.back(). The last joint goes before the final
// name only: a, b, c with " and " gives "a, b and c".
std::string joined_names(const std::vector<std::string>& names, std::string_view last_joint) {
  if (names.size() == 1) return names.front();
  std::string out;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out + std::string(last_joint) + names.back();
}

std::string add_message(const std::vector<AgentCli>& clis) {
  std::string files;
  for (AgentCli cli : clis) {
    auto labels = config_file_labels(cli);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (!files.empty()) files += "\n";
      // Copilot's second file is the instructions note and not a server list, so its line carries
      // an explanation the other files don't need.
      if (cli == AgentCli::Copilot && i == 1)
        files += fmt::format("{}: {}{}", display_name(cli), labels[i],
                             " (a short note that tells the agent how to use the tools)");
      else
        files += fmt::format("{}: {}", display_name(cli), labels[i]);
    }
  }
  // A single program is named in the sentence itself; with several, the sentence points to the
  // list of files below it.
  return fmt::format(
      "Quillbark will add one entry named quillbark to {}. {}\n\n{}\n\n{}\n\n{}",
      clis.size() == 1 ? std::string(display_name(clis.front())) : std::string("each CLI below"),
      "The entry starts Quillbark's own tool server. It holds no password, key or token.", files,
      "All files are in your user profile. Quillbark saves a copy of each file first, then checks "
      "that the entry works. If a step fails, Quillbark puts the file back as it was.",
      "When an agent uses a Quillbark tool, Quillbark may ask you first. You can remove the tools "
      "at any time from the Connections page.");
}

std::string remove_message(AgentCli cli, EntryState::Kind kind) {
  constexpr std::string_view kLast = "Quillbark saves a copy of the file first, so you can go back.";
  const std::string file = first_file_label(cli);
  // With an orphan block the entry is already gone and only the note is left, so the dialog must
  // not promise to delete an entry. This case has to come before the general Copilot text, which
  // would match as well.
  if (cli == AgentCli::Copilot && kind == EntryState::Kind::OrphanBlock)
    return fmt::format(
        "The entry named quillbark is already gone from {}. Quillbark will remove the short note "
        "that Quillbark added to {}, between its marked lines. The rest of that file stays as it "
        "is.\n\n{}",
        file, note_file_label(), kLast);
  if (cli == AgentCli::Copilot)
    return fmt::format(
        "Quillbark will delete only the entry named quillbark from {}. Your other servers and "
        "settings stay as they are.\n\nIt also removes the short note that Quillbark added to {}, "
        "between its marked lines.\n\n{}",
        file, note_file_label(), kLast);
  return fmt::format(
      "Quillbark will delete only the entry named quillbark from {}. Your other servers and "
      "settings stay as they are.\n\n{}",
      file, kLast);
}

std::string restore_message(AgentCli cli, const std::vector<std::string>& files,
                            std::string_view when) {
  // For Claude the text promises to put back the server list only, so the files argument goes
  // unused here; the other programs are told that whole files return to their saved state.
  if (cli == AgentCli::Claude)
    return fmt::format(
        "This puts back the list of MCP servers in {} as it was on {}. Quillbark leaves the rest of "
        "the file as it is.\n\n{}",
        first_file_label(cli), when,
        "Servers you added or changed in that list after that time are lost. Quillbark saves the "
        "current file first, so you can switch back.");
  // An empty list also lands here and falls back to the program's first label, which keeps
  // joined_names from being called without a name.
  if (files.size() <= 1)
    return fmt::format(
        "This puts back {} exactly as it was on {}.\n\nAnything you changed in that file after "
        "that time is lost, including servers you added yourself. Quillbark saves the current "
        "file first, so you can switch back.",
        files.empty() ? first_file_label(cli) : files.front(), when);
  return fmt::format(
      "This puts back {} exactly as they were on {}.\n\nAnything you changed in those files after "
      "that time is lost, including servers you added yourself. Quillbark saves the current files "
      "first, so you can switch back.",
      joined_names(files, " and "), when);
}

bool needs_add(const CliToolsRow& row) {
  if (row.state == "notAdded") return true;
  // A row that needs attention qualifies only for the reason codes below. With another code, or
  // with no reason at all, the program is left out of the add plan.
  if (row.state != "needsAttention" || !row.reason) return false;
  const std::string& code = row.reason->code;
  return code == "launcher_moved" || code == "incomplete" || code == "add_failed" ||
         code == "readback_failed";
}

std::optional<AgentCli> single_cli(const std::vector<std::string>& clis) {
  // Two texts are refused even when they name the same program, unlike in parse_cli_list, which
  // merges duplicates.
  if (clis.size() != 1) return std::nullopt;
  return parse_cli_id(clis.front());
}

using Planned = std::variant<ConfirmationPlan, confirmation::Refused>;

Planned refuse(ConfirmRefusal code) { return confirmation::Refused{code}; }

Planned plan_add(const CliToolsContext& context, const std::vector<std::string>& texts) {
  // Checked before the list is parsed, so a development build gets this refusal even for a
  // malformed request.
  if (context.dev_build) return refuse(ConfirmRefusal::DevBuild);
  auto clis = parse_cli_list(texts);
  if (!clis) return refuse(ConfirmRefusal::Unexpected);
  std::vector<AgentCli> kept;
  // Programs that need nothing are dropped silently, so the scope can be narrower than the
  // request. Asked for claude and gemini with claude already in order, the plan covers gemini
  // alone: scope "add:gemini" and the singular title. A write has to present the scope of the
  // programs kept, which request_confirmation reports back in its clis.
  for (AgentCli cli : *clis)
    if (cli != AgentCli::Cursor && needs_add(build_status_row(cli, context))) kept.push_back(cli);
  if (kept.empty()) return refuse(ConfirmRefusal::NothingToAdd);
  const bool one = kept.size() == 1;
  return ConfirmationPlan{
      .action = std::string(kActionAdd),
      .scope = add_scope_text(kept),
      .clis = kept,
      .dialog = {.title = one ? fmt::format("Add Quillbark tools to {}?", display_name(kept[0]))
                              : fmt::format("Add Quillbark tools to {} CLIs?", kept.size()),
                 .message = add_message(kept),
                 .confirm_label = "Add Quillbark tools",
                 .cancel_label = one ? "Keep my config as it is" : "Keep my configs as they are"}};
}

Planned plan_remove(const CliToolsContext& context, const std::vector<std::string>& texts) {
  auto cli = single_cli(texts);
  if (!cli) return refuse(ConfirmRefusal::Unexpected);
  if (*cli == AgentCli::Cursor) return refuse(ConfirmRefusal::NothingToRemove);
  // A runner without an installed check counts as a missing program. The test comes before
  // entry_state, so the entry isn't examined for a program that isn't there.
  if (!context.runner.installed || !context.runner.installed(*cli))
    return refuse(ConfirmRefusal::CliMissing);
  const EntryState state = entry_state(*cli, context);
  using K = EntryState::Kind;
  // Incomplete and moved entries can be removed as well as intact ones. An orphan block counts for
  // Copilot alone, the one program with a note file.
  const bool removable = state.kind == K::Own || state.kind == K::OwnIncomplete ||
                         state.kind == K::OwnMoved ||
                         (*cli == AgentCli::Copilot && state.kind == K::OrphanBlock);
  if (!removable) return refuse(ConfirmRefusal::NothingToRemove);
  return ConfirmationPlan{
      .action = std::string(kActionRemove),
      .scope = remove_scope_text(*cli),
      .clis = {*cli},
      .dialog = {.title = fmt::format("Remove Quillbark tools from {}?", display_name(*cli)),
                 .message = remove_message(*cli, state.kind),
                 .confirm_label = "Remove Quillbark tools",
                 .cancel_label = "Keep the tools"}};
}

Planned plan_restore(const CliToolsContext& context, const std::vector<std::string>& texts) {
  auto cli = single_cli(texts);
  if (!cli) return refuse(ConfirmRefusal::Unexpected);
  if (*cli == AgentCli::Cursor) return refuse(ConfirmRefusal::NoBackup);
  auto backups = list_backups(context.data_dir, *cli);
  if (backups.empty()) return refuse(ConfirmRefusal::NoBackup);
  // Takes the first listing as the newest, so it depends on the order in which list_backups
  // returns them.
  const BackupListing& newest = backups.front();
  // The files of the backup that are the program's, named as the user knows them.
  const auto config = cli_config_path(context, *cli);
  const auto note = copilot_instructions_path(context, *cli);
  std::vector<std::string> files;
  // Skips a label already listed, so a file recorded twice is named once and the message doesn't
  // switch to its plural form.
  auto add_label = [&](const std::string& label) {
    if (std::find(files.begin(), files.end(), label) == files.end()) files.push_back(label);
  };
  for (const BackupFileRecord& file : newest.record.files) {
    // Matches by exact path text against the paths in force now. A backup taken under another home
    // therefore matches nothing, and the message falls back to the program's general label.
    if (config && file.source_path == config->string()) add_label(first_file_label(*cli));
    if (note && file.source_path == note->string()) add_label(note_file_label());
  }
  const std::string when = backup_time_text(newest.record.created_at);
  return ConfirmationPlan{
      .action = std::string(kActionRestore),
      .scope = restore_scope_text(*cli, newest.id),
      .clis = {*cli},
      .dialog = {.title = fmt::format("Restore {} from the backup saved {}?", display_name(*cli),
                                      when),
                 .message = restore_message(*cli, files, when),
                 .confirm_label = "Restore the backup",
                 .cancel_label = "Keep my current file"}};
}

}  // namespace

std::optional<std::vector<AgentCli>> parse_cli_list(const std::vector<std::string>& texts) {
  if (texts.empty() || texts.size() > kMaxListedClis) return std::nullopt;
  // Marking programs in a table and then walking kAgentClis removes duplicates and fixes the order
  // in one go: gemini, claude, gemini becomes claude, gemini. The index is the enum value, so
  // those values must stay below kAgentClis.size(). The fixed order also makes the same set of
  // programs give the same scope text, whatever order the caller used.
  std::array<bool, kAgentClis.size()> named{};
  for (const std::string& text : texts) {
    auto cli = parse_cli_id(text);
    // One unknown id rejects the whole list; nothing is skipped.
    if (!cli) return std::nullopt;
    named[static_cast<std::size_t>(*cli)] = true;
  }
  std::vector<AgentCli> out;
  for (AgentCli cli : kAgentClis)
    if (named[static_cast<std::size_t>(cli)]) out.push_back(cli);
  return out;
}

std::string add_scope_text(const std::vector<AgentCli>& clis) {
  std::string out = "add:";
  for (std::size_t i = 0; i < clis.size(); ++i) {
    if (i > 0) out += ",";
    out += cli_id(clis[i]);
  }
  return out;
}

std::string remove_scope_text(AgentCli cli) { return "remove:" + std::string(cli_id(cli)); }

std::string restore_scope_text(AgentCli cli, std::string_view id) {
  return "restore:" + std::string(cli_id(cli)) + ":" + std::string(id);
}

std::string issue_confirm_token(CliToolsState& state, std::string_view action, std::string scope) {
  const auto now = state.clock().now();
  std::string token = new_uuid_v4();
  state.with_confirmations([&](auto& table) {
    prune_confirmations(table, now);
    table[token] = Confirmation{std::string(action), std::move(scope), now};
  });
  return token;
}

Result<void> take_confirm_token(CliToolsState& state, std::string_view token,
                                std::string_view action, std::string_view scope) {
  // Read once, so pruning and the lookup judge age by the same instant.
  const auto now = state.clock().now();
  return state.with_confirmations([&](auto& table) -> Result<void> {
    prune_confirmations(table, now);
    auto it = table.find(std::string(token));
    // An expired token has just been pruned, so it can't be told apart here from a spent or
    // unknown one; hence the combined message.
    if (it == table.end())
      return fail(ErrorKind::InvalidInput, "confirmation missing, already used or expired");
    if (it->second.action_kind != action || it->second.action_key != scope)
      return fail(ErrorKind::InvalidInput, "confirmation was given for a different action");
    // Erased only after both comparisons pass, and within the same table access as the lookup. A
    // mismatch leaves the token usable for its real action until it expires.
    table.erase(it);
    return {};
  });
}

std::string_view diagnostic_name(ConfirmRefusal refusal) noexcept {
  // Indexed by the enum value: a new refusal must be added here at the same position as in
  // ConfirmRefusal, and the array size raised with it.
  static constexpr std::array<std::string_view, 7> kNames = {
      "DevBuild", "Busy", "NothingToAdd", "NothingToRemove", "CliMissing", "NoBackup", "Unexpected"};
  return kNames[static_cast<std::size_t>(refusal)];
}

std::variant<ConfirmationPlan, confirmation::Refused> plan_confirmation(
    const CliToolsContext& context, const CliToolsState& state, std::string_view action,
    const std::vector<std::string>& clis) {
  // Comes first, so while the state is busy no status or backup is read and the answer is the same
  // for every action.
  if (state.busy()) return refuse(ConfirmRefusal::Busy);
  if (action == kActionAdd) return plan_add(context, clis);
  if (action == kActionRemove) return plan_remove(context, clis);
  if (action == kActionRestore) return plan_restore(context, clis);
  return refuse(ConfirmRefusal::Unexpected);
}

CliToolsConfirmation request_confirmation(const CliToolsContext& context, CliToolsState& state,
                                          platform::ConfirmDialog* dialog,
                                          std::string_view action,
                                          const std::vector<std::string>& clis) {
  auto planned = plan_confirmation(context, state, action, clis);
  if (auto* refused = std::get_if<confirmation::Refused>(&planned)) return *refused;
  auto& plan = std::get<ConfirmationPlan>(planned);
  // A missing dialog can't produce a yes, so it counts as declined and no token is made.
  if (!dialog || dialog->ask(plan.dialog) != platform::ConfirmDialog::Answer::Confirm)
    return confirmation::Declined{};
  confirmation::Confirmed confirmed;
  // Issued after the answer, so the time the user spends reading the dialog does not use up the
  // token's lifetime.
  confirmed.token = issue_confirm_token(state, plan.action, plan.scope);
  for (AgentCli cli : plan.clis) confirmed.clis.emplace_back(cli_id(cli));
  return confirmed;
}

std::string backup_time_text(std::string_view created_at) {
  std::tm tm{};
  const std::string text(created_at);
  // strptime returns the first character it did not consume, which leaves the fraction and the
  // zone to be handled by hand. That pointer leads into text, so text must outlive rest.
  if (const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) {
    std::string_view rest = end;
    // Fractional seconds of any length are skipped: ".123Z" leaves "Z". The display stops at
    // minutes, so nothing shown is lost.
    if (rest.starts_with('.')) {
      rest.remove_prefix(1);
      while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
    }
    // Only UTC spellings are converted, because timegm reads the fields as UTC. Another offset,
    // such as "+02:00", would come out wrong by that offset, so it takes the fallback below.
    if (rest == "Z" || rest == "z" || rest == "+00:00") {
      const std::time_t at = ::timegm(&tm);
      std::tm local{};
      ::localtime_r(&at, &local);
      std::array<char, 32> buffer{};
      std::strftime(buffer.data(), buffer.size(), "%Y-%m-%d %H:%M", &local);
      return buffer.data();
    }
  }
  // Sixteen characters reach from the year through the minutes, with the "T" kept and no change of
  // time zone. A shorter text, even an empty one, is returned whole.
  return std::string(created_at.substr(0, std::min<std::size_t>(16, created_at.size())));
}

}  // namespace qb::cli_tools
