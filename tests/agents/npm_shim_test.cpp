/*
 * Checks how an npm command shim becomes a program plus leading arguments, first from text alone
 * and then from files in a temporary folder. The disk tests look programs up through a
 * ProgramSearch whose variables come from a map, so each test decides what the lookup sees.
 * acp_command builds on the same resolution and places the leading arguments before the caller's
 * own.
 */
#include "agents/npm_shim.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "agents/child_env.h"
#include "support/temp_dir.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;

// The npm command shim layout, written fresh here.
constexpr std::string_view kStandardShim =
    "@ECHO off\r\n"
    "GOTO start\r\n"
    ":find_dp0\r\n"
    "SET dp0=%~dp0\r\n"
    "EXIT /b\r\n"
    ":start\r\n"
    "SETLOCAL\r\n"
    "CALL :find_dp0\r\n"
    "\r\n"
    "IF EXIST \"%dp0%\\node.exe\" (\r\n"
    "  SET \"_prog=%dp0%\\node.exe\"\r\n"
    ") ELSE (\r\n"
    "  SET \"_prog=node\"\r\n"
    "  SET PATHEXT=%PATHEXT:;.JS;=;%\r\n"
    ")\r\n"
    "\r\n"
    "endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & \"%_prog%\"  "
    "\"%dp0%\\node_modules\\@acme\\agent\\bin\\agent.js\" %*\r\n";

// The map is captured by value because the lambda outlives this call. A name not in the map reads
// as unset.
cli_tools::ProgramSearch search_with(std::map<std::string, std::string> vars, const fs::path& etc) {
  cli_tools::ProgramSearch search;
  search.env = [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
  search.etc_dir = etc;
  return search;
}

TEST(NpmShim, ShimTextsResolveToNodeAndTheScript) {
  const fs::path shim = "/npm/agent.cmd";
  const std::string dir = shim.parent_path().string();
  struct Case {
    std::string name;
    std::string text;
    ResolvedProgram expected;
  };
  // %dp0% becomes "/npm" while the shim's backslashes stay, giving
  // "/npm\node_modules\@acme\agent\bin\agent.js". In the second case BASE is taken from the SET
  // line, so %BASE%\cli.js becomes D:\pkg\cli.js. When no script is found, the shim itself is the
  // program and has no leading arguments.
  const std::vector<Case> cases = {
      {"standard shim",
       std::string(kStandardShim),
       {"node", {dir + "\\node_modules\\@acme\\agent\\bin\\agent.js"}}},
      {"quoted SET assignment",
       "SET \"BASE=D:\\pkg\"\r\n\"%_prog%\" \"%BASE%\\cli.js\" %*\r\n",
       {"node", {"D:\\pkg\\cli.js"}}},
      {"node line with one quoted piece falls back to the whole text",
       "@rem \"lib\\main.js\"\r\nnode \"%_prog%\r\n",
       {"node", {"lib\\main.js"}}},
      {"no script at all", "@echo hello\r\n", {shim.string(), {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_shim_text(shim, c.text), c.expected) << c.name;
}

TEST(NpmShim, ExpansionReplacesTheFolderVariablesAndDoubledBackslashes) {
  // Piece by piece: %dp0% gives D:\f, the doubled backslash becomes one, %~dp0 gives D:\f again
  // and %X% gives 1. %x% stays as written because variable names are matched by case.
  EXPECT_EQ(expand_shim_path("%dp0%\\\\a\\%~dp0%X%%x%", "D:\\f", {{"X", "1"}}),
            "D:\\f\\a\\D:\\f1%x%");
}

class NpmShimOnDisk : public ::testing::Test {
 protected:
  NpmShimOnDisk() { fs::create_directories(dir_ / "etc"); }
  qb::test::TempDir dir_;
};

TEST_F(NpmShimOnDisk, AShimWithACapitalExtensionIsReadAndANodeBesideItIsUsed) {
  const auto shim = dir_ / "Gemini.CMD";
  std::ofstream(shim, std::ios::binary) << kStandardShim;
  // An empty file is enough, since the shim only tests that node.exe exists beside it.
  std::ofstream(dir_ / "node.exe") << "";
  auto resolved = resolve_npm_shim(
      "gemini", search_with({{"QUILLBARK_FAKE_AGENT", shim.string()}}, dir_ / "etc"));
  EXPECT_EQ(resolved.program, (dir_ / "node.exe").string());
  EXPECT_EQ(resolved.leading_args,
            std::vector<std::string>{dir_.path().string() +
                                     "\\node_modules\\@acme\\agent\\bin\\agent.js"});
}

TEST_F(NpmShimOnDisk, AnExecutableOrALinkToAScriptStartsDirectly) {
  fs::create_directories(dir_ / "bin");
  fs::create_directories(dir_ / "lib");
  std::ofstream(dir_ / "lib" / "cli.js") << "#!/usr/bin/env node\n";
  // A file written through a stream has no execute bit, and this script is meant to be started
  // directly.
  fs::permissions(dir_ / "lib" / "cli.js", fs::perms::owner_all);
  fs::create_symlink(dir_ / "lib" / "cli.js", dir_ / "bin" / "droid");
  const auto search = search_with(
      {{"PATH", (dir_ / "bin").string()}, {"HOME", dir_.path().string()}}, dir_ / "etc");
  // The result names the link in bin, not the script in lib that it points to.
  EXPECT_EQ(resolve_npm_shim("droid", search),
            (ResolvedProgram{(dir_ / "bin" / "droid").string(), {}}));
  EXPECT_TRUE(where_probe("droid", search));
  EXPECT_FALSE(where_probe("no-such-agent-program", search));

  auto command = acp_command("droid", {"--acp"}, acp_child_env("s"), search);
  EXPECT_EQ(command.program, (dir_ / "bin" / "droid").string());
  // With no leading arguments, the caller's list comes through unchanged.
  EXPECT_EQ(command.args, std::vector<std::string>{"--acp"});
  EXPECT_EQ(command.env, acp_child_env("s"));
}

TEST_F(NpmShimOnDisk, AnAcpCommandPutsTheShimScriptBeforeItsArguments) {
  const auto shim = dir_ / "copilot.cmd";
  std::ofstream(shim, std::ios::binary) << kStandardShim;
  auto command = acp_command("copilot", {"--acp", "--stdio"}, {},
                             search_with({{"QUILLBARK_FAKE_AGENT", shim.string()}}, dir_ / "etc"));
  EXPECT_EQ(command.program, "node");
  // The script plus the two given arguments make three. The check stops the test before the
  // indexing below could run past the end.
  ASSERT_EQ(command.args.size(), 3u);
  EXPECT_TRUE(command.args[0].ends_with("agent.js"));
  EXPECT_EQ(command.args[1], "--acp");
}

}  // namespace
}  // namespace qb::agents
