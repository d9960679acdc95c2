/*
 * Runs git against remote repositories and keeps the connected token inside a throw-away scratch
 * repository. A plain run keeps most of the inherited environment, while an isolated one starts
 * from a short list of kept names and an empty global configuration. The token path goes in order:
 * prepare_scratch_repo builds the repository, screen_scratch_config re-reads its configuration for
 * the URL, and run_with_askpass runs git with a one-use password script. The scratch folder ties
 * them together, holding the bare repository, the empty global file, the script and the token
 * file, and ScratchRepo deletes it when dropped.
 */
#include "util/git_cmd/git_net.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>

#include "util/env/env.h"
#include "util/git_cmd/git_runner.h"
#include "util/private_dirs.h"
#include "util/text.h"
#include "util/uuid.h"

// g++ 12 reports the coroutine frame allocator of Asio as a mismatched delete
// here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::git::net {

namespace {

constexpr std::array<std::string_view, 13> kRemovedNames = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",
    "GIT_NAMESPACE",
    "GIT_CEILING_DIRECTORIES",
    "GIT_DISCOVERY_ACROSS_FILESYSTEM",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_ASKPASS",
    "SSH_ASKPASS"};

// What an isolated child still inherits: proxies, program lookup, temporary and home folders. No
// GIT_ name is on the list, so a new GIT_ variable is dropped without being named here. Adding one
// would let the inherited environment steer isolated runs.
constexpr std::array<std::string_view, 15> kIsolatedKept = {
    "HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY", "SystemRoot", "SystemDrive",
    "windir",      "PATH",       "PATHEXT",  "TEMP",       "TMP",
    "USERPROFILE", "HOME",       "LOCALAPPDATA", "APPDATA", "ComSpec"};

// Compares through unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
bool iequals_ascii(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string forward_slashes(const fs::path& path) {
  std::string text = path.string();
  std::ranges::replace(text, '\\', '/');
  return text;
}

std::string trimmed(std::string_view bytes) { return std::string(trim_white_space(valid_utf8(bytes))); }

GitNetOutput to_output(const GitOutput& run) {
  return GitNetOutput{.out = valid_utf8(run.stdout_bytes),
                      .err = valid_utf8(run.stderr_bytes),
                      .success = run.success()};
}

// Pairs are applied in order and set_env replaces an earlier entry, so the last pair for a name
// wins.
void apply_pairs(process::Command& command, const EnvPairs& pairs) {
  for (const auto& [name, value] : pairs) set_env(command, name, value);
}

// Replaces the file as a whole and sets exactly the given mode. False means the file may be
// missing or partly written, so callers must give up or clean up.
bool write_file(const fs::path& file, std::string_view content, fs::perms mode) {
  std::error_code ec;
  fs::remove(file, ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a full disk shows up only in the check after it.
  out.close();
  if (!out) return false;
  fs::permissions(file, mode, fs::perm_options::replace, ec);
  return !ec;
}

// The text as one single-quoted sh word.
std::string sh_quote(std::string_view text) {
  // A quote cannot be escaped inside single quotes, so each one closes the word, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

std::string github_web_base() {
  // Trailing slashes go because callers append to the base or compare with it: the credential key
  // and the askpass prompt would otherwise not match what git forms from the URL.
  std::string base = env::get(kGithubWebBaseVar).value_or("https://github.com");
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string github_host() {
  const std::string base = github_web_base();
  const auto scheme = base.find("://");
  return scheme == std::string::npos ? base : base.substr(scheme + 3);
}

const std::vector<std::string>& net_removed_names() {
  static const std::vector<std::string> names(kRemovedNames.begin(), kRemovedNames.end());
  return names;
}

// Order decides here: the fixed removals come first, then the prompt and locale settings, then the
// command's own removals, and its pairs last. A pair in `set` therefore overrides everything
// before it, even a name that was just removed.
rt::Task<Result<GitNetOutput>> run_git_net(GitNetCommand command) {
  process::Command process{.program = "git", .args = command.args, .cwd = command.folder};
  for (std::string_view name : kRemovedNames) set_env(process, name, std::nullopt);
  set_env(process, "GIT_TERMINAL_PROMPT", "0");
  if (command.c_locale) {
    set_env(process, "LC_ALL", "C");
    set_env(process, "LANGUAGE", "C");
  }
  for (const auto& name : command.remove) set_env(process, name, std::nullopt);
  apply_pairs(process, command.set);
  CO_ASSIGN_OR_RETURN(GitOutput run, co_await run_git(std::move(process), kNetLimit));
  co_return to_output(run);
}

process::Command isolated_git_command(const fs::path& folder) {
  process::Command process{.program = "git", .cwd = folder};
  // The child inherits this process's environment; every name but the kept
  // ones is removed, which leaves the cleared environment plus those.
  for (const std::string& entry : env::entries()) {
    // An entry without '=' counts as a name as a whole, since substr with npos takes everything.
    // Windows also keeps entries that begin with '='; their name comes out empty and they are
    // skipped.
    const auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    if (name.empty()) continue;
    const bool kept = is_valid_utf8(name) &&
                      std::ranges::any_of(kIsolatedKept, [&](std::string_view keep) {
                        // Windows spells some of these names in varying case, such as "Path", so
                        // an exact comparison would remove the program search path there.
                        return iequals_ascii(name, keep);
                      });
    if (!kept) set_env(process, name, std::nullopt);
  }
  set_env(process, "GIT_CONFIG_NOSYSTEM", "1");
  // HOME stays in the environment, so without this git would still read the user's own global
  // file. The folder must hold "empty-global" before the first isolated run, which is why
  // prepare_scratch_repo writes it before calling git init.
  set_env(process, "GIT_CONFIG_GLOBAL", forward_slashes(folder / "empty-global"));
  return process;
}

// Here the C locale is unconditional: `c_locale` and `remove` of the command are not read, only
// its folder, arguments and pairs.
rt::Task<Result<GitNetOutput>> run_git_isolated(GitNetCommand command) {
  process::Command process = isolated_git_command(command.folder);
  process.args = command.args;
  set_env(process, "GIT_TERMINAL_PROMPT", "0");
  set_env(process, "LC_ALL", "C");
  set_env(process, "LANGUAGE", "C");
  apply_pairs(process, command.set);
  CO_ASSIGN_OR_RETURN(GitOutput run, co_await run_git(std::move(process), kNetLimit));
  co_return to_output(run);
}

// Sets neither the prompt nor the locale variables, so the caller must bring them in `set`, as
// run_with_askpass does. Removals run before the pairs, which lets a name such as GIT_ASKPASS
// appear in both lists and still reach git.
rt::Task<Result<NetRunOutcome>> ordinary_net_runner(GitNetCommand command) {
  process::Command process = isolated_git_command(command.folder);
  process.args = command.args;
  for (const auto& name : command.remove) set_env(process, name, std::nullopt);
  apply_pairs(process, command.set);
  CO_ASSIGN_OR_RETURN(GitOutput run, co_await run_git(std::move(process), kNetLimit));
  co_return NetRunOutcome{.err = valid_utf8(run.stderr_bytes),
                          .code = static_cast<int>(run.status)};
}

void sweep_stale_git_net(const fs::path& data_dir, std::chrono::seconds age) {
  std::error_code ec;
  fs::directory_iterator it(data_dir / "git-net", ec);
  // No git-net folder yet means nothing to sweep.
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code time_ec;
    const auto modified = it->last_write_time(time_ec);
    // Another run may delete its folder between the listing and this query; such an entry is
    // passed over and the sweep goes on.
    if (time_ec) continue;
    // An entry exactly `age` old is kept; only a strictly older one goes.
    if (now - modified <= age) continue;
    std::error_code remove_ec;
    fs::remove_all(it->path(), remove_ec);
  }
}

ScratchRepo::ScratchRepo(fs::path folder) : folder_(std::move(folder)) {}
ScratchRepo::ScratchRepo(ScratchRepo&& other) noexcept : folder_(std::move(other.folder_)) {
  // A moved-from path has an unspecified value. Clearing it leaves one owner, or the other
  // object's destructor could delete the folder still in use here.
  other.folder_.clear();
}
ScratchRepo& ScratchRepo::operator=(ScratchRepo&& other) noexcept {
  if (this != &other) {
    // The folder held so far is deleted first, because overwriting its path would leave it on disk
    // with no owner.
    remove();
    folder_ = std::move(other.folder_);
    other.folder_.clear();
  }
  return *this;
}
ScratchRepo::~ScratchRepo() { remove(); }

std::string ScratchRepo::git_dir_arg() const { return "--git-dir=" + forward_slashes(git_dir()); }

void ScratchRepo::remove() {
  // Empty means nothing is owned: default-built, moved from or already removed. This makes a
  // second call, and the destructor after an explicit remove, do nothing.
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
  folder_.clear();
}

namespace {

GitNetCommand plain_in(const fs::path& project, std::vector<std::string> args,
                       const GitNetContext& context) {
  return GitNetCommand{
      .folder = project, .args = std::move(args), .set = context.extra, .c_locale = true};
}

GitNetCommand isolated_in(const fs::path& folder, std::vector<std::string> args,
                          const GitNetContext& context) {
  return GitNetCommand{.folder = folder, .args = std::move(args), .set = context.extra};
}

// A run that could not start, a failing exit and empty output all give an empty string, so callers
// treat empty as "no answer".
rt::Task<std::string> plain_trimmed(fs::path project, std::vector<std::string> args,
                                    NetContextPtr context) {
  auto run = co_await run_git_net(plain_in(project, std::move(args), *context));
  if (!run || !run->success) co_return std::string{};
  co_return trimmed(run->out);
}

rt::Task<bool> isolated_ok(fs::path folder, std::vector<std::string> args, NetContextPtr context) {
  auto run = co_await run_git_isolated(isolated_in(folder, std::move(args), *context));
  co_return run && run->success;
}

// Ignores the exit status, unlike plain_trimmed: `git config` exits with 1 when no key matches,
// and for the screening that is an ordinary answer with empty output.
rt::Task<std::string> isolated_output(fs::path folder, std::vector<std::string> args,
                                      NetContextPtr context) {
  auto run = co_await run_git_isolated(isolated_in(folder, std::move(args), *context));
  if (!run) co_return std::string{};
  co_return trimmed(run->out);
}

}  // namespace

rt::Task<Result<ScratchRepo>> prepare_scratch_repo(fs::path project, std::string remote_url,
                                                   HaveRefs haves, NetContextPtr context) {
  // The scratch repository must use the project's hash format, since a SHA-1 repository cannot
  // borrow objects from a SHA-256 one.
  std::vector<std::string> format_args{"rev-parse", "--show-object-format"};
  const std::string format = co_await plain_trimmed(project, std::move(format_args), context);
  // The path must be absolute because it is written into another repository's alternates file.
  // Asking git, rather than appending to ".git", also finds the shared store of a linked worktree.
  std::vector<std::string> objects_args{"rev-parse", "--path-format=absolute", "--git-path",
                                        "objects"};
  const std::string objects = co_await plain_trimmed(project, std::move(objects_args), context);
  if (format.empty() || objects.empty())
    co_return fail(ErrorKind::Internal, "prepare scratch repository: the project's object store");

  const fs::path folder = context->data_dir / "git-net" / new_uuid_v4();
  if (auto made = create_private_dirs(folder); !made)
    co_return fail(ErrorKind::Io, "prepare scratch repository: " + made.error().message());
  // Takes ownership as soon as the folder exists, so each failing return below deletes it again.
  ScratchRepo scratch(folder);
  if (!write_file(folder / "empty-global", "", fs::perms::owner_read | fs::perms::owner_write))
    co_return fail(ErrorKind::Io, "prepare scratch repository: empty-global");

  // The empty template keeps the machine's template folder, with any hooks or configuration in it,
  // out of the new repository.
  std::vector<std::string> init{"init",      "--bare", "-q", "--template=", "--object-format=" + format,
                                forward_slashes(scratch.git_dir())};
  if (!co_await isolated_ok(folder, std::move(init), context))
    co_return fail(ErrorKind::Internal, "prepare scratch repository: git init");

  std::error_code ec;
  fs::create_directories(scratch.git_dir() / "objects" / "info", ec);
  // Alternates let git read the project's objects without copying them. They must be in place
  // before the update-ref calls below, which need to find the have commits.
  if (ec || !write_file(scratch.git_dir() / "objects" / "info" / "alternates", objects + "\n",
                        fs::perms::owner_read | fs::perms::owner_write))
    co_return fail(ErrorKind::Io, "prepare scratch repository: alternates");

  std::vector<std::string> shallow_args{"rev-parse", "--path-format=absolute", "--git-path",
                                        "shallow"};
  const std::string shallow = co_await plain_trimmed(project, std::move(shallow_args), context);
  // --git-path names the file whether or not it exists, and a full clone has none. For a shallow
  // clone the copy is needed: without it git would look for parents that the project never
  // fetched.
  if (!shallow.empty() && fs::is_regular_file(shallow, ec)) {
    fs::copy_file(shallow, scratch.git_dir() / "shallow", fs::copy_options::overwrite_existing,
                  ec);
    if (ec) co_return fail(ErrorKind::Io, "prepare scratch repository: shallow");
  }

  // Written into the repository's own configuration with `git config`. The empty credential.helper
  // clears the list of helpers, and the username entry makes git ask only for a password, with the
  // prompt that askpass_prompt spells out.
  EnvPairs config{
      {"core.hooksPath", forward_slashes(folder) + "/no-hooks"},
      {"core.fsmonitor", "false"},
      {"core.alternateRefsCommand", ""},
      {"gc.auto", "0"},
      {"maintenance.auto", "false"},
      {"fetch.recurseSubmodules", "false"},
      {"submodule.recurse", "false"},
      {"push.recurseSubmodules", "no"},
      {"credential.helper", ""},
      {"credential." + github_web_base() + ".username", "x-access-token"},
  };
  if (remote_url.starts_with("https://")) {
    // Git prefers the most specific matching http section, so the value is written for this URL as
    // well as in general. screen_scratch_config later expects the effective value to be true.
    config.emplace_back("http." + remote_url + ".sslVerify", "true");
    config.emplace_back("http.sslVerify", "true");
  }
  // A protocol's own entry overrides the general one: https works, a local folder works in Custom
  // mode only, and other transports are refused.
  config.emplace_back("protocol.allow", "never");
  config.emplace_back("protocol.https.allow", "always");
  if (context->mode == EnvMode::Custom) config.emplace_back("protocol.file.allow", "always");
  for (auto& [key, value] : config) {
    std::vector<std::string> args{scratch.git_dir_arg(), "config", key, value};
    if (!co_await isolated_ok(folder, std::move(args), context))
      co_return fail(ErrorKind::Internal, "prepare scratch repository: git config " + key);
  }
  // These refs tell the remote which commits are already here, so a transfer can leave out what
  // they reach.
  for (auto& [ref, commit] : haves) {
    std::vector<std::string> args{scratch.git_dir_arg(), "update-ref", ref, commit};
    if (!co_await isolated_ok(folder, std::move(args), context))
      co_return fail(ErrorKind::Internal, "prepare scratch repository: update-ref " + ref);
  }
  co_return scratch;
}

rt::Task<ScreenResult> screen_scratch_config(std::string git_dir_arg, fs::path folder,
                                             std::string remote_url, NetContextPtr context) {
  // The remote is always given as a URL, so no remote section is expected, and one that exists
  // could change where or how git connects.
  std::vector<std::string> remotes{git_dir_arg, "config", "--name-only", "--get-regexp",
                                   "^remote\\."};
  if (!(co_await isolated_output(folder, std::move(remotes), context)).empty())
    co_return ScreenResult::Forbidden;
  // Git prints section and variable names in lower case, which is why the pattern spells insteadof
  // that way. Includes are refused as well, since they would bring in settings from another file.
  std::vector<std::string> rewrites{
      git_dir_arg, "config", "--name-only", "--get-regexp",
      "^(url\\..*\\.(push)?insteadof|include\\..*|includeif\\..*)$"};
  if (!(co_await isolated_output(folder, std::move(rewrites), context)).empty())
    co_return ScreenResult::Forbidden;
  // Prints the address git would use after its rewrite rules, without contacting it. Anything but
  // the exact input, or a failed run, counts as rewritten.
  std::vector<std::string> get_url{git_dir_arg, "ls-remote", "--get-url", remote_url};
  auto url = co_await run_git_isolated(isolated_in(folder, std::move(get_url), *context));
  if (!url || !url->success || trimmed(url->out) != remote_url) co_return ScreenResult::Rewritten;
  // The checks below concern TLS and HTTP settings, which a local folder does not use.
  if (!remote_url.starts_with("https://")) co_return ScreenResult::Passed;
  // --type=bool turns spellings such as "yes" or "1" into "true", and --get-urlmatch picks the
  // value that applies to this URL. An unset key gives empty output and is refused too.
  std::vector<std::string> verify{git_dir_arg,      "config",    "--type=bool",
                                  "--get-urlmatch", "http.sslVerify", remote_url};
  if (co_await isolated_output(folder, std::move(verify), context) != "true")
    co_return ScreenResult::Forbidden;
  // Each of these could change which server answers or which certificates are accepted. A proxy
  // from the environment is no configuration key and does not trip this.
  for (std::string_view key : {"http.sslCAInfo", "http.sslCAPath", "http.curloptResolve",
                               "http.proxy"}) {
    std::vector<std::string> args{git_dir_arg, "config", "--get-urlmatch", std::string(key),
                                  remote_url};
    if (!(co_await isolated_output(folder, std::move(args), context)).empty())
      co_return ScreenResult::Forbidden;
  }
  co_return ScreenResult::Passed;
}

// Must match git's prompt byte for byte, including the final colon and space, because the script
// compares the whole string.
std::string askpass_prompt() {
  return "Password for 'https://x-access-token@" + github_host() + "': ";
}

std::string askpass_script(const fs::path& folder) {
  // The same file that run_with_askpass writes; the name "t" has to agree in both places.
  const std::string token_file = sh_quote(folder.string() + "/t");
  std::string script = "#!/bin/sh\n";
  script += "[ \"$1\" = " + sh_quote(askpass_prompt()) + " ] || exit 1\n";
  script += "[ -f " + token_file + " ] || exit 1\n";
  script += "cat " + token_file + " || exit 1\n";
  // Deleting after the first answer makes it single use: a second prompt fails the file test above
  // and exits with 1.
  script += "rm -f " + token_file + "\n";
  script += "exit 0\n";
  return script;
}

rt::Task<Result<NetRunOutcome>> run_with_askpass(fs::path scratch_folder,
                                                 std::vector<std::string> args,
                                                 std::optional<std::string> token,
                                                 NetContextPtr context) {
  const fs::path script = scratch_folder / "askpass.sh";
  const fs::path token_file = scratch_folder / "t";
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove(token_file, ec);
    fs::remove(script, ec);
  };
  if (!write_file(script, askpass_script(scratch_folder), fs::perms::owner_all)) {
    cleanup();
    co_return fail(ErrorKind::Io, "askpass: could not write the script");
  }
  GitNetCommand command{.folder = scratch_folder,
                        .args = std::move(args),
                        .set = {{"GIT_ASKPASS", forward_slashes(script)},
                                {"GIT_TERMINAL_PROMPT", "0"},
                                {"LC_ALL", "C"},
                                {"LANGUAGE", "C"}},
                        .remove = net_removed_names()};
  // Added last, so the context's pairs win over the four set above.
  command.set.insert(command.set.end(), context->extra.begin(), context->extra.end());
  // Without a token no file is written, and the script then fails any prompt instead of answering
  // it.
  if (token && !write_file(token_file, *token, fs::perms::owner_read | fs::perms::owner_write)) {
    cleanup();
    co_return fail(ErrorKind::Io, "askpass: could not write the token file");
  }
  auto run = co_await context->runner(std::move(command));
  // The script deletes the token only when git asks for it, so a run that never prompted still
  // leaves the file to remove here.
  cleanup();
  co_return run;
}

// Looks for git's English messages, so the run must have used the C locale. Authentication is
// tested first and wins when both kinds appear; the rejection texts count only for a push, and for
// a fetch they give Other.
FailureClass classify_git_failure(std::string_view stderr_text, bool for_push) {
  static constexpr std::array<std::string_view, 8> kAuth = {
      "Authentication failed",
      "could not read Username",
      "could not read Password",
      "Invalid username or password",
      "terminal prompts disabled",
      "The requested URL returned error: 401",
      "The requested URL returned error: 403",
      "Repository not found"};
  static constexpr std::array<std::string_view, 3> kRejected = {
      "non-fast-forward", "fetch first", "Updates were rejected"};
  for (std::string_view marker : kAuth)
    if (stderr_text.find(marker) != std::string_view::npos) return FailureClass::Auth;
  if (for_push)
    for (std::string_view marker : kRejected)
      if (stderr_text.find(marker) != std::string_view::npos) return FailureClass::Rejected;
  return FailureClass::Other;
}

}  // namespace qb::git::net
