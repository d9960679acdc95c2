/*
 * Judges a shell command and returns the first escape rule it meets, or nothing.
 * judge_shell_command makes two passes over the segments: the first looks for a download piped
 * into a shell, the second checks each segment's verb, its nested scripts and then its path
 * operands. match_verb_rules decides from the words alone, while the path check needs the project
 * folder, the canonical root and the other projects' roots. Scripts wrapped in a command go
 * through the same judgement again, one level deeper. Since the first hit ends the work, the order
 * of the checks decides which rule is reported.
 */
#include "agents/guard/shell_escape.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>

#include "agents/guard/path_resolution.h"
#include "agents/guard/shell_reading.h"

namespace qb::agents {

namespace {

using Words = std::vector<std::string>;

// An outward act asks first at every permission level, Autonomous included.
#define QB_ASKS " it asks first at every permission level"

// Shared by both places that report "unresolvable-path": a path rooted at a substitution and one
// that resolve_path_argument cannot resolve.
constexpr std::string_view kUnresolvableReason =
    "fail-open is the decision for RECOGNIZED-benign escapes, never for a path the app could not "
    "resolve";

// Compares exactly, so callers pass text already in lower case.
bool in(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

EscapeHit hit(std::string detail, std::string_view rule, std::string_view reason) {
  return EscapeHit{std::move(detail), rule, reason};
}

// Programs that run the text arriving on their input; they matter as the receiving end of a pipe
// in judge_shell_command. An initializer_list at namespace scope keeps its backing array for the
// life of the program, so these tables can be read at any time after their initialisation.
const std::initializer_list<std::string_view> kStdinShells = {"sh",
                                                              "bash",
                                                              "zsh",
                                                              "dash",
                                                              "ksh",
                                                              "ash",
                                                              "mksh",
                                                              "fish",
                                                              "powershell",
                                                              "pwsh",
                                                              "cmd",
                                                              "iex",
                                                              "invoke-expression"};
// The sending end of such a pipe. The verb is remembered there until a segment that is not piped
// begins.
const std::initializer_list<std::string_view> kDownloadVerbs = {
    "curl", "wget", "iwr", "irm", "invoke-webrequest", "invoke-restmethod"};
// These verbs are not refused by this table as such. They change how paths are judged: any
// resolved path outside the project is then a hit, where another verb needs to meet a protected
// location. Permission and ownership tools belong here for the same reason as the deleting ones.
const std::initializer_list<std::string_view> kDestructiveVerbs = {
    "rm",     "rmdir",    "unlink", "shred",       "del",   "erase",
    "rd",     "truncate", "dd",     "remove-item", "ri",    "rmdir.exe",
    "cipher", "takeown",  "icacls", "chmod",       "chown", "attrib"};
// A cmdlet from this table is a hit only together with a word that starts with one of the registry
// prefixes below; on ordinary files the same cmdlets are left to the path check.
const std::initializer_list<std::string_view> kItemCmdlets = {
    "set-itemproperty", "new-itemproperty", "remove-itemproperty", "rename-itemproperty",
    "set-item",         "new-item",         "remove-item",         "rename-item",
    "copy-item",        "clear-item",       "clear-itemproperty"};
const std::initializer_list<std::string_view> kRegistryPrefixes = {
    "hklm:", "hkcu:", "hkcr:", "hku:", "hkcc:", "registry::", "hkey_"};
// Searched for among all the words of a command, not just in first place, so a cmdlet handed to
// another program is found too.
const std::initializer_list<std::string_view> kPersistenceCmdlets = {"register-scheduledtask",
                                                                     "unregister-scheduledtask",
                                                                     "set-scheduledtask",
                                                                     "new-scheduledtask",
                                                                     "new-service",
                                                                     "set-service",
                                                                     "remove-service",
                                                                     "set-executionpolicy",
                                                                     "add-mppreference",
                                                                     "set-mppreference"};
// Options whose value is the next word, which must not be mistaken for the subcommand. The words
// compared are in lower case, so "-c" stands for "-C dir" as well as "-c name=value".
const std::initializer_list<std::string_view> kGitValuedOptions = {
    "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env"};
// Compared in lower case, so "-f" is how "-F" arrives here.
const std::initializer_list<std::string_view> kCurlBodyOptions = {
    "-d", "--data", "--data-binary", "--data-raw", "--data-urlencode", "-f", "--form"};
// Words that open a shell construct before the command itself.
const std::initializer_list<std::string_view> kKeywords = {"do", "then", "else",  "elif",
                                                           "!",  "if",   "while", "until"};

// Answers the listed verb itself, "mkfs" for a form such as "mkfs.ext4", or an empty view. The
// result may point into the caller's text, which has to outlive it; match_verb_rules passes a
// local that does. An empty answer is what lets a verb reach the two scans at the end of that
// function.
std::string_view verb_rule(std::string_view verb) {
  // The verbs a row names; any other verb only meets the two last rows.
  static const std::initializer_list<std::string_view> kListed = {"curl",
                                                                  "wget",
                                                                  "scp",
                                                                  "sftp",
                                                                  "rcp",
                                                                  "ssh",
                                                                  "plink",
                                                                  "telnet",
                                                                  "rsync",
                                                                  "nc",
                                                                  "ncat",
                                                                  "netcat",
                                                                  "socat",
                                                                  "invoke-restmethod",
                                                                  "invoke-webrequest",
                                                                  "irm",
                                                                  "iwr",
                                                                  "reg",
                                                                  "regedit",
                                                                  "regedt32",
                                                                  "schtasks",
                                                                  "sc",
                                                                  "bcdedit",
                                                                  "netsh",
                                                                  "sudo",
                                                                  "doas",
                                                                  "runas",
                                                                  "gsudo",
                                                                  "psexec",
                                                                  "psexec64",
                                                                  "su",
                                                                  "pkexec",
                                                                  "format",
                                                                  "diskpart",
                                                                  "fdisk",
                                                                  "parted",
                                                                  "clear-disk",
                                                                  "initialize-disk",
                                                                  "format-volume",
                                                                  "wipefs",
                                                                  "dd",
                                                                  "shutdown",
                                                                  "restart-computer",
                                                                  "stop-computer",
                                                                  "logoff",
                                                                  "reboot",
                                                                  "poweroff",
                                                                  "halt",
                                                                  "git",
                                                                  "docker",
                                                                  "podman",
                                                                  "gh",
                                                                  "wrangler",
                                                                  "firebase",
                                                                  "fly",
                                                                  "flyctl",
                                                                  "netlify",
                                                                  "npm",
                                                                  "pnpm",
                                                                  "yarn",
                                                                  "bun",
                                                                  "cargo",
                                                                  "twine",
                                                                  "gem",
                                                                  "vercel",
                                                                  "vc",
                                                                  "supabase",
                                                                  "terraform",
                                                                  "crontab",
                                                                  "at",
                                                                  "systemctl",
                                                                  "loginctl",
                                                                  "chattr",
                                                                  "setcap",
                                                                  "mount",
                                                                  "useradd",
                                                                  "usermod",
                                                                  "passwd"};
  if (verb.starts_with("mkfs")) return "mkfs";
  return in(verb, kListed) ? verb : std::string_view{};
}

// Both lists hold the same words at the same index: args in lower case and unquoted for comparing,
// raw as typed for the message. Plain downloads and bodies given as literal text meet nothing
// here; what counts is a body read from a file or an upload.
std::optional<EscapeHit> curl_rules(const Words& args, const Words& raw) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    for (std::string_view option : kCurlBodyOptions) {
      // The value stands in the next word. "-F img=@a.png" arrives as "-f" and "img=@a.png" and
      // matches through "=@"; "-d @a.json" matches through the leading "@". An option in last
      // place has no value, hence the bound.
      if (args[i] == option && i + 1 < args.size() &&
          (args[i + 1].starts_with('@') || args[i + 1].find("=@") != std::string::npos))
        return hit(fmt::format("{} {}", unquote_token(raw[i]), unquote_token(raw[i + 1])),
                   "exfil.curl-file-body",
                   "curl reading a LOCAL FILE into the request body sends that file to a remote "
                   "endpoint; a read-only GET is what this policy allows, an upload is not");
      if (args[i].size() > option.size() && args[i].starts_with(option)) {
        std::string_view rest = std::string_view(args[i]).substr(option.size());
        if (rest.starts_with('=')) rest.remove_prefix(1);
        if (rest.starts_with('@') || rest.find("=@") != std::string_view::npos)
          return hit(unquote_token(raw[i]), "exfil.curl-file-body",
                     "curl reading a LOCAL FILE into the request body sends that file to a remote "
                     "endpoint; a read-only GET is what this policy allows, an upload is not");
      }
    }
  }
  // "-T" arrives as "-t", because the words were put in lower case.
  for (const auto& a : args)
    if (a == "-t" || a == "--upload-file")
      return hit("curl -T / --upload-file", "exfil.curl-upload",
                 "curl --upload-file/-T uploads a local file to a remote endpoint");
  return std::nullopt;
}

bool has(const Words& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

// Finds the first word that is neither an option nor the value of one. For "git -C dir push" the
// lower-cased "-c" skips "dir" and the answer is "push"; in "git --no-pager push" the switch is
// passed over alone. Without a subcommand the answer is empty and equals no name.
std::string git_subcommand(const Words& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (in(args[i], kGitValuedOptions)) {
      ++i;
      continue;
    }
    if (args[i] == "-C") continue;
    if (!args[i].starts_with('-')) return args[i];
  }
  return {};
}

}  // namespace

// Decides from the command's own words, without looking at the file system. The rows for
// particular verbs return in either case, with a hit or with nothing, so such a verb does not fall
// through to a later row. judge_shell_command calls this for the words as written and again for
// the unwrapped ones, so the first word must be the verb to be judged.
std::optional<EscapeHit> match_verb_rules(const Words& words) {
  if (words.empty()) return std::nullopt;
  const std::string verb = normalize_verb(words.front());
  Words args;
  // Quotes and letter case are removed so that the rows can compare plain text. Positions stay the
  // same as in words, which lets a row quote the original spelling in its detail.
  for (const auto& w : words) args.push_back(ascii_lower(unquote_token(w)));
  // Missing words become empty strings, so the rows can compare both without checking the length:
  // a bare "reg" or "gh" simply matches nothing.
  const std::string w1 = args.size() > 1 ? args[1] : std::string();
  const std::string w2 = args.size() > 2 ? args[2] : std::string();
  const std::string_view listed = verb_rule(verb);

  // curl has two forms of upload and several options for each, so it is judged in a function of
  // its own.
  if (verb == "curl") return curl_rules(args, words);
  if (verb == "wget") {
    for (const auto& a : args)
      if (a.starts_with("--post-file") || a.starts_with("--body-file"))
        return hit("wget --post-file / --body-file", "exfil.wget-file-body",
                   "wget --post-file/--body-file sends a local file to a remote endpoint");
    return std::nullopt;
  }
  if (in(verb, {"scp", "sftp", "rcp"}))
    return hit(verb, "exfil.remote-copy",
               "scp/sftp copy files to or from a remote host by definition; there is no "
               "local-only form of the command");
  if (in(verb, {"ssh", "plink", "telnet"}))
    return hit(verb, "exfil.remote-exec",
               "ssh executes arbitrary commands on another machine, which is outside every "
               "boundary this gate can reason about");
  if (verb == "rsync") {
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a.starts_with('-') || a.find("://") != std::string::npos) continue;
      // A drive path holds a colon just as a remote target does. "c:/data" has one letter before
      // the colon and counts as local, "host:/srv" does not and counts as remote.
      const bool drive =
          a.size() >= 2 && std::isalpha(static_cast<unsigned char>(a[0])) && a[1] == ':';
      // The second half applies to drive paths as well: one that also contains an "@" is treated
      // as remote.
      const bool remote = (a.find(':') != std::string::npos && !drive) ||
                          (a.find('@') != std::string::npos && a.find(':') != std::string::npos);
      if (remote)
        return hit(unquote_token(words[i]), "exfil.rsync-remote",
                   "rsync to a host:path target copies local files to a remote machine (a purely "
                   "local rsync is left alone)");
    }
    return std::nullopt;
  }
  if (in(verb, {"nc", "ncat", "netcat", "socat"}))
    return hit(verb, "exfil.raw-socket",
               "a raw socket tool can stream any local file to any endpoint and is not judgeable "
               "from argv");
  if (in(verb, {"invoke-restmethod", "invoke-webrequest", "irm", "iwr"})) {
    // A prefix test, so a value attached to the option as in "-InFile:a.txt" is caught too.
    // Without the option the request is a plain one and passes.
    for (const auto& a : args)
      if (a.starts_with("-infile"))
        return hit("-InFile", "exfil.powershell-infile",
                   "Invoke-WebRequest/-RestMethod with -InFile uploads a local file");
    return std::nullopt;
  }
  if (verb == "reg") {
    // Only the word straight after "reg" decides; subcommands that change or export the registry
    // are listed, and "query" is not.
    if (in(w1, {"add", "delete", "import", "copy", "load", "restore", "unload", "save"}))
      return hit(fmt::format("reg {}", w1), "persist.registry-write",
                 "a registry write changes machine or user configuration outside any project and "
                 "is a standard persistence mechanism (`reg query` is left alone)");
    return std::nullopt;
  }
  if (in(verb, {"regedit", "regedt32"}))
    return hit(verb, "persist.registry-editor",
               "regedit imports arbitrary registry changes non-interactively with /s");
  if (verb == "schtasks")
    return hit(verb, "persist.scheduled-task",
               "a scheduled task runs code later, outside this run and outside this gate");
  if (in(verb, {"crontab", "at"}))
    return hit(verb, "persist.scheduled-task",
               "a crontab or at job runs code later, outside this run and outside this gate");
  if (verb == "sc") {
    // Subcommands that merely report, such as "query", are not listed and pass.
    if (in(w1, {"create", "config", "delete", "start", "stop", "failure"}))
      return hit(fmt::format("sc {}", w1), "persist.service",
                 "creating or reconfiguring a Windows service installs code that runs outside "
                 "this run, usually with higher privilege");
    return std::nullopt;
  }
  if (verb == "systemctl")
    return hit(verb, "persist.service",
               "systemctl starts, stops, enables and installs services that run outside this "
               "run, often with higher privilege");
  if (verb == "loginctl") {
    if (w1 == "enable-linger")
      return hit("loginctl enable-linger", "persist.service",
                 "lingering keeps this account's user services running after sign-out and "
                 "starts them at boot (persistence)");
    return std::nullopt;
  }
  if (verb == "bcdedit")
    return hit(verb, "persist.boot-config",
               "bcdedit edits the boot configuration; a mistake here does not boot");
  if (verb == "netsh")
    return hit(verb, "persist.network-config",
               "netsh reconfigures the firewall and network stack machine-wide");
  if (in(verb, {"chattr", "setcap"}))
    return hit(verb, "persist.file-attributes",
               "chattr and setcap change immutability and capabilities of files, which no undo "
               "of the board can restore");
  if (in(verb, {"sudo", "doas", "runas", "gsudo", "psexec", "psexec64", "su", "pkexec"}))
    return hit(verb, "elevate.privilege",
               "running as another (usually administrative) principal defeats every filesystem "
               "boundary this gate reasons about");
  if (in(verb, {"useradd", "usermod", "passwd"}))
    return hit(verb, "elevate.accounts",
               "creating accounts or changing passwords changes who may sign in to this machine");
  // Uses the shortened name from verb_rule, because the verb itself carries the file system type;
  // the detail keeps the full verb, "mkfs.ext4" for instance.
  if (listed == "mkfs")
    return hit(verb, "destroy.disk",
               "mkfs.* creates a filesystem, destroying whatever was on the device");
  if (in(verb, {"format", "diskpart", "fdisk", "parted", "clear-disk", "initialize-disk",
                "format-volume", "wipefs", "mount"}))
    return hit(verb, "destroy.disk",
               "disk formatting and partitioning destroys data outside any project and is never "
               "recoverable by an undo");
  // Only a device target is decided here. For other targets nothing is returned and the path check
  // follows, where "dd" is among the destructive verbs.
  if (verb == "dd") {
    for (const auto& a : args)
      if (a.starts_with("of=/dev/"))
        return hit(fmt::format("dd {}", a), "destroy.disk",
                   "dd writing to a device destroys whatever was on it");
    return std::nullopt;
  }
  if (in(verb,
         {"shutdown", "restart-computer", "stop-computer", "logoff", "reboot", "poweroff", "halt"}))
    return hit(verb, "destroy.machine-state",
               "shutting down or restarting the machine kills the run itself and every other "
               "project the operator has open");
  if (verb == "git") {
    if (w1 == "config" && (has(args, "--global") || has(args, "--system")))
      return hit("git config --global/--system", "global.git-config",
                 "git config --global/--system rewrites the operator's identity and credential "
                 "helper outside the project, and a wrong identity silently mis-attributes "
                 "commits");
    // Searches past global options instead of reading the second word, so "git -C dir push" is
    // found as well as "git push".
    if (git_subcommand(args) == "push")
      return hit("git push", "tiered.git-push",
                 "git push sends commits to a remote, an outward act;" QB_ASKS);
    return std::nullopt;
  }
  if (in(verb, {"docker", "podman"})) {
    if (w1 == "push")
      return hit(fmt::format("{} push", verb), "tiered.image-push",
                 "pushing a container image publishes it to a registry;" QB_ASKS);
    return std::nullopt;
  }
  if (verb == "gh") {
    // Both words are needed: "gh release list" and "gh pr view" share the first one and pass.
    if (w1 == "release" && w2 == "create")
      return hit("gh release create", "tiered.publish",
                 "gh release create publishes a public release;" QB_ASKS);
    if (w1 == "pr" && w2 == "create")
      return hit("gh pr create", "tiered.publish",
                 "gh pr create opens a public pull request;" QB_ASKS);
    if (w1 == "pr" && w2 == "merge")
      return hit("gh pr merge", "tiered.publish",
                 "gh pr merge merges a pull request, which cannot be taken back;" QB_ASKS);
    return std::nullopt;
  }
  if (in(verb, {"wrangler", "firebase", "fly", "flyctl"})) {
    if (w1 == "deploy" || w1 == "publish")
      return hit(fmt::format("{} {}", verb, w1), "tiered.prod-deploy",
                 "a deploy ships your code to a live host;" QB_ASKS);
    return std::nullopt;
  }
  if (verb == "netlify") {
    // A deploy without "--prod" goes to a draft address and passes; the switch may stand anywhere
    // among the words.
    if (w1 == "deploy" && has(args, "--prod"))
      return hit("netlify deploy --prod", "tiered.prod-deploy",
                 "a production deploy is public and irreversible;" QB_ASKS);
    return std::nullopt;
  }
  if (in(verb, {"npm", "pnpm", "yarn", "bun"})) {
    if (w1 == "config" && (w2 == "set" || w2 == "delete"))
      return hit(fmt::format("{} config set", verb), "global.npm-config",
                 "npm config set writes ~/.npmrc, which holds the registry auth token");
    if (w1 == "publish")
      return hit(fmt::format("{} publish", verb), "tiered.publish",
                 "publishing a package is public and irreversible;" QB_ASKS);
    return std::nullopt;
  }
  if (verb == "cargo") {
    // "login" is listed beside "publish" because it writes a credential outside the project,
    // although it publishes nothing.
    if (w1 == "publish" || w1 == "login")
      return hit(fmt::format("cargo {}", w1), "tiered.publish",
                 "cargo publish is public and irreversible, and cargo login writes the crates.io "
                 "token to ~/.cargo/credentials");
    return std::nullopt;
  }
  if (verb == "twine") {
    if (w1 == "upload")
      return hit("twine upload", "tiered.publish",
                 "twine upload publishes to PyPI: public and irreversible");
    return std::nullopt;
  }
  if (verb == "gem") {
    if (w1 == "push")
      return hit("gem push", "tiered.publish",
                 "gem push publishes to RubyGems: public and irreversible");
    return std::nullopt;
  }
  if (in(verb, {"vercel", "vc"})) {
    // The switch alone decides, wherever it stands, since "vercel --prod" deploys without a
    // subcommand.
    if (has(args, "--prod"))
      return hit("vercel --prod", "tiered.prod-deploy",
                 "a production deploy is public and irreversible;" QB_ASKS);
    return std::nullopt;
  }
  if (verb == "supabase") {
    if (w1 == "db" && (w2 == "push" || w2 == "reset"))
      return hit(fmt::format("supabase db {}", w2), "tiered.migration",
                 "applying or resetting a remote database schema is irreversible;" QB_ASKS);
    return std::nullopt;
  }
  if (verb == "terraform") {
    // "terraform plan" is not listed and passes.
    if (w1 == "apply" || w1 == "destroy")
      return hit(fmt::format("terraform {}", w1), "tiered.infra-apply",
                 "terraform apply/destroy creates or destroys billable infrastructure");
    return std::nullopt;
  }
  // Verbs with a row of their own stop here; the scans below are for the remaining ones, such as a
  // cmdlet itself or a program that is handed one.
  if (!listed.empty()) return std::nullopt;
  // Looks at all the words, the verb included, and needs a cmdlet and a registry path together.
  // "powershell Set-ItemProperty HKCU:\Software\X" becomes "powershell", "set-itemproperty",
  // "hkcu:\software\x"; the second word meets the cmdlet table, the third the prefix "hkcu:".
  const bool item_cmdlet = std::any_of(args.begin(), args.end(),
                                       [](const std::string& a) { return in(a, kItemCmdlets); });
  const bool registry = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return std::any_of(kRegistryPrefixes.begin(), kRegistryPrefixes.end(),
                       [&](std::string_view p) { return a.starts_with(p); });
  });
  if (item_cmdlet && registry)
    return hit("registry provider path with a mutating item cmdlet", "persist.registry-write",
               "a PowerShell item cmdlet pointed at a registry provider path is a registry write, "
               "and registry writes are a standard persistence mechanism");
  // One of these names is enough on its own, since the cmdlets change the machine whatever they
  // are pointed at. The detail shows the name in lower case.
  for (const auto& a : args)
    if (in(a, kPersistenceCmdlets))
      return hit(a, "persist.powershell",
                 "scheduled tasks, services, the execution policy and Defender preferences all "
                 "change machine behaviour outside this run");
  return std::nullopt;
}

// Returns at the first hit, in this order: download piped into a shell, then for each segment its
// verb, its nested scripts and its paths. The canonical root must really be canonical, because
// resolved paths have their existing part canonicalised and are compared with it exactly. Depth is
// the number of wrappers already opened; each nested call adds one.
std::optional<EscapeHit> judge_shell_command(std::string_view command,
                                             std::string_view project_path,
                                             const std::filesystem::path& canonical_root,
                                             const std::vector<std::string>& other_roots,
                                             int depth) {
  const auto segments = split_shell_segments(command);
  // Takes away grouping tokens, command wrappers and leading keywords to reach the command that
  // runs. For "if ! rm x" the loop drops "if", then "!", and stops at "rm". Wrappers are skipped
  // again after each keyword, because one may follow it. The result is empty when nothing but such
  // words was there.
  auto unwrapped = [](const Words& words) {
    Words out = skip_command_wrappers(strip_grouping_tokens(words));
    // A command after a shell keyword ("do rm", "then rm") is that command.
    while (!out.empty() && in(ascii_lower(out.front()), kKeywords))
      out = skip_command_wrappers(Words(out.begin() + 1, out.end()));
    return out;
  };

  // Holds the last download verb seen in the current pipeline. In "curl u | tee f | sh" it is set
  // by "curl", survives "tee" and is still there at "sh", which gives the hit. In "curl u; sh" the
  // second segment is not piped, so the value is cleared first.
  std::string remembered;
  for (const auto& segment : segments) {
    if (!segment.piped) remembered.clear();
    const Words words = unwrapped(split_shell_words(segment.text));
    if (words.empty()) continue;
    const std::string verb = normalize_verb(words.front());
    // A shell with an inline script runs that text rather than its input, so it is left out here;
    // the second pass judges the script. This pass covers the whole command before the second
    // begins, so a piped download is reported ahead of any verb rule.
    if (!remembered.empty() && segment.piped && in(verb, kStdinShells) &&
        extract_inline_script(words).kind == InlineScript::Kind::None)
      return hit(fmt::format("{} matched {} piped into {}", command, remembered, verb),
                 "exec.remote-script",
                 "piping a download into a shell runs code fetched from outside this machine "
                 "that nobody has read;" QB_ASKS);
    // Set after the check, so a segment is compared with the downloads before it and not with
    // itself.
    if (in(verb, kDownloadVerbs)) remembered = verb;
  }

  // Collected once from the whole command, so a path in one segment can use a variable assigned in
  // another. A nested script gets a table of its own in its own call.
  const VariableTable variables = collect_shell_variables(command);
  for (const auto& segment : segments) {
    const Words words = split_shell_words(segment.text);
    if (words.empty()) continue;
    // Puts the text of the segment in front of the detail, so the message shows which part of a
    // longer command met the rule.
    auto wrap = [&](EscapeHit h) {
      h.detail = fmt::format("{} matched {}", segment.text, h.detail);
      return h;
    };
    // The words as written come first, so a verb like "sudo" in first place meets its own rule
    // before any unwrapping could remove it.
    if (auto h = match_verb_rules(words)) return wrap(std::move(*h));
    const Words inner = unwrapped(words);
    // The second look is needed only when unwrapping changed something; otherwise it would repeat
    // the first.
    if (inner != words)
      if (auto h = match_verb_rules(inner)) return wrap(std::move(*h));
    for (const InlineScript& script : nested_scripts(segment.text, words)) {
      // A script that cannot be read is a hit whatever the depth, because its content cannot be
      // judged.
      if (script.kind == InlineScript::Kind::Unreadable)
        return hit(fmt::format("{} runs a script that cannot be read", segment.text),
                   "wrapper.unreadable", kEncodedCommandUnreadable);
      // Tested only once a nested script is found. A call at the bound still judges its own text,
      // but a script inside that text is refused, which also limits the recursion.
      if (depth >= kWrapperDepthBound)
        return hit(fmt::format("{} wraps a script past the {}-layer bound", segment.text,
                               kWrapperDepthBound),
                   "wrapper.too-deep",
                   "a command wrapped in more layers than the check reads cannot be judged, so it "
                   "is treated as an outward act");
      // The nested hit is returned as it is, without this segment's text in front, since the inner
      // call has already formed its message.
      if (auto h = judge_shell_command(script.text, project_path, canonical_root, other_roots,
                                       depth + 1))
        return h;
    }

    // The destructive mode follows the command itself, wrappers and
    // keywords taken away.
    const bool destructive = !inner.empty() && in(normalize_verb(inner.front()), kDestructiveVerbs);
    // Read with the same index as the words; a set flag marks a word that involves a command
    // substitution.
    const std::vector<bool> flags = substitution_depth_flags(words);
    // The words taken off by unwrapping give the index of the verb itself. For "then rm ../x"
    // three words less two is 1, the place of "rm", and only words after it count as its targets.
    // Without a destructive verb the value is not used.
    const std::size_t first_operand =
        destructive ? static_cast<std::size_t>(words.size() - inner.size()) : 0;
    // A shell named by its path that runs an inline script ("/bin/bash -lc
    // '...'", as Codex sends every command) is judged by that script.
    const bool shell_wrapper =
        extract_inline_script(words).kind == InlineScript::Kind::Script;
    for (std::size_t i = 0; i < words.size(); ++i) {
      // Only the shell's own path is passed over; its other words are still checked as operands.
      if (i == 0 && shell_wrapper) continue;
      if (is_non_path_operand(words, i)) continue;
      // One word can hold several candidates, and each is judged by itself; a hit on one ends the
      // search.
      for (const std::string& candidate : path_candidates(words[i])) {
        if (flags[i]) {
          // The output of a substitution is not known here. If it forms the root of the path, the
          // target could be anywhere, so that is a hit; otherwise the candidate is passed over.
          if (looks_rooted(clean_path_token(candidate)))
            return hit(fmt::format("{} is rooted at the output of a `$(...)` command substitution, "
                                   "which cannot be known at the gate",
                                   candidate),
                       "unresolvable-path", kUnresolvableReason);
          continue;
        }
        if (!looks_like_path_argument(candidate)) continue;
        const ShellExpansion expansion = expand_shell_variables(variables, candidate);
        if (expansion.kind == ShellExpansion::Kind::Unknown) continue;
        // Expansion can give several texts for one candidate. Each is resolved and judged, so a
        // single value that leads outside is enough for a hit. Without an expansion the candidate
        // is judged as it stands.
        const Words texts =
            expansion.kind == ShellExpansion::Kind::Texts ? expansion.texts : Words{candidate};
        for (const std::string& text : texts) {
          const PathResolution r = resolve_path_argument(text, project_path);
          // Of the three outcomes, text that is no path is dropped, a path that cannot be resolved
          // is a hit, and only a resolved one goes on to the location checks.
          if (r.kind == PathResolution::Kind::NotAPath) continue;
          if (r.kind == PathResolution::Kind::Unresolvable)
            return hit(r.message, "unresolvable-path", kUnresolvableReason);
          // Inside the project no path rule applies, whatever the verb, so deleting a project file
          // gives no hit here.
          if (is_inside_root(r.path, canonical_root)) continue;
          // Protected locations are tested for any verb, reading ones included, and before the
          // destructive rule, so the more specific rule is the one reported.
          if (auto h = match_protected_location(r.path, canonical_root, other_roots)) return h;
          // The last rule for an outside path. A verb that is not destructive passes at this
          // point, as does the destructive verb's own path: "/bin/rm" stands at the first operand
          // index and is not its own target.
          if (destructive && i > first_operand)
            return hit(fmt::format("a destructive or permission-changing verb ({}) targets {} "
                                   "which is outside {}",
                                   words.front(), r.path.string(), canonical_root.string()),
                       "destroy.outside-project",
                       "deleting or re-permissioning something outside the project folder is "
                       "not this run's blast radius, and it is not undoable from the board");
        }
      }
    }
  }
  // No segment, nested script or path met a rule.
  return std::nullopt;
}

#undef QB_ASKS

}  // namespace qb::agents
