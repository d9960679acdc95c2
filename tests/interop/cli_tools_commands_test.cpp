// The registration commands through the command table against the real agent
// programs (Claude Code, Codex, Gemini CLI, Copilot CLI) in a scratch home
// under the build folder, with the scripted confirmation answer.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents/cli_tools/backup.h"
#include "agents/cli_tools/config_paths.h"
#include "agents/cli_tools/context.h"
#include "agents/cli_tools/runner.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "platform/confirm_dialog.h"
#include "support/agent_cli.h"
#include "support/channel_shell.h"
#include "support/command_call.h"
#include "support/scoped_env.h"
#include "util/json/parse.h"
#include "util/rt/runtime.h"

namespace qb::cli_tools {
namespace {

namespace fs = std::filesystem;

// Calls the registration commands by name and checks their replies, their progress messages and
// what the agent programs themselves then list. The fixture puts home, data folder and launcher
// under one fresh root and hands that context to the commands through shared state. Each change
// takes two calls: a confirmation that yields a token, then the add, remove or restore that spends
// it. The test is one ordered story, in which the later removals and the restore depend on the
// entries and backups left by the steps before them.
fs::path scratch_home_base() {
  std::error_code ec;
  // The link leads to the running test binary, so the base folder follows the build and not the
  // working directory.
  const fs::path base = fs::read_symlink("/proc/self/exe", ec).parent_path() / "cli-tools-homes";
  fs::create_directories(base);
  std::string pattern = (base / "c-XXXXXX").string();
  // mkdtemp replaces the X characters inside pattern itself, so afterwards the string holds the
  // path of the new folder.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void write_file_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The fixture's lambdas hold a plain this pointer, so no command may still be running when the
// fixture is destroyed.
class RegistrationCommands : public ::testing::Test {
 protected:
  RegistrationCommands() {
    write_file_text(launcher_, "#!/bin/sh\nexit 0\n");
    ::chmod(launcher_.c_str(), 0755);
    // The commands ask this source for their context, so the state must be filled in before a
    // command is called.
    state_->context_source = [this]() -> Result<CliToolsContext> { return context(); };
    shell_->managed.put(state_);
    commands::register_cli_tools_commands(table_);
  }
  ~RegistrationCommands() override {
    // With an error code the removal cannot throw, which inside a destructor would end the whole
    // test run.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  CliToolsContext context() {
    CliToolsContext c;
    c.data_dir = root_ / "data";
    c.home_dir = home_;
    c.launcher = launcher_;
    c.home_override = home_;
    // Each lookup answers "not set", so variables of the person running the tests cannot move the
    // configuration paths out of the scratch home.
    c.env = [](std::string_view) { return std::optional<std::string>{}; };
    c.lock_wait = std::chrono::milliseconds(2000);
    // This uses the same lookup as run_program, so a program reported as installed is the one that
    // gets started.
    c.runner.installed = [](AgentCli cli) {
      return !test::find_agent_cli(std::string(program_name(cli))).path.empty();
    };
    c.runner.run = [this](AgentCli cli, const std::vector<std::string>& args, const EnvPairs& env) {
      return run_program(cli, args, env);
    };
    return c;
  }

  // Starts the real program inside the scratch home. The sandbox's variables come first, then the
  // home folders set here, then the caller's pairs, and a later value replaces an earlier one of
  // the same name.
  CliRunOutput run_program(AgentCli cli, const std::vector<std::string>& args, const EnvPairs& env) {
    process::Command command =
        sandbox_.command(test::find_agent_cli(std::string(program_name(cli))).path, args);
    // Old entries of the name are erased before the new one is appended, because with duplicates
    // it would be up to the program which value counts.
    auto set = [&](const std::string& name, std::string value) {
      std::erase_if(command.env, [&](const auto& e) { return e.first == name; });
      command.env.emplace_back(name, std::move(value));
    };
    set("HOME", home_.string());
    set("XDG_CONFIG_HOME", (home_ / ".config").string());
    set("XDG_CACHE_HOME", (home_ / ".cache").string());
    set("XDG_DATA_HOME", (home_ / ".local/share").string());
    set("XDG_STATE_HOME", (home_ / ".local/state").string());
    set("TMPDIR", (root_ / "tmp").string());
    // The folder has to exist before the start, since programs expect TMPDIR to name a usable
    // folder.
    fs::create_directories(root_ / "tmp");
    command.cwd = home_;
    for (const auto& [name, value] : env) set(name, value);
    return run_cli_bounded(std::move(command), 90, 262144);
  }

  // Asks the program itself what it has registered, independently of the commands' own rows. Both
  // streams are joined, so it does not matter which one the program prints to.
  std::string listed(AgentCli cli) {
    const std::vector<std::string> args = cli == AgentCli::Copilot
                                              ? std::vector<std::string>{"mcp", "get", "quillbark"}
                                              : std::vector<std::string>{"mcp", "list"};
    const CliRunOutput out = run_program(cli, args, cli_run_environment(context(), cli));
    return out.stdout_text + out.stderr_text;
  }

  // Runs one command and parses its answer. A failed call is recorded as a test failure, and an
  // answer that is not JSON becomes a null value.
  json::Value reply(const std::string& name, const std::string& args) {
    auto answer = test::call_command(table_, shell_, name, args, std::chrono::seconds(600));
    EXPECT_TRUE(answer.ok) << answer.json;
    return json::parse(answer.json).value_or(json::Value{});
  }
  // Gets a token for one action. The clis text is pasted in as raw JSON, so it must be an array
  // such as ["gemini"]. The scripted answer is set only until this function returns, and a reply
  // without a token gives an empty string.
  std::string confirm(std::string_view action, const std::string& clis) {
    test::ScopedEnv yes(platform::kConfirmAnswerTestVariable, "confirm");
    auto value = reply("cli_tools_request_confirmation",
                       R"({"action":")" + std::string(action) + R"(","clis":)" + clis + "}");
    EXPECT_EQ(value.at("kind").as_string(), "confirmed") << boost::json::serialize(value);
    return value.as_object().contains("token") ? std::string(value.at("token").as_string()) : "";
  }
  // Turns the messages of a channel into short texts such as "codex:writing", keeping their order.
  std::vector<std::string> steps(std::uint64_t channel) {
    std::vector<std::string> out;
    for (const std::string& message : shell_->messages(channel)) {
      auto value = json::parse(message).value();
      out.push_back(std::string(value.at("agentId").as_string()) + ":" +
                    std::string(value.at("step").as_string()));
    }
    return out;
  }

  rt::Runtime rt_{4};
  // The members below build on this path, and C++ initializes members in the order of declaration,
  // so it must stay above them.
  fs::path root_ = scratch_home_base();
  fs::path home_ = root_ / "home";
  fs::path launcher_ = root_ / "bin/quillbark-mcp";
  test::AgentSandbox sandbox_;
  std::shared_ptr<CliToolsState> state_ = std::make_shared<CliToolsState>();
  cmd::CommandTable table_;
  std::shared_ptr<test::ChannelShell> shell_ = std::make_shared<test::ChannelShell>();
};

TEST_F(RegistrationCommands, AllFourAreAddedRemovedAndRestoredThroughTheirOwnPrograms) {
  const std::vector<AgentCli> all{AgentCli::Claude, AgentCli::Codex, AgentCli::Gemini,
                                  AgentCli::Copilot};
  // One absent program skips or fails the whole test, because the expected results below name all
  // four.
  for (AgentCli cli : all) {
    if (test::find_agent_cli(std::string(program_name(cli))).path.empty()) {
      if (test::agent_clis_may_skip()) GTEST_SKIP() << "the agent programs are not installed";
      FAIL() << test::find_agent_cli(std::string(program_name(cli))).missing;
    }
  }
  // Gemini's settings exist with a user's setting; the others start without files.
  write_file_text(home_ / ".gemini/settings.json", R"({"ui":{"theme":"Dracula"}})");

  // The confirmed list has another order than the add request and names gemini twice, yet the
  // token must fit: both describe the same set of programs.
  const std::string token = confirm("add", R"(["copilot","gemini","codex","claude","gemini"])");
  auto added = reply("cli_tools_add", R"({"clis":["gemini","claude","codex","copilot"],"token":")" +
                                          token + R"(","onProgress":"__CHANNEL__:3"})");
  ASSERT_EQ(added.at("kind").as_string(), "done") << boost::json::serialize(added);
  // The results follow the fixed order claude, codex, gemini, copilot, although the request began
  // with gemini.
  EXPECT_EQ(boost::json::serialize(added.at("results")),
            R"([{"agentId":"claude","ok":true},{"agentId":"codex","ok":true},{"agentId":"gemini","ok":true},{"agentId":"copilot","ok":true}])");
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(added.at("rows").as_array()[i].at("state").as_string(), "added")
        << boost::json::serialize(added.at("rows").as_array()[i]);
  // Four steps for each of four programs make 16 messages, and one program must reach "done"
  // before the next begins.
  std::vector<std::string> expected;
  for (AgentCli cli : all)
    for (const char* step : {"backingUp", "writing", "checking", "done"})
      expected.push_back(std::string(cli_id(cli)) + ":" + step);
  EXPECT_EQ(steps(3), expected);
  for (AgentCli cli : all) {
    const std::string list = listed(cli);
    EXPECT_NE(list.find("quillbark-mcp"), std::string::npos) << cli_id(cli) << ": " << list;
  }

  // Removing Copilot deletes the files the studio created and left empty.
  const std::string remove = confirm("remove", R"(["copilot"])");
  // A removal names a single program, but its token still comes from a confirmation with a list of
  // one.
  auto removed = reply("cli_tools_remove", R"({"cli":"copilot","token":")" + remove +
                                               R"(","onProgress":"__CHANNEL__:4"})");
  ASSERT_EQ(boost::json::serialize(removed.at("results")), R"([{"agentId":"copilot","ok":true}])")
      << boost::json::serialize(removed);
  // The rows cover the other programs too, so Copilot is found at index 3 and Gemini, further
  // down, at index 2.
  EXPECT_EQ(removed.at("rows").as_array()[3].at("state").as_string(), "notAdded");
  // Unlike an add, a removal reports no "checking" step.
  EXPECT_EQ(steps(4), (std::vector<std::string>{"copilot:backingUp", "copilot:writing",
                                                 "copilot:done"}));
  // The query asks for "quillbark", so even an error message repeating that name would not contain
  // "quillbark-mcp".
  EXPECT_EQ(listed(AgentCli::Copilot).find("quillbark-mcp"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_ / ".copilot/copilot-instructions.md"));

  // Gemini's settings file existed before: it stays, without the entry.
  const std::string remove_gemini = confirm("remove", R"(["gemini"])");
  auto gemini_removed = reply("cli_tools_remove", R"({"cli":"gemini","token":")" + remove_gemini +
                                                      R"(","onProgress":"__CHANNEL__:5"})");
  ASSERT_EQ(boost::json::serialize(gemini_removed.at("results")), R"([{"agentId":"gemini","ok":true}])")
      << boost::json::serialize(gemini_removed);
  EXPECT_EQ(listed(AgentCli::Gemini).find("quillbark-mcp"), std::string::npos);
  EXPECT_TRUE(fs::exists(home_ / ".gemini/settings.json"));

  // The newest backup is the pre-remove one: restoring it brings the entry back.
  const auto newest = list_backups(root_ / "data", AgentCli::Gemini);
  // This must stop the test, since front() on an empty list is undefined.
  ASSERT_FALSE(newest.empty());
  EXPECT_EQ(newest.front().record.kind, "pre-remove");
  const std::string restore = confirm("restore", R"(["gemini"])");
  auto restored = reply("cli_tools_restore", R"({"cli":"gemini","backupId":")" + newest.front().id +
                                                 R"(","token":")" + restore +
                                                 R"(","onProgress":"__CHANNEL__:6"})");
  ASSERT_EQ(boost::json::serialize(restored.at("results")), R"([{"agentId":"gemini","ok":true}])")
      << boost::json::serialize(restored);
  // The row reports the state after the restore, and the next check asks Gemini itself for the
  // same fact.
  EXPECT_EQ(restored.at("rows").as_array()[2].at("state").as_string(), "added");
  EXPECT_NE(listed(AgentCli::Gemini).find("quillbark-mcp"), std::string::npos);
}

}  // namespace
}  // namespace qb::cli_tools
