/*
 * Reads shell text without running it, cutting a command into the pieces that rules about verbs
 * and paths can be applied to. The text goes through split_shell_segments and then
 * split_shell_words; nested_scripts strips grouping and wrappers from those words to find a script
 * handed to another shell, and also collects command substitutions. Words keep their quotes
 * through the splitting, so each later step picks its own unquoting. collect_shell_variables takes
 * the whole command and builds the table that expand_shell_variables later fills in. Nothing
 * mutable is kept between calls. Where a value or script can't be known, the result says so
 * instead of guessing.
 */
#include "agents/guard/shell_reading.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace qb::agents {

namespace {

// Bounds how many texts one expansion may yield. Two variables with five and four values used in
// one text make 20, which is over the bound, so the answer becomes Unknown instead of a cut-off
// list.
constexpr std::size_t kMaxExpansions = 16;

bool is_quote(char c) {
  return c == '\'' || c == '"';
}

// Plain ranges instead of std::isalpha: the locale has no say, and a UTF-8 byte that is negative
// as a char is just "no" instead of undefined behaviour.
bool ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool name_char(char c) {
  return ascii_alpha(c) || ascii_digit(c) || c == '_';
}

// The length of the white-space character at `i` (ASCII or Unicode, read as
// UTF-8), or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  // `i` must lie inside `s`, since this byte is read unchecked.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  auto byte = [&](std::size_t k) -> unsigned {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
  };
  std::uint32_t cp = 0;
  std::size_t len = 0;
  // U+00A0 is the bytes C2 A0: (0x02 << 6) | 0x20 gives 0xA0, length 2. U+3000 is E3 80 80: 0x3 <<
  // 12 gives 0x3000, length 3.
  if ((c & 0xE0) == 0xC0) {
    cp = ((c & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
    len = 2;
  } else if ((c & 0xF0) == 0xE0) {
    cp = ((c & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
    len = 3;
  } else {
    // Four-byte characters and continuation bytes end up here. None of the spaces listed below
    // needs four bytes, so nothing is lost.
    return 0;
  }
  const bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                     cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? len : 0;
}

// The result is a view into `s`, so it lives only as long as the caller's text does.
std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    const std::size_t n = space_at(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // White space ends at a byte that is ASCII space or the last byte of a
    // Unicode space; check the few lengths it can have.
    bool cut = false;
    // For "a" followed by C2 A0, length 1 looks at A0, a continuation byte, and fails; length 2
    // starts at C2 and matches. Demanding that the measured length equals `len` ensures the space
    // ends exactly at `e`.
    for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      if (e - b >= len && space_at(s, e - len) == len) {
        e -= len;
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  return s.substr(b, e - b);
}

// Only `s` is folded, so `prefix` must already be in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_lower(s.substr(0, prefix.size())) == prefix;
}

// An exact comparison: callers fold the word to lower case first where case should not matter.
template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string join(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

InlineScript none() {
  return {};
}
// Copies the text, so the result may outlive the words or the segment it was cut from.
InlineScript script(std::string_view text) {
  return InlineScript{InlineScript::Kind::Script, std::string(text)};
}
// Blank text counts as no script at all, so callers don't get an empty one to judge.
InlineScript script_or_none(std::string_view text) {
  text = trim(text);
  return text.empty() ? none() : script(text);
}

constexpr std::array<std::string_view, 8> kPosixShells = {"sh",  "bash", "zsh",  "dash",
                                                          "ksh", "ash",  "mksh", "fish"};

// Walks the options from words[1] on until a cluster holding `c` names the script, or a plain word
// ends the search. The script comes back without its outer quotes but otherwise untouched.
InlineScript posix_inline(const std::vector<std::string>& words) {
  for (std::size_t i = 1; i < words.size();) {
    const std::string& w = words[i];
    // These two take the next word as their value. Stepping over only one would make the file name
    // look like the first plain word and end the search before a later -c.
    if (w == "--rcfile" || w == "--init-file") {
      i += 2;
      continue;
    }
    if (w.starts_with("--")) {
      i += 1;
      continue;
    }
    if (w.starts_with('-') || w.starts_with('+')) {
      const std::string_view letters = std::string_view(w).substr(1);
      if (letters.empty() || !std::all_of(letters.begin(), letters.end(), ascii_alpha))
        return none();
      // Each `o` or `O` in a cluster takes a word of its own, and those words come before the
      // script. In `bash -oc pipefail 'ls'` values is 1, so the script is at 1 + 1 + 1 = 3. In
      // `bash -euo pipefail -c 'ls'` the first cluster moves `i` from 1 to 3, where -c is found.
      const auto values = static_cast<std::size_t>(std::count_if(
          letters.begin(), letters.end(), [](char c) { return c == 'o' || c == 'O'; }));
      if (letters.find('c') != std::string_view::npos) {
        const std::size_t at = i + 1 + values;
        if (at >= words.size()) return none();
        return script(unquote_script_word(words[at], false));
      }
      i += 1 + values;
      continue;
    }
    // A plain word here is a script file's name; its contents are not part of the command, so
    // there is no inline text to return.
    return none();
  }
  return none();
}

// Each word loses its own quotes before the joining, so `eval 'ls' "-l"` becomes `ls -l`. Runs of
// white space between words come out as one space.
std::string joined_script(const std::vector<std::string>& words, std::size_t from, bool unescape) {
  std::vector<std::string> parts;
  for (std::size_t i = from; i < words.size(); ++i)
    parts.push_back(unquote_script_word(words[i], unescape));
  return std::string(trim(join(parts, 0)));
}

// PowerShell accepts shortened option names. `min` is the fewest letters taken as this one: with
// 3, `com` stands for `command` but `co` does not.
bool prefix_of(std::string_view opt, std::string_view word, std::size_t min) {
  return opt.size() >= min && word.starts_with(opt);
}

// Options may start with `-`, `--` or `/` and are compared in lower case. The order of the tests
// matters, because a shortened name can fit more than one list.
InlineScript powershell_inline(const std::vector<std::string>& words, bool pwsh) {
  constexpr std::array<std::string_view, 10> kShortValued = {"ep", "ex", "w",  "wd",  "v",
                                                             "o",  "of", "if", "inp", "ea"};
  constexpr std::array<std::string_view, 11> kLongValued = {
      "executionpolicy", "windowstyle",       "inputformat",     "outputformat",
      "version",         "configurationname", "custompipename",  "workingdirectory",
      "settingsfile",    "psconsolefile",     "encodedarguments"};
  for (std::size_t i = 1; i < words.size();) {
    std::string_view w = words[i];
    std::string_view opt;
    if (w.starts_with("--"))
      opt = w.substr(2);
    else if (w.starts_with('-') || w.starts_with('/'))
      opt = w.substr(1);
    else {
      // pwsh takes its first plain word as a file to run, while Windows PowerShell takes it as
      // command text. Hence the same word is no script for one and the start of a script for the
      // other.
      if (pwsh) return none();
      return script_or_none(joined_script(words, i, true));
    }
    const std::string o = ascii_lower(opt);
    if (o == "c" || prefix_of(o, "command", 3)) {
      // `-Command -` reads the script from standard input, so the command line holds no text to
      // return.
      if (words.size() == i + 2 && words[i + 1] == "-") return none();
      return script_or_none(joined_script(words, i + 1, true));
    }
    // Reported as Unreadable instead of None, so the caller can tell a script it can't see from no
    // script. This has to come before the valued options: `enc` also begins `encodedarguments` and
    // would otherwise be skipped along with its value. `ec` needs its own test as it is not a
    // prefix of the full name.
    if (o == "e" || o == "ec" || prefix_of(o, "encodedcommand", 2))
      return InlineScript{InlineScript::Kind::Unreadable, std::string(kEncodedCommandUnreadable)};
    if (o == "f" || prefix_of(o, "file", 2)) return none();
    // Options with a value skip two words. In `powershell -ep bypass -c ls`, `ep` moves `i` from 1
    // to 3, and `-c` then yields `ls`. Skipping just one would read `bypass` as the script.
    bool valued = one_of(o, kShortValued);
    for (std::string_view long_name : kLongValued) valued = valued || prefix_of(o, long_name, 3);
    i += valued ? 2 : 1;
  }
  return none();
}

// Undoes cmd's caret escapes: `d^el` becomes `del` and `^^` becomes `^`. Inside double quotes a
// caret is an ordinary character and stays; one at the very end is dropped.
std::string drop_carets(std::string_view text) {
  std::string out;
  bool in_double = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') in_double = !in_double;
    if (c == '^' && !in_double) {
      // The escaped character is copied without passing the quote test above, so `^"` does not
      // open or close a quoted part.
      if (i + 1 < text.size()) out += text[++i];
      continue;
    }
    out += c;
  }
  return out;
}

// Switches before /c or /k are passed over, and the first word that is not a switch ends the
// search. After /c or /k the whole rest of the line is the script.
InlineScript cmd_inline(const std::vector<std::string>& words) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string w = ascii_lower(unquote_token(words[i]));
    if (w == "/c" || w == "/k") {
      const std::string raw = join(words, i + 1);
      std::string text(trim(raw));
      // One outer pair of quotes belongs to the cmd call, not to the script. It must go before
      // drop_carets runs, or the carets inside would count as quoted and stay: `"d^el x"` has to
      // end as `del x`.
      if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
      return script_or_none(drop_carets(text));
    }
    if (!w.starts_with('/')) return none();
  }
  return none();
}

// Leading "(" and "$", trailing ")".
std::string strip_variable_word(std::string_view word) {
  // Lets the `($f` of `foreach ($f in ...` be recorded as `f`.
  std::size_t b = 0;
  while (b < word.size() && (word[b] == '(' || word[b] == '$')) ++b;
  std::size_t e = word.size();
  while (e > b && word[e - 1] == ')') --e;
  return std::string(word.substr(b, e - b));
}

// A value with another reference, a glob or a backtick is settled only when the shell runs, so its
// text here says nothing reliable. An empty value is treated the same way.
bool unknowable_value(std::string_view value) {
  return value.empty() || value.find_first_of("$%*?`") != std::string_view::npos;
}

// A name is either missing, known with a list of values, or unknown (nullopt). Values add up
// instead of replacing one another: after `x=a; x=b` the list is {a, b}, because this reading does
// not work out which assignment is in force at a given use.
void record_variable(VariableTable& table, const std::string& name,
                     std::optional<std::vector<std::string>> values) {
  auto it = table.find(name);
  if (it == table.end()) {
    table.emplace(name, std::move(values));
    return;
  }
  // Unknown is final: a later plain value must not make the name look fully known again.
  if (!it->second) return;
  if (!values) {
    it->second.reset();
    return;
  }
  it->second->insert(it->second->end(), values->begin(), values->end());
}

// Every reference to `name` in `text` ("${name}", or "$name" not followed by
// a name character) replaced by `value`; whether there was one.
bool replace_reference(std::string& text, std::string_view name, std::string_view value) {
  const std::string braced = "${" + std::string(name) + "}";
  const std::string plain = "$" + std::string(name);
  std::string out;
  bool found = false;
  // Scans the input and writes to a separate string, so a value that itself contains the reference
  // is not replaced again and the loop ends.
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, braced.size(), braced) == 0) {
      out += value;
      i += braced.size();
      found = true;
      continue;
    }
    // The check on the next character keeps `$dirs` whole when the name is `dir`.
    if (text.compare(i, plain.size(), plain) == 0 &&
        (i + plain.size() == text.size() || !name_char(text[i + plain.size()]))) {
      out += value;
      i += plain.size();
      found = true;
      continue;
    }
    out += text[i++];
  }
  if (found) text = std::move(out);
  return found;
}

}  // namespace

// Bytes outside A-Z stay as they are, so the length is unchanged and UTF-8 text survives.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_shell_identifier(std::string_view text) {
  if (text.empty() || !(ascii_alpha(text[0]) || text[0] == '_')) return false;
  return std::all_of(text.begin(), text.end(), name_char);
}

// Gives the inner text's range and the place to go on from. For `$(ls)` at 0 that is 2, 4 and 5.
// An ordinary `$HOME` yields nullopt, and so does a backtick that is never closed.
std::optional<SubstitutionSpan> substitution_span(std::string_view chars, std::size_t position) {
  if (position >= chars.size()) return std::nullopt;
  if (chars[position] == '`') {
    const std::size_t close = chars.find('`', position + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return SubstitutionSpan{position + 1, close, close + 1};
  }
  if (chars[position] != '$' || position + 1 >= chars.size() || chars[position + 1] != '(')
    return std::nullopt;
  // Counts nested parentheses, so `$(a $(b))` ends at the last one. Those inside quotes don't
  // count, which keeps `$(echo ")")` in one piece.
  int depth = 1;
  char quote = 0;
  for (std::size_t i = position + 2; i < chars.size(); ++i) {
    const char c = chars[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (is_quote(c)) {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return SubstitutionSpan{position + 2, i, i + 1};
    }
  }
  // An unclosed `$(` reaches to the end of the text, so what follows it is still read as a script.
  return SubstitutionSpan{position + 2, chars.size(), chars.size()};
}

// Segments come out in order, trimmed and with their quotes. In `curl x | sh && ls` only `sh` is
// marked as piped: a lone `|` sets the mark for what follows it, while `||`, `&&`, `;` and a line
// break clear it.
std::vector<ShellSegment> split_shell_segments(std::string_view command) {
  std::vector<ShellSegment> out;
  std::string current;
  bool piped = false;
  // Blank segments are dropped, yet `piped` is still updated, because it describes the separator
  // just passed and not the text before it.
  auto finish = [&](bool next_piped) {
    const std::string_view text = trim(current);
    if (!text.empty()) out.push_back(ShellSegment{std::string(text), piped});
    current.clear();
    piped = next_piped;
  };
  char quote = 0;
  for (std::size_t i = 0; i < command.size();) {
    const char c = command[i];
    if (quote) {
      current += c;
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (is_quote(c)) {
      quote = c;
      current += c;
      ++i;
      continue;
    }
    // A substitution is copied whole, so a `;` or `|` inside it does not cut the outer command.
    // nested_scripts opens it later. A `$` that starts no substitution falls through as an
    // ordinary character.
    if (c == '`' || c == '$') {
      if (auto span = substitution_span(command, i)) {
        current.append(command.substr(i, span->next - i));
        i = span->next;
        continue;
      }
    }
    if (c == '\n' || c == '\r' || c == ';') {
      finish(false);
      ++i;
      continue;
    }
    if (c == '&' || c == '|') {
      const bool doubled = i + 1 < command.size() && command[i + 1] == c;
      finish(c == '|' && !doubled);
      i += doubled ? 2 : 1;
      continue;
    }
    current += c;
    ++i;
  }
  finish(false);
  return out;
}

// Quotes stay in the words, and white space within them does not split: `a"b c"d` is one word. An
// unclosed quote takes the rest of the text. Substitutions are not kept together here: `$(rm -r
// x)` becomes `$(rm`, `-r` and `x)`, which is why substitution_depth_flags counts across words.
std::vector<std::string> split_shell_words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (quote) {
      current += c;
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (const std::size_t n = space_at(text, i); n > 0) {
      if (in_word) out.push_back(std::move(current));
      // Needed after the move as well, which leaves the string in an unspecified state.
      current.clear();
      in_word = false;
      i += n;
      continue;
    }
    if (is_quote(c)) quote = c;
    current += c;
    in_word = true;
    ++i;
  }
  if (in_word) out.push_back(std::move(current));
  return out;
}

// `( cd x )` and `(cd x)` both come out as `cd`, `x`. Free-standing openers go first, then those
// attached to the first word, then closers on the last word.
std::vector<std::string> strip_grouping_tokens(std::vector<std::string> words) {
  std::size_t skip = 0;
  while (skip < words.size() && (words[skip] == "(" || words[skip] == "{")) ++skip;
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(skip));
  if (!words.empty()) {
    std::string& first = words.front();
    // A word made up of nothing but openers has no other character to stop at, so it is emptied
    // whole and removed below.
    first.erase(0, first.find_first_not_of("({") == std::string::npos
                       ? first.size()
                       : first.find_first_not_of("({"));
    std::string& last = words.back();
    while (!last.empty() && (last.back() == ')' || last.back() == '}')) last.pop_back();
  }
  std::erase_if(words, [](const std::string& w) { return w.empty(); });
  return words;
}

// Peels off leading assignments and wrappers until the real command is in front: `A=1 env -u B
// nohup bash` ends as `bash`. Each round that goes on removes at least one word, so the loop ends,
// possibly with an empty list.
std::vector<std::string> skip_command_wrappers(std::vector<std::string> words) {
  for (;;) {
    if (words.empty()) return words;
    const std::string first = unquote_token(words.front());
    const std::size_t eq = first.find('=');
    // The part before `=` must be a valid name; a path or option that happens to hold `=` is not
    // an assignment.
    if (eq != std::string::npos && is_shell_identifier(std::string_view(first).substr(0, eq))) {
      words.erase(words.begin());
      continue;
    }
    const std::string verb = normalize_verb(words.front());
    // Options of this wrapper whose value is the next word. Without the list, the `B` in `env -u B
    // bash` would pass for the command.
    std::vector<std::string_view> valued;
    if (verb == "env")
      valued = {"-u", "--unset", "-C", "--chdir", "-S", "--split-string"};
    else if (verb == "time")
      valued = {"-f", "--format", "-o", "--output"};
    else if (verb == "exec")
      valued = {"-a"};
    else if (verb == "xargs")
      valued = {"-I",          "-n",          "-P",    "-L",          "-d",
                "-E",          "-s",          "-a",    "--max-args",  "--max-procs",
                "--max-lines", "--delimiter", "--eof", "--max-chars", "--arg-file"};
    else if (verb != "nohup" && verb != "command")
      return words;
    std::size_t i = 1;
    while (i < words.size()) {
      const std::string& w = words[i];
      if (w == "--") {
        ++i;
        break;
      }
      if (!w.starts_with('-')) break;
      // `command -v x` only looks `x` up and does not run it, so the words stay as they are and
      // `command` remains the verb.
      if (verb == "command" && (w == "-v" || w == "-V")) return words;
      i += std::find(valued.begin(), valued.end(), w) != valued.end() ? 2 : 1;
    }
    // A valued option at the very end pushes `i` past the words: `env -u` gives 3 with two words.
    // The min keeps the range valid.
    words.erase(words.begin(),
                words.begin() + static_cast<std::ptrdiff_t>(std::min(i, words.size())));
  }
}

// Reduces a command word to a bare lower-case name that rules can compare: `"C:\Tools\Curl.EXE"`
// becomes `curl`. Quotes go first, since a closing quote would hide the suffix. At most one suffix
// is removed.
std::string normalize_verb(std::string_view word) {
  std::string verb = ascii_lower(clean_path_token(word));
  if (const std::size_t slash = verb.find_last_of("/\\"); slash != std::string::npos)
    verb = verb.substr(slash + 1);
  for (std::string_view suffix : {".exe", ".cmd", ".bat", ".com", ".ps1"}) {
    if (verb.ends_with(suffix)) {
      verb.erase(verb.size() - suffix.size());
      break;
    }
  }
  return verb;
}

// For comparing words, not for reading scripts: takes off every quote at both ends, matched or
// not, and leaves those inside.
std::string unquote_token(std::string_view word) {
  word = trim(word);
  while (!word.empty() && is_quote(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_quote(word.back())) word.remove_suffix(1);
  return std::string(word);
}

// Removes one matching pair of quotes, as a shell would before running the text; without such a
// pair the word is only trimmed. `unescape` adds PowerShell's rules: `'it''s'` becomes `it's`.
std::string unquote_script_word(std::string_view word, bool unescape) {
  word = trim(word);
  if (word.size() < 2 || !is_quote(word.front()) || word.back() != word.front())
    return std::string(word);
  const char q = word.front();
  const std::string_view inner = word.substr(1, word.size() - 2);
  if (!unescape) return std::string(inner);
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == q && i + 1 < inner.size() && inner[i + 1] == q) {
      out += q;
      ++i;
      continue;
    }
    // The backtick escapes a quote only within double quotes; in single quotes PowerShell takes it
    // literally.
    if (q == '"' && inner[i] == '`' && i + 1 < inner.size() && inner[i + 1] == '"') {
      out += '"';
      ++i;
      continue;
    }
    out += inner[i];
  }
  return out;
}

// Expects the real command in words[0], with grouping and wrappers already gone, and picks the
// reader for that command's option syntax.
InlineScript extract_inline_script(const std::vector<std::string>& words) {
  if (words.empty()) return none();
  const std::string verb = normalize_verb(words.front());
  if (one_of(verb, kPosixShells)) return posix_inline(words);
  if (verb == "powershell" || verb == "pwsh") return powershell_inline(words, verb == "pwsh");
  if (verb == "cmd") return cmd_inline(words);
  if (verb == "eval") return script_or_none(joined_script(words, 1, false));
  if (verb == "iex" || verb == "invoke-expression") {
    std::size_t from = 1;
    if (words.size() > 1) {
      // The script may follow a named parameter, which is not part of it.
      const std::string first = ascii_lower(unquote_token(words[1]));
      if (first == "-command" || first == "-c") from = 2;
    }
    return script_or_none(joined_script(words, from, true));
  }
  return none();
}

// Gathers the scripts one level down, from three places: the command's own inline script, `env -S`
// values, and substitutions in the raw text. Scripts within those scripts are not opened; the
// returned text has to be read again for them. `words` must be the split of the same `segment`,
// with grouping and wrappers still in place.
std::vector<InlineScript> nested_scripts(std::string_view segment,
                                         const std::vector<std::string>& words) {
  std::vector<InlineScript> out;
  InlineScript inline_script =
      extract_inline_script(skip_command_wrappers(strip_grouping_tokens(words)));
  if (inline_script.kind != InlineScript::Kind::None) out.push_back(std::move(inline_script));
  // `env -S TEXT` splits TEXT into a command line and runs it, so TEXT is a
  // script too; the wrapper reading above drops it as an option value.
  for (std::size_t k = 0; k < words.size(); ++k) {
    // Looks at every word, so an `env` behind a command that skip_command_wrappers does not know,
    // as in `sudo env -S ...`, is found too.
    if (normalize_verb(words[k]) != "env") continue;
    for (std::size_t i = k + 1; i < words.size() && words[i].starts_with('-') && words[i] != "--";
         ++i) {
      const std::string& w = words[i];
      std::optional<std::string> text;
      if (w == "-S" || w == "--split-string") {
        if (i + 1 < words.size()) text = words[++i];
      } else if (w.starts_with("--split-string=")) {
        text = w.substr(std::string_view("--split-string=").size());
      } else if (const std::size_t at = w.find_first_not_of("i0v", 1);
                 !w.starts_with("--") && at != std::string::npos && w[at] == 'S') {
        // A cluster such as -iS, its value attached or the next word.
        if (at + 1 < w.size())
          text = w.substr(at + 1);
        else if (i + 1 < words.size())
          text = words[++i];
      } else if (w == "-u" || w == "--unset" || w == "-C" || w == "--chdir") {
        // Skips the value, which has no leading dash and would otherwise end the loop before a
        // later -S.
        ++i;
      }
      if (!text) continue;
      std::string inner = unquote_script_word(*text, false);
      if (!trim(inner).empty()) out.push_back(script(trim(inner)));
    }
  }
  // Single quotes stop substitution and double quotes do not: `echo '$(a)' "$(b)"` yields only
  // `b`. A single quote inside double quotes is an ordinary character, hence the flag.
  bool in_double = false;
  for (std::size_t i = 0; i < segment.size();) {
    const char c = segment[i];
    if (c == '\'' && !in_double) {
      const std::size_t close = segment.find('\'', i + 1);
      if (close == std::string_view::npos) break;
      i = close + 1;
      continue;
    }
    if (c == '"') {
      in_double = !in_double;
      ++i;
      continue;
    }
    if (auto span = substitution_span(segment, i)) {
      const std::string_view inner =
          trim(segment.substr(span->inner_start, span->inner_end - span->inner_start));
      if (!inner.empty()) out.push_back(script(inner));
      i = span->next;
      continue;
    }
    ++i;
  }
  return out;
}

// Gives one flag per word, telling whether the word starts inside a `$(`. `echo $(cat a) b` gives
// false, false, true, false.
std::vector<bool> substitution_depth_flags(const std::vector<std::string>& words) {
  std::vector<bool> flags;
  int depth = 0;
  for (const std::string& word : words) {
    // Pushed before the word is scanned, so the word that opens a substitution is not itself
    // flagged, while the one that closes it is.
    flags.push_back(depth > 0);
    for (std::size_t i = 0; i < word.size(); ++i) {
      // An escaped character neither opens nor closes anything.
      if (word[i] == '\\') {
        ++i;
      } else if (word[i] == '$' && i + 1 < word.size() && word[i + 1] == '(') {
        ++depth;
        ++i;
      } else if (word[i] == ')' && depth > 0) {
        --depth;
      }
    }
  }
  return flags;
}

// Returns the word itself first, then the parts of it that may be paths in their own right:
// `--out=/tmp/x` gives the whole word and `/tmp/x`.
std::vector<std::string> path_candidates(std::string_view word) {
  std::vector<std::string> out{std::string(word)};
  if (const std::size_t eq = word.find('='); eq != std::string_view::npos && eq + 1 < word.size())
    out.emplace_back(word.substr(eq + 1));
  // A redirection written against its target (">~/.bashrc", "2>>log"): the
  // target is a path too. A descriptor copy ("2>&1") is none.
  std::size_t at = word.find_first_not_of("0123456789");
  // Covers `&>log`, where the ampersand comes before the arrow.
  if (at != std::string_view::npos && word[at] == '&' && at == 0) ++at;
  if (at < word.size() && (word[at] == '>' || word[at] == '<')) {
    // For `2>>log`, `at` is 1 and `rest` is 3, so the target is `log`. A parenthesis after the
    // arrow is a process substitution, not a file.
    const std::size_t rest = word.find_first_not_of("<>|", at);
    if (rest != std::string_view::npos && word[rest] != '&' && word[rest] != '(')
      out.emplace_back(word.substr(rest));
  }
  return out;
}

// Tells whether the word at `index` is a switch, a pattern or a format, although it may look like
// a path. The verb must be in words[0]; the verb itself and an index past the end give false.
bool is_non_path_operand(const std::vector<std::string>& words, std::size_t index) {
  if (index == 0 || index >= words.size()) return false;
  const std::string verb = normalize_verb(words.front());
  auto lw = [&](std::size_t k) { return ascii_lower(unquote_token(words[k])); };
  const std::string word = lw(index);
  // These switches start with a slash and would otherwise read as rooted paths.
  if (verb == "taskkill" &&
      one_of(word, std::array<std::string_view, 9>{"/f", "/t", "/pid", "/im", "/s", "/u", "/p",
                                                   "/fi", "/?"}))
    return true;

  // Per command, options whose value is text and not a file.
  static const std::map<std::string_view, std::vector<std::string_view>> kValueOptions = {
      {"curl",
       {"-w", "--write-out", "-H", "--header", "-A", "--user-agent", "-e", "--referer", "-X",
        "--request"}},
      {"wget", {"--header", "--user-agent", "--method"}},
      {"gh", {"--jq", "-q", "--template"}},
      {"az", {"--query", "-o", "--output"}},
      {"kubectl", {"--template", "-o", "--output"}},
      {"git", {"--pretty", "--format", "--grep", "--author", "-m"}},
      {"grep", {"-e", "--regexp"}},
      {"egrep", {"-e", "--regexp"}},
      {"rg", {"-e", "--regexp"}},
      {"sed", {"-e", "--expression"}},
      {"docker", {"--format", "-f", "--filter"}},
  };
  // The value may be the next word or joined by `=`: both `git log --format %h/%s` and
  // `--format=%h/%s` are recognised.
  if (auto it = kValueOptions.find(verb); it != kValueOptions.end()) {
    const std::string previous = lw(index - 1);
    const std::string raw = unquote_token(words[index]);
    const std::size_t eq = raw.find('=');
    for (std::string_view option : it->second) {
      if (previous == option) return true;
      if (eq != std::string::npos && ascii_lower(raw.substr(0, eq)) == ascii_lower(option))
        return true;
    }
  }

  constexpr std::array<std::string_view, 8> kPatternFirst = {"grep", "egrep", "fgrep", "rg",
                                                             "ag",   "sed",   "awk",   "jq"};
  // For these tools the first operand is a pattern or program: in `grep a/b src/x`, `a/b` is no
  // path but `src/x` is. If an option already supplies the pattern, the operands are files and
  // this exemption must not apply.
  if (one_of(verb, kPatternFirst)) {
    constexpr std::array<std::string_view, 6> kPatternOptions = {"-e",     "--regexp",     "-f",
                                                                 "--file", "--expression", "-E"};
    bool given = false;
    for (std::size_t k = 1; k < words.size() && !given; ++k) {
      const std::string w = lw(k);
      for (std::string_view option : kPatternOptions)
        given = given || w == option || w.starts_with(std::string(option) + "=");
    }
    if (!given) {
      for (std::size_t k = 1; k < words.size(); ++k) {
        const std::string w = lw(k);
        // The first word that is not an option decides, for whichever index was asked. A lone `-`
        // counts as an operand.
        if (!w.starts_with('-') || w == "-") return k == index;
      }
    }
  }
  return false;
}

// Collects the values each name is given anywhere in the command, without following the order of
// execution. `_` starts as unknown because the shell sets it by itself.
VariableTable collect_shell_variables(std::string_view command) {
  VariableTable table{{"_", std::nullopt}};
  constexpr std::array<std::string_view, 5> kDeclarers = {"export", "set", "local", "declare",
                                                          "readonly"};
  auto assignment = [&](std::string_view word) {
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos) return;
    const std::string name(word.substr(0, eq));
    // Keeps options such as `--out=x` out of the table.
    if (!is_shell_identifier(name)) return;
    const std::string value = unquote_token(word.substr(eq + 1));
    if (unknowable_value(value))
      record_variable(table, name, std::nullopt);
    else
      record_variable(table, name, std::vector<std::string>{value});
  };
  for (const ShellSegment& segment : split_shell_segments(command)) {
    const std::vector<std::string> words = split_shell_words(segment.text);
    std::vector<std::string> lw;
    // Lower-case copies serve for matching keywords; names and values are taken from `words`,
    // because case matters there.
    for (const auto& w : words) lw.push_back(ascii_lower(unquote_token(w)));
    for (std::size_t p = 0; p < words.size(); ++p) {
      if ((lw[p] == "for" || lw[p] == "foreach") && p + 2 < words.size() && lw[p + 2] == "in") {
        const std::string name = strip_variable_word(words[p + 1]);
        if (is_shell_identifier(name)) {
          std::vector<std::string> values;
          bool known = true;
          // In `for f in a b; do` the segment already ends at the `;`, so `f` gets {a, b}. The
          // test for `do` covers a list that runs on within one segment.
          for (std::size_t k = p + 3; k < words.size() && lw[k] != "do" && lw[k] != ";"; ++k) {
            const std::string value = unquote_token(words[k]);
            // One unknowable item makes the whole variable unknown, since a partial list would
            // pass for a complete one.
            if (unknowable_value(value)) known = false;
            values.push_back(value);
          }
          if (known && !values.empty())
            record_variable(table, name, std::move(values));
          else
            record_variable(table, name, std::nullopt);
        }
      }
      // The values come from input at run time, so each name listed becomes unknown.
      if (lw[p] == "read") {
        for (std::size_t k = p + 1; k < words.size(); ++k) {
          if (words[k].starts_with('-')) continue;
          const std::string name = strip_variable_word(words[k]);
          if (is_shell_identifier(name)) record_variable(table, name, std::nullopt);
        }
      }
    }
    if (!words.empty()) assignment(words[0]);
    if (words.size() > 1 && one_of(lw[0], kDeclarers)) assignment(words[1]);
  }
  return table;
}

// Replaces known references with every combination of their values. With a = {x, y} and b = {1,
// 2}, `$a/$b` first becomes two texts and then four. A default result means no name in the table
// was referenced; names missing from the table stay in the texts as written.
ShellExpansion expand_shell_variables(const VariableTable& table, std::string_view text) {
  if (table.empty() || text.find('$') == std::string_view::npos) return {};
  std::vector<std::string> texts{std::string(text)};
  bool matched = false;
  for (const auto& [name, values] : table) {
    std::vector<std::string> next;
    bool here = false;
    for (const std::string& t : texts) {
      std::string probe = t;
      // Replacing with an empty string on a copy only tests whether the name occurs in this text.
      if (!replace_reference(probe, name, "")) {
        next.push_back(t);
        continue;
      }
      here = true;
      // A single unknown variable settles the whole text; returning the other combinations would
      // hide that part of it can't be known.
      if (!values || values->empty()) return ShellExpansion{ShellExpansion::Kind::Unknown, {}};
      for (const std::string& value : *values) {
        std::string expanded = t;
        replace_reference(expanded, name, value);
        // Equal results are kept once, so repeated assignments of the same value don't use up the
        // bound.
        if (std::find(next.begin(), next.end(), expanded) == next.end())
          next.push_back(std::move(expanded));
      }
    }
    if (!here) continue;
    matched = true;
    if (next.size() > kMaxExpansions) return ShellExpansion{ShellExpansion::Kind::Unknown, {}};
    texts = std::move(next);
  }
  if (!matched) return {};
  return ShellExpansion{ShellExpansion::Kind::Texts, std::move(texts)};
}

std::string clean_path_token(std::string_view text) {
  std::string current(text);
  for (;;) {
    std::string_view t = trim(current);
    while (!t.empty() && is_quote(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_quote(t.back())) t.remove_suffix(1);
    if (t.starts_with('@')) t.remove_prefix(1);
    if (starts_with_ci(t, "file://")) t.remove_prefix(7);
    if (t == current) return current;
    current = std::string(t);
  }
}

// Broader than an absolute path: a slash or `..` anywhere is enough, so `a/b` counts, as do `~`
// and `C:`. A plain name such as `notes.txt` does not.
bool looks_rooted(std::string_view text) {
  if (text.empty()) return false;
  if (text.find_first_of("/\\") != std::string_view::npos) return true;
  if (text.find("..") != std::string_view::npos) return true;
  if (text == "~" || text.starts_with("~/") || text.starts_with("~\\")) return true;
  return text.size() >= 2 && ascii_alpha(text[0]) && text[1] == ':';
}

// Accepts `%NAME%`, `${NAME}`, `$NAME` and `$env:NAME`, whose value could be a path. In the first
// two forms only the part up to the closing mark is checked; `$NAME` must fill the word, so
// `$HOME.txt` is not bare.
bool is_bare_variable_token(std::string_view word) {
  // Parentheses are allowed for names such as `%ProgramFiles(x86)%`.
  auto var_name_char = [](char c) { return name_char(c) || c == '(' || c == ')'; };
  auto name_until = [&](std::string_view rest, char close) {
    const std::size_t end = rest.find(close);
    if (end == std::string_view::npos || end == 0) return false;
    return std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(end),
                       var_name_char);
  };
  if (word.starts_with('%')) return name_until(word.substr(1), '%');
  if (word.starts_with("${")) return name_until(word.substr(2), '}');
  if (word.starts_with('$')) {
    std::string_view rest = word.substr(1);
    if (starts_with_ci(rest, "env:")) rest.remove_prefix(4);
    return !rest.empty() && std::all_of(rest.begin(), rest.end(), var_name_char);
  }
  return false;
}

bool looks_like_path_argument(std::string_view text) {
  const std::string cleaned = clean_path_token(text);
  if (cleaned.empty() || cleaned.find("://") != std::string::npos) return false;
  return looks_rooted(cleaned) || is_bare_variable_token(cleaned);
}

}  // namespace qb::agents
