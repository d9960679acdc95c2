// The registration commands through the real command table, over scratch
// homes and data folders, with a scripted runner in place of the agent
// programs and scripted dialog answers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents/cli_tools/backup.h"
#include "agents/cli_tools/confirm.h"
#include "agents/cli_tools/context.h"
#include "agents/cli_tools/runs.h"
#include "agents/cli_tools/status.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "platform/confirm_dialog.h"
#include "support/channel_shell.h"
#include "support/command_call.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json/parse.h"
#include "util/rt/interval.h"
#include "util/rt/runtime.h"

namespace qb::cli_tools {
namespace {

namespace fs = std::filesystem;

// Replaces the whole file, creating its folders first; the temporary stream has closed by the time
// the function returns.
void put_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as a marker text, so comparisons of before and after need no
// separate existence check.
std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A Gemini settings file holding the studio's entry for `launcher` and a user's server.
std::string gemini_with_entry(const fs::path& launcher) {
  // The launcher path is pasted in without escaping, so it must not contain quotes or backslashes.
  // The second server and the theme are there to show that commands leave a user's own settings
  // alone.
  return R"({"theme":"dark","mcpServers":{"other":{"command":"/usr/bin/true"},"quillbark":{"command":")" +
         launcher.string() +
         R"(","args":["--connect"],"trust":true,"description":"Quillbark project tools"}}})";
}

// Wires the command table to a scratch home and data folder. Tests change installed_, dev_build_,
// script_ or the files, then call commands by name with JSON arguments, as the app's front end
// would. Commands that change files need a token from a confirmation first, which the confirm
// helper obtains.
class CliToolsCommands : public ::testing::Test {
 protected:
  CliToolsCommands() {
    put_text(launcher_, "#!/bin/sh\nexit 0\n");
    ::chmod(launcher_.c_str(), 0755);
    // The context is built afresh whenever the source is called, so a test can change the fixture
    // between two commands and the later one sees it.
    state_->context_source = [this]() -> Result<CliToolsContext> { return context(); };
    // The state is shared through the shell, which lets a test look at the busy mark and the
    // pending confirmations after a command has run.
    shell_->managed.put(state_);
    commands::register_cli_tools_commands(table_);
  }

  CliToolsContext context() {
    CliToolsContext c;
    c.data_dir = dir_ / "data";
    c.home_dir = dir_ / "home";
    c.launcher = launcher_;
    c.home_override = dir_ / "home";
    // Answers that no variable is set, so a config folder chosen on the machine that runs the
    // tests does not come in through this context.
    c.env = [](std::string_view) { return std::optional<std::string>{}; };
    c.lock_wait = std::chrono::milliseconds(200);
    c.dev_build = dev_build_;
    // Looks at the list when asked rather than copying it, unlike dev_build above, which is fixed
    // when the context is built.
    c.runner.installed = [this](AgentCli cli) {
      return std::find(installed_.begin(), installed_.end(), cli) != installed_.end();
    };
    c.runner.run = [this](AgentCli cli, const std::vector<std::string>& args, const EnvPairs&) {
      // Notes the program and its second argument, as in "gemini remove", before the script runs,
      // so a call is on record even if its script reports failure.
      runs_.push_back(std::string(cli_id(cli)) + " " + (args.size() > 1 ? args[1] : ""));
      return script_(cli, args);
    };
    return c;
  }

  test::Answer call(const std::string& name, std::string_view args) {
    return test::call_command(table_, shell_, name, args);
  }
  // For commands that should answer normally. A refusal also counts as a normal answer here, with
  // its reason in the JSON; text that does not parse becomes null.
  json::Value reply(const std::string& name, std::string_view args) {
    auto answer = call(name, args);
    EXPECT_TRUE(answer.ok) << answer.json;
    return json::parse(answer.json).value_or(json::Value{});
  }
  std::string confirm(std::string_view action, std::string_view clis) {
    // Supplies the dialog's answer through the environment for the length of this call, so no
    // window is needed.
    test::ScopedEnv yes(platform::kConfirmAnswerTestVariable, "confirm");
    // The list of programs is put in as raw JSON text, so callers pass a complete array such as
    // ["gemini"].
    auto value = reply("cli_tools_request_confirmation",
                       fmt::format(R"({{"action":"{}","clis":{}}})", action, clis));
    EXPECT_EQ(value.at("kind").as_string(), "confirmed") << boost::json::serialize(value);
    return value.at("kind").as_string() == "confirmed"
               ? std::string(value.at("token").as_string())
               : std::string();
  }
  // Joins a refusal with its code into one string, as in "refused busy", while other outcomes are
  // their kind alone.
  std::string kind_of(const std::string& name, std::string_view args) {
    auto value = reply(name, args);
    std::string kind(value.at("kind").as_string());
    if (kind == "refused") kind += " " + std::string(value.at("code").as_string());
    return kind;
  }
  fs::path gemini_settings() const { return dir_ / "home/.gemini/settings.json"; }

  rt::Runtime runtime_{2};
  test::TempDir dir_;
  fs::path launcher_ = dir_ / "bin/quillbark-mcp";
  // Time moves only when a test advances it, which makes the expiry of tokens exact. It must stand
  // before state_, which is constructed with it.
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<CliToolsState> state_ = std::make_shared<CliToolsState>(clock_);
  // Four of the five programs count as installed by default; Cursor is the one left out.
  std::vector<AgentCli> installed_{AgentCli::Claude, AgentCli::Codex, AgentCli::Gemini,
                                   AgentCli::Copilot};
  bool dev_build_ = false;
  std::vector<std::string> runs_;
  // By default a program reports success and touches no file, so a test that needs a change must
  // script it.
  std::function<CliRunOutput(AgentCli, const std::vector<std::string>&)> script_ =
      [](AgentCli, const std::vector<std::string>&) {
        return CliRunOutput{.has_code = true, .code = 0};
      };
  cmd::CommandTable table_;
  std::shared_ptr<test::ChannelShell> shell_ = std::make_shared<test::ChannelShell>();
};

// Puts a different state in each of the five rows, so one reply covers the whole range along with
// the optional fields.
TEST_F(CliToolsCommands, StatusGivesFiveRowsInTheFixedOrderWithTheirStates) {
  installed_ = {AgentCli::Claude, AgentCli::Gemini, AgentCli::Copilot};
  put_text(gemini_settings(), gemini_with_entry(launcher_));
  // Broken JSON in an installed program's config gives needsAttention with config_unreadable, and
  // the other rows are still answered.
  put_text(dir_ / "home/.claude.json", "{not json");
  // The marked note is present while the server entry is missing, which is reported as
  // orphan_block rather than notAdded.
  put_text(dir_ / "home/.copilot/copilot-instructions.md",
           "mine\n<!-- quillbark-tools:start -->\nx\n<!-- quillbark-tools:end -->\n");
  // Two backups one second apart show which one the row offers: the later, at 22:13:21.
  ASSERT_TRUE(take_backup(dir_ / "data", AgentCli::Gemini, BackupKind::PreAdd,
                          {gemini_settings()}, 1700000000000));
  auto newest = take_backup(dir_ / "data", AgentCli::Gemini, BackupKind::PreRemove,
                            {gemini_settings()}, 1700000001000);
  ASSERT_TRUE(newest);
  auto value = reply("cli_tools_status", "{}");
  const auto& rows = value.at("rows").as_array();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(value.at("devBuild"), json::Value(false));
  auto row = [&](std::size_t i) { return boost::json::serialize(rows[i]); };
  // Rows are compared as whole JSON text, so a field with nothing to say must be left out, not
  // sent as null. Claude's row has no condition and no backup fields.
  EXPECT_EQ(row(0),
            R"({"agentId":"claude","name":"Claude Code","state":"needsAttention","reason":{"code":"config_unreadable"},"files":[".claude.json"]})");
  EXPECT_EQ(row(1), R"({"agentId":"codex","name":"Codex","state":"notInstalled","files":[".codex\\config.toml"]})");
  EXPECT_EQ(row(2),
            R"({"agentId":"gemini","name":"Gemini","state":"added","condition":"Gemini runs Quillbark tools only in folders it trusts.","files":[".gemini\\settings.json"],"backupAt":"2023-11-14T22:13:21.000Z","backupId":")" +
                *newest + R"("})");
  EXPECT_EQ(row(3),
            R"({"agentId":"copilot","name":"Copilot","state":"needsAttention","reason":{"code":"orphan_block"},"condition":"Copilot runs Quillbark tools only when the project is set to Autonomous.","files":[".copilot\\mcp-config.json",".copilot\\copilot-instructions.md"]})");
  // Cursor has no config files to edit, so its list is empty and its state does not depend on what
  // is installed.
  EXPECT_EQ(row(4), R"({"agentId":"cursor","name":"Cursor","state":"notSupported","files":[]})");
}

TEST_F(CliToolsCommands, AContextThatCannotBeBuiltAnswersUnexpectedEverywhere) {
  state_->context_source = []() -> Result<CliToolsContext> {
    return fail(ErrorKind::Io, "cannot resolve home dir");
  };
  auto status = call("cli_tools_status", "{}");
  // Status reports the failure as a failed call, while the four commands below answer normally
  // with a refusal that the caller can show.
  EXPECT_FALSE(status.ok);
  EXPECT_NE(status.json.find("unexpected"), std::string::npos) << status.json;
  EXPECT_EQ(kind_of("cli_tools_request_confirmation", R"({"action":"add","clis":["codex"]})"),
            "refused unexpected");
  // The token was not issued by any confirmation, yet the code is unexpected and not
  // token_invalid, so the context failure is what decides.
  EXPECT_EQ(kind_of("cli_tools_add", R"({"clis":["codex"],"token":"t","onProgress":"__CHANNEL__:1"})"),
            "refused unexpected");
  EXPECT_EQ(kind_of("cli_tools_remove", R"({"cli":"codex","token":"t","onProgress":"__CHANNEL__:1"})"),
            "refused unexpected");
  EXPECT_EQ(kind_of("cli_tools_restore",
                    R"({"cli":"codex","backupId":"b","token":"t","onProgress":"__CHANNEL__:1"})"),
            "refused unexpected");
  // A command that gives up early must not leave the busy mark set, or later runs would be
  // refused.
  EXPECT_FALSE(state_->busy());
}

TEST_F(CliToolsCommands, ConfirmationsAreRefusedBeforeAnyDialogWhenNothingCanChange) {
  // Gemini starts with a working entry: adding it has nothing to do, and removing it is the one
  // request that can reach the dialog.
  put_text(gemini_settings(), gemini_with_entry(launcher_));
  struct Case {
    const char* name;
    std::string args;
    std::string expected;
    std::function<void()> arrange = [] {};
  };
  // A mixed list is refused only when nothing in it can change. The development build blocks
  // adding but not removing, so that case gets as far as the dialog. An entry whose program is not
  // installed gives cli_missing, because the removal needs that program.
  const std::vector<Case> cases = {
      {"nine entries", R"({"action":"add","clis":["codex","codex","codex","codex","codex","codex","codex","codex","codex"]})", "refused unexpected"},
      {"empty list", R"({"action":"add","clis":[]})", "refused unexpected"},
      {"unknown id", R"({"action":"add","clis":["Codex"]})", "refused unexpected"},
      {"every one added or cursor", R"({"action":"add","clis":["gemini","cursor"]})", "refused nothing_to_add"},
      {"not installed", R"({"action":"add","clis":["codex"]})", "refused nothing_to_add",
       [this] { installed_ = {AgentCli::Gemini}; }},
      {"dev build add", R"({"action":"add","clis":["codex"]})", "refused dev_build",
       [this] { dev_build_ = true; }},
      {"dev build remove still asks", R"({"action":"remove","clis":["gemini"]})", "declined",
       [this] { dev_build_ = true; }},
      {"remove two", R"({"action":"remove","clis":["gemini","codex"]})", "refused unexpected"},
      {"remove cursor", R"({"action":"remove","clis":["cursor"]})", "refused nothing_to_remove"},
      {"remove absent", R"({"action":"remove","clis":["codex"]})", "refused nothing_to_remove"},
      {"remove not installed", R"({"action":"remove","clis":["gemini"]})", "refused cli_missing",
       [this] { installed_ = {}; }},
      {"restore cursor", R"({"action":"restore","clis":["cursor"]})", "refused no_backup"},
      {"restore without backup", R"({"action":"restore","clis":["gemini"]})", "refused no_backup"},
      {"another action", R"({"action":"rename","clis":["gemini"]})", "refused unexpected"},
      {"busy", R"({"action":"remove","clis":["gemini"]})", "refused busy",
       [this] { ASSERT_TRUE(state_->try_mark_busy()); }},
  };
  for (const Case& c : cases) {
    // Undoes what the previous case arranged, so the order of the cases does not matter.
    installed_ = {AgentCli::Claude, AgentCli::Codex, AgentCli::Gemini, AgentCli::Copilot};
    dev_build_ = false;
    state_->clear_busy();
    c.arrange();
    // Any dialog that is reached answers cancel and gives "declined", so each refusal in the table
    // shows that no question was put.
    test::ScopedEnv no(platform::kConfirmAnswerTestVariable, "cancel");
    EXPECT_EQ(kind_of("cli_tools_request_confirmation", c.args), c.expected) << c.name;
  }
  // The last case leaves the busy mark set.
  state_->clear_busy();
  // Neither a refusal nor a declined dialog may leave a usable token behind.
  EXPECT_TRUE(state_->with_confirmations([](auto& table) { return table.empty(); }));
}

TEST_F(CliToolsCommands, TokensServeOnceForTheirOwnScopeAndExpireAfterTwoMinutes) {
  // The token covers adding exactly these two programs, and the attempts below vary one thing at a
  // time.
  const std::string token = confirm("add", R"(["gemini","claude"])");
  // Another list, another action, a bad list: refused, the token stays.
  EXPECT_EQ(kind_of("cli_tools_add", R"({"clis":["claude"],"token":")" + token +
                                         R"(","onProgress":"__CHANNEL__:1"})"),
            "refused token_invalid");
  EXPECT_EQ(kind_of("cli_tools_remove", R"({"cli":"claude","token":")" + token +
                                            R"(","onProgress":"__CHANNEL__:1"})"),
            "refused token_invalid");
  EXPECT_EQ(kind_of("cli_tools_add", R"({"clis":["gemini","nope"],"token":")" + token +
                                         R"(","onProgress":"__CHANNEL__:1"})"),
            "refused token_invalid");
  // A busy run refuses first and leaves the token.
  ASSERT_TRUE(state_->try_mark_busy());
  // The scope is right this time, so the refusal comes from the busy mark, and the token must
  // still work afterwards.
  EXPECT_EQ(kind_of("cli_tools_add", R"({"clis":["gemini","claude"],"token":")" + token +
                                         R"(","onProgress":"__CHANNEL__:1"})"),
            "refused busy");
  state_->clear_busy();
  installed_ = {};  // the run itself refuses each program: no file is touched
  // The order differs and gemini appears twice, but it is the same set that was confirmed, so the
  // token fits. The results hold one entry per program in catalogue order, claude before gemini.
  const std::string same_set = R"({"clis":["gemini","claude","gemini"],"token":")" + token +
                               R"(","onProgress":"__CHANNEL__:1"})";
  auto done = reply("cli_tools_add", same_set);
  EXPECT_EQ(done.at("kind").as_string(), "done");
  EXPECT_EQ(boost::json::serialize(done.at("results")),
            R"([{"agentId":"claude","ok":false,"reason":"unexpected"},{"agentId":"gemini","ok":false,"reason":"unexpected"}])");
  // The token was spent although both programs failed: it pays for the run, not for its success.
  EXPECT_EQ(kind_of("cli_tools_add", same_set), "refused token_invalid");
  EXPECT_FALSE(state_->busy());

  installed_ = {AgentCli::Claude, AgentCli::Codex, AgentCli::Gemini, AgentCli::Copilot};
  const std::string late = confirm("add", R"(["codex"])");
  // One second past the 120 second limit; the second attempt below stops one second short of it.
  clock_->advance(std::chrono::seconds(121));
  EXPECT_EQ(kind_of("cli_tools_add", R"({"clis":["codex"],"token":")" + late +
                                         R"(","onProgress":"__CHANNEL__:1"})"),
            "refused token_invalid");
  const std::string in_time = confirm("add", R"(["codex"])");
  clock_->advance(std::chrono::seconds(119));
  // With nothing installed the run ends as done without editing a file, which is enough to show
  // that the token was accepted.
  installed_ = {};
  EXPECT_EQ(kind_of("cli_tools_add", R"({"clis":["codex"],"token":")" + in_time +
                                         R"(","onProgress":"__CHANNEL__:1"})"),
            "done");
  // A development build refuses an add before looking at the token.
  installed_ = {AgentCli::Codex};
  // The token is issued first and the build flag set after it, so the refusal falls on a request
  // whose token is good.
  const std::string kept = confirm("add", R"(["codex"])");
  dev_build_ = true;
  EXPECT_EQ(kind_of("cli_tools_add", R"({"clis":["codex"],"token":")" + kept +
                                         R"(","onProgress":"__CHANNEL__:1"})"),
            "refused dev_build");
  // Taking the token directly, with its action and scope text, proves that the refused add did not
  // use it up.
  EXPECT_TRUE(take_confirm_token(*state_, kept, "add", "add:codex"));
}

TEST_F(CliToolsCommands, TheDialogSaysWhatChangesAndThatNoSecretIsWritten) {
  // Keeps a copy of each request and answers as if the window had been closed, which must count as
  // declining.
  struct Recording final : platform::ConfirmDialog {
    Answer ask(const Request& request) override {
      asked.push_back(request);
      return Answer::Closed;
    }
    std::vector<Request> asked;
  };
  auto dialog = std::make_shared<Recording>();
  // Stored under the interface type, since a lookup by the interface would not find it under the
  // recorder's own type.
  shell_->managed.put<platform::ConfirmDialog>(dialog);
  // Removes the scripted answer for this test, so the question goes to the recording dialog.
  test::ScopedEnv none(platform::kConfirmAnswerTestVariable, std::nullopt);
  // Asked with copilot first, but the message lists Gemini first, following the catalogue order.
  EXPECT_EQ(kind_of("cli_tools_request_confirmation", R"({"action":"add","clis":["copilot","gemini"]})"),
            "declined");
  // Written only now: had the entry been there earlier, the add above would have covered Copilot
  // alone, and without it the removal would be refused before any dialog.
  put_text(gemini_settings(), gemini_with_entry(launcher_));
  EXPECT_EQ(kind_of("cli_tools_request_confirmation", R"({"action":"remove","clis":["gemini"]})"),
            "declined");
  // Stops here if a dialog was skipped, because the checks below index the recorded requests.
  ASSERT_EQ(dialog->asked.size(), 2u);
  EXPECT_EQ(dialog->asked[0].title, "Add Quillbark tools to 2 CLIs?");
  EXPECT_EQ(dialog->asked[0].confirm_label, "Add Quillbark tools");
  // The wording follows the count: two programs give "configs", while adding one gives "config".
  EXPECT_EQ(dialog->asked[0].cancel_label, "Keep my configs as they are");
  EXPECT_EQ(dialog->asked[0].message,
            "Quillbark will add one entry named quillbark to each CLI below. The entry starts "
            "Quillbark's own tool server. It holds no password, key or token.\n\n"
            "Gemini: .gemini\\settings.json\nCopilot: .copilot\\mcp-config.json\n"
            "Copilot: .copilot\\copilot-instructions.md (a short note that tells the agent how to "
            "use the tools)\n\nAll files are in your user profile. Quillbark saves a copy of each "
            "file first, then checks that the entry works. If a step fails, Quillbark puts the "
            "file back as it was.\n\nWhen an agent uses a Quillbark tool, Quillbark may ask you "
            "first. You can remove the tools at any time from the Connections page.");
  EXPECT_EQ(dialog->asked[1].title, "Remove Quillbark tools from Gemini?");
  EXPECT_EQ(dialog->asked[1].message,
            "Quillbark will delete only the entry named quillbark from .gemini\\settings.json. "
            "Your other servers and settings stay as they are.\n\nQuillbark saves a copy of the "
            "file first, so you can go back.");
  EXPECT_TRUE(state_->with_confirmations([](auto& table) { return table.empty(); }));
}

// Six dialogs are opened in a fixed order and compared with six expected texts by position, so a
// new request must be added to both lists at the same place.
TEST_F(CliToolsCommands, TheRestoreAndCopilotDialogsNameTheirFilesAndTheBackupTime) {
  struct Recording final : platform::ConfirmDialog {
    Answer ask(const Request& request) override {
      asked.push_back(request);
      return Answer::Cancel;
    }
    std::vector<Request> asked;
  };
  auto dialog = std::make_shared<Recording>();
  shell_->managed.put<platform::ConfirmDialog>(dialog);
  test::ScopedEnv none(platform::kConfirmAnswerTestVariable, std::nullopt);
  // The dialogs show local time, so the zone is fixed and tzset applies it before the first
  // question; 1700000000000 ms then reads 2023-11-14 22:13.
  test::ScopedEnv utc("TZ", "UTC");
  ::tzset();
  const fs::path copilot_config = dir_ / "home/.copilot/mcp-config.json";
  const fs::path copilot_note = dir_ / "home/.copilot/copilot-instructions.md";
  put_text(dir_ / "home/.claude.json", "{}");
  put_text(gemini_settings(), "{}");
  put_text(copilot_config, "{}");
  put_text(copilot_note, "mine\n");
  ASSERT_TRUE(take_backup(dir_ / "data", AgentCli::Claude, BackupKind::PreAdd,
                          {dir_ / "home/.claude.json"}, 1700000000000));
  ASSERT_TRUE(take_backup(dir_ / "data", AgentCli::Gemini, BackupKind::PreAdd,
                          {gemini_settings()}, 1700000000000));
  // Copilot's backup covers two files, which turns the restore text to the plural, with "they
  // were" and "those files".
  ASSERT_TRUE(take_backup(dir_ / "data", AgentCli::Copilot, BackupKind::PreAdd,
                          {copilot_config, copilot_note}, 1700000000000));
  for (const char* cli : {"claude", "gemini", "copilot"})
    EXPECT_EQ(kind_of("cli_tools_request_confirmation",
                      fmt::format(R"({{"action":"restore","clis":["{}"]}})", cli)),
              "declined");
  EXPECT_EQ(kind_of("cli_tools_request_confirmation", R"({"action":"add","clis":["codex"]})"),
            "declined");
  // With the entry in place the removal message speaks of deleting it and also mentions the note.
  put_text(copilot_config, R"({"mcpServers":{"quillbark":{"command":")" + launcher_.string() +
                               R"(","args":["--connect"],"tools":["*"],"type":"local"}}})");
  EXPECT_EQ(kind_of("cli_tools_request_confirmation", R"({"action":"remove","clis":["copilot"]})"),
            "declined");
  // Now the entry is gone and just the marked note remains. Removal is still offered, but the
  // message must say so instead of promising to delete an entry.
  put_text(copilot_config, "{}");
  put_text(copilot_note, "mine\n<!-- quillbark-tools:start -->\nx\n<!-- quillbark-tools:end -->\n");
  EXPECT_EQ(kind_of("cli_tools_request_confirmation", R"({"action":"remove","clis":["copilot"]})"),
            "declined");
  ASSERT_EQ(dialog->asked.size(), 6u);
  struct Shown {
    std::string title, message, confirm, keep;
  };
  // Claude's text promises to put back the server list alone, matching its merging restore, while
  // Gemini's and Copilot's promise the files exactly as they were.
  const std::vector<Shown> expected = {
      {"Restore Claude Code from the backup saved 2023-11-14 22:13?",
       "This puts back the list of MCP servers in .claude.json as it was on 2023-11-14 22:13. "
       "Quillbark leaves the rest of the file as it is.\n\nServers you added or changed in that "
       "list after that time are lost. Quillbark saves the current file first, so you can switch "
       "back.",
       "Restore the backup", "Keep my current file"},
      {"Restore Gemini from the backup saved 2023-11-14 22:13?",
       "This puts back .gemini\\settings.json exactly as it was on 2023-11-14 22:13.\n\nAnything "
       "you changed in that file after that time is lost, including servers you added yourself. "
       "Quillbark saves the current file first, so you can switch back.",
       "Restore the backup", "Keep my current file"},
      {"Restore Copilot from the backup saved 2023-11-14 22:13?",
       "This puts back .copilot\\mcp-config.json and .copilot\\copilot-instructions.md exactly as "
       "they were on 2023-11-14 22:13.\n\nAnything you changed in those files after that time is "
       "lost, including servers you added yourself. Quillbark saves the current files first, so "
       "you can switch back.",
       "Restore the backup", "Keep my current file"},
      {"Add Quillbark tools to Codex?",
       "Quillbark will add one entry named quillbark to Codex. The entry starts Quillbark's own "
       "tool server. It holds no password, key or token.\n\nCodex: .codex\\config.toml\n\nAll "
       "files are in your user profile. Quillbark saves a copy of each file first, then checks "
       "that the entry works. If a step fails, Quillbark puts the file back as it was.\n\nWhen an "
       "agent uses a Quillbark tool, Quillbark may ask you first. You can remove the tools at any "
       "time from the Connections page.",
       "Add Quillbark tools", "Keep my config as it is"},
      {"Remove Quillbark tools from Copilot?",
       "Quillbark will delete only the entry named quillbark from .copilot\\mcp-config.json. Your "
       "other servers and settings stay as they are.\n\nIt also removes the short note that "
       "Quillbark added to .copilot\\copilot-instructions.md, between its marked lines.\n\n"
       "Quillbark saves a copy of the file first, so you can go back.",
       "Remove Quillbark tools", "Keep the tools"},
      {"Remove Quillbark tools from Copilot?",
       "The entry named quillbark is already gone from .copilot\\mcp-config.json. Quillbark will "
       "remove the short note that Quillbark added to .copilot\\copilot-instructions.md, between "
       "its marked lines. The rest of that file stays as it is.\n\nQuillbark saves a copy of the "
       "file first, so you can go back.",
       "Remove Quillbark tools", "Keep the tools"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(dialog->asked[i].title, expected[i].title) << i;
    EXPECT_EQ(dialog->asked[i].message, expected[i].message) << i;
    EXPECT_EQ(dialog->asked[i].confirm_label, expected[i].confirm) << i;
    EXPECT_EQ(dialog->asked[i].cancel_label, expected[i].keep) << i;
  }
  // Text that is not a timestamp is cut to 16 characters, the length of "2023-11-14 22:13",
  // instead of failing.
  EXPECT_EQ(backup_time_text("not a time at all"), "not a time at al");
  EXPECT_TRUE(state_->with_confirmations([](auto& table) { return table.empty(); }));
}

// The scripted Gemini: "mcp remove" takes the entry out of its file.
CliRunOutput gemini_removes(const fs::path& settings) {
  auto doc = json::parse(text_of(settings)).value();
  doc.as_object()["mcpServers"].as_object().erase("quillbark");
  put_text(settings, boost::json::serialize(doc));
  return CliRunOutput{.has_code = true, .code = 0};
}

// Follows one program through a removal, a restore that has become outdated and a restore that
// succeeds, with each step building on the backups left by the one before.
TEST_F(CliToolsCommands, ARemovalAndARestoreRunWithTheirProgressAndBackups) {
  put_text(gemini_settings(), gemini_with_entry(launcher_));
  const std::string before = text_of(gemini_settings());
  // The file changes only for the remove command; anything else the code might run succeeds
  // without effect.
  script_ = [this](AgentCli, const std::vector<std::string>& args) {
    if (args[1] == "remove") return gemini_removes(gemini_settings());
    return CliRunOutput{.has_code = true, .code = 0};
  };
  const std::string token = confirm("remove", R"(["gemini"])");
  auto done = reply("cli_tools_remove", R"({"cli":"gemini","token":")" + token +
                                           R"(","onProgress":"__CHANNEL__:7"})");
  ASSERT_EQ(done.at("kind").as_string(), "done") << boost::json::serialize(done);
  EXPECT_EQ(boost::json::serialize(done.at("results")), R"([{"agentId":"gemini","ok":true}])");
  // Index 2 is Gemini's place in the fixed order. The rows come with the reply, already showing
  // the state after the removal.
  EXPECT_EQ(done.at("rows").as_array()[2].at("state").as_string(), "notAdded");
  // The number after __CHANNEL__ in the arguments selects the channel read here. The backup is
  // announced before the write, so a copy exists by the time the file changes.
  EXPECT_EQ(shell_->messages(7), (std::vector<std::string>{
                                     R"({"agentId":"gemini","step":"backingUp","file":".gemini\\settings.json","index":0,"total":1})",
                                     R"({"agentId":"gemini","step":"writing","index":0,"total":1})",
                                     R"({"agentId":"gemini","step":"done","index":0,"total":1})"}));
  EXPECT_EQ(runs_, (std::vector<std::string>{"gemini remove"}));
  auto backups = list_backups(dir_ / "data", AgentCli::Gemini);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].record.kind, "pre-remove");

  // A restore confirmed for that backup, then a newer backup: refused, token spent.
  const std::string stale = confirm("restore", R"(["gemini"])");
  // Taken without a clock value, this becomes the newest backup and outdates the confirmation
  // above.
  ASSERT_TRUE(take_backup(dir_ / "data", AgentCli::Gemini, BackupKind::PreAdd,
                          {gemini_settings()}));
  const std::string stale_call = R"({"cli":"gemini","backupId":")" + backups[0].id +
                                 R"(","token":")" + stale + R"(","onProgress":"__CHANNEL__:8"})";
  const std::string removed = text_of(gemini_settings());
  // The call names the backup that was confirmed, but a newer one exists, so it is refused. The
  // token is spent all the same, which the repeated call shows.
  EXPECT_EQ(kind_of("cli_tools_restore", stale_call), "refused backup_changed");
  EXPECT_EQ(kind_of("cli_tools_restore", stale_call), "refused token_invalid");
  // The refused restore must not have touched the settings.
  EXPECT_EQ(text_of(gemini_settings()), removed);

  const std::string fresh = confirm("restore", R"(["gemini"])");
  // The list runs from newest to oldest, so the first entry is the one that the new confirmation
  // covers.
  const std::string newest = list_backups(dir_ / "data", AgentCli::Gemini)[0].id;
  // That newest backup holds the removed state; put the pre-remove one on top again.
  auto restored = reply("cli_tools_restore", R"({"cli":"gemini","backupId":")" + newest +
                                                 R"(","token":")" + fresh +
                                                 R"(","onProgress":"__CHANNEL__:9"})");
  EXPECT_EQ(boost::json::serialize(restored.at("results")), R"([{"agentId":"gemini","ok":true}])");
  // The restore saves the current file before overwriting it, so its own pre-restore backup is now
  // on top and the restore can itself be undone.
  EXPECT_EQ(list_backups(dir_ / "data", AgentCli::Gemini)[0].record.kind, "pre-restore");
}

// Whatever way the removal fails, the file must return to its earlier bytes, and the row must
// carry a line that explains the failure.
TEST_F(CliToolsCommands, AFailedRemovalIsRolledBackAndNamesTheProgramsLine) {
  put_text(gemini_settings(), gemini_with_entry(launcher_));
  const std::string before = text_of(gemini_settings());
  struct Case {
    const char* name;
    std::function<CliRunOutput()> remove;
    std::string code;
    std::string text;
  };
  // The text comes from the program's error output without its newline, or from its standard
  // output when the error output is empty. An exit code of 0 is not trusted alone: a missing
  // second server or a remaining entry is still a failure, with a fixed sentence in place of
  // program output. A timeout has no exit code and gets its own sentence.
  const std::vector<Case> cases = {
      {"exit 1",
       [] { return CliRunOutput{.stderr_text = "Error: cannot remove\n", .has_code = true, .code = 1}; },
       "remove_failed", "Error: cannot remove"},
      {"half a removal and exit 1",
       [this] {
         // Empties the file and then reports failure, so the roll-back has real damage to repair.
         put_text(gemini_settings(), "{}");
         return CliRunOutput{.stdout_text = "partly done", .has_code = true, .code = 1};
       },
       "remove_failed", "partly done"},
      {"another server gone too",
       [this] {
         // Keeps the theme but drops both servers, which goes beyond the one entry that the user
         // agreed to remove.
         put_text(gemini_settings(), R"({"theme":"dark"})");
         return CliRunOutput{.has_code = true, .code = 0};
       },
       "remove_failed", "Another change was made to the file during the remove."},
      {"entry still there", [] { return CliRunOutput{.has_code = true, .code = 0}; },
       "remove_failed", "The config still holds a quillbark entry."},
      {"timed out", [] { return CliRunOutput{.timed_out = true}; }, "remove_failed",
       "The command did not finish in time."},
  };
  for (const Case& c : cases) {
    script_ = [&](AgentCli, const std::vector<std::string>&) { return c.remove(); };
    // Each round needs a new token, because the previous run spent its own. The confirmation
    // succeeds only because the last roll-back put the entry back.
    const std::string token = confirm("remove", R"(["gemini"])");
    auto done = reply("cli_tools_remove", R"({"cli":"gemini","token":")" + token +
                                             R"(","onProgress":"__CHANNEL__:1"})");
    EXPECT_EQ(boost::json::serialize(done.at("results")),
              R"([{"agentId":"gemini","ok":false,"reason":")" + c.code + R"("}])")
        << c.name;
    const auto& row = done.at("rows").as_array()[2];
    EXPECT_EQ(boost::json::serialize(row.at("reason")),
              R"({"code":")" + c.code + R"(","cliText":")" + c.text + R"("})")
        << c.name;
    // Compared as raw text, so a file with equal settings but another layout would fail.
    EXPECT_EQ(text_of(gemini_settings()), before) << c.name;
    // What Restore offers next is the state before the removal, which the
    // roll-back put back, never the failed state it replaced.
    const auto backups = list_backups(dir_ / "data", AgentCli::Gemini);
    ASSERT_FALSE(backups.empty());
    // The row must offer the newest backup in the list, and every round adds to that list.
    EXPECT_EQ(boost::json::serialize(row.at("backupId")), "\"" + backups.front().id + "\"") << c.name;
    // If the roll-back saved the broken file as a backup of its own, another kind would show up
    // here and Restore would offer the damage.
    for (const auto& b : backups) EXPECT_EQ(b.record.kind, "pre-remove") << c.name;
  }
}

}  // namespace
}  // namespace qb::cli_tools
