/*
 * Answers two questions about a tool request: whether it stays inside the project, and what to
 * tell the user when a shell command reaches out of it. The yes/no checks canonicalise the root,
 * cut the request into words and pass these to token_stays_in_project and path_stays_in_project,
 * where a root that cannot be resolved counts as leaving. The notes come from shell_outside_note,
 * which walks segments, nested scripts and quoted literals and ends in judge_outside_candidate.
 * Functions that take `canonical_root` compare against it as given, so it must already be
 * canonical.
 */
#include "agents/guard/in_project.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include <boost/json.hpp>

#include "agents/guard/path_resolution.h"
#include "agents/guard/shell_reading.h"
#include "util/text.h"

namespace qb::agents {

namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Looks only at the colon, so "8:30" passes as well; callers that need a real drive test the
// letter themselves.
bool drive_form(std::string_view w) { return w.size() >= 2 && w[1] == ':'; }

// The cast matters: std::isspace is undefined for negative values, which bytes above 0x7F have
// where char is signed.
bool is_white(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The project folder resolved as the escape gate resolves it.
std::optional<fs::path> canonical_root_of(std::string_view project_path) {
  if (project_path.empty()) return std::nullopt;
  std::error_code ec;
  fs::path root = fs::canonical(fs::path(project_path), ec);
  if (ec) return std::nullopt;
  return normalize_path_lexically(root);
}

std::optional<std::string_view> text_of(const boost::json::value& input, std::string_view key) {
  const auto* object = input.if_object();
  if (!object) return std::nullopt;
  const auto* value = object->if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

// Empty parts are kept, so n separators give n + 1 parts and empty text gives one. Quotes are not
// regarded: `echo "a;b"` split on ";" gives `echo "a` and `b"`.
std::vector<std::string_view> split_on(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    // On the last pass `at` is npos and substr takes all that is left.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

// Runs of white space count as one break and give no empty words. Quotes do not hold a word
// together here. The views point into `text`.
std::vector<std::string_view> white_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_white(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_white(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Written in lower case because is_null_device lowers the word before it compares.
constexpr std::array<std::string_view, 7> kNullDevices = {
    "/dev/null", "/dev/stdout", "/dev/stderr", "/dev/stdin", "nul", "nul:", "$null"};

bool is_null_device(std::string_view t);

// Words that move the shell: after one whose target is not a plain folder
// inside the project, relative words name places that cannot be known.
bool changes_directory(std::string_view word) {
  // Grouping marks can be glued to the verb, as in "(cd", and would hide it from the comparison
  // below.
  std::string_view w = word;
  while (!w.empty() && (w.front() == '(' || w.front() == '{')) w.remove_prefix(1);
  const std::string verb = ascii_lower(w);
  return verb == "cd" || verb == "chdir" || verb == "pushd" || verb == "popd" ||
         verb == "set-location" || verb == "sl" || verb == "push-location" ||
         verb == "pop-location";
}

bool plain_folder_in_project(std::string_view word, std::string_view project_path,
                             const fs::path& root) {
  const std::string bare = unquote_token(word);
  // Options, variables, globs, brace lists and backslashes are refused because the shell would
  // turn them into some other folder: "cd -" and "cd $DIR" have no target that can be read off the
  // word.
  if (bare.empty() || bare.starts_with('-') || bare.find_first_of("$`*?[{\\") != std::string::npos)
    return false;
  return path_stays_in_project(bare, project_path, root);
}

// A word can name a path inside it: a glued redirection (">/tmp/x"), an
// option or assignment value ("--out=/x", "X=/x"), a brace list, a quoted
// literal of inline code. Every piece between those marks stays too.
bool word_pieces_stay(std::string_view bare, std::string_view project_path, const fs::path& root) {
  // The whole word is judged first, then its pieces. "--out=/x" passes as a whole, being a
  // relative name, and only its piece "/x" shows the absolute path.
  if (!token_stays_in_project(bare, project_path, root)) return false;
  constexpr std::string_view kMarks = "<>=&|{},;'\"`";
  if (bare.find_first_of(kMarks) == std::string_view::npos) return true;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is closed as well: "2>/tmp/x" gives "2" and
  // then "/tmp/x".
  for (std::size_t i = 0; i <= bare.size(); ++i) {
    if (i < bare.size() && kMarks.find(bare[i]) == std::string_view::npos) continue;
    const std::string_view piece = bare.substr(start, i - start);
    start = i + 1;
    // Two marks in a row, as in ">>", leave an empty piece between them. Null devices are let
    // through so that "2>/dev/null" does not count as leaving.
    if (piece.empty() || is_null_device(piece)) continue;
    if (!token_stays_in_project(piece, project_path, root)) return false;
  }
  return true;
}

// The word as the shell reads it: backslash escapes outside single quotes
// removed ("\/etc" is "/etc").
std::string without_escapes(std::string_view word) {
  std::string out;
  bool single = false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (c == '\'' ) single = !single;
    // The escaped character is copied without being looked at, so `\'` does not toggle the quote
    // state. A lone backslash at the end of the word is kept.
    if (c == '\\' && !single && i + 1 < word.size()) {
      out += word[++i];
      continue;
    }
    out += c;
  }
  return out;
}

// A package manager that installs into the account or the system: global
// npm packages, pip outside a project's own environment, cargo/go/gem
// installs, the system's package tools.
bool installs_outside(const std::vector<std::string_view>& words, std::size_t at) {
  // `at` can be any word of the piece, not just the first, since command_stays asks about each in
  // turn. In "sudo apt install x" the question at "apt" is the one that answers true.
  const std::string raw = unquote_token(words[at]);
  const std::string verb = normalize_verb(raw);
  // Past the end this gives an empty string, so the tests below need no bounds checks: for a bare
  // "python -m", word(at + 2) is empty and does not start with "pip".
  auto word = [&](std::size_t i) { return i < words.size() ? unquote_token(words[i]) : std::string(); };
  auto any_later = [&](auto&& test) {
    for (std::size_t i = at + 1; i < words.size(); ++i)
      if (test(unquote_token(words[i]))) return true;
    return false;
  };
  const std::string sub = word(at + 1);
  if (verb == "npm" || verb == "pnpm" || verb == "yarn" || verb == "bun")
    return sub == "global" || any_later([](const std::string& w) {
             return w == "-g" || w == "--global" || w == "--location=global";
           });
  // A pip named by its path is a project environment's own.
  const bool own_env = raw.find('/') != std::string::npos;
  if (verb == "pip" || verb == "pip3")
    return !own_env && (sub == "install" || sub == "uninstall");
  // The prefix test also takes versioned names such as "python3.11". The "-m" must follow
  // directly.
  if (verb.starts_with("python") && sub == "-m" && word(at + 2).starts_with("pip"))
    return !own_env && (word(at + 3) == "install" || word(at + 3) == "uninstall");
  if (verb == "pipx" || verb == "rustup") return true;
  if (verb == "cargo" || verb == "go" || verb == "gem") return sub == "install" || sub == "uninstall";
  // Lists the subcommands that only look things up; another first word counts as a change, so "apt
  // -y install x" is caught by its "-y". The bare command with no subcommand passes.
  if (verb == "apt" || verb == "apt-get" || verb == "aptitude" || verb == "snap" ||
      verb == "flatpak" || verb == "brew" || verb == "dnf" || verb == "yum" || verb == "pacman")
    return !sub.empty() && sub != "list" && sub != "search" && sub != "show" && sub != "info" &&
           sub != "policy" && sub != "--version";
  if (verb == "dpkg") return any_later([](const std::string& w) {
      return w == "-i" || w == "--install" || w == "-r" || w == "--remove" || w == "-P" ||
             w == "--purge";
    });
  return false;
}

// True only when each word of each piece passes; the first doubtful word ends the check with
// false.
bool command_stays(std::string_view command, std::string_view project_path, const fs::path& root) {
  // ANSI-C quoting spells any path in escapes the check cannot read.
  if (command.find("$'") != std::string_view::npos) return false;
  // Only "&&" and ";" separate pieces. A pipe needs no split, because white space or the marks in
  // word_pieces_stay already part the words around it.
  std::vector<std::string_view> pieces;
  for (std::string_view part : split_on(command, "&&"))
    for (std::string_view piece : split_on(part, ";")) pieces.push_back(piece);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // A leading cd is read as a whole piece, so a quoted folder with spaces works: `cd "my app" &&
    // ls`. Later pieces are still judged from the project folder, not from the new one, so "cd src
    // && cat ../a" is refused.
    if (i == 0) {
      if (auto dir = cd_target(pieces[0])) {
        if (!plain_folder_in_project(*dir, project_path, root)) return false;
        continue;
      }
    }
    const std::vector<std::string_view> words = white_words(pieces[i]);
    for (std::size_t k = 0; k < words.size(); ++k) {
      const std::string bare = unquote_token(trim_white_space(words[k]));
      if (bare.empty()) continue;
      // A directory change with no word after it, such as a bare "cd" or "popd", goes to a place
      // that cannot be read from the command, so it fails too.
      if (changes_directory(bare) &&
          (k + 1 >= words.size() || !plain_folder_in_project(words[k + 1], project_path, root)))
        return false;
      if (!word_pieces_stay(bare, project_path, root) || installs_outside(words, k)) return false;
      // With backslashes present both readings must stay inside: the word as written, judged
      // above, and the word with its escapes removed.
      if (bare.find('\\') != std::string::npos &&
          !word_pieces_stay(unquote_token(without_escapes(bare)), project_path, root))
        return false;
    }
  }
  return true;
}

// An interpreter and the exact words after which its inline code follows.
struct Interpreter {
  std::string_view verb;
  std::vector<std::string_view> code_words;
};

// Built on the first call and then shared, so the returned reference stays valid. The verbs must
// be spelled as normalize_verb returns them.
const std::vector<Interpreter>& interpreters() {
  static const std::vector<Interpreter> rows = {
      {"node", {"-e", "--eval", "-p", "--print"}}, {"nodejs", {"-e", "--eval", "-p", "--print"}},
      {"bun", {"-e", "--eval", "-p", "--print"}},  {"python", {"-c"}},
      {"python3", {"-c"}},                         {"py", {"-c"}},
      {"pythonw", {"-c"}},                         {"ruby", {"-e", "-E"}},
      {"perl", {"-e", "-E"}},                      {"deno", {"eval"}},
  };
  return rows;
}

// What a redirection word writes to or reads from; the word itself when it
// redirects nothing.
std::string_view redirection_target(std::string_view text) {
  // Leading digits are a descriptor number: "2>>/tmp/log" gives "/tmp/log". When no redirection
  // mark follows, the untouched `text` is returned, so "12ab" keeps its digits. A lone ">" gives
  // an empty target, which operand_note skips.
  std::string_view t = text;
  while (!t.empty() && t.front() >= '0' && t.front() <= '9') t.remove_prefix(1);
  if (t.starts_with(">>")) return t.substr(2);
  if (t.starts_with('>') || t.starts_with('<')) return t.substr(1);
  return text;
}

// "/s", "/b", "/?": a command switch, not a path.
bool is_switch(std::string_view t) {
  // At most two letters after the slash, so "/ab" is a switch while "/tmp" remains a path.
  if (t.size() < 2 || t.size() > 3 || t.front() != '/') return false;
  const std::string_view rest = t.substr(1);
  if (rest == "?") return true;
  return std::all_of(rest.begin(), rest.end(), ascii_letter);
}

bool is_null_device(std::string_view t) {
  const std::string lower = ascii_lower(unquote_token(t));
  return std::find(kNullDevices.begin(), kNullDevices.end(), lower) != kNullDevices.end();
}

// Only the word right after the first code option is read, and only for its quoted literals: in
// node -e "read('../x')" the literal ../x is what gets judged.
std::optional<OutsideNote> interpreter_note(const Words& unwrapped, std::string_view project_path,
                                            const fs::path& root) {
  if (unwrapped.empty()) return std::nullopt;
  const std::string verb = normalize_verb(unwrapped.front());
  const auto row = std::find_if(interpreters().begin(), interpreters().end(),
                                [&](const Interpreter& r) { return r.verb == verb; });
  if (row == interpreters().end()) return std::nullopt;
  for (std::size_t i = 1; i < unwrapped.size(); ++i) {
    const std::string word = unquote_token(unwrapped[i]);
    if (std::find(row->code_words.begin(), row->code_words.end(), word) == row->code_words.end())
      continue;
    // The option is the last word, so there is no code to read.
    if (i + 1 >= unwrapped.size()) return std::nullopt;
    return literal_outside_note(unquote_script_word(unwrapped[i + 1], false), project_path, root);
  }
  return std::nullopt;
}

// `verb_at` is the verb's index in `grouped`. It is skipped, but words before it are judged like
// the operands after it.
std::optional<OutsideNote> operand_note(const Words& grouped, std::size_t verb_at,
                                        const VariableTable& variables,
                                        std::string_view project_path, const fs::path& root) {
  const std::vector<bool> flags = substitution_depth_flags(grouped);
  for (std::size_t i = 0; i < grouped.size(); ++i) {
    if (i == verb_at || is_non_path_operand(grouped, i)) continue;
    for (const std::string& candidate : path_candidates(grouped[i])) {
      const std::string_view target = redirection_target(candidate);
      if (target.empty() || is_null_device(target) || is_switch(target)) continue;
      // A flagged word is neither expanded nor resolved. If it looks rooted it gets the unresolved
      // note at once; otherwise it is passed over.
      if (flags[i]) {
        if (looks_rooted(clean_path_token(target))) return unresolved_outside_note(target);
        continue;
      }
      if (!looks_like_path_argument(target)) continue;
      const ShellExpansion expansion = expand_shell_variables(variables, target);
      // A word whose variables have no known value gives no note. When values are known each one
      // is judged, and the first that lies outside is reported.
      if (expansion.kind == ShellExpansion::Kind::Unknown) continue;
      const Words texts = expansion.kind == ShellExpansion::Kind::Texts
                              ? expansion.texts
                              : Words{std::string(target)};
      for (const std::string& text : texts)
        if (auto note = judge_outside_candidate(text, project_path, root)) return note;
    }
  }
  return std::nullopt;
}

}  // namespace

// False also covers what cannot be judged: a root that does not resolve, a tool not named here, or
// a missing field.
bool tool_target_paths(std::string_view tool_name, const boost::json::value& input,
                       std::string_view project_path) {
  const auto root = canonical_root_of(project_path);
  if (!root) return false;
  if (tool_name == "Edit" || tool_name == "Write" || tool_name == "NotebookEdit" ||
      tool_name == "MultiEdit") {
    const auto file = text_of(input, "file_path");
    return file && path_stays_in_project(*file, project_path, *root);
  }
  if (tool_name == "Bash" || tool_name == "PowerShell") {
    const auto command = text_of(input, "command");
    return command && command_stays(*command, project_path, *root);
  }
  return false;
}

// Judges each top-level string whatever its key, not just the known path fields. Numbers, arrays
// and nested objects are passed over.
bool read_request_stays_in_project(std::string_view tool_name, const boost::json::value& input,
                                   std::string_view project_path) {
  const auto root = canonical_root_of(project_path);
  const auto* object = input.if_object();
  if (!root || !object) return false;
  // A Read that names no file cannot be confirmed. Other tools may leave out their path and still
  // pass.
  if (tool_name == "Read" && !object->contains("file_path")) return false;
  for (const auto& [key, value] : *object) {
    if (tool_name == "Grep" && key == "pattern") continue;
    const auto* text = value.if_string();
    if (!text) continue;
    const std::string word = unquote_token(trim_white_space(std::string_view(*text)));
    if (!word.empty() && !token_stays_in_project(word, project_path, *root)) return false;
  }
  return true;
}

// Nullopt means "use the word as it stands": it has no variable, is a URL, cannot be expanded, or
// expands to itself. A failed expansion therefore looks like a plain word, which is why callers
// also ask has_unresolvable_variable_root.
std::optional<std::string> expand_token_strictly(std::string_view word) {
  if (word.empty() || word.find("://") != std::string_view::npos) return std::nullopt;
  if (!word.starts_with('~') && word.find_first_of("%$") == std::string_view::npos)
    return std::nullopt;
  PathExpansion e = expand_path_variables(word, true);
  if (!e.text || *e.text == word) return std::nullopt;
  return std::move(e.text);
}

// Only the first component matters, because it decides where the path starts. "$FOO/bin" is true
// when FOO cannot be expanded; "/srv/$FOO" is false, as its root is known.
bool has_unresolvable_variable_root(std::string_view word) {
  const std::string c = clean_path_token(word);
  if (c.empty() || c.find("://") != std::string::npos || !looks_rooted(c)) return false;
  if (c.starts_with('/') || c.starts_with('\\')) return false;
  if (c.size() >= 2 && ascii_letter(c[0]) && c[1] == ':') return false;
  const std::string_view first = std::string_view(c).substr(0, c.find_first_of("/\\"));
  if (first.empty()) return false;
  if (!first.starts_with('~') && first.find_first_of("$%") == std::string_view::npos) return false;
  return !expand_path_variables(first, true).text;
}

// Gentler than path_stays_in_project, as the word may be no path at all. Rooted words and those
// containing ".." get the full path check, while a plain relative word is looked up on disk only
// when its first component exists in the project.
bool token_stays_in_project(std::string_view word, std::string_view project_path,
                            const fs::path& canonical_root) {
  const auto expanded = expand_token_strictly(word);
  // `w` may view the text held by `expanded`, so that must stay in scope for as long as `w` is
  // used.
  const std::string_view w = expanded ? std::string_view(*expanded) : word;
  if (has_unresolvable_variable_root(w)) return false;
  if (w.starts_with('/') || w.starts_with("\\\\"))
    return path_stays_in_project(w, project_path, canonical_root);
  if (drive_form(w)) {
    // "8:30" has the drive shape but no letter and no "..", so it passes as ordinary text; "c:x"
    // is checked as a path.
    if (w.find("..") != std::string_view::npos || ascii_letter(w[0]))
      return path_stays_in_project(w, project_path, canonical_root);
    return true;
  }
  if (w.find("..") != std::string_view::npos)
    return path_stays_in_project(w, project_path, canonical_root);
  // A relative word stays inside unless a link on its way leads out.
  if (w.find_first_of("$%") != std::string_view::npos) return true;
  // Below a name that does not exist nothing exists either, so no link.
  const fs::path relative(w);
  // symlink_status does not follow the link, so a dangling one still counts as existing and goes
  // on to the full check. A word like "origin/main" passes here when the project has no entry
  // "origin".
  std::error_code ec;
  if (relative.empty() ||
      !fs::exists(fs::symlink_status(fs::path(project_path) / *relative.begin(), ec)))
    return true;
  return is_inside_root(
      normalize_path_lexically(resolve_existing_prefix(fs::path(project_path) / fs::path(w))),
      canonical_root);
}

// Takes the whole word as a path, relative to the project folder unless absolute. It is false
// where the start of the path cannot be known.
bool path_stays_in_project(std::string_view word, std::string_view project_path,
                           const fs::path& canonical_root) {
  const auto expanded = expand_token_strictly(word);
  const std::string w = expanded ? *expanded : std::string(word);
  if (has_unresolvable_variable_root(w)) return false;
  // A word that is nothing but a variable and did not expand could stand for any place.
  if (!expanded && is_bare_variable_token(clean_path_token(w))) return false;
  // A Windows drive or share path never lies inside a project on this
  // machine; joined to the project it would read as a file in it.
  if ((w.size() >= 3 && ascii_letter(w[0]) && w[1] == ':' && (w[2] == '\\' || w[2] == '/')) ||
      w.starts_with("\\\\"))
    return false;
  fs::path path(w);
  // With project /p, "../a" becomes /p/../a and then /a, which is outside. Existing parts are
  // resolved before the comparison because `canonical_root` has its own links resolved; a project
  // reached through a link would otherwise never match.
  if (!path.is_absolute()) path = fs::path(project_path) / path;
  return is_inside_root(normalize_path_lexically(resolve_existing_prefix(path)), canonical_root);
}

// Reads a piece that is exactly "cd" and one folder, bare or quoted, and returns the folder
// without quotes. Nullopt is no refusal: command_stays then goes through the piece word by word.
std::optional<std::string> cd_target(std::string_view piece) {
  piece = trim_white_space(piece);
  if (!piece.starts_with("cd") || piece.size() < 3 || !is_white(piece[2])) return std::nullopt;
  const std::string_view rest = trim_white_space(piece.substr(2));
  if (rest.empty()) return std::nullopt;
  if (rest.front() == '"' || rest.front() == '\'') {
    const auto close = rest.find(rest.front(), 1);
    // An unclosed quote, or a pair with nothing between, names no folder.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    if (!trim_white_space(rest.substr(close + 1)).empty()) return std::nullopt;
    return std::string(rest.substr(1, close - 1));
  }
  // White space left in an unquoted rest means more than one word.
  if (std::any_of(rest.begin(), rest.end(), is_white)) return std::nullopt;
  return std::string(rest);
}

// Returns the first note found, or nullopt when there is nothing to report. `depth` counts the
// scripts already entered.
std::optional<OutsideNote> shell_outside_note(std::string_view command,
                                              std::string_view project_path,
                                              const fs::path& canonical_root, int depth) {
  // Collected from the whole command before the split, so each segment is read with the same
  // table. A nested script builds its own on the recursive call.
  const VariableTable variables = collect_shell_variables(command);
  for (const ShellSegment& segment : split_shell_segments(command)) {
    const Words words = split_shell_words(segment.text);
    if (words.empty()) continue;
    const Words grouped = strip_grouping_tokens(words);
    const Words unwrapped = skip_command_wrappers(grouped);
    const InlineScript inline_script = extract_inline_script(unwrapped);
    for (const InlineScript& script : nested_scripts(segment.text, unwrapped)) {
      // Scripts are opened from depths 0, 1 and 2. One found at depth 3 is reported as unresolved
      // instead, which bounds the recursion.
      if (script.kind == InlineScript::Kind::Unreadable || depth >= 3)
        return unresolved_outside_note(segment.text);
      if (auto note = shell_outside_note(script.text, project_path, canonical_root, depth + 1))
        return note;
      // The same script is also searched for quoted literals, since its text may hold paths that
      // the shell reading passes over.
      if (auto note = literal_outside_note(script.text, project_path, canonical_root)) return note;
    }
    if (auto note = interpreter_note(unwrapped, project_path, canonical_root)) return note;
    // The words of an inline script were judged through the script itself, so they are not read
    // again as operands.
    if (inline_script.kind != InlineScript::Kind::None) continue;
    // Wrappers are dropped from the front, so the difference in length is the verb's index: three
    // words with one wrapper dropped give 3 - 2 = 1.
    const std::size_t verb_at = grouped.size() - unwrapped.size();
    if (auto note = operand_note(grouped, verb_at, variables, project_path, canonical_root))
      return note;
  }
  return std::nullopt;
}

// Judges only literals that show a sign of leaving: a leading "~", a ".." component, a drive root
// or a variable that expands. Other quoted text is ignored, as code is full of strings that are no
// paths.
std::optional<OutsideNote> literal_outside_note(std::string_view script,
                                                std::string_view project_path,
                                                const fs::path& canonical_root) {
  std::size_t i = 0;
  while (i < script.size()) {
    const char q = script[i];
    if (q != '\'' && q != '"' && q != '`') {
      ++i;
      continue;
    }
    const std::size_t close = script.find(q, i + 1);
    // A quote with no partner, such as an apostrophe, is stepped over by one character, so a
    // literal in other quotes after it is still found.
    if (close == std::string_view::npos) {
      ++i;
      continue;
    }
    const std::string_view literal = script.substr(i + 1, close - i - 1);
    i = close + 1;
    const std::string_view t = trim_white_space(literal);
    if (t.empty() || t.find("://") != std::string_view::npos ||
        t.find_first_of("\r\n") != std::string_view::npos)
      continue;
    bool judged = t == "~" || t.starts_with("~/") || t.starts_with("~\\");
    if (!judged) {
      // Compares whole components: "a/../b" is judged at its second one, while "a..b" is not.
      std::string_view rest = t;
      while (!judged) {
        const std::size_t cut = rest.find_first_of("/\\");
        if (rest.substr(0, cut) == "..") judged = true;
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
      }
    }
    if (!judged)
      judged = (t.size() >= 3 && ascii_letter(t[0]) && t[1] == ':' && (t[2] == '\\' || t[2] == '/')) ||
               expand_token_strictly(t).has_value();
    if (!judged) continue;
    if (auto note = judge_outside_candidate(literal, project_path, canonical_root)) return note;
  }
  return std::nullopt;
}

std::optional<OutsideNote> judge_outside_candidate(std::string_view text,
                                                   std::string_view project_path,
                                                   const fs::path& canonical_root) {
  // A Windows drive path names no place on this machine, so it is never
  // taken as a file in the project.
  const std::string cleaned = clean_path_token(text);
  if (cleaned.size() >= 3 && ascii_letter(cleaned[0]) && cleaned[1] == ':' &&
      (cleaned[2] == '\\' || cleaned[2] == '/'))
    return unresolved_outside_note(text);
  // Three outcomes: unresolvable text gets the unresolved note, text that is no path gets none,
  // and a resolved path gets one only when it lies outside the root. That note shows the resolved
  // path, not the text as typed.
  const PathResolution r = resolve_path_argument(text, project_path);
  if (r.kind == PathResolution::Kind::Unresolvable) return unresolved_outside_note(text);
  if (r.kind == PathResolution::Kind::NotAPath) return std::nullopt;
  if (is_inside_root(r.path, canonical_root)) return std::nullopt;
  return OutsideNote{r.path.string(), events::OutsideNoteKind::Command};
}

OutsideNote unresolved_outside_note(std::string_view text) {
  return OutsideNote{clean_path_token(text) + " (could not be resolved)",
                     events::OutsideNoteKind::Unresolved};
}

// Returns what follows the prefix. Text equal to the prefix gives an empty string, which is a
// match, unlike nullopt.
std::optional<std::string> strip_prefix_ignore_ascii_case(std::string_view text,
                                                          std::string_view prefix) {
  if (text.size() < prefix.size()) return std::nullopt;
  // The cut must not fall inside a character.
  if (text.size() > prefix.size() &&
      (static_cast<unsigned char>(text[prefix.size()]) & 0xC0U) == 0x80U)
    return std::nullopt;
  if (ascii_lower(text.substr(0, prefix.size())) != ascii_lower(prefix)) return std::nullopt;
  return std::string(text.substr(prefix.size()));
}

// Trimmed before the cut, so leading white space does not use up the limit.
std::string clip_text_400(std::string_view text) {
  return std::string(first_utf8_chars(trim_white_space(text), 400));
}

// A blank field counts as absent, so a returned string is never empty.
std::optional<std::string> json_text_field(const boost::json::value& object, std::string_view key) {
  const auto text = text_of(object, key);
  if (!text) return std::nullopt;
  const std::string_view t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// `count` limits the items kept, not those looked at: ["a", 1, " ", "b"] with a count of 2 gives
// "a" and "b". Input that is no array gives an empty list.
std::vector<std::string> json_text_items(const boost::json::value& array, std::size_t count) {
  std::vector<std::string> items;
  const auto* values = array.if_array();
  if (!values) return items;
  for (const auto& value : *values) {
    if (items.size() >= count) break;
    const auto* text = value.if_string();
    if (!text) continue;
    const std::string_view t = trim_white_space(std::string_view(*text));
    if (t.empty()) continue;
    items.emplace_back(first_utf8_chars(t, 200));
  }
  return items;
}

}  // namespace qb::agents
