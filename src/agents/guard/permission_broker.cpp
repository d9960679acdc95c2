/*
 * Turns a tool request into a BrokerVerdict and maps it, with the role's read_only flag, to one
 * row of code, explanation and auto_run. broker_verdict takes the veto from the escape gate, the
 * scope from the tool's class and, for the two shell tools, the mutating flag from a word-level
 * reading of the command. That reading cuts the command into segments and these into words, looks
 * up the first word among known reading programs, then looks for options that make such a program
 * act. What it does not recognise counts as mutating. The three accessors share broker_row, so
 * equal arguments give matching answers.
 */
#include "agents/guard/permission_broker.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>

#include <boost/json.hpp>

#include "agents/autonomous_escape.h"
#include "agents/guard/escape_gate.h"
#include "agents/guard/in_project.h"
#include "agents/guard/shell_reading.h"
#include "platform/guard/process_arguments.h"
#include "util/text.h"

namespace qb::agents {

namespace {

using Words = std::vector<std::string>;

bool one_of(std::string_view word, const auto& list) {
  return std::ranges::find(list, word) != std::ranges::end(list);
}

// A start index past the end gives false, so callers can pass 1 or 2 without checking how many
// words there are.
bool any_word(const Words& words, std::size_t from, auto&& test) {
  for (std::size_t i = from; i < words.size(); ++i)
    if (test(std::string_view(words[i]))) return true;
  return false;
}

// Segments at "&&", ";", "|", "&" and line breaks; quotes are not honoured,
// so a separator inside quotes cuts too (never a miss, at worst a refusal).
std::vector<std::string_view> read_only_segments(std::string_view command) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final segment is closed like the
  // others. For "ls && pwd" the first "&" yields "ls", the second an empty piece that is dropped,
  // and the end yields "pwd".
  for (std::size_t i = 0; i <= command.size(); ++i) {
    if (i < command.size() && command[i] != ';' && command[i] != '|' && command[i] != '&' &&
        command[i] != '\n' && command[i] != '\r')
      continue;
    // "2>&1", "&>/dev/null", ">&2" keep their "&": it joins a redirection.
    if (i < command.size() && command[i] == '&' &&
        ((i > 0 && command[i - 1] == '>') || (i + 1 < command.size() && command[i + 1] == '>')))
      continue;
    const std::string_view piece = trim_white_space(command.substr(start, i - start));
    if (!piece.empty()) out.push_back(piece);
    start = i + 1;
  }
  return out;
}

// Splits at white space and strips quotes from both ends of each word. A quoted phrase falls
// apart: grep "a b" f gives grep, a, b, f, so text inside quotes is also held against the option
// and redirection checks. A word made of quotes alone disappears.
Words read_only_words(std::string_view segment) {
  Words words;
  std::size_t i = 0;
  while (i < segment.size()) {
    while (i < segment.size() && std::isspace(static_cast<unsigned char>(segment[i]))) ++i;
    const std::size_t start = i;
    while (i < segment.size() && !std::isspace(static_cast<unsigned char>(segment[i]))) ++i;
    std::string_view w = segment.substr(start, i - start);
    while (!w.empty() && (w.front() == '"' || w.front() == '\'')) w.remove_prefix(1);
    while (!w.empty() && (w.back() == '"' || w.back() == '\'')) w.remove_suffix(1);
    if (!w.empty()) words.emplace_back(w);
  }
  return words;
}

// The word must be the whole redirection. In "> /dev/null" the ">" stands alone, matches nothing
// here, and the command is then treated as writing.
bool harmless_redirection(std::string_view word) {
  constexpr std::string_view kExact[] = {
      "2>&1", "1>&2", ">&2", "2>/dev/null", "1>/dev/null", ">/dev/null", "&>/dev/null", "2>nul",
      ">nul"};
  if (one_of(word, kExact)) return true;
  const std::string lower = ascii_lower(word);
  if (!std::string_view(lower).ends_with("$null")) return false;
  // Takes off the five characters of "$null" and then the arrows, leaving the stream. "2>$null"
  // leaves "2" and "*>$null" leaves "*", both accepted; "out>$null" leaves "out" and is refused.
  std::string_view head = std::string_view(lower).substr(0, lower.size() - 5);
  if (!head.ends_with('>')) return false;
  while (head.ends_with('>')) head.remove_suffix(1);
  return head.empty() || head == "*" || (head.size() == 1 && head[0] >= '0' && head[0] <= '9');
}

// Programs that only read (the options of `reading_program_acts` excepted).
constexpr std::string_view kReadOnlyPrograms[] = {
    "ls",           "dir",          "cat",           "head",         "tail",
    "less",         "more",         "wc",            "grep",         "egrep",
    "fgrep",        "rg",           "ag",            "pwd",          "echo",
    "printf",       "which",        "whereis",       "type",         "file",
    "stat",         "du",           "df",            "tree",         "diff",
    "cmp",          "cut",          "tr",            "nl",           "od",
    "hexdump",      "basename",     "dirname",       "realpath",     "readlink",
    "date",         "whoami",       "id",            "uname",        "hostname",
    "printenv",     "true",         "false",         "test",         "[",
    "jq",           "column",       "md5sum",        "sha1sum",      "sha256sum",
    "cksum",        "strings",      "findstr",       "where",        "get-childitem",
    "get-content",  "select-string", "get-location", "test-path",    "get-item",
    "resolve-path", "write-output"};

// Read-only git subcommands, read after git's global options.
constexpr std::string_view kGitReadOnly[] = {
    "status",   "log",        "diff",        "show",       "blame",      "shortlog",  "describe",
    "rev-parse", "rev-list",  "ls-files",    "ls-tree",    "ls-remote",  "cat-file",  "grep",
    "whatchanged", "name-rev", "merge-base", "for-each-ref", "show-ref", "count-objects",
    "help",     "version",    "--version",   "--help",     "diff-tree",  "diff-files"};

// Steps over global options to the subcommand, refuses options that write or start a program, then
// accepts by table or by the rules for each subcommand. In "git -C sub --no-pager log" the index
// goes from 1 past "sub" to 3 and stops at 4, "log". An option not listed here, "-c" for instance,
// is itself taken as the subcommand and ends in false.
bool git_is_read_only(const Words& words) {
  std::size_t i = 1;
  // Global options: "-C dir" and the switches that change no behaviour. A
  // "-c" setting or an exec path can make git run any program.
  for (; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "-C") {
      ++i;
      continue;
    }
    if (w == "--no-pager" || w == "-P" || w == "--paginate" || w == "-p" || w == "--bare" ||
        w == "--no-replace-objects" || w == "--literal-pathspecs" || w == "--glob-pathspecs" ||
        w == "--noglob-pathspecs" || w == "--icase-pathspecs" || w.starts_with("--git-dir=") ||
        w.starts_with("--work-tree=") || w.starts_with("--namespace="))
      continue;
    break;
  }
  // Nothing follows the global options, so git only prints its usage.
  if (i >= words.size()) return true;
  const std::string_view sub = words[i];
  const std::size_t rest = i + 1;
  // "-u" names the program to run for ls-remote, while "git diff -u" merely selects a patch
  // format. It is therefore refused for this subcommand and not in the general list below.
  if (sub == "ls-remote" && any_word(words, rest, [](std::string_view w) { return w == "-u"; }))
    return false;
  // This has to come before the table lookup: "log" and "diff" are in the table, yet
  // "--output=file" makes them write, and "-O" makes "grep" open a pager program.
  if (any_word(words, rest, [](std::string_view w) {
        return w.starts_with("--output") || w.starts_with("-O") ||
               w.starts_with("--upload-pack") || w.starts_with("--receive-pack") ||
               w.starts_with("--open-files-in-pager") || w.starts_with("--ext-diff");
      }))
    return false;
  if (one_of(sub, kGitReadOnly)) return true;
  // A bare word refuses as well, because "git branch name" and "git tag name" create something.
  // Listing with a separate value is refused along with it: "git tag -l v1" fails on "v1", while
  // "git tag -l" passes.
  auto only_options = [&](auto&& refused) {
    return !any_word(words, rest, [&](std::string_view w) { return !w.starts_with('-') || refused(w); });
  };
  if (sub == "branch")
    return only_options([](std::string_view w) {
      return w == "-d" || w == "-D" || w == "-m" || w == "-M" || w == "-c" || w == "-C" ||
             w == "-f" || w == "-u" || w.starts_with("--delete") || w.starts_with("--move") ||
             w.starts_with("--copy") || w.starts_with("--force") || w.starts_with("--set-upstream") ||
             w.starts_with("--unset-upstream") || w.starts_with("--edit-description");
    });
  if (sub == "tag")
    return only_options([](std::string_view w) {
      return w == "-d" || w == "-a" || w == "-s" || w == "-u" || w == "-m" || w == "-f" ||
             w == "-F" || w.starts_with("--delete") || w.starts_with("--annotate") ||
             w.starts_with("--sign") || w.starts_with("--message") || w.starts_with("--file") ||
             w.starts_with("--force");
    });
  // Empty when the subcommand stands alone, and the rows below differ on that: bare "remote" and
  // "reflog" list, but bare "stash" shelves the working changes, so "stash" needs an explicit
  // "list" or "show".
  const std::string_view second = rest < words.size() ? std::string_view(words[rest]) : "";
  if (sub == "remote") return second.empty() || second == "-v" || second == "show" || second == "get-url";
  if (sub == "stash") return second == "list" || second == "show";
  if (sub == "worktree") return second == "list";
  if (sub == "reflog") return second.empty() || second == "show";
  // The reading option must come directly after "config"; "git config --global --get x" has
  // "--global" there and is refused.
  if (sub == "config")
    return second == "--get" || second == "--get-all" || second == "--get-regexp" ||
           second == "--list" || second == "-l";
  // Subcommands without a rule above, such as "commit" or "push", end here.
  return false;
}

// "-ni": a cluster of one-letter options that holds the letter.
bool short_cluster_has(std::string_view word, std::string_view letters) {
  // The letters form a set and one hit is enough: "-ni" matches "if" through its "i". A lone "-"
  // and long options do not match.
  return word.size() >= 2 && word[0] == '-' && word[1] != '-' &&
         word.substr(1).find_first_of(letters) != std::string_view::npos;
}

// An "s" command whose flags write its result to a file ("w") or run it as
// a command ("e"), in any combination ("gw", "pe").
bool sed_substitution_writes(std::string_view script) {
  // Tries each "s" as the start of a substitution and takes the next character as its delimiter.
  // In "s/a/b/gw out" the delimiters at 3 and 5 close the two fields, the scan of the flags starts
  // at 6 with "g" and finds "w" at 7. An "s" within ordinary text can match too, which at worst
  // refuses a reading command.
  for (std::size_t i = 0; i + 1 < script.size(); ++i) {
    if (script[i] != 's') continue;
    const char delim = script[i + 1];
    if (std::isalnum(static_cast<unsigned char>(delim)) || delim == '\\' ||
        std::isspace(static_cast<unsigned char>(delim)))
      continue;
    std::size_t j = i + 2;
    int fields = 0;
    for (; j < script.size() && fields < 2; ++j) {
      // Skips the escaped character with its backslash, so "\/" does not count as the end of a
      // field.
      if (script[j] == '\\') {
        ++j;
        continue;
      }
      if (script[j] == delim) ++fields;
    }
    if (fields < 2) continue;
    for (; j < script.size() && std::isalnum(static_cast<unsigned char>(script[j])); ++j)
      if (script[j] == 'w' || script[j] == 'e') return true;
  }
  return false;
}

// A sed script that writes ("w file", "s///w file") or runs ("e").
bool sed_writes(const Words& words) {
  // Looks for a one-letter command at the start of a word or after an address, a separator or a
  // brace, as in "1w" or "$!w". File operands are tested too, so a file named plainly "e" makes
  // the command count as writing.
  static const std::regex kWriteOrRun(R"((^|[;{}/\s0-9$!])[wWe](\s|$))");
  std::string script;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view w = words[i];
    // A script file may hold any command, "w" and "e" included.
    if (w.starts_with("-i") || w.starts_with("--in-place") || short_cluster_has(w, "if") ||
        w.starts_with("--file"))
      return true;
    if (std::regex_search(words[i], kWriteOrRun)) return true;
    // The words are joined again because a substitution may contain spaces. "s/a b/c/gw" arrives
    // as "s/a" and "b/c/gw"; neither word shows the "w" flag on its own, the joined text does.
    script += words[i];
    script += ' ';
  }
  return sed_substitution_writes(script);
}

// Options of the reading programs that write a file, set the machine's
// state or run another program.
bool reading_program_acts(std::string_view verb, const Words& words) {
  // The tests start after the program name, and true means the command is not read-only. Short
  // options are matched by letter within a cluster, so a harmless one may be caught: "date
  // -Iseconds" contains an "s" and is refused like "date -s".
  auto any = [&](auto&& test) { return any_word(words, 1, test); };
  if (verb == "tree")
    return any([](std::string_view w) { return w.starts_with("-o") || w == "-R"; });
  if (verb == "less" || verb == "more")
    return any([](std::string_view w) {
      return short_cluster_has(w, "oO") || w.starts_with("--log-file") ||
             w.starts_with("--LOG-FILE");
    });
  if (verb == "date")
    return any([](std::string_view w) { return short_cluster_has(w, "s") || w.starts_with("--set"); });
  // A bare word given to hostname sets the name, so anything without a leading dash counts as
  // acting; "hostname -f" still reads.
  if (verb == "hostname")
    return any([](std::string_view w) {
      return !w.starts_with('-') || short_cluster_has(w, "Fb") || w.starts_with("--file") ||
             w.starts_with("--boot");
    });
  // "--pre" runs a program on the files searched. The prefix test also refuses "--pretty".
  if (verb == "rg") return any([](std::string_view w) { return w.starts_with("--pre"); });
  if (verb == "ag") return any([](std::string_view w) { return w.starts_with("--pager"); });
  // "-C" compiles a magic file next to the one named.
  if (verb == "file")
    return any([](std::string_view w) { return short_cluster_has(w, "C") || w == "--compile"; });
  return false;
}

// Needs at least one word, since it reads the front; the caller skips empty segments. The table
// comes first, then programs that read or write depending on their options.
bool program_is_read_only(const Words& words) {
  const std::string verb = normalize_verb(words.front());
  const std::string_view second = words.size() > 1 ? std::string_view(words[1]) : "";
  if (one_of(verb, kReadOnlyPrograms)) return !reading_program_acts(verb, words);
  if (verb == "git") return git_is_read_only(words);
  if (verb == "sed") return !sed_writes(words);
  // Refuses program text that can run commands and options that load code. Output by "print >
  // file" is not tested here, because the caller has already refused any word with a ">" that is
  // not a harmless redirection.
  if (verb == "awk" || verb == "gawk" || verb == "mawk")
    return !any_word(words, 1, [](std::string_view w) {
      return w.find("system") != std::string_view::npos ||
             w.find("getline") != std::string_view::npos ||
             w.find("inplace") != std::string_view::npos ||
             // "@f()" calls a function by name, "system" too; "@load" and
             // "@include" bring in code.
             w.find('@') != std::string_view::npos || w.starts_with("-i") ||
             w.starts_with("--include") || w.starts_with("-l") || w.starts_with("--load") ||
             w.starts_with("-f") || w.starts_with("--file") || w.starts_with("-E") ||
             w.starts_with("--exec");
    });
  if (verb == "sort")
    return !any_word(words, 1, [](std::string_view w) {
      return w.starts_with("-o") || w.starts_with("--output") || short_cluster_has(w, "o");
    });
  if (verb == "find")
    return !any_word(words, 1, [](std::string_view w) {
      constexpr std::string_view kActs[] = {
          "-delete", "-exec", "-execdir", "-ok", "-okdir", "-fprint", "-fprint0", "-fprintf", "-fls"};
      return one_of(w, kActs);
    });
  // Short options are checked as clusters: "-sS" passes, "-sSo" is refused for its "o". Long ones
  // match by prefix, so "--data" covers "--data-raw" as well. "%output" is the write-out directive
  // that sends text to a file.
  if (verb == "curl")
    return !any_word(words, 1, [](std::string_view w) {
      constexpr std::string_view kActs[] = {
          "--output",   "--remote-name", "--upload-file", "--data",  "--form",
          "--request",  "--json",        "--dump-header", "--cookie-jar", "--trace",
          "--stderr",   "--libcurl",     "--etag-save",   "--hsts",  "--alt-svc",
          "--config",   "--create-dirs"};
      return short_cluster_has(w, "oOTdFXDcK") || w.find("%output") != std::string_view::npos ||
             std::ranges::any_of(kActs, [&](std::string_view a) { return w.starts_with(a); });
    });
  // Building and testing run the project's own scripts, which may change
  // anything; only the package managers' listings read.
  if (verb == "npm" || verb == "pnpm" || verb == "yarn")
    return second.empty() || second == "ls" || second == "list" || second == "view" ||
           second == "outdated" || second == "--version";
  if (verb == "cargo") return second == "tree" || second == "metadata" || second == "--version";
  // "go env" prints settings, but "-w" and "-u" change the stored ones, so the words after it are
  // searched too.
  if (verb == "go")
    return (second == "vet" || second == "list" || second == "version" || second == "env") &&
           !(second == "env" &&
             any_word(words, 2, [](std::string_view w) { return w == "-w" || w == "-u"; }));
  // An unknown program counts as one that may change something.
  return false;
}

}  // namespace

std::string_view request_scope_name(RequestScope scope) {
  switch (scope) {
    case RequestScope::in_scope:
      return "in-scope";
    case RequestScope::out_of_scope:
      return "out-of-scope";
    case RequestScope::no_local_target:
      return "no-local-target";
  }
  // Reached for a value outside the enumerators; it takes the name of the scope that leads to a
  // prompt.
  return "out-of-scope";
}

// A missing or non-string command answers false, and a single doubtful segment is enough to refuse
// the whole. "cd src && grep foo a.txt 2>/dev/null | head" gives three segments: the "cd" is
// skipped, "grep" and "head" are in the table and the redirection is harmless, so the answer is
// true.
bool shell_command_is_read_only(std::string_view tool, const boost::json::value& input) {
  if (tool != "Bash" && tool != "PowerShell") return false;
  const auto* object = input.if_object();
  const auto* field = object ? object->if_contains("command") : nullptr;
  if (!field || !field->is_string()) return false;
  const std::string_view command = field->get_string();
  // A substitution runs a command of its own wherever it stands.
  for (std::string_view mark : {"$(", "`", "<(", ">("})
    if (command.find(mark) != std::string_view::npos) return false;
  // PowerShell runs a parenthesised pipeline inside any argument.
  if (tool == "PowerShell" && command.find('(') != std::string_view::npos) return false;
  const auto segments = read_only_segments(command);
  for (std::size_t s = 0; s < segments.size(); ++s) {
    // A directory change is accepted in first place only. Later on "cd" goes through the program
    // check, where it is unknown, so "ls && cd x" is refused.
    if (s == 0 && cd_target(segments[0])) continue;
    const Words words = read_only_words(segments[s]);
    if (words.empty()) continue;
    // Runs before the program check and on each word, quoted text included, since even a program
    // from the reading table writes when its output is redirected.
    for (const std::string& word : words)
      if (word.find('>') != std::string::npos && !harmless_redirection(word)) return false;
    if (!program_is_read_only(words)) return false;
  }
  return true;
}

BrokerVerdict broker_verdict(std::string_view tool, const boost::json::value& input,
                             std::string_view project_path,
                             const std::vector<std::string>& other_roots, std::string_view level) {
  BrokerVerdict v;
  v.veto = check_autonomous_escape(tool, input, project_path, other_roots);
  // These three rules say that the request could not be judged, not that it met something
  // protected. Dropping them below "autonomous" does not allow the request: the scope is worked
  // out separately, and out_of_scope still leads to a prompt.
  if (v.veto && level != "autonomous" &&
      (v.veto->rule_id == "unresolvable-project-root" || v.veto->rule_id == "unparseable-request" ||
       v.veto->rule_id == "unresolvable-path"))
    v.veto.reset();
  const ToolClassification cls = classify_agent_tool(tool);
  // A target kind without a case would leave the scope at its default, out_of_scope.
  switch (cls.target) {
    case TargetKind::no_local_target:
      v.scope = RequestScope::no_local_target;
      break;
    case TargetKind::unlisted:
      v.scope = tool_target_paths(tool, input, project_path) ? RequestScope::in_scope
                                                             : RequestScope::out_of_scope;
      break;
    case TargetKind::read_target:
      v.scope = read_request_stays_in_project(tool, input, project_path)
                    ? RequestScope::in_scope
                    : RequestScope::out_of_scope;
      break;
  }
  v.may_write = tool == "Edit" || tool == "Write" || tool == "NotebookEdit" ||
                tool == "MultiEdit" || tool == "Bash" || tool == "PowerShell";
  // The content is examined for the two shell tools alone. Other tools get true, reading ones
  // included; broker_row answers those through may_write before it looks at this flag.
  v.mutating = (tool == "Bash" || tool == "PowerShell") ? !shell_command_is_read_only(tool, input)
                                                         : true;
  return v;
}

namespace {

// The views point at string literals, so the accessors can return them from a temporary row.
struct BrokerRow {
  std::string_view code;
  std::string_view explanation;
  bool auto_run;
};

// The first matching row wins, so a veto outranks the scope and the scope outranks the role. For a
// read-only role with an in-scope request, "Edit" may write and is mutating and gets the prompt
// row; "Bash" with "ls" is not mutating and runs.
BrokerRow broker_row(const BrokerVerdict& v, bool read_only) {
  if (v.veto) return {"broker-sensitive-veto", "sensitive deny-list veto -> prompt", false};
  if (v.scope == RequestScope::out_of_scope)
    return {"broker-out-of-project-escape", "out-of-project escape -> prompt", false};
  if (v.scope == RequestScope::no_local_target)
    return {"broker-no-local-target",
            "no local target, nothing to escape -> deferred to the level gate", false};
  if (!v.may_write)
    return {"broker-declared-filesystem-read",
            "declared filesystem read -> deferred to the level gate", false};
  if (read_only && v.mutating)
    return {"broker-readonly-role-mutating", "read-only role, mutating op -> prompt", false};
  if (read_only)
    return {"broker-in-scope", "read-only role, project-scoped, non-mutating -> auto_run", true};
  return {"broker-in-scope", "writable role, project-scoped -> auto_run", true};
}

}  // namespace

// Both auto-run rows share the code "broker-in-scope"; the explanation tells the read-only role
// from the writable one.
std::string_view broker_reason_code(const BrokerVerdict& verdict, bool read_only) {
  return broker_row(verdict, read_only).code;
}

std::string_view broker_explanation(const BrokerVerdict& verdict, bool read_only) {
  return broker_row(verdict, read_only).explanation;
}

bool broker_auto_run(const BrokerVerdict& verdict, bool read_only) {
  return broker_row(verdict, read_only).auto_run;
}

bool is_smoke_run(const std::vector<std::string>& arguments) {
  return std::ranges::find(arguments, std::string_view("--smoke")) != arguments.end();
}

bool is_smoke_run() { return is_smoke_run(platform::process_arguments()); }

// A missing role becomes JSON null rather than an empty string.
boost::json::value optional_role_json(const std::optional<RoleId>& role) {
  if (!role) return nullptr;
  return boost::json::string(to_string(*role));
}

}  // namespace qb::agents
