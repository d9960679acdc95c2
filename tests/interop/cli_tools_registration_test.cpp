// The registration engine against the real agent programs (Claude Code,
// Codex, Gemini CLI, Copilot CLI) in scratch homes under the build folder:
// Codex warns about homes in the temporary folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agents/cli_tools/add.h"
#include "agents/cli_tools/backup.h"
#include "agents/cli_tools/block.h"
#include "agents/cli_tools/config_paths.h"
#include "agents/cli_tools/entry.h"
#include "agents/cli_tools/fingerprint.h"
#include "agents/cli_tools/registration.h"
#include "agents/cli_tools/restore.h"
#include "agents/cli_tools/runner.h"
#include "agents/cli_tools/safe_file.h"
#include "support/agent_cli.h"
#include "util/rt/runtime.h"

namespace qb::cli_tools {
namespace {

namespace fs = std::filesystem;
using Kind = RegistrationOutcome::Kind;

// A scratch folder beside the test program, removed afterwards.
class BuildScratch {
 public:
  // Makes a uniquely named folder, so tests running at the same time do not share a home.
  BuildScratch() {
    std::error_code ec;
    const fs::path base = fs::read_symlink("/proc/self/exe", ec).parent_path() / "cli-tools-homes";
    fs::create_directories(base);
    std::string pattern = (base / "h-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // The path is stored only after mkdtemp succeeded. If the constructor throws, the destructor
    // does not run, so nothing else can be deleted.
    path_ = pattern;
  }
  // Errors are swallowed because a throwing destructor would end the test run.
  ~BuildScratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates missing parent folders and replaces the whole file. The temporary stream closes at the
// end of the statement, so the text is on disk for the next reader.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A failed read becomes the text "<missing>", so a comparison fails with a readable message
// instead of dereferencing an empty result.
std::string bytes_of(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  return bytes ? *bytes : std::string("<missing>");
}

std::string program_of(AgentCli cli) {
  return std::string(program_name(cli));
}

// Calls the engine's functions directly, without the command table. The runner in context_ starts
// the real programs by default, and some tests replace its run function with a script of their
// own.
class RealRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    put(launcher_, "#!/bin/sh\nexit 0\n");
    // A file written by put is not executable, so the permission is set separately.
    fs::permissions(launcher_, fs::perms::owner_all);
    context_.data_dir = scratch_.path() / "data";
    context_.home_dir = home_;
    context_.launcher = launcher_;
    context_.home_override = home_;
    // No variable is ever reported as set, so the configuration paths depend on the context alone.
    context_.env = [](std::string_view) { return std::optional<std::string>{}; };
    // The wait is short because one test holds the lock on purpose and has to sit it out.
    context_.lock_wait = std::chrono::milliseconds(300);
    context_.runner.installed = [this](AgentCli cli) {
      return !test::find_agent_cli(program_of(cli)).path.empty();
    };
    context_.runner.run = [this](AgentCli cli, const std::vector<std::string>& args,
                                 const EnvPairs& env) { return run_real(cli, args, env); };
  }

  // Runs the real program with its home, cache and temporary folders moved into the scratch
  // folder.
  CliRunOutput run_real(AgentCli cli, const std::vector<std::string>& args, const EnvPairs& env) {
    process::Command command = sandbox_.command(test::find_agent_cli(program_of(cli)).path, args);
    // Replaces a variable rather than adding a second one of the same name.
    auto set = [&](const std::string& name, std::string value) {
      std::erase_if(command.env, [&](const auto& e) { return e.first == name; });
      command.env.emplace_back(name, std::move(value));
    };
    set("HOME", home_.string());
    set("XDG_CONFIG_HOME", (home_ / ".config").string());
    set("XDG_CACHE_HOME", (home_ / ".cache").string());
    set("XDG_DATA_HOME", (home_ / ".local/share").string());
    set("XDG_STATE_HOME", (home_ / ".local/state").string());
    set("TMPDIR", (scratch_.path() / "tmp").string());
    fs::create_directories(scratch_.path() / "tmp");
    command.cwd = home_;
    // The caller's pairs are applied last, so they win over the folders set above.
    for (const auto& [name, value] : env) set(name, value);
    return run_cli_bounded(std::move(command), 90, 262144);
  }

  // Counts the stored backups of one program, which lets a test show that a refused or needless
  // add took none.
  std::size_t backups(AgentCli cli) {
    return list_backup_ids(backup_folder_for_cli(context_.data_dir, cli)).size();
  }

  // Files with a user's key and another server, in each program's own form.
  void seed(AgentCli cli) {
    // The server "other" and the extra setting are what an add must keep. The notation matters
    // too, since later checks compare exact bytes or search for this text.
    switch (cli) {
      case AgentCli::Claude:
        put(home_ / ".claude.json",
            R"({"numStartups":3,"mcpServers":{"other":{"type":"stdio","command":"/usr/bin/true","args":[],"env":{}}}})");
        break;
      case AgentCli::Codex:
        put(home_ / ".codex/config.toml",
            "# my settings\nmodel = \"o3\"\n\n[mcp_servers.other]\ncommand = \"/usr/bin/true\"\n");
        break;
      case AgentCli::Gemini:
        put(home_ / ".gemini/settings.json",
            R"({"ui":{"theme":"Dracula"},"mcpServers":{"other":{"command":"/usr/bin/true"}}})");
        break;
      case AgentCli::Copilot:
        put(home_ / ".copilot/mcp-config.json",
            R"({"mcpServers":{"other":{"type":"local","command":"/usr/bin/true","args":[],"tools":["*"]}}})");
        // Copilot's registration spans two files, so the instructions need a user's text of their
        // own.
        put(home_ / ".copilot/copilot-instructions.md", "Answer briefly.\n");
        break;
      case AgentCli::Cursor:
        break;
    }
  }

  // Copilot's list names the servers only; its get shows the command line.
  std::string mcp_list(AgentCli cli) {
    const std::vector<std::string> args = cli == AgentCli::Copilot
                                              ? std::vector<std::string>{"mcp", "get", "quillbark"}
                                              : std::vector<std::string>{"mcp", "list"};
    // The query gets the same environment the engine would use, so it reads the configuration that
    // was just written.
    const CliRunOutput out = run_real(cli, args, cli_run_environment(context_, cli));
    return out.stdout_text + out.stderr_text;
  }

  rt::Runtime rt_{2};
  // Home, launcher and context all lie inside this folder, so it has to be declared before them.
  BuildScratch scratch_;
  fs::path home_ = scratch_.path() / "home";
  fs::path launcher_ = scratch_.path() / "bin" / "quillbark-mcp";
  test::AgentSandbox sandbox_;
  CliToolsContext context_;
};

TEST_F(RealRegistration, EachProgramIsAddedMovedAndRepairedKeepingTheUsersOtherSettings) {
  // Each program passes through the same stages in one home: add, repeated add, moved launcher,
  // then a damaged entry for Codex and Copilot. Each stage starts from the file the previous one
  // left.
  for (AgentCli cli : {AgentCli::Claude, AgentCli::Codex, AgentCli::Gemini, AgentCli::Copilot}) {
    SCOPED_TRACE(std::string(cli_id(cli)));
    if (test::find_agent_cli(program_of(cli)).path.empty()) {
      // Only this program is passed over, and the others are still tested.
      if (test::agent_clis_may_skip()) continue;
      FAIL() << test::find_agent_cli(program_of(cli)).missing;
    }
    seed(cli);
    const fs::path config = *cli_config_path(context_, cli);
    // Taken after the seeding and before the first add. It must come out the same after the adds
    // and repairs below, which shows that the studio's own entry does not count towards it while
    // the user's settings stay as they were.
    const std::string before = *config_fingerprint(cli, context_);

    EXPECT_EQ(add_registration(cli, context_).outcome, RegistrationOutcome::of(Kind::Added));
    EXPECT_EQ(entry_state(cli, context_), EntryState{EntryState::Kind::Own});
    EXPECT_EQ(*config_fingerprint(cli, context_), before);
    const std::string listed = mcp_list(cli);
    // Codex lists a table: the command and its argument share the server's line.
    const auto at = listed.find("quillbark-mcp");
    // This has to stop the test, because substr with a position of npos would throw.
    ASSERT_NE(at, std::string::npos) << listed;
    // Cuts from the launcher's name to the end of that line, so "--connect" must belong to this
    // entry and not to another server's line.
    const std::string line = listed.substr(at, listed.find('\n', at) - at);
    EXPECT_NE(line.find("--connect"), std::string::npos) << listed;
    // Copilot was asked for the one entry only, so the other server cannot appear in its answer.
    if (cli != AgentCli::Copilot) {
      EXPECT_NE(listed.find("other"), std::string::npos) << listed;
    }
    const std::size_t taken = backups(cli);
    EXPECT_EQ(taken, 1u);

    // A second add changes nothing and takes no backup.
    const std::string registered = bytes_of(config);
    // The outcome alone would not prove that nothing happened, so the backup count and the exact
    // bytes are compared as well.
    EXPECT_EQ(add_registration(cli, context_).outcome, RegistrationOutcome::of(Kind::AlreadyAdded));
    EXPECT_EQ(backups(cli), taken);
    EXPECT_EQ(bytes_of(config), registered);

    // An entry naming a launcher elsewhere is removed through the program and added again.
    std::string moved = registered;
    const std::string from = launcher_.string();
    // Only the path changes, and the rest of the entry stays as the program wrote it. The path
    // must occur in the file literally, or replace would throw.
    moved.replace(moved.find(from), from.size(), "/old/place/quillbark-mcp");
    put(config, moved);
    EXPECT_EQ(entry_state(cli, context_), EntryState{EntryState::Kind::OwnMoved});
    // A moved entry counts as added and not as repaired, because it is registered anew.
    EXPECT_EQ(add_registration(cli, context_).outcome, RegistrationOutcome::of(Kind::Added));
    EXPECT_EQ(entry_state(cli, context_), EntryState{EntryState::Kind::Own});
    EXPECT_EQ(*config_fingerprint(cli, context_), before);

    // An incomplete entry is repaired without the program.
    if (cli == AgentCli::Codex) {
      std::string text = bytes_of(config);
      const std::string line = "default_tools_approval_mode = \"approve\"\n";
      // Removes exactly one line of the entry, so the launcher is still right and only the
      // approval setting is gone.
      text.erase(text.find(line), line.size());
      put(config, text);
      EXPECT_EQ(add_registration(cli, context_).outcome, RegistrationOutcome::of(Kind::Repaired));
      // The comment and the user's key must survive the repair, which parsing the file and writing
      // it out again would easily lose.
      EXPECT_NE(bytes_of(config).find("# my settings\nmodel = \"o3\""), std::string::npos);
    }
    if (cli == AgentCli::Copilot) {
      const fs::path instructions = *copilot_instructions_path(context_);
      // Puts back the user's text without the studio's block, while the entry in the other file
      // stays complete. The repair must notice this although the server itself is still
      // registered.
      put(instructions, "Answer briefly.\n");
      EXPECT_EQ(add_registration(cli, context_).outcome, RegistrationOutcome::of(Kind::Repaired));
      // The user's text stays first, and one blank line separates it from the block.
      EXPECT_TRUE(
          bytes_of(instructions).starts_with("Answer briefly.\n\n" + std::string(kBlockStart)));
    }
    EXPECT_EQ(*config_fingerprint(cli, context_), before);
  }
}

TEST_F(RealRegistration, AConfigurationItCannotTrustIsLeftUntouched) {
  struct Case {
    AgentCli cli;
    fs::path file;
    std::string text;
    Condition condition;
  };
  // The first four are damaged in different ways: JSON cut off in the middle, an unclosed TOML
  // table header, a byte that is not valid UTF-8, and a block start without an end. The last one
  // is well formed, but its "quillbark" entry runs another command, so it belongs to someone else.
  const std::vector<Case> cases{
      {AgentCli::Gemini, ".gemini/settings.json", "{\"mcpServers\": {",
       Condition::ConfigUnreadable},
      {AgentCli::Codex, ".codex/config.toml", "[mcp_servers\n", Condition::ConfigUnreadable},
      {AgentCli::Claude, ".claude.json", "{\"a\":\"\xff\"}", Condition::ConfigUnreadable},
      {AgentCli::Copilot, ".copilot/copilot-instructions.md", std::string(kBlockStart) + "\n",
       Condition::ConfigUnreadable},
      {AgentCli::Gemini, ".gemini/settings.json",
       R"({"mcpServers":{"quillbark":{"command":"/usr/bin/npx","args":["other-server"]}}})",
       Condition::ForeignEntry},
  };
  for (const auto& c : cases) {
    // The whole file is replaced, so the second Gemini case does not see the broken text of the
    // first.
    put(home_ / c.file, c.text);
    auto done = add_registration(c.cli, context_);
    EXPECT_EQ(done.outcome, failed_outcome(c.condition)) << c.text;
    EXPECT_EQ(bytes_of(home_ / c.file), c.text);
    // No backup may exist, which shows that the refusal comes before the add makes any change.
    EXPECT_EQ(backups(c.cli), 0u);
  }
}

TEST_F(RealRegistration, AFailingOrHangingAddIsRolledBackToTheBackup) {
  seed(AgentCli::Gemini);
  const fs::path config = *cli_config_path(context_, AgentCli::Gemini);
  // Kept as exact bytes, because the rollback must restore the file itself and not merely equal
  // settings.
  const std::string seeded = bytes_of(config);
  const fs::path fake = scratch_.path() / "bin" / "fake-cli";
  struct Case {
    std::string script;
    std::optional<std::string> text;
  };
  // The first script reports its reason on the error stream, and that text must appear in the
  // outcome. The second uses exec, so the sleep takes the shell's place and is itself the process
  // that the time limit ends.
  const std::vector<Case> cases{
      // Writes half an entry, then fails: the file goes back to the backup.
      {"printf "
       "'{\"ui\":{\"theme\":\"Dracula\"},\"mcpServers\":{\"other\":{\"command\":\"/usr/bin/true\"},"
       "\"quillbark\":{\"command\":\"half\"}}}' > \"$GEMINI_CLI_HOME/.gemini/settings.json\"; "
       "echo 'settings are locked by policy' >&2; exit 1",
       "settings are locked by policy"},
      {"exec sleep 30", "The command did not finish in time."},
  };
  for (const auto& c : cases) {
    // Each case starts from the same file, whatever the one before it left.
    put(config, seeded);
    put(fake, "#!/bin/sh\n" + c.script + "\n");
    fs::permissions(fake, fs::perms::owner_all);
    // Replaces the real program with the script. It receives only the engine's own variables, so
    // GEMINI_CLI_HOME must be among them for the script to find the file. The lambda refers to
    // locals of this test and must not be called after it.
    context_.runner.run = [&](AgentCli, const std::vector<std::string>& args, const EnvPairs& env) {
      process::Command command{.program = fake.string(), .args = args, .cwd = home_};
      for (const auto& [name, value] : env) command.env.emplace_back(name, value);
      // The limit of 1 runs out long before the script's sleep of 30 ends.
      return run_cli_bounded(std::move(command), 1, 65536);
    };
    auto done = add_registration(AgentCli::Gemini, context_);
    EXPECT_EQ(done.outcome, failed_outcome(Condition::AddFailed, *c.text));
    // In the first case this proves that the half entry is gone, in the second that a stopped
    // program leaves no trace.
    EXPECT_EQ(bytes_of(config), seeded);
  }
}

TEST_F(RealRegistration, ARollbackLeavesAFileAnotherWriterChangedAndNamesTheBackupOfIt) {
  seed(AgentCli::Gemini);
  const fs::path config = *cli_config_path(context_, AgentCli::Gemini);
  const fs::path fake = scratch_.path() / "bin" / "fake-cli";
  // While the add runs, someone else changes another setting; then the add fails.
  const std::string theirs =
      R"({"ui":{"theme":"Light"},"mcpServers":{"other":{"command":"/usr/bin/true"}}})";
  // The JSON stands in single quotes and is printed through '%s', so the shell passes it on
  // unchanged. This works only while the text itself has no single quote.
  put(fake, "#!/bin/sh\nprintf '%s' '" + theirs +
                "' > \"$GEMINI_CLI_HOME/.gemini/settings.json\"\n"
                "echo 'no space left' >&2\nexit 1\n");
  fs::permissions(fake, fs::perms::owner_all);
  context_.runner.run = [&](AgentCli, const std::vector<std::string>& args, const EnvPairs& env) {
    process::Command command{.program = fake.string(), .args = args, .cwd = home_};
    for (const auto& [name, value] : env) command.env.emplace_back(name, value);
    return run_cli_bounded(std::move(command), 10, 65536);
  };
  auto done = add_registration(AgentCli::Gemini, context_);
  // The next lines read the reason, which exists for a failed outcome, so any other kind must stop
  // here.
  ASSERT_EQ(done.outcome.kind, Kind::Failed);
  EXPECT_EQ(done.outcome.reason->code, Condition::RollbackFailed);
  // Putting the backup back would have erased the theme "Light", so the other writer's bytes must
  // still be there.
  EXPECT_EQ(bytes_of(config), theirs);
  const auto listed = list_backups(context_.data_dir, AgentCli::Gemini);
  // One backup comes from before the add and one from the attempted rollback. The newest stands
  // first, so index 0 holds the other writer's state.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].record.kind, "pre-restore");
  // The program's own error text comes first, then the explanation with the id the user needs to
  // find that backup.
  EXPECT_EQ(done.outcome.reason->cli_text,
            "no space left Another program changed the file during the add, so it was left as it "
            "is; its state is "
            "kept in backup " +
                listed[0].id + ".");
}

// Each case takes a valid backup, damages it in one way and expects the exact error, both kind and
// text.
TEST_F(RealRegistration, ARestoreFromATamperedBackupIsRefusedBeforeAnyWrite) {
  seed(AgentCli::Codex);
  const fs::path config = *cli_config_path(context_, AgentCli::Codex);
  const auto files = cli_config_files(context_, AgentCli::Codex);
  const fs::path folder = backup_folder_for_cli(context_.data_dir, AgentCli::Codex);
  // The tamper function receives the folder of the one backup just taken.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> tamper;
    RestoreError expected;
  };
  const std::vector<Case> cases{
      {"altered copy",
       [](const fs::path& b) { put(b / "0-config.toml", "model = \"evil\"\n"); },
       {RestoreError::Kind::BackupRejected, "a backup copy does not match its hash"}},
      {"grown record",
       [](const fs::path& b) {
         // One byte above the limit is enough. The spaces are not valid JSON either, so the
         // expected text shows that the size is checked before the content is parsed.
         put(b / "backup.json", std::string(kMaxBackupRecordBytes + 1, ' '));
       },
       {RestoreError::Kind::BackupRejected, "backup.json is too large"}},
      {"another CLI's record",
       [](const fs::path& b) {
         std::string text = bytes_of(b / "backup.json");
         // The 7 replaced characters are the word codex with its two quotes. The record stays
         // valid JSON, so only the name can cause the refusal.
         text.replace(text.find("\"codex\""), 7, "\"gemini\"");
         put(b / "backup.json", text);
       },
       {RestoreError::Kind::BackupRejected, "backup.json names another CLI"}},
  };
  for (const auto& c : cases) {
    // Clears the backups of the previous case, so each case works with a single one.
    fs::remove_all(folder);
    put(config, "model = \"o3\"\n");
    const std::string id =
        *take_backup(context_.data_dir, AgentCli::Codex, BackupKind::PreAdd, files);
    c.tamper(folder / id);
    // The file now differs from the backup's "o3", so a restore that went through by mistake would
    // be visible in the bytes.
    put(config, "model = \"current\"\n");
    EXPECT_EQ(restore_backup(AgentCli::Codex, context_, id), std::unexpected(c.expected)) << c.name;
    EXPECT_EQ(bytes_of(config), "model = \"current\"\n");
  }
  // A linked configuration folder.
  put(config, "model = \"o3\"\n");
  // The backup is taken while the folder is still a real one, so the link made afterwards is the
  // only thing left to object to.
  const std::string id =
      *take_backup(context_.data_dir, AgentCli::Codex, BackupKind::PreAdd, files);
  fs::rename(home_ / ".codex", scratch_.path() / "elsewhere");
  // The old path still leads to the same file, but now through a link, and a restore following it
  // would write outside the expected folder.
  fs::create_directory_symlink(scratch_.path() / "elsewhere", home_ / ".codex");
  put(config, "model = \"current\"\n");
  EXPECT_EQ(
      restore_backup(AgentCli::Codex, context_, id),
      std::unexpected(RestoreError{RestoreError::Kind::UnsafeTarget,
                                   "a folder on the path is a link or not a folder: config.toml"}));
  // Read through the real path, to show that nothing was written behind the link.
  EXPECT_EQ(bytes_of(scratch_.path() / "elsewhere" / "config.toml"), "model = \"current\"\n");
}

TEST_F(RealRegistration, CopilotsLockHeldByAnotherWriterMakesTheRepairFailAndLeavesTheFiles) {
  QB_REQUIRE_AGENT_CLI(copilot, "copilot");
  seed(AgentCli::Copilot);
  ASSERT_EQ(add_registration(AgentCli::Copilot, context_).outcome,
            RegistrationOutcome::of(Kind::Added));
  const fs::path instructions = *copilot_instructions_path(context_);
  // Removing the block leaves the entry in place, so the next call has only a repair to do.
  put(instructions, "Answer briefly.\n");
  const int holder =
      ::open((home_ / ".copilot" / ".mcp-writer.lock").c_str(), O_RDWR | O_CREAT, 0600);
  // flock belongs to the opened file and not to the process, so this lock also blocks the engine
  // when it opens the same file again here. No second process is needed.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  // The engine waits for its 300 milliseconds and then gives up, while this test still holds the
  // lock.
  auto done = add_registration(AgentCli::Copilot, context_);
  ::close(holder);
  ASSERT_EQ(done.outcome.kind, Kind::Failed);
  EXPECT_EQ(done.outcome.reason->code, Condition::RollbackFailed);
  EXPECT_EQ(done.outcome.reason->cli_text, std::string(kLockedText));
  // The user's text must be unchanged, without a partly written block.
  EXPECT_EQ(bytes_of(instructions), "Answer briefly.\n");
  // Once the lock is free the repair goes through.
  EXPECT_EQ(add_registration(AgentCli::Copilot, context_).outcome,
            RegistrationOutcome::of(Kind::Repaired));
}

TEST_F(RealRegistration, AnotherWriterChangingTheFileDuringAnAddNeverLosesItsChange) {
  QB_REQUIRE_AGENT_CLI(gemini, "gemini");
  seed(AgentCli::Gemini);
  const fs::path config = *cli_config_path(context_, AgentCli::Gemini);
  std::atomic<bool> done{false};
  // Holds the number of the racer's last successful write, and 0 means that none succeeded.
  std::atomic<int> last{0};
  // The racer reads, changes and writes the file in a loop while the real program adds its entry,
  // so the two can meet at any point. It stops once done is set.
  std::thread racer([&] {
    for (int i = 1; !done.load(); ++i) {
      auto text = read_config_text(config);
      // An unreadable or absent file is possible while the program is writing, so the racer simply
      // tries again.
      if (!text || !*text) continue;
      std::string updated = **text;
      const auto at = updated.find("\"other\"");
      // Without the other server the text is not a complete configuration, and writing it back
      // would itself lose settings.
      if (at == std::string::npos) continue;
      // Another server's setting, changed the way an editor would.
      std::string next = R"({"ui":{"theme":"Dracula"},"racer":)" + std::to_string(i) + ",";
      const std::string head = R"({"ui":{"theme":"Dracula"},)";
      if (updated.starts_with(head)) {
        updated.replace(0, head.size(), next);
      } else if (auto r = updated.find("\"racer\":"); r != std::string::npos) {
        // When the file no longer begins with the seeded text, only the number is exchanged:
        // everything from the key up to the next comma is replaced, so "racer": 7 becomes
        // "racer":8.
        const auto comma = updated.find(',', r);
        updated.replace(r, comma - r, "\"racer\":" + std::to_string(i));
      } else {
        continue;
      }
      // The number is recorded only when the write succeeded, because a refused write cannot be
      // expected in the file.
      if (write_config_file_atomically(config, updated)) last = i;
    }
  });
  auto result = add_registration(AgentCli::Gemini, context_);
  // The racer must be stopped and joined before the file is read, or the last number and the text
  // could belong to different rounds.
  done = true;
  racer.join();
  const std::string after = bytes_of(config);
  // Timing decides whether the add succeeds or gives up, so both are accepted. Success must leave
  // a complete entry.
  if (result.outcome.kind == Kind::Added) {
    EXPECT_EQ(entry_state(AgentCli::Gemini, context_), EntryState{EntryState::Kind::Own});
  } else {
    ASSERT_EQ(result.outcome.kind, Kind::Failed);
  }
  // Whatever the add's outcome, the last change the racer managed to write must still be in the
  // file. Without any successful write there is nothing to compare.
  if (last > 0) {
    EXPECT_NE(after.find("\"racer\":" + std::to_string(last.load())), std::string::npos) << after;
  }
}

}  // namespace
}  // namespace qb::cli_tools
