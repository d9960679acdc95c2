/*
 * Builds small kit installs in a private home, project and data folder, then checks which version
 * and status detection reports for them. Some tests call the detection functions directly with a
 * scripted CLI probe; others send a named command with JSON arguments through the command table
 * and compare the JSON answer. The fixture's state object is shared with the commands, so a test
 * can also see what a command remembered. Files and environment variables are read anew at each
 * call, which lets one test change them between calls.
 */
#include "gsd/kit/detect.h"

#include <gtest/gtest.h>

#include "commands/areas.h"
#include "core/command/table.h"
#include "kit_env.h"
#include "support/agent_cli.h"
#include "support/command_call.h"
#include "support/log_capture.h"
#include "util/rt/runtime.h"

namespace qb::gsd {
namespace {

namespace fs = std::filesystem;

// The constructor body runs after all members exist, so the table and shell are ready to be
// filled. Putting the state into the shell hands commands the same object the tests inspect. The
// runtime is declared first and so destroyed last, after everything that might still use it.
class GsdKitDetection : public ::testing::Test {
 protected:
  GsdKitDetection() {
    cmd::register_all_commands(table);
    shell->managed.put(state);
  }

  qb::test::Answer call(const std::string& name, std::string_view args) {
    return qb::test::call_command(table, shell, name, args);
  }

  rt::Runtime runtime{1, 4};
  test::KitEnv env;
  cmd::CommandTable table;
  std::shared_ptr<qb::test::TestShell> shell = std::make_shared<qb::test::TestShell>();
  std::shared_ptr<GsdState> state = std::make_shared<GsdState>(std::make_shared<GsdAdmission>());
};

// The lambda holds its own copy of the map, so the probe stays valid after the argument is gone.
// An id that is not in the map gives an error, not false, which lets a test cover a probe that
// fails as well as one that says no.
AgentCliProbe probe_table(std::map<std::string, Result<bool>> answers) {
  return [answers](std::string_view id) -> Result<bool> {
    auto it = answers.find(std::string(id));
    return it == answers.end() ? fail(ErrorKind::NotFound, "no answer") : it->second;
  };
}

TEST_F(GsdKitDetection, EveryRuntimeIsReportedInTableOrderWithItsStatus) {
  QB_REQUIRE_ANY_NODE(node);
  // Claude needs a full install because upToDate also requires intact files. A lone VERSION file
  // is enough for the two rows below, whose versions differ from the pin.
  ASSERT_TRUE(test::install_fixture(node, env.home() / ".claude"));
  // Copilot at an older release, cursor at a newer one.
  test::write_file(env.home() / ".copilot/gsd-core/VERSION", "1.18.2\n");
  // The pinned number with a build suffix is expected to count as newer than the plain 1.19.0.
  test::write_file(env.home() / ".cursor/gsd-core/VERSION", "1.19.0+local\n");

  // Codex answers no, while cursor and copilot have no entry and so fail; all three must show
  // cliDetected false. Gemini answers yes to show that an unsupported runtime still has its CLI
  // reported.
  auto probe = probe_table({{"claude", true}, {"codex", false}, {"gemini", true}});
  auto rows = rt::block_on(gsd_detect_runtimes_with(probe));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(
      json::to_string(*rows),
      R"([{"adapterId":"claude","supported":true,"cliDetected":true,"version":"1.19.0","pinned":"1.19.0","status":"upToDate","reviewLane":"claude"},)"
      R"({"adapterId":"codex","supported":true,"cliDetected":false,"version":null,"pinned":"1.19.0","status":"notInstalled","reviewLane":"codex"},)"
      R"({"adapterId":"cursor","supported":true,"cliDetected":false,"version":"1.19.0+local","pinned":"1.19.0","status":"newer","reviewLane":"cursor"},)"
      R"({"adapterId":"copilot","supported":true,"cliDetected":false,"version":"1.18.2","pinned":"1.19.0","status":"outOfDate","reviewLane":null},)"
      R"({"adapterId":"gemini","supported":false,"cliDetected":true,"version":null,"pinned":"1.19.0","status":"notSupported","reviewLane":null}])");

  // A deleted listed file leaves the version in place but the install broken.
  qb::test::LogCapture log("info");
  fs::remove(env.home() / ".claude/skills/gsd-ui-phase/SKILL.md");
  auto kits = detect_installed_kits(env.home(), platform::process_env_reader(), "1.19.0");
  // This must be an assertion that stops the test, since the checks below index the rows and a
  // five-element array.
  ASSERT_EQ(kits.size(), 5u);
  EXPECT_EQ(kits[0].agent_id, "claude");
  EXPECT_EQ(kits[0].state, 4);
  EXPECT_EQ(kits[0].version, "1.19.0");
  EXPECT_EQ(kits[0].kit_folder, env.home() / ".claude");
  // The numbers follow row order: claude broken is 4, codex not installed 3, cursor newer 2,
  // copilot out of date 1 and gemini not supported 5.
  const std::uint8_t states[] = {4, 3, 2, 1, 5};
  for (std::size_t i = 0; i < kits.size(); ++i) EXPECT_EQ(kits[i].state, states[i]) << i;
  EXPECT_FALSE(kits[1].kit_folder);
  EXPECT_NE(log.text().find("gsd detect: runtime claude is at the pin but not intact: installed "
                            "file 'skills/gsd-ui-phase/SKILL.md' is missing"),
            std::string::npos);
}

// Short odd text such as v1.19.0 is reported as it stands, while blank or overlong text becomes
// "unknown"; all of these count as out of date. The release candidate does too, because a
// prerelease sorts before 1.19.0. Only the exact pin goes on to the manifest check, and fails it.
TEST_F(GsdKitDetection, OddVersionFilesReadAsUnknownOrNothing) {
  const fs::path cfg = env.home() / ".codex";
  const struct {
    std::string content;
    std::optional<std::string> version;
    RuntimeStatus status;
  } cases[] = {
      {"1.19.0\n", "1.19.0", RuntimeStatus::Broken},  // no manifest
      {"  \n\t", "unknown", RuntimeStatus::OutOfDate},
      {std::string(65, '1'), "unknown", RuntimeStatus::OutOfDate},
      {"v1.19.0", "v1.19.0", RuntimeStatus::OutOfDate},
      {"1.19.0-rc.1", "1.19.0-rc.1", RuntimeStatus::OutOfDate},
  };
  for (const auto& c : cases) {
    test::write_file(cfg / "gsd-core/VERSION", c.content);
    RuntimeDetection d = detect_runtime(*runtime_by_id("codex"), env.home(),
                                        platform::process_env_reader(), "1.19.0");
    EXPECT_EQ(d.version, c.version) << c.content;
    EXPECT_EQ(d.status, c.status) << c.content;
  }
  // A slash makes the text unusable as a version even though it begins with the pinned number.
  test::write_file(cfg / "gsd-core/VERSION", "1.19.0/x");
  EXPECT_EQ(installed_kit_version(runtime_kit_location(*runtime_by_id("codex"), env.home(),
                                                       platform::process_env_reader())),
            "unknown");

  // The real folder has to go first, or the link could not take its name. The link's target holds
  // a valid pinned version, so an empty result can only come from refusing the link, not from the
  // content.
  fs::remove_all(cfg / "gsd-core");
  fs::create_directories(env.root() / "elsewhere");
  test::write_file(env.root() / "elsewhere/VERSION", "1.19.0");
  fs::create_directory_symlink(env.root() / "elsewhere", cfg / "gsd-core");
  qb::test::LogCapture log("info");
  EXPECT_EQ(read_installed_version("codex", cfg), std::nullopt);
  EXPECT_NE(log.text().find("gsd detect: codex refused: refused path 'gsd-core/VERSION': a "
                            "symlink or junction is on the path"),
            std::string::npos);
}

TEST_F(GsdKitDetection, TheProjectInstallWinsAndClaudesFolderFollowsTheEnvironment) {
  const fs::path project = env.root() / "game";
  test::write_file(env.home() / ".claude/gsd-core/VERSION", "1.18.0\n");
  test::write_file(project / ".claude/gsd-core/VERSION", "1.19.0\n");

  // The path is pasted into the JSON unescaped, which works only while it holds no quotes or
  // backslashes.
  auto both = call("gsd_detect", R"({"projectPath":")" + project.string() + R"("})");
  ASSERT_TRUE(both.ok) << both.json;
  // The comparison field follows the active install, here the project at 1.19.0, so it matches.
  // The userComparison field stays with the home install at 1.18.0, so it is older.
  EXPECT_EQ(
      both.json,
      R"({"user":{"version":"1.18.0"},"project":{"version":"1.19.0"},"active":"project",)"
      R"("pinned":"1.19.0","comparison":"matches","userComparison":"older","recovery":null})");
  // The command also stores the project path in the shared state.
  EXPECT_EQ(state->current_project(), project.string());

  // A path of spaces counts as no project, and it clears the path stored by the call before.
  auto blank = call("gsd_detect", R"({"projectPath":"   "})");
  EXPECT_EQ(blank.json,
            R"({"user":{"version":"1.18.0"},"project":null,"active":"user",)"
            R"("pinned":"1.19.0","comparison":"older","userComparison":"older","recovery":null})");
  EXPECT_EQ(state->current_project(), std::nullopt);

  // One rule everywhere: an absolute CLAUDE_CONFIG_DIR moves the user install
  // for this command too, as it does for the runtime rows, install and revert.
  test::write_file(env.root() / "claude-cfg/gsd-core/VERSION", "1.20.0\n");
  qb::test::ScopedEnv moved("CLAUDE_CONFIG_DIR", (env.root() / "claude-cfg").string());
  auto elsewhere = call("gsd_detect", "{}");
  EXPECT_EQ(elsewhere.json,
            R"({"user":{"version":"1.20.0"},"project":null,"active":"user",)"
            R"("pinned":"1.19.0","comparison":"newer","userComparison":"newer","recovery":null})");
  // This value covers the absolute one until the end of the test. Being relative it is ignored, so
  // the answer falls back to 1.18.0 in the home folder instead of 1.20.0.
  qb::test::ScopedEnv relative("CLAUDE_CONFIG_DIR", "cfg");
  EXPECT_NE(call("gsd_detect", "{}").json.find(R"("user":{"version":"1.18.0"})"),
            std::string::npos);
}

// A readable note is passed on with its keys turned into camel case. A note that cannot be
// accepted gives the same null as having no note, and the command still answers.
TEST_F(GsdKitDetection, AnInterruptedChangeIsReportedFromItsRecoveryNote) {
  const fs::path note = env.data() / "gsd/recovery.json";
  test::write_file(note,
                   "{\n  \"schema\": 1,\n  \"failed_step\": \"reinstall\",\n  "
                   "\"pre_change_backup\": null,\n  \"at\": \"2026-12-18T02:00:00+00:00\"\n}");
  auto answer = call("gsd_detect", "{}");
  EXPECT_NE(
      answer.json.find(
          R"("recovery":{"failedStep":"reinstall","preChangeBackup":null,"at":"2026-12-18T02:00:00+00:00"})"),
      std::string::npos)
      << answer.json;

  const std::string kinds[] = {"too large", "not JSON", "a link"};
  for (const std::string& kind : kinds) {
    // The old note must be removed each round, since creating a link fails when the name is taken.
    fs::remove(note);
    // The filler alone is 64 KiB plus one byte, 65536 + 1. The JSON around it is well formed, so
    // size is the only ground for rejecting it.
    if (kind == "too large")
      test::write_file(note, R"({"schema":1,"failed_step":"x","pre_change_backup":null,"at":")" +
                                 std::string(65537, 'a') + "\"}");
    if (kind == "not JSON") test::write_file(note, "{");
    // The target is a valid note, so only the link itself can explain the null.
    if (kind == "a link") {
      test::write_file(env.root() / "note.json",
                       R"({"schema":1,"failed_step":"x","pre_change_backup":null,"at":"t"})");
      fs::create_symlink(env.root() / "note.json", note);
    }
    EXPECT_NE(call("gsd_detect", "{}").json.find(R"("recovery":null)"), std::string::npos) << kind;
  }
}

TEST(GsdKitDetectionInterop, TheRealClaudeCodeCountsAsDetected) {
  // Found before the private home hides the install cache.
  QB_REQUIRE_AGENT_CLI(claude, "claude");
  rt::Runtime runtime{1, 2};
  test::KitEnv env;
  cmd::CommandTable table;
  cmd::register_all_commands(table);
  // Unlike the fixture, no state is put into this shell; the runtime listing has to answer without
  // it.
  auto shell = std::make_shared<qb::test::TestShell>();
  // The folder of the CLI found earlier goes in front, so it wins over other copies on the old
  // PATH.
  std::string path = claude.parent_path().string();
  if (const auto old = env::get("PATH")) path += ":" + *old;
  qb::test::ScopedEnv on_path("PATH", path);
  qb::test::ScopedEnv no_fake("QUILLBARK_FAKE_AGENT", std::nullopt);
  auto answer = qb::test::call_command(table, shell, "gsd_detect_runtimes", "{}");
  ASSERT_TRUE(answer.ok) << answer.json;
  // Only the start of the answer is compared, because the remaining rows can depend on which other
  // CLIs this machine has.
  EXPECT_TRUE(
      answer.json.starts_with(R"([{"adapterId":"claude","supported":true,"cliDetected":true,)"))
      << answer.json;
}

}  // namespace
}  // namespace qb::gsd
