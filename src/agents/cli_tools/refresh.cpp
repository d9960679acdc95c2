/*
 * Moves unchanged entries to the current launcher copy and clears out old copies.
 * run_sidecar_refresh first passes a row of checks that can end it early, then takes the busy mark
 * and walks the programs twice: once to add entries again, once to collect the copy folders still
 * in use. Only then does it delete folders. The helpers above it compare text and JSON strictly,
 * and in doubt an entry or folder is left as it is.
 */
#include "agents/cli_tools/refresh.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <set>
#include <system_error>

#include "agents/cli_tools/add.h"
#include "agents/cli_tools/block.h"
#include "agents/cli_tools/config_paths.h"
#include "agents/cli_tools/entry.h"
#include "agents/cli_tools/launcher.h"
#include "log/log.h"
#include "util/text.h"

namespace qb::cli_tools {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr std::string_view kTarget = "cli_tools";

bool is_hex12(std::string_view text) {
  if (text.size() != 12) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Accepts the characters that sidecar_folder_name keeps, so the version part of a folder made by
// it passes, "0" included.
bool is_version_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string unquoted(std::string_view text) {
  std::string_view t = trim_white_space(text);
  // Only one pair of quotes is taken off, and only when both are there; the length test keeps a
  // single quote character from counting as both ends.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return std::string(t);
}

bool is_plain_folder(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a link to a folder is not a plain folder and the clean-up
  // never enters its target.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool member_is(const bj::object& entry, std::string_view key, const bj::value& expected) {
  const bj::value* value = entry.if_contains(key);
  return value && *value == expected;
}

}  // namespace

// Splits at "/" and "\\" alike and looks at whole segments, so "1.2..3" passes while "a/../b" does
// not.
bool has_dot_segment(std::string_view path_text) {
  std::size_t start = 0;
  // With "<=" the empty segment after a final separator is visited too; start then becomes size +
  // 1 and the loop ends.
  while (start <= path_text.size()) {
    std::size_t end = path_text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path_text.size();
    const std::string_view segment = path_text.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string normalized_command_text(std::string_view text) {
  // Quotes go first, so a slash inside them is reached: "\"/a/b/\"" becomes "/a/b". A lone "/" is
  // kept.
  std::string out = unquoted(text);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Compares by path components, not as a text prefix, so a sibling such as "mcp-sidecar-old" does
// not match. The disk is not consulted. Dot segments are refused first, because ".." could match
// the prefix and still lead out of the copies folder.
bool is_sidecar_copy_path(const fs::path& path, const fs::path& copies) {
  if (has_dot_segment(path.string()) || has_dot_segment(copies.string())) return false;
  auto p = path.begin();
  for (auto c = copies.begin(); c != copies.end(); ++c, ++p) {
    if (c->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *c) return false;
  }
  if (p == path.end()) return false;
  const std::string folder = p->string();
  ++p;
  if (p == path.end()) return false;
  const std::string file = p->string();
  if (++p != path.end()) return false;
  // The version may hold dashes itself, so the last one is the divider: "1.2.0-beta-0123456789ab"
  // splits into "1.2.0-beta" and the 12 hex digits.
  const std::size_t dash = folder.rfind('-');
  if (dash == std::string::npos) return false;
  return is_version_text(std::string_view(folder).substr(0, dash)) &&
         is_hex12(std::string_view(folder).substr(dash + 1)) && file == kLauncherFileName;
}

RegisteredCommand registered_command_text(AgentCli cli, const CliToolsContext& context) {
  const auto path = cli_config_path(context, cli);
  if (!path) return {};
  auto entry = read_tool_server_entry(cli, *path);
  // Kept apart from "no entry", because the refresh must not delete any folder when it cannot tell
  // what a configuration starts.
  if (!entry) return {RegisteredCommand::Kind::Unreadable};
  if (!*entry) return {};
  if (launcher_matches(**entry, context.launcher) == LauncherMatch::Foreign) return {};
  return {RegisteredCommand::Kind::Command, (*entry)->command};
}

bool copilot_note_is_current(const CliToolsContext& context) {
  const auto path = copilot_instructions_path(context);
  if (!path) return false;
  auto text = read_instructions_file(*path);
  if (!text || !*text) return false;
  auto block = find_managed_block((*text)->text);
  if (!block || !*block) return false;
  const std::string_view found =
      std::string_view((*text)->text).substr((*block)->first, (*block)->second - (*block)->first);
  // Compared byte for byte with a block rendered in the file's own line ending, so the ending
  // alone does not make a note look outdated.
  return found == render_instruction_block(file_line_ending((*text)->text));
}

// Works as an allow list: each known member must hold the expected value, and a member outside the
// list makes the entry unclean. A read failure also answers false, so the entry is not touched.
bool entry_is_clean(AgentCli cli, const CliToolsContext& context) {
  const auto path = cli_config_path(context, cli);
  if (!path) return false;
  auto entry = read_tool_server_entry(cli, *path);
  if (!entry || !*entry || !(*entry)->raw.is_object()) return false;
  const bj::object& raw = (*entry)->raw.get_object();
  if (!raw.contains("command") || !raw.at("command").is_string()) return false;
  if (!member_is(raw, "args", bj::array{"--connect"})) return false;
  std::set<std::string> allowed{"command", "args"};
  // Both helpers also add their key to the allowed set. A failed check can leave later keys out of
  // it, which does no harm because the function returns before the set is used.
  auto required = [&](std::string_view key, const bj::value& value) {
    allowed.emplace(key);
    return member_is(raw, key, value);
  };
  auto optional = [&](std::string_view key, const bj::value& value) {
    allowed.emplace(key);
    return !raw.contains(key) || member_is(raw, key, value);
  };
  bool fields = true;
  switch (cli) {
    case AgentCli::Claude:
      // Claude's entry may lack these two members, but an "env" that holds even one variable
      // counts as changed.
      fields = optional("type", "stdio") && optional("env", bj::object{});
      break;
    case AgentCli::Codex:
      fields = required("default_tools_approval_mode", "approve");
      break;
    case AgentCli::Gemini:
      fields = required("trust", true) && required("description", "Quillbark project tools");
      break;
    case AgentCli::Copilot:
      fields = required("tools", bj::array{"*"}) && required("type", "local");
      break;
    case AgentCli::Cursor:
      return false;
  }
  if (!fields) return false;
  // One additional member, say a "timeout" set by the user, is enough to leave the entry alone,
  // since adding it again could lose that value.
  for (const auto& member : raw)
    if (!allowed.contains(std::string(member.key()))) return false;
  return cli != AgentCli::Copilot || copilot_note_is_current(context);
}

RefreshSummary run_sidecar_refresh(const Result<CliToolsContext>& context_result,
                                   const Result<fs::path>& installed, CliToolsState& state) {
  RefreshSummary summary;
  if (!context_result) {
    QB_WARN(kTarget, "cli_tools sidecar refresh FAILED: " + context_result.error().message());
    summary.skipped = context_result.error().message();
    return summary;
  }
  const CliToolsContext& context = *context_result;
  // Tested before the installed path, so a development build without one is reported as skipped
  // and not as a failure.
  if (context.dev_build) {
    QB_INFO(kTarget, "cli_tools sidecar refresh: skipped, dev build");
    summary.skipped = "dev build";
    return summary;
  }
  if (!installed) {
    QB_WARN(kTarget, "cli_tools sidecar refresh FAILED: " + installed.error().message());
    summary.skipped = installed.error().message();
    return summary;
  }
  const fs::path copies = sidecar_copies_folder(context.data_dir);
  std::error_code ec;
  // Entries are only moved to a launcher that is itself an existing file inside the copies folder;
  // otherwise they would be pointed at a path that is not a stable copy.
  if (!is_sidecar_copy_path(context.launcher, copies) || !fs::is_regular_file(context.launcher, ec)) {
    QB_INFO(kTarget, "cli_tools sidecar refresh: skipped NoStableCopy");
    summary.skipped = "NoStableCopy";
    return summary;
  }
  // From here to clear_busy there is no early return. A new one has to clear the mark first, or it
  // stays set.
  if (!state.try_mark_busy()) {
    QB_INFO(kTarget, "cli_tools sidecar refresh: skipped Busy");
    summary.skipped = "Busy";
    return summary;
  }
  const std::string launcher_text = normalized_command_text(context.launcher.string());
  for (AgentCli cli : kAgentClis) {
    if (cli == AgentCli::Cursor) continue;
    if (!context.runner.installed || !context.runner.installed(cli)) continue;
    if (entry_state(cli, context).kind != EntryState::Kind::OwnMoved) continue;
    const RegisteredCommand registered = registered_command_text(cli, context);
    if (registered.kind != RegisteredCommand::Kind::Command) continue;
    const std::string command = unquoted(registered.command);
    if (has_dot_segment(command)) continue;
    // An entry of the studio's that starts a program anywhere else is left alone.
    if (normalized_command_text(command) != launcher_text && !is_sidecar_copy_path(command, copies))
      continue;
    if (!entry_is_clean(cli, context)) continue;
    // The outcome is recorded whether or not the add succeeded, and the loop goes on with the next
    // program.
    summary.registered.emplace_back(cli, add_registration(cli, context).outcome.kind);
  }
  // The copy folders that some entry still starts, installed program or not.
  std::set<fs::path> in_use{context.launcher.parent_path()};
  // The configurations are read again after the adds, so an entry that was skipped or could not be
  // moved still protects its old folder.
  for (AgentCli cli : kAgentClis) {
    if (cli == AgentCli::Cursor) continue;
    const RegisteredCommand registered = registered_command_text(cli, context);
    if (registered.kind == RegisteredCommand::Kind::Unreadable) summary.pruned_skipped = true;
    if (registered.kind != RegisteredCommand::Kind::Command) continue;
    const fs::path command(unquoted(registered.command));
    if (is_sidecar_copy_path(command, copies)) in_use.insert(command.parent_path());
  }
  // If the copies folder were a link, the deletions below would happen wherever it points.
  if (!summary.pruned_skipped && !is_link(copies)) {
    fs::directory_iterator it(copies, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path folder = it->path();
      if (!is_plain_folder(folder)) continue;
      const bool used = in_use.contains(folder);
      bool emptied = true;
      std::error_code list_ec;
      for (fs::directory_iterator inner(folder, list_ec);
           !list_ec && inner != fs::directory_iterator(); inner.increment(list_ec)) {
        const fs::path item = inner->path();
        struct stat st {};
        const bool plain_file = ::lstat(item.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (used) {
          // In a folder still in use only leftover ".tmp" files go; the launcher stays. The error
          // is cleared afterwards so that a failed delete does not end the walk.
          if (plain_file && item.filename().string().ends_with(".tmp")) fs::remove(item, list_ec);
          list_ec.clear();
          continue;
        }
        std::error_code remove_ec;
        // Subfolders and links are not deleted, and one of them is enough to keep the folder,
        // though its regular files are still removed.
        if (!plain_file || !fs::remove(item, remove_ec)) emptied = false;
      }
      if (list_ec) emptied = false;
      if (used) continue;
      std::error_code rmdir_ec;
      // fs::remove deletes a folder only when it is empty, so a file that arrives in the meantime
      // makes it fail and the folder stays.
      if (emptied && fs::remove(folder, rmdir_ec)) {
        ++summary.pruned;
      } else {
        ++summary.kept;
      }
    }
  }
  state.clear_busy();
  for (const auto& [cli, outcome] : summary.registered)
    QB_INFO(kTarget, fmt::format("cli_tools sidecar refresh: cli={} result={}", cli_id(cli),
                                 to_string(outcome)));
  if (summary.pruned_skipped)
    QB_INFO(kTarget, "cli_tools sidecar refresh: no prune, a config could not be read");
  else
    QB_INFO(kTarget, fmt::format("cli_tools sidecar refresh: pruned={} kept_in_use={}",
                                 summary.pruned, summary.kept));
  return summary;
}

}  // namespace qb::cli_tools
