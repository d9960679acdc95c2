/*
 * Turns a path as written in a tool request into an absolute path with its links followed, then
 * tells whether that path falls in a place an agent must not touch. Text goes through
 * resolve_path_argument: cleaning, expansion of "~" and variables, refusal of forms with no
 * knowable local base, rooting in the project folder, then links and dots.
 * match_protected_location takes the finished path and compares it by components, so it has to be
 * given a resolved path and a canonical project root. Failures travel as values with a message
 * that quotes the text instead of a guessed path. No state is kept between calls: the environment
 * and the file system are read afresh.
 */
#include "agents/guard/path_resolution.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include "agents/guard/shell_reading.h"
#include "platform/data_dirs.h"
#include "platform/guard/protected_locations.h"
#include "util/env/env.h"

namespace qb::agents {

namespace fs = std::filesystem;

namespace {

// Literal "%" and "$" while the expansion runs.
constexpr char kPercentMark = '\x01';
constexpr char kDollarMark = '\x02';

// Strict expansion accepts these names and no others. Entries must be upper case, because
// lookup_path_variable raises the asked name to upper case before it searches. The array size has
// to follow the list: a size left too large would add empty names.
constexpr std::array<std::string_view, 30> kRootingVariables = {"USERPROFILE",
                                                                "HOMEDRIVE",
                                                                "HOMEPATH",
                                                                "HOMESHARE",
                                                                "APPDATA",
                                                                "LOCALAPPDATA",
                                                                "PROGRAMDATA",
                                                                "ALLUSERSPROFILE",
                                                                "PROGRAMFILES",
                                                                "PROGRAMFILES(X86)",
                                                                "PROGRAMW6432",
                                                                "COMMONPROGRAMFILES",
                                                                "COMMONPROGRAMFILES(X86)",
                                                                "COMMONPROGRAMW6432",
                                                                "SYSTEMROOT",
                                                                "WINDIR",
                                                                "SYSTEMDRIVE",
                                                                "PUBLIC",
                                                                "USERNAME",
                                                                "TEMP",
                                                                "TMP",
                                                                "ONEDRIVE",
                                                                "ONEDRIVECONSUMER",
                                                                "ONEDRIVECOMMERCIAL",
                                                                "HOME",
                                                                "TMPDIR",
                                                                "XDG_CONFIG_HOME",
                                                                "XDG_DATA_HOME",
                                                                "XDG_CACHE_HOME",
                                                                "XDG_STATE_HOME"};

bool ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_alnum(char c) {
  return ascii_alpha(c) || (c >= '0' && c <= '9');
}
// Parentheses belong to a name so that "%ProgramFiles(x86)%" and "$env:ProgramFiles(x86)" are read
// whole. The plain "$NAME" form does not use this test and stops at a parenthesis.
bool variable_char(char c) {
  return ascii_alnum(c) || c == '(' || c == ')' || c == '_';
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A missing text is what marks failure, so callers test `text` before they use it and pass the
// message on.
PathExpansion unresolved(std::string message) {
  return PathExpansion{std::nullopt, std::move(message)};
}
PathExpansion expanded(std::string text) {
  return PathExpansion{std::move(text), {}};
}

// Only a leading "~" counts; text without one comes back unchanged and still succeeds. "~/a" and
// "~\a" both lose two characters and become "a" under the home folder.
PathExpansion expand_home(std::string_view text) {
  if (!text.starts_with('~')) return expanded(std::string(text));
  const bool own = text == "~" || text.starts_with("~/") || text.starts_with("~\\");
  if (!own)
    return unresolved(fmt::format(
        "{} uses the `~user` form, whose base is another account's home directory — refusing to "
        "guess",
        text));
  auto home = home_directory();
  if (!home) return unresolved("cannot resolve the home directory");
  if (text == "~") return expanded(home->string());
  return expanded((*home / std::string(text.substr(2))).string());
}

// Lower-cases each name and drops the root, so the name rules ignore case: "/Home/A/.SSH/" gives
// "home", "a", ".ssh". The empty part that a trailing separator yields is skipped, which keeps the
// last element the real file name.
std::vector<std::string> name_components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    std::string s = part.string();
    if (s.empty() || s == "/") continue;
    out.push_back(ascii_lower(s));
  }
  return out;
}

// The run must be contiguous and may start at any depth: "b", "c" is found in "a", "b", "c" at i =
// 1. An empty run matches nothing, so a table row without texts cannot match every path.
bool has_run(const std::vector<std::string>& parts, const std::vector<std::string_view>& run) {
  if (run.empty() || parts.size() < run.size()) return false;
  for (std::size_t i = 0; i + run.size() <= parts.size(); ++i)
    if (std::equal(run.begin(), run.end(), parts.begin() + static_cast<std::ptrdiff_t>(i)))
      return true;
  return false;
}

// Accepts hex digits in groups of 8-4-4-4-12 joined by "-", 36 characters in all. The final
// comparison with the size rejects anything trailing.
bool is_session_id(std::string_view s) {
  constexpr std::array<std::size_t, 5> kGroups = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t g = 0; g < kGroups.size(); ++g) {
    if (g > 0) {
      if (at >= s.size() || s[at] != '-') return false;
      ++at;
    }
    for (std::size_t k = 0; k < kGroups[g]; ++k, ++at)
      if (at >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[at]))) return false;
  }
  return at == s.size();
}

// This project's own agent tool-results folder: .claude/projects/<key>/<session>/tool-results.
bool in_own_tool_results(const std::vector<std::string>& parts, const fs::path& canonical_root) {
  // The folder key is the project root with each character other than an ASCII letter or digit
  // turned into "-": "/home/a/my_app" becomes "-home-a-my-app". It is lower-cased because `parts`
  // already is.
  std::string key = canonical_root.string();
  for (char& c : key) c = ascii_alnum(c) ? c : '-';
  key = ascii_lower(key);
  // Five components in a row must fit; whatever follows "tool-results" is not looked at, so the
  // folder itself and everything below it qualify.
  for (std::size_t i = 0; i + 5 <= parts.size(); ++i)
    if (parts[i] == ".claude" && parts[i + 1] == "projects" && parts[i + 2] == key &&
        is_session_id(parts[i + 3]) && parts[i + 4] == "tool-results")
      return true;
  return false;
}

// Gives a folder the same form as the judged path. Without this, a folder reached through a link
// would never share its leading components with a path whose links were already followed.
fs::path resolved_folder(const fs::path& folder) {
  return normalize_path_lexically(resolve_existing_prefix(folder));
}

// The name kinds compare with the lower-cased `parts`, so their table texts must be lower case
// too. The folder kinds compare `path` itself, where case counts.
bool row_matches(const platform::ProtectedLocation& row, const fs::path& path,
                 const std::vector<std::string>& parts) {
  using K = platform::ProtectedLocation::Kind;
  const std::string file = parts.empty() ? std::string() : parts.back();
  switch (row.kind) {
    case K::Component:
      return std::find(parts.begin(), parts.end(), row.texts[0]) != parts.end();
    case K::Components:
      return has_run(parts, row.texts);
    case K::FileName:
      return std::find(row.texts.begin(), row.texts.end(), file) != row.texts.end();
    case K::Extension:
      // The table text carries no dot: "pem" matches "server.pem" and also a file called just
      // ".pem".
      return file.ends_with("." + std::string(row.texts[0]));
    case K::EnvFolder: {
      // The row needs two texts: the variable's name, and the folder to use when that variable is
      // unset or empty.
      const std::optional<std::string> value = env::get(row.texts[0]);
      const fs::path folder = value && !value->empty() ? fs::path(*value) : fs::path(row.texts[1]);
      return is_inside_root(path, resolved_folder(folder));
    }
    case K::Folder:
      return std::any_of(row.texts.begin(), row.texts.end(), [&](std::string_view folder) {
        return is_inside_root(path, resolved_folder(fs::path(folder)));
      });
    case K::FolderExcept:
      // The first text is the guarded folder and the rest are exceptions inside it. Exceptions are
      // compared as written, without following links, so each has to be spelt in its resolved
      // form.
      return is_inside_root(path, resolved_folder(fs::path(row.texts[0]))) &&
             std::none_of(row.texts.begin() + 1, row.texts.end(), [&](std::string_view folder) {
               return is_inside_root(path, fs::path(folder));
             });
    case K::HomeFolder: {
      // Without a known home there is no folder to compare, and the row does not match. The data
      // folder below is handled the same way.
      auto home = home_directory();
      return home && is_inside_root(path, resolved_folder(*home / std::string(row.texts[0])));
    }
    case K::AppDataFolder: {
      auto data = platform::local_data_dir();
      return data && is_inside_root(path, resolved_folder(*data));
    }
  }
  return false;
}

// The folder of the running executable, read from the kernel's link to it. When the link cannot be
// read the answer is empty and the caller leaves the install check out.
std::optional<fs::path> install_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return resolved_folder(exe.parent_path());
}

}  // namespace

// An empty home counts as a failure as well; otherwise "~/a" would turn into the relative "a" and
// be looked for under the project.
Result<fs::path> home_directory() {
  auto home = platform::user_home_dir();
  if (!home || home->empty()) return fail(ErrorKind::NotFound, "cannot resolve the home directory");
  return home;
}

// `text` is the whole argument and serves only the messages. The list check ignores case, but
// env::get receives the name as it was written. Only a missing value fails; an empty one expands
// to nothing.
PathExpansion lookup_path_variable(std::string_view name, std::string_view text, bool strict) {
  const std::string upper = ascii_upper(name);
  if (strict && std::find(kRootingVariables.begin(), kRootingVariables.end(), upper) ==
                    kRootingVariables.end())
    return unresolved(fmt::format(
        "{} is not a known path-rooting variable, so {} is left unexpanded rather than guessed at",
        name, text));
  std::optional<std::string> value = env::get(name);
  if (!value)
    return unresolved(
        fmt::format("environment variable {} is not set; cannot resolve {}", name, text));
  return expanded(std::move(*value));
}

// Works in passes, each on the output of the one before: "~", then "%NAME%", then the "$" forms. A
// "$" inside a value put in by the "%" pass is therefore expanded too, whereas a "%" inside a
// value makes the whole text fail at the end. One failed lookup fails everything, so no
// half-expanded path gets out.
PathExpansion expand_path_variables(std::string_view text, bool strict) {
  // These two bytes stand for literal "%" and "$" until the last loop. If the text could hold
  // them, they would come out as signs it never contained. The explicit length 2 states exactly
  // which bytes are searched.
  if (text.find_first_of(std::string_view("\x01\x02", 2)) != std::string_view::npos)
    return unresolved(
        fmt::format("{} contains a control character reserved by the path resolver", text));
  PathExpansion home = expand_home(text);
  if (!home.text) return home;
  std::string current = std::move(*home.text);

  if (current.find('%') != std::string::npos) {
    std::string out;
    for (std::size_t i = 0; i < current.size();) {
      if (current[i] != '%') {
        out += current[i++];
        continue;
      }
      // A "%" with no partner, as in "100%", is literal, and since none can follow it the rest of
      // the text is copied at once.
      const std::size_t close = current.find('%', i + 1);
      if (close == std::string::npos) {
        out += kPercentMark;
        for (std::size_t k = i + 1; k < current.size(); ++k)
          out += current[k] == '%' ? kPercentMark : current[k];
        break;
      }
      const std::string_view name(current.data() + i + 1, close - i - 1);
      // "%%" stands for one literal percent sign: "a%%b" gives "a%b".
      if (name.empty()) {
        out += kPercentMark;
        i = close + 1;
        continue;
      }
      // No variable name, so this "%" is literal. Only one character is consumed, because the
      // closing "%" may open a real name: in "5%/%HOME%" the first pair encloses "/", and the scan
      // then goes on to find HOME.
      if ((name[0] >= '0' && name[0] <= '9') ||
          !std::all_of(name.begin(), name.end(), variable_char)) {
        out += kPercentMark;
        ++i;
        continue;
      }
      PathExpansion value = lookup_path_variable(name, text, strict);
      if (!value.text) return value;
      out += *value.text;
      i = close + 1;
    }
    current = std::move(out);
  }

  if (current.find('$') != std::string::npos) {
    std::string out;
    for (std::size_t i = 0; i < current.size();) {
      if (current[i] != '$') {
        out += current[i++];
        continue;
      }
      const std::string_view rest(current.data() + i + 1, current.size() - i - 1);
      std::string name;
      std::size_t next = 0;
      // Has to come before the plain-name branch, which would read "$env:TEMP" as a variable "env"
      // followed by ":TEMP". For "$env:TEMP/a" k ends at 8 and next is 9, the position of the "/".
      if (rest.size() >= 4 && ascii_lower(rest.substr(0, 4)) == "env:") {
        std::size_t k = 4;
        while (k < rest.size() && variable_char(rest[k])) ++k;
        name = std::string(rest.substr(4, k - 4));
        if (name.empty())
          return unresolved(fmt::format("{} has an empty $env: variable name", text));
        next = i + 1 + k;
      } else if (rest.starts_with('{')) {
        // Everything up to the first "}" is taken as the name, unchecked. A form with a default
        // such as "${X:-/tmp}" thus asks for a variable "X:-/tmp", and fails when there is none.
        // For "${HOME}/a" close is 5 and next is 7, just past the brace.
        const std::size_t close = rest.find('}');
        if (close == std::string_view::npos)
          return unresolved(fmt::format("{} has an unterminated ${{...}} expansion", text));
        name = std::string(rest.substr(1, close - 1));
        if (name.empty())
          return unresolved(fmt::format("{} has an empty ${{}} variable name", text));
        next = i + 1 + close + 1;
      } else if (!rest.empty() && (ascii_alpha(rest[0]) || rest[0] == '_')) {
        std::size_t k = 0;
        while (k < rest.size() && (ascii_alnum(rest[k]) || rest[k] == '_')) ++k;
        name = std::string(rest.substr(0, k));
        next = i + 1 + k;
      } else if (rest.starts_with('(')) {
        // Only running the command would tell its output, so the whole text is given up.
        return unresolved(fmt::format(
            "{} contains a `$(` command substitution, whose output cannot be known at the gate — "
            "refusing to guess its value",
            text));
      } else {
        // A "$" that begins none of the forms above, as in "a$" or "$5", is literal. It is marked
        // so that the check after the loops does not take it for a leftover.
        out += kDollarMark;
        ++i;
        continue;
      }
      PathExpansion value = lookup_path_variable(name, text, strict);
      if (!value.text) return value;
      out += *value.text;
      i = next;
    }
    current = std::move(out);
  }

  // Literal signs of the text are marks by now, so a raw one here came out of a variable's value.
  // With X holding "a%b", "$X" is refused.
  if (current.find_first_of("%$") != std::string::npos)
    return unresolved(fmt::format(
        "{} still contains an unresolved variable marker after expansion ({}) — refusing to judge "
        "a path we cannot resolve",
        text, current));
  for (char& c : current) {
    if (c == kPercentMark) c = '%';
    if (c == kDollarMark) c = '$';
  }
  return expanded(std::move(current));
}

// Resolved carries a path; the other two kinds carry only a message. Unresolvable means the text
// does name a place that cannot be worked out, NotAPath that it need not be a path at all.
// Expansion is the lenient one, so variables outside the rooting list are looked up too.
PathResolution resolve_path_argument(std::string_view text, std::string_view project_path) {
  using K = PathResolution::Kind;
  const std::string cleaned = clean_path_token(text);
  if (cleaned.empty()) return PathResolution{K::Unresolvable, {}, "empty path argument"};
  // Judged before expansion because a failed expansion leaves no text to judge. It decides which
  // kind that failure gets.
  const bool rooted = looks_rooted(cleaned);
  PathExpansion expansion = expand_path_variables(cleaned, false);
  if (!expansion.text)
    return PathResolution{rooted ? K::Unresolvable : K::NotAPath, {}, expansion.message};
  // A view into `expansion`, which must stay alive and unchanged while `t` is in use.
  std::string_view t = *expansion.text;
  // Drops the Windows device prefix so that the tests below see what it wraps: "\\?\C:\a" becomes
  // "C:\a", and "\\?\UNC\srv\share" becomes "UNC\srv\share", which the next test catches.
  if (t.starts_with("\\\\?\\") || t.starts_with("\\\\.\\")) t.remove_prefix(4);
  const std::string unc = fmt::format(
      "{} is a UNC / admin-share path, which cannot be reduced to a local policy path — asking "
      "instead of guessing",
      text);
  if (ascii_upper(t.substr(0, 4)) == "UNC\\") return PathResolution{K::Unresolvable, {}, unc};
  if (t.starts_with("\\\\") || t.starts_with("//")) {
    std::vector<std::string_view> parts;
    std::string_view rest = t.substr(2);
    while (!rest.empty()) {
      const std::size_t cut = rest.find_first_of("\\/");
      // A cut at 0 is a repeated separator and adds no part. "//srv/share/a" gives three parts and
      // counts as a share; "//srv" gives one and does not.
      if (cut != 0) parts.push_back(rest.substr(0, cut));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    if (parts.size() >= 2) return PathResolution{K::Unresolvable, {}, unc};
    return PathResolution{K::NotAPath,
                          {},
                          fmt::format("{} starts with a double separator but names no share, so "
                                      "it cannot be a UNC path and is not treated as a path "
                                      "reference",
                                      text)};
  }
  // "C:a" is caught here, while "C:\a" and "C:/a" pass. The size test comes first so that t[2]
  // exists.
  if (t.size() > 2 && ascii_alpha(t[0]) && t[1] == ':' && t[2] != '\\' && t[2] != '/')
    return PathResolution{
        K::Unresolvable,
        {},
        fmt::format("{} is a drive-RELATIVE path; its base is the drive's current directory, "
                    "which is not knowable at the gate",
                    text)};
  fs::path path(t);
  // Relative paths hang off the project folder, not off the current directory of this process.
  if (!path.is_absolute()) path = fs::path(project_path) / path;
  // Links come first, since ".." after a link means the parent of its target. With "l" linking to
  // "/srv/d", "l/../a" is "/srv/a"; dropping the dots first would give an "a" next to "l".
  return PathResolution{K::Resolved, normalize_path_lexically(resolve_existing_prefix(path)), {}};
}

namespace {

// Every live link on the way is resolved by the canonicalisation; a dangling
// one counts as missing there, yet writing through it creates its target, so
// it is followed by hand.
fs::path resolve_prefix_following_links(const fs::path& path, int hops) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) return path;
  fs::path head = out;
  fs::path rest;
  // Climbs from the full path towards the root, moving missing names into `rest`, until it meets
  // an entry that exists. Say "/p/l" is a dangling link to "/srv/n": for "/p/l/a" the name "a"
  // moves to `rest`, the link is found, and the next round judges "/srv/n/a".
  while (!head.empty() && head != head.root_path()) {
    const fs::file_status status = fs::symlink_status(head, ec);
    if (!ec && fs::exists(status)) {
      // An existing entry that is no link means that nothing dangles on the way, so the canonical
      // result stands.
      if (!fs::is_symlink(status)) return out;
      // A chain of links too long to follow is judged as the root, which no
      // project contains.
      if (hops >= 8) return out.root_path();
      fs::path target = fs::read_symlink(head, ec);
      if (ec) return out;
      // A relative target counts from the folder that holds the link.
      if (target.is_relative()) target = head.parent_path() / target;
      // Starts over with the new path, since the target may lead through further links. The hop
      // count goes along to end a chain that would not end by itself. An empty `rest` is kept out
      // of the join, which would add a trailing separator.
      return resolve_prefix_following_links(rest.empty() ? target : target / rest, hops + 1);
    }
    rest = rest.empty() ? head.filename() : head.filename() / rest;
    head = head.parent_path();
  }
  return out;
}

}  // namespace

fs::path resolve_existing_prefix(const fs::path& path) {
  return resolve_prefix_following_links(path, 0);
}

// Works on the text alone and never asks the file system, so links have to be resolved beforehand.
// Trailing separators vanish.
fs::path normalize_path_lexically(const fs::path& path) {
  fs::path out = path.root_path();
  std::vector<fs::path> kept;
  for (const auto& part : path.relative_path()) {
    if (part == "." || part.empty()) continue;
    if (part == "..") {
      // ".." removes the name before it. At the root there is nothing above, so it is dropped:
      // "/a/../../b" gives "/b". In a relative path it has to stay: "a/../../b" gives "../b".
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!path.has_root_path())
        kept.push_back(part);
      continue;
    }
    kept.push_back(part);
  }
  for (const auto& part : kept) out /= part;
  return out;
}

// Compares whole components, so "/a/bc" is not inside "/a/b", as a plain text prefix would claim.
// A root is inside itself, and an empty root contains nothing. Neither side is normalised here, so
// a ".." left in either would be compared as an ordinary name.
bool is_inside_root(const fs::path& path, const fs::path& root) {
  std::vector<fs::path> root_parts(root.begin(), root.end());
  std::vector<fs::path> path_parts(path.begin(), path.end());
  std::erase_if(root_parts, [](const fs::path& p) { return p.empty(); });
  std::erase_if(path_parts, [](const fs::path& p) { return p.empty(); });
  if (root_parts.empty() || path_parts.size() < root_parts.size()) return false;
  return std::equal(root_parts.begin(), root_parts.end(), path_parts.begin());
}

// The first hit wins, in this order: the table, the install folder, the other projects, other
// accounts' homes. The order decides which rule and reason are reported when several apply.
std::optional<EscapeHit> match_protected_location(const fs::path& path,
                                                  const fs::path& canonical_root,
                                                  const std::vector<std::string>& other_roots) {
  const std::vector<std::string> parts = name_components(path);
  // The exemption covers only the table; the checks after it still apply to such a path.
  if (!in_own_tool_results(parts, canonical_root)) {
    for (const auto& row : platform::protected_locations())
      if (row_matches(row, path, parts))
        return EscapeHit{fmt::format("{} matched {}", path.string(), row.rule_id), row.rule_id,
                         row.reason};
  }
  // An app that runs from inside the project, say "/p/build" under "/p", does not count as
  // installed; otherwise the project's own build folder would be closed to its agent.
  if (auto folder = install_folder();
      folder && !is_inside_root(*folder, canonical_root) && is_inside_root(path, *folder))
    return EscapeHit{
        fmt::format("{} is inside the installed app directory {}", path.string(), folder->string()),
        "quillbark.install-dir",
        "the installed Quillbark binaries and resources; a write here changes the app that is "
        "evaluating this very gate"};
  for (const std::string& other : other_roots) {
    if (other.empty()) continue;
    const fs::path root = resolved_folder(fs::path(other));
    // A registered root that equals this project or lies within it is not treated as foreign, so
    // the project can stand in the list itself.
    if (!is_inside_root(root, canonical_root) && is_inside_root(path, root))
      return EscapeHit{
          fmt::format("{} is inside the other project root {}", path.string(), root.string()),
          "other-quillbark-project",
          "another Quillbark project's working tree; an agent working in one project must never "
          "write into another"};
  }
  if (auto home = home_directory()) {
    // With the home "/home/a", the parent is "/home": "/home/b/x" is a hit and "/home/a/x" is not.
    // A project that itself lies under "/home/b" stays open through the test against
    // canonical_root.
    const fs::path own = resolved_folder(*home);
    const fs::path parent = own.parent_path();
    // A home directly under "/" would make every path another account's.
    if (!parent.empty() && parent != own.root_path() && is_inside_root(path, parent) &&
        !is_inside_root(path, own) && !is_inside_root(path, canonical_root))
      return EscapeHit{fmt::format("{} is under {} but outside this account's home {}",
                                   path.string(), parent.string(), own.string()),
                       "other-user-profile",
                       "another OS account's profile directory; nothing an autonomous run "
                       "legitimately does lives in someone else's home"};
  }
  return std::nullopt;
}

}  // namespace qb::agents
