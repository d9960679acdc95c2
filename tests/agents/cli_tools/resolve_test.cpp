/*
 * Follows a program name from the search path to a finished run. fresh_path merges the inherited
 * PATH with the session files, resolve_agent_program looks a name up along the result and in
 * further folders, and run_agent_cli starts what was found and logs it. Environment and folders
 * are passed in through EnvReader and ProgramSearch, so the tests describe a whole machine inside
 * a temporary directory. The programs are small shell scripts whose output tells which one ran.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agents/cli_tools/runner.h"
#include "platform/system_path.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/process/job.h"
#include "util/rt/runtime.h"

namespace qb::cli_tools {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string, std::less<>>;

// The lambda keeps its own copy of the map, so the reader stays usable after the caller's map is
// gone, as with the by-value parameter of search below. A variable set to an empty string comes
// back as an empty string, distinct from an unset one.
platform::EnvReader reader(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The temporary stream closes before the permissions change and before a test can start the file;
// Linux refuses to execute a file that is still open for writing. The execute bits are added to
// the existing ones, not put in their place.
void write(const fs::path& path, std::string_view text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// Inherited entries come first, then etc/environment, then the .conf files of the machine folder
// in name order, then those of the user. Entries already seen are skipped, so "/first:$PATH" on
// top of "/usr/bin:/bin" gives "/usr/bin:/bin:/first".
TEST(FreshPath, MergesTheProcessPathWithTheSessionFilesAbsoluteEntriesOnce) {
  test::TempDir tmp;
  const fs::path etc = tmp / "etc";
  const fs::path config = tmp / "home" / ".config";
  struct Case {
    const char* what;
    std::vector<std::pair<fs::path, std::string>> files;
    Env env;
    // Absent when no session file sets PATH, which differs from a merged path that happens to
    // equal the inherited one.
    std::optional<std::string> expected;
  };
  // In the trailing slash row, "/usr/bin/" repeats the inherited entry and "/opt/x//" is kept as
  // written, which makes the later "/opt/x" a duplicate. In the row with $NOPE the name is left
  // unexpanded, so "/opt/$NOPE/bin" is still absolute and stays, while "$NOPE/z" is relative and
  // goes; the spaces around "/opt/y" are trimmed.
  const Case cases[] = {
      {"no session file sets PATH: the inherited PATH stays",
       {{etc / "environment", "LANG=C\n"}},
       {{"PATH", "/usr/bin"}, {"HOME", (tmp / "home").string()}},
       std::nullopt},
      {"machine, then machine folder by name, then user; quotes, export and comments",
       {{etc / "environment", "# system\nPATH=\"/usr/local/bin:/usr/bin\"\n"},
        {etc / "environment.d" / "20-b.conf", "export PATH=/opt/b\n"},
        {etc / "environment.d" / "10-a.conf", "PATH='/opt/a'\n"},
        {etc / "environment.d" / "30-c.txt", "PATH=/opt/ignored\n"},
        {config / "environment.d" / "50-user.conf", "PATH=${HOME}/bin:$HOME/.npm/bin\n"}},
       {{"PATH", "/usr/bin"}, {"HOME", (tmp / "home").string()}},
       "/usr/bin:/usr/local/bin:/opt/a:/opt/b:" + (tmp / "home/bin").string() + ":" +
           (tmp / "home/.npm/bin").string()},
      {"duplicates differing by a trailing slash appear once, as first seen",
       {{etc / "environment", "PATH=/usr/bin/:/opt/x//:/opt/x:/usr/bin\n"}},
       {{"PATH", "/usr/bin"}},
       "/usr/bin:/opt/x//"},
      {"an unset variable stays as written; relative and empty entries are dropped",
       {{etc / "environment", "PATH=/opt/$NOPE/bin::.:bin: /opt/y :$NOPE/z\n"}},
       {{"PATH", ":relative:/usr/bin:"}},
       "/usr/bin:/opt/$NOPE/bin:/opt/y"},
      {"a reference to PATH expands to its entries",
       {{config / "environment.d" / "a.conf", "PATH=/first:$PATH\n"}},
       {{"PATH", "/usr/bin:/bin"}, {"XDG_CONFIG_HOME", config.string()}},
       "/usr/bin:/bin:/first"},
  };
  for (const Case& c : cases) {
    // Both folders are emptied first, or the files of one row would add entries to the next.
    fs::remove_all(etc);
    fs::remove_all(config);
    for (const auto& [path, text] : c.files) write(path, text);
    EXPECT_EQ(platform::fresh_path({.etc_dir = etc, .env = reader(c.env)}), c.expected) << c.what;
  }
}

// Lays out the places where a program may be found, each under its own folder, so the resolved
// path tells which place won.
class ResolveProgram : public ::testing::Test {
 protected:
  // Declared first because the initializers of the paths below use it.
  test::TempDir tmp;
  fs::path etc = tmp / "etc";
  fs::path node = tmp / "data" / "Quillbark" / "node";
  fs::path on_path = tmp / "on-path";
  fs::path user_bin = tmp / "home" / "user-bin";  // only on the fresh PATH
  fs::path project = tmp / "cloned-project";      // reached through a relative entry only

  // The PATH opens with two empty entries, "." and a relative path. That path is computed from the
  // current directory, so it really leads to project: a search that followed relative entries
  // would find the programs there, and the tests would notice.
  Env env() const {
    const fs::path relative = fs::relative(project, fs::current_path());
    return Env{
        {"PATH", "::.:" + relative.string() + ":" + on_path.string() + ":/usr/bin:/bin"},
        {"HOME", (tmp / "home").string()},
        {"XDG_DATA_HOME", (tmp / "share").string()},
    };
  }
  ProgramSearch search(Env env) const {
    return ProgramSearch{.env = reader(env), .etc_dir = etc, .managed_node_dir = node};
  }
};

// Each program is placed to test one rule: claude is reachable through the session file alone,
// muse lies in two places to show which wins, and copilot sits directly in the managed folder and
// not in its bin.
TEST_F(ResolveProgram, FindsAgentProgramsOnAbsoluteEntriesTheManagedNodeAndTheirOwnFolders) {
  write(etc / "environment", "PATH=" + user_bin.string() + "\n");
  write(user_bin / "claude", "#!/bin/sh\n", true);
  write(on_path / "muse", "#!/bin/sh\n", true);
  write(node / "bin" / "muse", "#!/bin/sh\n", true);
  write(node / "bin" / "codex", "#!/bin/sh\n", true);
  write(node / "copilot", "#!/bin/sh\n", true);
  write(on_path / "gemini", "not executable\n");
  write(project / "gemini", "#!/bin/sh\n", true);
  write(project / "cursor-agent", "#!/bin/sh\n", true);
  // Cursor's own folder below XDG_DATA_HOME; the copy in project must not be chosen.
  write(tmp / "share" / "cursor-agent" / "cursor-agent", "#!/bin/sh\n", true);

  struct Case {
    std::string name;
    // Absent leaves the variable unset, while an empty string sets it to nothing; the last row
    // expects both to act alike.
    std::optional<std::string> fake;
    fs::path expected;
  };
  // A name found nowhere comes back unchanged, and so does one containing a slash, even though
  // on-path/muse exists. The fake replaces claude and muse but not cursor-agent, which still
  // resolves to its own folder.
  const Case cases[] = {
      {"claude", std::nullopt, user_bin / "claude"},
      {"muse", std::nullopt, on_path / "muse"},  // the PATH comes before the managed Node
      {"codex", std::nullopt, node / "bin" / "codex"},
      {"copilot", std::nullopt, node / "copilot"},
      // Not executable on the PATH, and the relative entry never counts.
      {"gemini", std::nullopt, "gemini"},
      {"cursor-agent", std::nullopt, tmp / "share" / "cursor-agent" / "cursor-agent"},
      {"nothing-anywhere", std::nullopt, "nothing-anywhere"},
      {"../on-path/muse", std::nullopt, "../on-path/muse"},
      {"claude", "/opt/fake-agent", "/opt/fake-agent"},
      {"muse", "/opt/fake-agent", "/opt/fake-agent"},
      {"cursor-agent", "/opt/fake-agent", tmp / "share" / "cursor-agent" / "cursor-agent"},
      {"claude", "", user_bin / "claude"},
  };
  for (const Case& c : cases) {
    Env vars = env();
    if (c.fake) vars["QUILLBARK_FAKE_AGENT"] = *c.fake;
    EXPECT_EQ(resolve_agent_program(c.name, search(vars)), c.expected)
        << c.name << " fake=" << c.fake.value_or("(unset)");
  }
  EXPECT_TRUE(agent_cli_installed(AgentCli::Claude, search(env())));
  EXPECT_FALSE(agent_cli_installed(AgentCli::Gemini, search(env())));

  // Whether a program can be started, told without starting it: a file that
  // is not executable, or one reached only through a relative entry, is not.
  const std::pair<std::string, bool> startable[] = {{"claude", true},
                                                    {"codex", true},
                                                    {"gemini", false},
                                                    {"nothing-anywhere", false},
                                                    {"../on-path/muse", false}};
  for (const auto& [name, expected] : startable)
    EXPECT_EQ(resolve_agent_cli_path(name, search(env())), expected) << name;
  // The fake points at a file that is not executable. The answer is false although a working
  // claude exists, so there is no falling back from the fake to the search.
  Env faked = env();
  faked["QUILLBARK_FAKE_AGENT"] = (on_path / "gemini").string();
  EXPECT_EQ(resolve_agent_cli_path("claude", search(faked)), false);
}

// Adds to the same folder layout what real runs need. With SIGPIPE ignored, writing to a pipe
// whose reader has gone gives an error and does not end the test process.
class AgentCliRun : public ResolveProgram {
 protected:
  void SetUp() override { process::ignore_sigpipe(); }
  rt::Runtime rt_{2};
};

// The script echoes three arguments and the extra variable, which shows that both reach the child.
// "mcp get quillbark x" and its newline make the 20 bytes of stdout_len, and exit 3 appears as the
// status. The log names the first two arguments but leaves out the third.
TEST_F(AgentCliRun, RunsTheResolvedProgramWithItsArgumentsAndLogsTheRun) {
  const fs::path fake = tmp / "fake-agent";
  write(fake, "#!/bin/sh\necho \"$1 $2 $3 $QB_EXTRA\"\nexit 3\n", true);
  Env vars = env();
  vars["QUILLBARK_FAKE_AGENT"] = fake.string();
  test::LogCapture logs;
  auto out = run_agent_cli(AgentCli::Claude, {"mcp", "get", "quillbark"}, {{"QB_EXTRA", "x"}},
                           search(vars));
  // A second run with the fake still set, for another program: the notice about the variable must
  // appear once for both runs together.
  run_agent_cli(AgentCli::Codex, {"--version"}, {}, search(vars));
  const std::string text = logs.text();
  EXPECT_EQ(out.stdout_text, "mcp get quillbark x\n");
  EXPECT_TRUE(out.has_code);
  EXPECT_EQ(out.code, 3);
  EXPECT_NE(text.find(" INFO cli_tools: cli_tools run cli=claude cmd=\"mcp get\" status=3 "
                      "stdout_len=20\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(test::LogCapture::occurrences(text, "QUILLBARK_FAKE_AGENT is set"), 1u) << text;
}

TEST_F(AgentCliRun, AProgramFoundNowhereIsNeverStartedThroughTheSearch) {
  // Only a relative PATH entry holds it: starting the bare name would run it.
  write(project / "gemini", "#!/bin/sh\necho ran\n", true);
  test::LogCapture logs;
  auto out = run_agent_cli(AgentCli::Gemini, {"mcp", "list"}, {}, search(env()));
  // Compares the whole struct, so the fields not named here must keep their defaults: no output
  // and no exit code. Had the script been started, stdout would hold "ran".
  EXPECT_EQ(out, (CliRunOutput{
                     .stderr_text = "cannot start the CLI: No such file or directory (os error 2)",
                 }));
  EXPECT_EQ(logs.count("cli_tools run cli=gemini cmd=\"mcp list\" status=none stdout_len=0"), 1u);
}

TEST_F(AgentCliRun, ProgramsOfTheManagedNodeFindItsInterpreterFirst) {
  // npm's programs start with "#!/usr/bin/env node": the managed node must win
  // over any node on the inherited PATH.
  write(node / "bin" / "node", "#!/bin/sh\necho managed node runs \"$(basename \"$1\")\"\n", true);
  // The kernel starts /usr/bin/env with "node" and the path of this script, and env looks node up
  // on the child's PATH. The managed bin folder therefore has to come first there; the script's
  // path arrives as $1, whose base name is the "codex" in the expected output.
  write(node / "bin" / "codex", "#!/usr/bin/env node\n", true);
  write(on_path / "node", "#!/bin/sh\necho wrong node\n", true);
  auto out = run_agent_cli(AgentCli::Codex, {"--version"}, {}, search(env()));
  EXPECT_EQ(out.stdout_text, "managed node runs codex\n");
}

}  // namespace
}  // namespace qb::cli_tools
