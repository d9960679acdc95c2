/*
 * Checks the text-level steps that turn a shell line into something a judge can read. A line is
 * cut into segments, a segment into words that keep their quotes, and wrappers are then skipped to
 * reach the real verb. Further helpers pull out scripts nested in arguments or substitutions,
 * expand variables set on the same line, and decide which words may be paths. Later steps take the
 * words of split_shell_words as input, so they depend on the quotes still being there.
 */
#include "agents/guard/shell_reading.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::agents {
namespace {

using Words = std::vector<std::string>;

// Folds the piped flag into the text, so one comparison checks both the cut and whether the
// segment reads from a pipe.
std::vector<std::string> segment_texts(std::string_view command) {
  std::vector<std::string> out;
  for (const auto& s : split_shell_segments(command))
    out.push_back(s.text + (s.piped ? " [piped]" : ""));
  return out;
}

TEST(ShellReading, SegmentsSplitOnlyOutsideQuotesAndSubstitutions) {
  struct Case {
    std::string command;
    std::vector<std::string> segments;
  };
  // Separators inside quotes or substitutions do not cut. An unclosed `$(` shields the rest of the
  // line, while a lone backtick shields nothing, so `; x` still splits. `2>&1` is cut at its `&`,
  // which leaves a segment `1`. Empty segments are dropped.
  const std::vector<Case> cases = {
      {"a && b || c; d & e", {"a", "b", "c", "d", "e"}},
      {"curl x | sh", {"curl x", "sh [piped]"}},
      {"echo 'a;b|c' \"d&e\"", {"echo 'a;b|c' \"d&e\""}},
      {"echo $(a; b | c) `d;e` f", {"echo $(a; b | c) `d;e` f"}},
      {"echo x 2>&1", {"echo x 2>", "1"}},
      {"a\nb\r\nc", {"a", "b", "c"}},
      {"echo $(unclosed; x", {"echo $(unclosed; x"}},
      {"echo `lone; x", {"echo `lone", "x"}},
      {"  ;; ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(segment_texts(c.command), c.segments) << c.command;
  // The body starts at 2, its closing parenthesis is at 14, and 15 is the first position after it.
  // The nested `(b)` and the quoted `)` at 10 do not end the span.
  EXPECT_EQ(substitution_span("$(a (b) 'c)' d) e", 0), (SubstitutionSpan{2, 14, 15}));
  EXPECT_FALSE(substitution_span("$x", 0));
}

TEST(ShellReading, WordsGroupingAndWrappers) {
  // Quotes stay on the words, because later steps need them to tell literal text from text the
  // shell expands. The no-break space separates words like a blank.
  EXPECT_EQ(split_shell_words("rm  -rf 'a b'\t\"c d\"\u00a0e"),
            (Words{"rm", "-rf", "'a b'", "\"c d\"", "e"}));
  // Words made only of grouping signs vanish and others lose them at their ends; a semicolon
  // stays.
  EXPECT_EQ(strip_grouping_tokens({"(", "{", "(cd", "x;", "rm", "y)}"}),
            (Words{"cd", "x;", "rm", "y"}));
  struct Case {
    std::string command;
    Words unwrapped;
  };
  // An option that takes a value must be skipped together with it, or `HOME`, `%e` or `1` would be
  // taken for the verb in the first row. `command -v rm` stays whole because it looks rm up and
  // does not run it. A wrapper with nothing behind it leaves an empty list, which callers must
  // expect.
  const std::vector<Case> cases = {
      {"env -u HOME FOO=1 nohup time -f %e xargs -n 1 rm -rf x", {"rm", "-rf", "x"}},
      {"command -v rm", {"command", "-v", "rm"}},
      {"exec -a name -- rm x", {"rm", "x"}},
      {"A=1 B='2 3' git push", {"git", "push"}},
      {"/usr/bin/env rm x", {"rm", "x"}},
      {"xargs", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(skip_command_wrappers(split_shell_words(c.command)), c.unwrapped) << c.command;
}

TEST(ShellReading, VerbsAndUnquoting) {
  EXPECT_EQ(normalize_verb("C:\\Windows\\System32\\CMD.EXE"), "cmd");
  EXPECT_EQ(normalize_verb("Remove-Item.ps1"), "remove-item");
  EXPECT_EQ(normalize_verb("'/usr/bin/Bash'"), "bash");
  // Only one extension is removed, so `a.exe.cmd` keeps its `.exe`.
  EXPECT_EQ(normalize_verb("a.exe.cmd"), "a.exe");
  EXPECT_EQ(unquote_token(" \"'x'\" "), "x");
  // The flag turns on PowerShell escapes. Removing the outer quotes from `'a ''b'''` leaves `a
  // ''b''`; with the flag, each doubled quote then becomes one, giving `a 'b'`. Quotes that do not
  // pair up are left alone, as the last check shows.
  EXPECT_EQ(unquote_script_word("'a ''b'''", false), "a ''b''");
  EXPECT_EQ(unquote_script_word("'a ''b'''", true), "a 'b'");
  EXPECT_EQ(unquote_script_word("\"say `\"hi`\"\"", true), "say \"hi\"");
  EXPECT_EQ(unquote_script_word("'x\"", true), "'x\"");
}

TEST(ShellReading, InlineScriptsByShell) {
  using K = InlineScript::Kind;
  struct Case {
    std::string command;
    K kind;
    std::string text;
  };
  // Options with values must be stepped over to find the script: `-o pipefail -c x` yields `x`. A
  // bare `a.ps1` is a command to powershell but a file to pwsh, hence Script and None. For cmd the
  // outer quotes go first, then carets outside the inner quotes: `^&` becomes `&` while `"a^b"`
  // keeps its caret.
  const std::vector<Case> cases = {
      {"bash -lc 'rm -rf /tmp/x'", K::Script, "rm -rf /tmp/x"},
      {"bash -o pipefail -c x", K::Script, "x"},
      {"/bin/bash -lc \"cd a && make\"", K::Script, "cd a && make"},
      {"sh --rcfile r -c 'ls'", K::Script, "ls"},
      {"bash script.sh", K::None, ""},
      {"bash -x", K::None, ""},
      {"bash -c", K::None, ""},
      {"bash -1 -c x", K::None, ""},
      {"powershell -NoProfile -ExecutionPolicy Bypass -Command \"Remove-Item x\"", K::Script,
       "Remove-Item x"},
      {"pwsh -c Get-ChildItem -Recurse", K::Script, "Get-ChildItem -Recurse"},
      {"pwsh -Command -", K::None, ""},
      {"pwsh -enc SQBFAFgA", K::Unreadable,
       "a PowerShell -EncodedCommand script is base64, so the command it runs cannot be read and "
       "judged"},
      {"powershell /EncodedCommand x", K::Unreadable,
       "a PowerShell -EncodedCommand script is base64, so the command it runs cannot be read and "
       "judged"},
      {"pwsh -File a.ps1", K::None, ""},
      {"pwsh a.ps1", K::None, ""},
      {"powershell a.ps1", K::Script, "a.ps1"},
      {"cmd /c \"echo \"a^b\" ^& echo ^x\"", K::Script, "echo \"a^b\" & echo x"},
      {"cmd /q /c dir ^& echo", K::Script, "dir & echo"},
      {"cmd x", K::None, ""},
      {"eval 'rm' x", K::Script, "rm x"},
      {"iex -Command \"Remove-Item y\"", K::Script, "Remove-Item y"},
      {"ls -la", K::None, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const InlineScript s = extract_inline_script(split_shell_words(c.command));
    EXPECT_EQ(s.kind, c.kind);
    // For Unreadable the text holds the explanation, not a script; for None it is empty.
    EXPECT_EQ(s.text, c.text);
  }
}

TEST(ShellReading, NestedScriptsFlagsAndCandidates) {
  // Expects the `-c` script first, found behind `env`, then the substitutions in order. Single
  // quotes stop expansion, so `$(not)` is not reported, and `$(x)` stays inside the first script's
  // text.
  const std::string seg = "env bash -c 'rm $(x)' \"$(pwd)\" '$(not)' `who`";
  const auto scripts = nested_scripts(seg, split_shell_words(seg));
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0].text, "rm $(x)");
  EXPECT_EQ(scripts[1].text, "pwd");
  EXPECT_EQ(scripts[2].text, "who");
  // A flag is set when a word begins inside a substitution that is still open. `$(dirname` begins
  // outside and `"$x")/y` inside, so only the fourth is true. `$(pwd)/x` opens and closes within
  // one word, and an escaped `\$(` opens nothing.
  EXPECT_EQ(substitution_depth_flags(split_shell_words("rm -rf $(dirname \"$x\")/y z")),
            (std::vector<bool>{false, false, false, true, false}));
  EXPECT_EQ(substitution_depth_flags(split_shell_words("rm -rf $(pwd)/x")),
            (std::vector<bool>{false, false, false}));
  EXPECT_EQ(substitution_depth_flags(split_shell_words("a \\$(b c")),
            (std::vector<bool>{false, false, false}));
  // The whole word comes first, then the part after `=` or a redirection sign, if any. `2>&1` adds
  // nothing because its target is a descriptor.
  EXPECT_EQ(path_candidates("--out=C:\\x"), (Words{"--out=C:\\x", "C:\\x"}));
  EXPECT_EQ(path_candidates("x="), (Words{"x="}));
  EXPECT_EQ(path_candidates(">>~/.bashrc"), (Words{">>~/.bashrc", "~/.bashrc"}));
  EXPECT_EQ(path_candidates("2>&1"), (Words{"2>&1"}));
}

TEST(ShellReading, NonPathOperands) {
  struct Case {
    std::string command;
    std::vector<bool> skipped;
  };
  // The flags line up with the words, the program at index 0. In `grep -r foo ../x` the pattern is
  // the first operand; with `--regexp=foo` it is already given, so `../x` stays a possible path.
  // For awk a lone `-` takes the place of the program text, which leaves `x` as a file.
  const std::vector<Case> cases = {
      {"grep -r foo ../x", {false, false, true, false}},
      {"grep -e foo ../x", {false, false, true, false}},
      {"grep --regexp=foo ../x", {false, true, false}},
      {"curl -H X-Token:/a -o out http://x", {false, false, false, false, false, false}},
      {"curl -e /a --write-out=/b", {false, false, true, true}},
      {"taskkill /F /IM a.exe", {false, true, true, false}},
      {"sed -i s/a/b/ f", {false, false, true, false}},
      {"awk - x", {false, true, false}},
      {"git log --format /x", {false, false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto words = split_shell_words(c.command);
    std::vector<bool> got;
    for (std::size_t i = 0; i < words.size(); ++i) got.push_back(is_non_path_operand(words, i));
    EXPECT_EQ(got, c.skipped);
  }
}

TEST(ShellReading, VariablesAndTheirExpansion) {
  using K = ShellExpansion::Kind;
  const auto loop = collect_shell_variables("for d in C:\\a C:\\b; do rm -r $d; done");
  ASSERT_TRUE(loop.at("d"));
  EXPECT_EQ(*loop.at("d"), (Words{"C:\\a", "C:\\b"}));
  // `_` is present without being assigned, but with no known values, so `$_` expands to Unknown
  // and not to NoReference.
  EXPECT_FALSE(loop.at("_"));
  EXPECT_EQ(expand_shell_variables(loop, "$d"), (ShellExpansion{K::Texts, {"C:\\a", "C:\\b"}}));
  // The longest name is read: `$dx` is not `$d` followed by `x`, and as dx was not set on this
  // line it stays as written. The result has one text per loop value.
  EXPECT_EQ(expand_shell_variables(loop, "${d}\\x $dx"),
            (ShellExpansion{K::Texts, {"C:\\a\\x $dx", "C:\\b\\x $dx"}}));
  // A pattern depends on the files present, so the values cannot be known from the text.
  EXPECT_FALSE(collect_shell_variables("for f in *.txt; do rm $f; done").at("f"));
  EXPECT_EQ(*collect_shell_variables("for f in a b c; do rm $f; done").at("f"),
            (Words{"a", "b", "c"}));

  // `read` makes D unknown, and Y keeps both assigned values, since either may be the one in use.
  // HOME is not set on this line and so counts as no reference here.
  const auto set = collect_shell_variables("X=C:\\tmp; read -r D; export Y=\"a b\"; Y=c");
  EXPECT_EQ(expand_shell_variables(set, "$X\\y"), (ShellExpansion{K::Texts, {"C:\\tmp\\y"}}));
  EXPECT_EQ(expand_shell_variables(set, "$D/x").kind, K::Unknown);
  EXPECT_EQ(expand_shell_variables(set, "$_/x").kind, K::Unknown);
  EXPECT_EQ(expand_shell_variables(set, "$HOME/x").kind, K::NoReference);
  EXPECT_EQ(expand_shell_variables(set, "plain").kind, K::NoReference);
  EXPECT_EQ(*set.at("Y"), (Words{"a b", "c"}));
  // Unknown is final once set.
  EXPECT_FALSE(collect_shell_variables("Z=$(pwd); Z=a").at("Z"));

  // More than 16 texts cannot be known.
  std::string many = "for a in 1 2 3 4 5; do :; done; for b in 1 2 3 4; do :; done";
  // `$a$b` would give 5 × 4 = 20 texts, over the limit of 16, so it is Unknown; `$a` alone gives 5
  // and is kept.
  const auto wide = collect_shell_variables(many);
  EXPECT_EQ(expand_shell_variables(wide, "$a$b").kind, K::Unknown);
  EXPECT_EQ(expand_shell_variables(wide, "$a").texts.size(), 5u);
}

TEST(ShellReading, PathShapes) {
  struct Case {
    std::string text;
    bool path;
  };
  // A separator, drive prefix, lone `~` or whole variable makes a path, but a web address does not
  // despite its slashes. `$HOME` must be the whole name or be followed by a separator: `$HOME-x`
  // is not a path. `%%` has no name between its signs.
  const std::vector<Case> cases = {
      {"../x", true},
      {"~", true},
      {"~/x", true},
      {"~\\x", true},
      {"C:", true},
      {"C:x", true},
      {"a/b", true},
      {"a\\b", true},
      {"'@file:///etc'", true},
      {"%APPDATA%\\x", true},
      {"%APPDATA%", true},
      {"${HOME}", true},
      {"$env:USERPROFILE", true},
      {"$HOME", true},
      {"$HOME-x", false},
      {"foo", false},
      {"http://x/y", false},
      {"", false},
      {"\"\"", false},
      {"%%", false},
      {"~bob", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_path_argument(c.text), c.path) << c.text;
  EXPECT_EQ(clean_path_token(" \"@'file://C:/x'\" "), "C:/x");
}

}  // namespace
}  // namespace qb::agents
