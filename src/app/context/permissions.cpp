/*
 * Builds the table of operations a page may call and turns each permitted call into the limits it
 * must keep. make_permission_table files grants under `plugin|operation` keys and fills numbered
 * scopes that the grants refer to. authorize selects the grants that fit the window and origin,
 * and joins their scopes into a CallScope. The caller then asks that CallScope about each path,
 * URL or shell command, since authorization alone does not check the arguments. A CallScope points
 * into the table's shell entries, so the table must outlive it.
 */
#include "app/context/permissions.h"

#include <fmt/format.h>
#include <fnmatch.h>
#include <re2/re2.h>

#include <initializer_list>

namespace qb::context {

namespace {

// Used as an fnmatch pattern; having no wildcard, it matches only the label `main`.
constexpr std::string_view kMainWindow = "main";

ShellArg fixed(std::string text) {
  return {false, std::move(text)};
}
ShellArg pattern(std::string text) {
  return {true, std::move(text)};
}

ShellEntry entry(std::string name, std::string cmd, std::vector<ShellArg> args) {
  return {std::move(name), std::move(cmd), std::move(args), false};
}

// For entries whose arguments are all fixed. shell_command then builds the command line from the
// entry alone and ignores whatever arguments the caller sent.
std::vector<ShellArg> fixed_args(std::initializer_list<const char*> texts) {
  std::vector<ShellArg> out;
  for (const char* t : texts) out.push_back(fixed(t));
  return out;
}

// Scope 1 without the agent programs and `where`, whose entries pass any
// arguments: only the fixed global installs remain.
std::vector<ShellEntry> global_install_entries() {
  // The page picks an entry by name and can change nothing in it: `npm-install-codex` runs `npm
  // install -g @openai/codex`. The `-cmd` names differ only in starting `npm.cmd`.
  return {
      entry("npm-install-gemini-cli", "npm", fixed_args({"install", "-g", "@google/gemini-cli"})),
      entry("npm-install-codex", "npm", fixed_args({"install", "-g", "@openai/codex"})),
      entry("npm-install-gemini-cli-cmd", "npm.cmd",
            fixed_args({"install", "-g", "@google/gemini-cli"})),
      entry("npm-install-codex-cmd", "npm.cmd", fixed_args({"install", "-g", "@openai/codex"})),
      entry("npm-install-postgres-mcp", "npm",
            fixed_args({"install", "-g", "@modelcontextprotocol/server-postgres"})),
      entry("npm-install-filesystem-mcp", "npm",
            fixed_args({"install", "-g", "@modelcontextprotocol/server-filesystem"})),
      entry("npm-install-github-mcp", "npm",
            fixed_args({"install", "-g", "@modelcontextprotocol/server-github"})),
  };
}

std::vector<ShellEntry> dev_server_entries() {
  return {
      entry("npm-run-dev", "npm", fixed_args({"run", "dev"})),
      entry("pnpm-run-dev", "pnpm", fixed_args({"run", "dev"})),
      entry("yarn-run-dev", "yarn", fixed_args({"run", "dev"})),
      entry("npx-vite-dev", "npx", fixed_args({"vite", "dev"})),
  };
}

// Entries that mix fixed words with patterns. The patterns carry no anchors of their own because
// shell_command matches each against the whole argument; switching to a partial match would let
// extra text through on either side.
std::vector<ShellEntry> time_machine_git_entries() {
  const std::string keyframe_ref = "refs/quillbark/keyframes/[a-f0-9-]{36}";
  // Demands a full object id in lower case, so a short id, a branch name or `HEAD` is refused
  // where an id is expected.
  const std::string oid = "[a-f0-9]{40}";
  const std::string worktree = R"([A-Z]:\\.*peek-worktrees\\.*)";
  // Options such as `-d`, `--force` and `--detach` are fixed words, so a caller cannot swap in
  // another option. For the branch entry, the last argument is forty zeros, which git update-ref
  // takes as the expected old value of a ref that must not exist yet: an existing branch is not
  // overwritten.
  return {
      entry("git-rev-parse-head", "git", fixed_args({"rev-parse", "HEAD"})),
      entry("git-rev-parse-head-tree", "git", fixed_args({"rev-parse", "HEAD^{tree}"})),
      entry("git-update-ref-quillbark-keyframe", "git",
            {fixed("update-ref"), pattern(keyframe_ref), pattern(oid)}),
      entry("git-update-ref-quillbark-keyframe-delete", "git",
            {fixed("update-ref"), fixed("-d"), pattern(keyframe_ref)}),
      entry("git-update-ref-quillbark-branch", "git",
            {fixed("update-ref"),
             pattern("refs/heads/quillbark/keyframe-[0-9]{8}-[0-9]{6}-[a-f0-9]{8}"), pattern(oid),
             pattern("0{40}")}),
      entry("git-worktree-add-detach", "git",
            {fixed("worktree"), fixed("add"), fixed("--detach"), pattern(worktree), pattern(oid)}),
      entry("git-worktree-remove-force", "git",
            {fixed("worktree"), fixed("remove"), fixed("--force"), pattern(worktree)}),
      entry("git-commit-tree", "git",
            {fixed("commit-tree"), pattern(oid), fixed("-m"),
             pattern("Quillbark keyframe rewind to [a-f0-9-]{36}")}),
      entry("git-checkout-quillbark-branch", "git",
            {fixed("checkout"), pattern("quillbark/keyframe-[0-9]{8}-[0-9]{6}-[a-f0-9]{8}")}),
      entry("git-show-ref-quillbark-keyframe", "git", {fixed("show-ref"), pattern(keyframe_ref)}),
  };
}

// Shared by scopes 3 and 4. It is built during static initialisation, so make_permission_table
// must not be called from another source file's static initialiser, where this list might still be
// empty.
const std::vector<std::string> kSkillFolders = {
    "$HOME/.claude/skills",   "$HOME/.claude/skills/**", "$HOME/.codex/skills",
    "$HOME/.codex/skills/**", "$HOME/.gemini/skills",    "$HOME/.gemini/skills/**",
    "$HOME/.cursor/skills",   "$HOME/.cursor/skills/**",
};

// The shell's default sets of its own areas, then the plug-ins' grants.
struct AreaOps {
  std::string_view area;
  // An initializer_list does not own its elements. They live as long as the table because kGranted
  // is initialised in place at namespace scope; assigning a braced list to this field later would
  // leave it dangling.
  std::initializer_list<std::string_view> ops;
  // Key into the table's `scopes_`. Without a number the operation is still granted, but the grant
  // itself adds no paths or shell entries.
  std::optional<int> scope = std::nullopt;
};

// An operation may appear in several rows, and each row adds a grant under the same key.
// `shell|execute` has three, for scopes 1, 2 and 6, so one call sees the entries of all of them. A
// new number here needs a matching scope in make_permission_table, or the grant brings nothing
// with it.
const AreaOps kGranted[] = {
    {"app",
     {"name", "version", "identifier", "bundle_type", "shell_version", "supports_multiple_windows",
      "register_listener", "remove_listener"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu",
     {"new",
      "create_default",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "items",
      "get",
      "popup",
      "set_as_app_menu",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_as_help_menu_for_nsapp",
      "text",
      "set_text",
      "is_enabled",
      "set_enabled",
      "set_accelerator",
      "set_icon",
      "is_checked",
      "set_checked"}},
    {"path",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
      "is_absolute"}},
    {"resources", {"close"}},
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_tooltip", "set_title", "set_visible", "set_temp_dir_path",
      "set_show_menu_on_left_click"}},
    {"webview",
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"window",
     {"get_all_windows",
      "scale_factor",
      "inner_position",
      "outer_position",
      "inner_size",
      "outer_size",
      "title",
      "theme",
      "is_fullscreen",
      "is_minimized",
      "is_maximized",
      "is_focused",
      "is_decorated",
      "is_resizable",
      "is_maximizable",
      "is_minimizable",
      "is_closable",
      "is_visible",
      "is_enabled",
      "is_always_on_top",
      "current_monitor",
      "primary_monitor",
      "available_monitors",
      "monitor_from_point",
      "cursor_position",
      "activity_name",
      "scene_identifier",
      "internal_toggle_maximize",
      "close",
      "destroy",
      "maximize",
      "unmaximize",
      "minimize",
      "toggle_maximize",
      "start_dragging"}},
    {"deep-link", {"get_current"}},
    {"dialog", {"message", "open", "save"}},
    {"fs", {"exists", "mkdir", "read_file", "read_text_file_lines", "read_text_file_lines_next"}},
    {"fs", {"read_dir"}, 3},
    {"fs", {"read_text_file"}, 4},
    {"fs", {"watch"}, 5},
    {"global-shortcut", {"register", "unregister"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
    {"process", {"exit", "restart"}},
    {"shell", {"execute"}, 1},
    {"shell", {"execute"}, 2},
    {"shell", {"execute"}, 6},
    {"shell", {"open"}},
    {"sql", {"load", "execute", "select", "close"}},
    {"store",
     {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values",
      "entries", "length", "reload", "save"}},
    {"updater", {"check", "download", "install", "download_and_install"}},
};

// Both filling and lookup go through this function, so the two agree on the form, for example
// `fs|read_dir`.
std::string key_of(std::string_view plugin, std::string_view operation) {
  std::string key(plugin);
  key += '|';
  key += operation;
  return key;
}

// fnmatch needs terminated strings, hence the copy of the label, and returns zero for a match.
bool label_matches(const std::string& pattern, std::string_view label) {
  return fnmatch(pattern.c_str(), std::string(label).c_str(), 0) == 0;
}

}  // namespace

PermissionTable make_permission_table(const PathVariables& vars) {
  PermissionTable t;
  // Kept because the patterns in `scopes_` stay unexpanded until authorize builds a PathScope from
  // them.
  t.vars_ = vars;
  for (const auto& area : kGranted)
    for (const auto op : area.ops)
      t.granted_[key_of(area.area, op)].push_back(
          Grant{std::string(kMainWindow), OriginKind::Local, area.scope});

  t.scopes_[1].shell = global_install_entries();
  t.scopes_[2].shell = dev_server_entries();
  t.scopes_[3].path_allow = kSkillFolders;
  t.scopes_[4].path_allow = kSkillFolders;
  // $LOCALAPPDATA entries stay without effect (see PathVariables).
  t.scopes_[5].path_allow = {"$APPDATA/Quillbark/**", "$LOCALAPPDATA/Quillbark/**"};
  t.scopes_[6].shell = time_machine_git_entries();

  // Expanded here, once, unlike the numbered scopes. The deny list outranks the allow list, so an
  // `auth.json` inside the allowed Quillbark folder is still refused.
  t.fs_global_ =
      PathScope({"$APPDATA/Quillbark/**", "$LOCALAPPDATA/Quillbark/**"},
                {"$HOME/.claude/.credentials.json", "$HOME/.claude/sessions/**",
                 "$HOME/.claude/session-env/**", "$HOME/.codex/auth.json",
                 "$HOME/.codex/config.toml", "$HOME/.gemini/oauth_creds.json",
                 "$HOME/.gemini/google_accounts.json", "$HOME/.gemini/settings.json",
                 // Credential shapes and the tool server's handoff file, wherever they sit.
                 "**/cli-connect.json", "**/.credentials.json", "**/auth.json",
                 "**/oauth_creds.json", "**/.env*", "**/*.pem", "**/*.key", "**/.ssh/**"},
                vars);
  // These go to fnmatch rather than glob_match, so `*` also runs across slashes and covers a whole
  // address.
  t.opener_allow_ = {"mailto:*", "tel:*", "http://*", "https://*"};
  return t;
}

// Looks only for the key. A true result does not mean authorize will accept the call, since window
// and origin are not considered.
bool PermissionTable::is_granted(std::string_view plugin, std::string_view operation) const {
  return granted_.contains(key_of(plugin, operation));
}

Result<CallScope> PermissionTable::authorize(std::string_view plugin, std::string_view operation,
                                             std::string_view window_label,
                                             OriginKind origin) const {
  // One message serves both an unknown operation and a grant that does not fit the window or
  // origin.
  const auto refused = [&] {
    return fail(ErrorKind::InvalidInput,
                fmt::format("The page may not call {}|{}. Nothing was done.", plugin, operation));
  };
  const auto it = granted_.find(key_of(plugin, operation));
  if (it == granted_.end()) return refused();

  CallScope scope;
  // Tells "no grant applied" from "a grant applied but carries no scope". The second is a valid
  // call, so empty lists cannot stand in for this flag.
  bool any = false;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  for (const auto& grant : it->second) {
    // Origin and label must both fit; a grant that fails either contributes nothing to the joined
    // scope.
    if (grant.origin != origin || !label_matches(grant.window_pattern, window_label)) continue;
    any = true;
    if (!grant.scope) continue;
    const auto s = scopes_.find(*grant.scope);
    if (s == scopes_.end()) continue;
    allow.insert(allow.end(), s->second.path_allow.begin(), s->second.path_allow.end());
    deny.insert(deny.end(), s->second.path_deny.begin(), s->second.path_deny.end());
    // Stores the address of the table's own entry, not a copy. For `shell|execute` from the main
    // window this collects 7 + 4 + 10 = 21 entries.
    for (const auto& e : s->second.shell) scope.shell.push_back(&e);
  }
  if (!any) return refused();

  // For a plug-in with no path scope this is empty, and an empty PathScope allows no path.
  scope.paths = PathScope(allow, deny, vars_);
  // Operations that read a file by path reach only the program's own data
  // folder, never a credential file, as the file operations do.
  const bool reads_a_path =
      (plugin == "image" && operation == "from_path") || (plugin == "store" && operation == "load");
  // The merge brings the global deny list as well as its allow list. `fs|read_text_file` may read
  // the skill folders through scope 4, yet an `auth.json` inside one is refused. `fs|exists` has
  // no scope of its own and gets the global one alone.
  if (plugin == "fs" || reads_a_path) scope.paths.merge(fs_global_);
  if (plugin == "opener") {
    scope.url_allow = opener_allow_;
    scope.url_deny = opener_deny_;
  }
  return scope;
}

// Deny patterns are tried first, and a URL that matches neither list is refused, so for operations
// outside `opener` the empty lists refuse everything.
bool CallScope::allows_url(std::string_view url) const {
  const std::string text(url);
  for (const auto& p : url_deny)
    if (fnmatch(p.c_str(), text.c_str(), 0) == 0) return false;
  for (const auto& p : url_allow)
    if (fnmatch(p.c_str(), text.c_str(), 0) == 0) return true;
  return false;
}

Result<ShellCommand> CallScope::shell_command(std::string_view name,
                                              const std::vector<std::string>& args) const {
  const ShellEntry* found = nullptr;
  // The loop does not stop at a match, so with equal names the last entry would win. Keep names
  // unique across scopes that are granted together.
  for (const auto* e : shell)
    if (e->name == name) found = e;
  if (!found)
    return fail(ErrorKind::InvalidInput,
                fmt::format("The command {} is not in the shell scope. Nothing was run.", name));
  ShellCommand out{found->cmd, {}};
  // Positions count the fixed words too. For `git-update-ref-quillbark-keyframe` the caller's
  // `args[0]` is passed over in favour of `update-ref`, while `args[1]` and `args[2]` are checked
  // as ref and object id. The entry sets the length, so further arguments are not passed on.
  for (std::size_t i = 0; i < found->args.size(); ++i) {
    const ShellArg& arg = found->args[i];
    if (!arg.is_pattern) {
      out.args.push_back(arg.text);
      continue;
    }
    if (i >= args.size())
      return fail(ErrorKind::InvalidInput,
                  fmt::format("The argument at position {} of {} was not found. Nothing was run.",
                              i, name));
    const RE2 re(arg.text);
    // A pattern that does not compile refuses the call instead of letting the argument through.
    if (!re.ok() || !RE2::FullMatch(args[i], re))
      return fail(
          ErrorKind::InvalidInput,
          fmt::format("The argument at position {} of {} failed its validation. Nothing was run.",
                      i, name));
    out.args.push_back(args[i]);
  }
  return out;
}

// Stands apart from the table and its scopes. The `^` ties the partial match to the start of the
// text, and the closing `.+` needs one character beyond the first word character: `tel:12` passes,
// `tel:1` does not.
bool shell_open_allowed(std::string_view text) {
  static const RE2 re(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return RE2::PartialMatch(text, re);
}

}  // namespace qb::context
