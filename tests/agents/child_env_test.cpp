/*
 * Checks the environment and arguments an agent child is started with. A base set of variables
 * carries the locale, the session id and the run marker; a command line turn adds a rebuilt PATH
 * and, only when it deploys, hosting tokens read from the credential store. Credential reads and
 * the program search are passed in as functions and folders, so the tests need neither a real
 * keychain nor the machine's own variables. The remaining tests cover refusals of unsafe argument
 * values and the decision whether a role may only read.
 */
#include "agents/child_env.h"
#include "core/orphan_sweep/orphan_sweep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The map is copied into the lambda, so the search stays valid after the caller's map is gone. A
// name missing from the map reads as unset, never as an empty value.
cli_tools::ProgramSearch search_with(std::map<std::string, std::string> vars,
                                     std::optional<fs::path> node_dir, const fs::path& etc) {
  cli_tools::ProgramSearch search;
  search.env = [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
  search.etc_dir = etc;
  search.managed_node_dir = std::move(node_dir);
  return search;
}

// The run marker lets the orphan sweep of another studio tell this run's
// agents from those of a run that ended.
TEST(ChildEnv, AnAcpChildGetsExactlyTheFiveVariablesInOrder) {
  EXPECT_EQ(acp_child_env("s-1"), (std::vector<EnvPair>{{"LC_ALL", "en_US.UTF-8"},
                                                        {"PYTHONUTF8", "1"},
                                                        {"CHCP", "65001"},
                                                        {"QUILLBARK_SESSION_ID", "s-1"},
                                                        {"QUILLBARK_RUN", own_run_marker()}}));
}

// Creates the managed runtime's bin folder and an empty etc folder, so the expected PATH depends
// only on the values given in search().
class AgentCliEnv : public ::testing::Test {
 protected:
  AgentCliEnv() {
    fs::create_directories(dir_ / "node" / "bin");
    fs::create_directories(dir_ / "etc");
  }
  cli_tools::ProgramSearch search() const {
    return search_with({{"PATH", "/usr/bin:/bin"}, {"HOME", (dir_ / "home").string()}},
                       dir_ / "node", dir_ / "etc");
  }
  qb::test::TempDir dir_;
};

TEST_F(AgentCliEnv, AnOrdinaryTurnGetsTheMarkerAndPathAndNoHostingTokens) {
  process::Command command;
  // Counts credential reads. The deploys option is left at its default here, so the callback must
  // not run at all, and a returned secret would show up in the environment below.
  int reads = 0;
  agent_cli_env(command, "s-7",
                {.read_credential = [&](std::string_view) -> Result<std::optional<std::string>> {
                   ++reads;
                   return std::optional<std::string>("secret");
                 },
                 .search = search()});
  // The comparison covers order as well. PATH comes last, with the managed runtime's folder in
  // front of the inherited entries.
  EXPECT_EQ(command.env, (Env{{"LC_ALL", "en_US.UTF-8"},
                              {"PYTHONUTF8", "1"},
                              {"CHCP", "65001"},
                              {"QUILLBARK_SESSION_ID", "s-7"},
                              {"QUILLBARK_RUN", own_run_marker()},
                              {"PATH", (dir_ / "node" / "bin").string() + ":/usr/bin:/bin"}}));
  EXPECT_EQ(reads, 0);
}

// Each token is handled on its own: a failed read logs a warning and skips that token, while the
// other is still set. An absent entry adds no variable and no warning, but a stored empty text is
// passed on as an empty variable.
TEST_F(AgentCliEnv, ADeployingTurnGetsTheStoredTokensAndSurvivesAStoreFault) {
  struct Case {
    std::string name;
    std::map<std::string, Result<std::optional<std::string>>> store;
    Env tokens;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"both stored",
       {{"vercel-token", std::optional<std::string>("v1")},
        {"supabase-token", std::optional<std::string>("s1")}},
       {{"VERCEL_TOKEN", "v1"}, {"SUPABASE_ACCESS_TOKEN", "s1"}},
       false},
      {"vercel fails",
       {{"vercel-token", fail(ErrorKind::Unavailable, "no secret service")},
        {"supabase-token", std::optional<std::string>("s1")}},
       {{"SUPABASE_ACCESS_TOKEN", "s1"}},
       true},
      {"none stored, one empty",
       {{"vercel-token", std::optional<std::string>()},
        {"supabase-token", std::optional<std::string>("")}},
       {{"SUPABASE_ACCESS_TOKEN", ""}},
       false},
  };
  for (const auto& c : cases) {
    qb::test::LogCapture logs;
    process::Command command;
    agent_cli_env(
        command, "s-8",
        {.deploys = true,
         .read_credential = [&](std::string_view entry) { return c.store.at(std::string(entry)); },
         .search = search()});
    // Skips the five base variables and PATH, 5 + 1 = 6, so only the tokens are left. Adding a
    // base variable means changing this offset.
    Env tokens(command.env.begin() + 6, command.env.end());
    EXPECT_EQ(tokens, c.tokens) << c.name;
    const std::string text = logs.text();
    EXPECT_EQ(text.contains("provider credential unavailable (keychain read fault)"), c.warns)
        << c.name;
    // The warning has to name both the provider and the cause, or a deploy that lacks its token
    // could not be explained from the log.
    if (c.warns) {
      EXPECT_TRUE(text.contains("vercel")) << text;
      EXPECT_TRUE(text.contains("no secret service")) << text;
    }
  }
}

TEST_F(AgentCliEnv, ThePathIsLeftAloneWhenThereIsNoneToBuild) {
  qb::test::TempDir etc;
  process::Command command;
  // With neither a PATH nor a managed runtime nothing is added, because an empty PATH entry would
  // replace the one the child inherits.
  apply_refreshed_path(command, search_with({}, std::nullopt, etc.path()));
  EXPECT_TRUE(command.env.empty());
  // Without PATH the managed runtime alone makes one.
  apply_refreshed_path(command, search_with({}, dir_ / "node", etc.path()));
  // The folder stands alone, without a trailing colon; an empty PATH element would mean the
  // current folder.
  EXPECT_EQ(command.env, (Env{{"PATH", (dir_ / "node" / "bin").string()}}));
}

// Without a path the PATH key is left out altogether, not set to an empty text. The locale
// variables of the other child environments are not part of this set.
TEST(ChildEnv, ShellTurnEnvironment) {
  EXPECT_EQ(shell_turn_env("s", std::nullopt),
            (std::map<std::string, std::string>{{"QUILLBARK_RUN", own_run_marker()},
                                                {"QUILLBARK_SESSION_ID", "s"}}));
  EXPECT_EQ(
      shell_turn_env("s", "/bin"),
      (std::map<std::string, std::string>{
          {"PATH", "/bin"}, {"QUILLBARK_RUN", own_run_marker()}, {"QUILLBARK_SESSION_ID", "s"}}));
}

TEST(LaunchChecks, ArgumentValuesAreRefusedWithTheirQuotedText) {
  // One character over the bound of 200; the row with 200 times b shows that the bound itself is
  // still accepted.
  const std::string long_id(201, 'a');
  const std::vector<std::pair<std::pair<std::string, std::string>, std::optional<std::string>>>
      cases = {
          {{"model", "gpt-5"}, std::nullopt},
          {{"resume id", std::string(200, 'b')}, std::nullopt},
          {{"model", "é-model"}, std::nullopt},
          {{"model", "--dangerously"},
           "model \"--dangerously\" refused: begins with a dash: an id that resembles a CLI flag "
           "never enters the offered set"},
          {{"resume id", long_id},
           "resume id \"" + long_id +
               "\" refused: longer than the shared 200 character slug bound"},
          {{"model", "a\nb"}, "model \"a\\nb\" refused: contains a control character"},
          {{"model", "q\"\\\t\r\x01\x7f\u0085"},
           "model \"q\\\"\\\\\\t\\r\\u{1}\\u{7f}\\u{85}\" refused: contains a control character"},
      };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(check_argv_value(input.first, input.second), expected) << input.second;
}

TEST(LaunchChecks, SmallLaunchDecisions) {
  // A refusal needs both conditions: a stage start and a conversation to resume. Either one alone
  // passes.
  EXPECT_EQ(gsd_resume_refusal(true, "r1"), "a GSD stage start never resumes a conversation");
  EXPECT_EQ(gsd_resume_refusal(true, std::nullopt), std::nullopt);
  EXPECT_EQ(gsd_resume_refusal(false, "r1"), std::nullopt);
  EXPECT_EQ(non_blank_text(std::string(" \t x y \n")), "x y");
  // A non-breaking space counts as blank too, so this text becomes no value instead of an
  // invisible one.
  EXPECT_EQ(non_blank_text(std::string(" \u00a0 ")), std::nullopt);
  EXPECT_EQ(non_blank_text(std::nullopt), std::nullopt);
}

// Plan-only always means read-only. Otherwise the role decides, and the fallback is used only when
// no role is given: a blank role with the fallback coder is still read-only. A suffix such as :2
// is ignored. With neither role nor fallback the result is not read-only.
TEST(LaunchChecks, ReadOnlyRoles) {
  using R = std::optional<std::string>;
  struct Case {
    bool plan_only;
    R role, fallback;
    bool read_only;
  };
  const std::vector<Case> cases = {
      {false, "reviewer:2", std::nullopt, true},
      {false, "coder", std::nullopt, false},
      {false, "  ", "coder", true},
      {true, "coder", std::nullopt, true},
      {true, std::nullopt, std::nullopt, true},
      {false, std::nullopt, std::nullopt, false},
      {false, std::nullopt, "lead", true},
      {false, std::nullopt, "tester:1", false},
      {false, "researcher", std::nullopt, true},
      {false, "designer", std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(role_is_read_only(c.plan_only, c.role, c.fallback), c.read_only)
        << c.plan_only << " " << c.role.value_or("-") << " " << c.fallback.value_or("-");
}

}  // namespace
}  // namespace qb::agents
