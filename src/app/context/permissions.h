#pragma once
// The permission table of the front end: which window-shell and plug-in
// operations the page may call, and the scopes that narrow what they touch.
// The program's own commands are not in the table: every command of the
// command table is callable from the window.
//
// Left out on purpose, so that a page that runs foreign script still cannot
// reach them: agent programs and other executables with caller-chosen
// arguments (shell entries with any arguments), and every file scope that
// reaches the local data folder (the run folder with the tool server's
// handoff file, the agent homes and their sessions) or a credential file.
// The SQL plug-in's statements reach only the chat's own tables (see
// app/plugins/sql_plugin.cpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/path_scope.h"
#include "util/error.h"

namespace qb::context {

enum class OriginKind : std::uint8_t { Local, Remote };

struct Grant {
  std::string window_pattern;
  OriginKind origin = OriginKind::Local;
  std::optional<int> scope;
};

// One argument of a shell entry: a fixed text, or a pattern the caller's
// argument at that position must match as a whole.
struct ShellArg {
  bool is_pattern = false;
  std::string text;
};

struct ShellEntry {
  std::string name;
  std::string cmd;
  std::vector<ShellArg> args;
  bool sidecar = false;
};

struct OperationScope {
  std::vector<ShellEntry> shell;
  std::vector<std::string> path_allow;
  std::vector<std::string> path_deny;
};

// A shell call resolved against the scope: the program and its arguments.
struct ShellCommand {
  std::string program;
  std::vector<std::string> args;
};

// What a permitted call may touch: the union of its grants' scopes and its
// plug-in's global scope.
struct CallScope {
  PathScope paths;
  std::vector<const ShellEntry*> shell;
  std::vector<std::string> url_allow;
  std::vector<std::string> url_deny;

  bool allows_path(const std::filesystem::path& target) const { return paths.allows(target); }
  bool allows_url(std::string_view url) const;
  Result<ShellCommand> shell_command(std::string_view name,
                                     const std::vector<std::string>& args) const;
};

class PermissionTable {
 public:
  // Decides a call of `plugin|operation` from a page in the window `window_label`.
  Result<CallScope> authorize(std::string_view plugin, std::string_view operation,
                              std::string_view window_label, OriginKind origin) const;

  bool is_granted(std::string_view plugin, std::string_view operation) const;
  bool app_declares_command_permissions() const noexcept { return false; }

 private:
  friend PermissionTable make_permission_table(const PathVariables& vars);
  std::map<std::string, std::vector<Grant>, std::less<>> granted_;
  std::map<int, OperationScope> scopes_;
  PathScope fs_global_;
  std::vector<std::string> opener_allow_;
  std::vector<std::string> opener_deny_;
  PathVariables vars_;
};

PermissionTable make_permission_table(const PathVariables& vars);

// The shell plug-in's rule for opening a text with the default application.
bool shell_open_allowed(std::string_view text);

}  // namespace qb::context
