/*
 * Checks how a tool call is sorted into one that may run by itself and one that must prompt. The
 * first tests classify shell text as read-only or not. The next feeds hand-built verdicts through
 * the rule table, which yields a reason code, an explanation and an auto-run flag. The last large
 * test builds verdicts from a tool name, JSON input, project root and permission level, then
 * passes them to the same rule functions. The caller's role stays outside the verdict and is given
 * to those functions as a separate flag.
 */
#include "agents/guard/permission_broker.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;

// Wraps bare text in the JSON shape of a Bash call, under the key "command". The checks on other
// tools and keys call the function directly.
bool read_only_bash(const std::string& command) {
  return shell_command_is_read_only("Bash", boost::json::object{{"command", command}});
}

// A line passes only when each of its parts does: `cd src && ls` is true, but `ls && cd .. && rm
// x` fails on its last part. An unrecognised program such as `touch` counts as a writer.
TEST(ShellReadOnly, OnlyKnownReadingProgramsPass) {
  struct Case {
    std::string command;
    bool read_only;
  };
  // Doubtful rows are expected to be false. `echo 'a > b'` only prints, yet its quoted `>` is
  // taken for a redirection. A redirection to the null device passes in its POSIX, cmd and
  // PowerShell spellings, while one to a named file fails. Git is judged by subcommand and
  // operands: `git tag --list` reads, `git tag release` creates.
  const std::vector<Case> cases = {
      {"git status && git log --oneline", true},
      {"git status; git commit -m x", false},
      {"cd src && ls", true},
      {"ls && cd .. && rm x", false},
      {"npm run build", false},
      {"npm test", false},
      {"npm", true},
      {"npm i left-pad", false},
      {"yarn add x", false},
      {"git branch -a", true},
      {"git tag --list", true},
      {"git branch feature", false},
      {"git tag release", false},
      {"git branch -D old", false},
      {"cat log.txt 2>/dev/null", true},
      {"dir 2>nul", true},
      {"ls >/dev/null", true},
      {"echo hi > out.txt", false},
      {"ls > out", false},
      {"echo 'a > b'", false},
      {"Get-ChildItem 2>$null", true},
      {"sed -n 1p f", true},
      {"sed -i s/a/b/ f", false},
      {"sed 's/a/b/w out' f", false},
      {"perl -i.bak -pe x f", false},
      {"curl -s https://example.com", true},
      {"curl -o f https://example.com", false},
      {"RM x", false},
      {"/bin/rm x", false},
      {"rm.exe x", false},
      {"", true},
      // Writers the old "any other word" rule let through.
      {"touch x", false},
      {"mkdir x", false},
      {"find . -delete", false},
      {"find . -name '*.c'", true},
      {"python -c 'print(1)'", false},
      {"xargs rm", false},
      {"git -C . commit -m x", false},
      {"git -C . status", true},
      {"git --no-pager log -p", true},
      {"git -c core.pager=sh log", false},
      {"git diff --output=patch", false},
      {"git stash", false},
      {"git stash list", true},
      {"git config user.name x", false},
      {"git config --get user.name", true},
      {"ls & rm x", false},
      {"ls\nrm x", false},
      {"ls $(rm x)", false},
      {"cat `rm x`", false},
      {"FOO=1 ls", false},
      {"cat x | sh", false},
      {"sort -o out in", false},
      {"awk 'BEGIN{system(\"rm x\")}'", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_only_bash(c.command), c.read_only) << c.command;
  // A missing "command" key gives false although an empty command gives true, so input that cannot
  // be read must not be treated like an empty line.
  EXPECT_FALSE(shell_command_is_read_only("Bash", boost::json::object{{"cmd", "ls"}}));
  // The tool name counts as well as the text: `ls` passes under Bash but not under Write.
  EXPECT_FALSE(shell_command_is_read_only("Write", boost::json::object{{"command", "ls"}}));
  EXPECT_TRUE(shell_command_is_read_only("PowerShell", boost::json::object{{"command", "dir"}}));
}

// Reading programs whose options write a file, set the machine's state or
// run another program.
TEST(ShellReadOnly, WritingOptionsOfReadingProgramsAreCaught) {
  struct Case {
    std::string command;
    bool read_only;
  };
  // Short options may be bundled, so `-so out.txt` holds curl's `-o` and `-ni` holds sed's `-i`;
  // comparing whole words would miss both. Sed flags count only after the closing delimiter:
  // `s/a/b/gw out` writes a file, while the letters of `error` in `s/foo/error/g` are replacement
  // text. An operand can matter too: `hostname other` sets the name, `hostname -f` prints it.
  const std::vector<Case> cases = {
      {"curl -so out.txt https://example.com", false},
      {"curl -fsSLO https://example.com/x", false},
      {"curl -D headers.txt https://example.com", false},
      {"curl -c jar https://example.com", false},
      {"curl --cookie-jar jar https://example.com", false},
      {"curl -K cfg https://example.com", false},
      {"curl -w '%output{x.txt}' https://example.com", false},
      {"curl -fsSL https://example.com", true},
      {"sed -ni 's/a/b/' f", false},
      {"sed -Ei 's/a/b/' f", false},
      {"sed 's/a/b/gw out' f", false},
      {"sed 's/.*/id/ge' f", false},
      {"sed -n 's/a/b/p' f", true},
      {"sed 's/foo/error/g' f", true},
      {"sort -uo out in", false},
      {"sort -u in", true},
      {"gawk -i inplace '{print}' f", false},
      {"awk '{print $1}' f", true},
      {"tree -o out.txt", false},
      {"tree -L 2", true},
      {"less -o copy.txt f", false},
      {"date -s 2020-01-01", false},
      {"date --set=2020-01-01", false},
      {"date +%s", true},
      {"hostname other", false},
      {"hostname -f", true},
      {"rg --pre ./run.sh x", false},
      {"rg -n x src", true},
      {"go env -w GOFLAGS=-x", false},
      {"go env GOPATH", true},
      {"git ls-remote --upload-pack='touch x' origin", false},
      {"git ls-remote -u 'touch x' origin", false},
      {"git ls-remote origin", true},
  };
  for (const Case& c : cases) EXPECT_EQ(read_only_bash(c.command), c.read_only) << c.command;
}

// Several rules can fit one verdict, so their order is part of the contract: veto, out of project,
// no local target, declared read, read-only role with a mutating call, and last the in-scope rule,
// the one that auto-runs.
TEST(BrokerRules, FirstRowThatAppliesDecides) {
  using enum RequestScope;
  struct Case {
    BrokerVerdict verdict;
    bool read_only;
    std::string code;
    std::string explanation;
    bool auto_run;
  };
  const EscapeHit hit{"x", "cred.ssh", "r"};
  // The braces hold veto, scope, may_write and mutating. The first row would auto-run without its
  // hit, which shows the veto is looked at first. The third has may_write false as well, yet
  // expects the no-local-target code, so scope is tested before the declared read.
  const std::vector<Case> cases = {
      {{hit, in_scope, true, false}, false, "broker-sensitive-veto",
       "sensitive deny-list veto -> prompt", false},
      {{std::nullopt, out_of_scope, true, false}, false, "broker-out-of-project-escape",
       "out-of-project escape -> prompt", false},
      {{std::nullopt, no_local_target, false, true}, false, "broker-no-local-target",
       "no local target, nothing to escape -> deferred to the level gate", false},
      {{std::nullopt, in_scope, false, true}, false, "broker-declared-filesystem-read",
       "declared filesystem read -> deferred to the level gate", false},
      {{std::nullopt, in_scope, true, true}, true, "broker-readonly-role-mutating",
       "read-only role, mutating op -> prompt", false},
      {{std::nullopt, in_scope, true, false}, true, "broker-in-scope",
       "read-only role, project-scoped, non-mutating -> auto_run", true},
      {{std::nullopt, in_scope, true, true}, false, "broker-in-scope",
       "writable role, project-scoped -> auto_run", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(broker_reason_code(c.verdict, c.read_only), c.code);
    // The last two rows share the code "broker-in-scope"; only the explanation tells a read-only
    // role from a writable one.
    EXPECT_EQ(broker_explanation(c.verdict, c.read_only), c.explanation);
    EXPECT_EQ(broker_auto_run(c.verdict, c.read_only), c.auto_run) << c.code;
  }
}

// Checks that broker_verdict fills each field from its own source: veto from the gate, scope from
// the paths, mutating from the command text.
TEST(BrokerVerdictTest, FilledFromTheGateTheScopeAndTheCommand) {
  test::TempDir dir;
  const fs::path project = dir / "game";
  fs::create_directories(project / "src");
  // HOME lies inside the temp directory, so `~` does not lead to the home of whoever runs the
  // test.
  test::ScopedEnv home{"HOME", (dir / "home").string()};
  const std::string p = project.string();
  // Root and other arguments stay fixed; tool, input and level vary. `p` is captured by reference
  // and must outlive the lambda.
  auto verdict = [&](std::string_view tool, const std::string& input, std::string_view level) {
    return broker_verdict(tool, boost::json::parse(input), p, {}, level);
  };
  // The relative path is taken from the project root, and src/a.c need not exist: only its
  // directory was created.
  const auto write = verdict("Write", R"({"file_path":"src/a.c"})", "careful");
  EXPECT_FALSE(write.veto);
  EXPECT_EQ(write.scope, RequestScope::in_scope);
  EXPECT_TRUE(write.may_write);
  EXPECT_TRUE(write.mutating);
  EXPECT_TRUE(broker_auto_run(write, false));
  // The same verdict auto-runs for a writable role and prompts for a read-only one, because the
  // role is applied after the verdict is built.
  EXPECT_EQ(broker_reason_code(write, true), "broker-readonly-role-mutating");
  const auto read = verdict("Read", R"({"file_path":"src/a.c"})", "careful");
  EXPECT_EQ(broker_reason_code(read, false), "broker-declared-filesystem-read");
  // Bash is able to write, but `git status` is classified as reading, so mutating is false and
  // even a read-only role may auto-run it.
  const auto status = verdict("Bash", R"({"command":"git status"})", "careful");
  EXPECT_FALSE(status.mutating);
  EXPECT_TRUE(broker_auto_run(status, true));
  EXPECT_EQ(verdict("WebFetch", R"({"url":"https://x"})", "careful").scope,
            RequestScope::no_local_target);
  // Below autonomous an unparseable request has no veto; at autonomous it has.
  EXPECT_FALSE(verdict("Bash", R"({"cmd":"ls"})", "careful").veto);
  ASSERT_TRUE(verdict("Bash", R"({"cmd":"ls"})", "autonomous").veto);
  // Reading a key file is vetoed at "careful" too, unlike the unparseable input above, whose veto
  // depends on the level.
  EXPECT_EQ(verdict("Bash", R"({"command":"cat ~/.ssh/id_rsa"})", "careful").veto->rule_id,
            "cred.ssh");
  EXPECT_EQ(request_scope_name(RequestScope::no_local_target), "no-local-target");
}

// The flag must match a whole argument with its exact case, at any position including the first;
// `--smoke-spike` and `--SMOKE` do not count. An absent role becomes JSON null, not an empty
// string, and a custom role is written as its own name.
TEST(BrokerUtilities, SmokeFlagAndRole) {
  EXPECT_TRUE(is_smoke_run({"quillbark", "--smoke"}));
  EXPECT_TRUE(is_smoke_run({"--smoke"}));
  EXPECT_FALSE(is_smoke_run({"quillbark", "--smoke-spike", "--SMOKE"}));
  EXPECT_FALSE(is_smoke_run());
  EXPECT_EQ(optional_role_json(std::nullopt), boost::json::value(nullptr));
  EXPECT_EQ(optional_role_json(RoleId::lead()), boost::json::value("lead"));
  EXPECT_EQ(optional_role_json(RoleId::custom("sfx")), boost::json::value("sfx"));
}

}  // namespace
}  // namespace qb::agents
