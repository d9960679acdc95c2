// A role's system prompt: the blocks each role, engine and project setting
// adds (exact text), the milestone table, and the composition end to end over
// a real migrated database, credential store and session folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agents/prompts/role_prompt.h"
#include "agents/prompts/role_texts.h"
#include "core/managed_state.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "platform/credentials/credential_store.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::agents::prompts {
namespace {

// A separator is added only once something is in the result, so the first block has none before it
// and the last none after it. The tests build their expected prompts here, block by block, so a
// missing, extra or misplaced block shows up as a plain text difference.
std::string joined(std::initializer_list<std::string_view> blocks) {
  std::string out;
  for (auto block : blocks) {
    if (!out.empty()) out += kBlockSeparator;
    out += block;
  }
  return out;
}

// The extra lines belong to the capability block itself, so they are attached with a literal blank
// line and not with kBlockSeparator. With no extras the bare capabilities text comes back.
std::string capability(std::initializer_list<std::string_view> extras) {
  std::string out(kCapabilitiesText);
  for (auto extra : extras) out += "\n\n" + std::string(extra);
  return out;
}

// Binary mode keeps the bytes as they are on disk, with no line-end translation, so the result can
// be compared exactly with the prompt text. A file that can't be opened reads as an empty string,
// which then fails the caller's comparison.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ComposeCharterText, ExactPromptPerRoleEngineAndSetting) {
  // The warning is appended without a separator because its text begins with its own blank line.
  // Preamble, charter and warning thus count as one block, the first in the prompt.
  const std::string gemini_lead = std::string(kGeminiPreamble) + "\n\n" +
                                  std::string(kLeadCharter) + std::string(kGeminiLeadWarning);
  const std::string gemini_coder = std::string(kGeminiPreamble) + "\n\n" +
                                   std::string(kCoderCharter) + std::string(kGeminiWriterWarning);
  // A reviewer on gemini gets the preamble but neither warning; those go with the lead and the
  // coder.
  const std::string gemini_reviewer =
      std::string(kGeminiPreamble) + "\n\n" + std::string(kReviewerCharter);
  // These blocks appear in this order in the prompt of each role below, custom ones included, when
  // no tool server is attached. Role-specific blocks go before or after the group, never inside
  // it.
  const std::string common =
      joined({kDecisionRecordBlock, kStackRecordBlock, kRecommendedOptionBlock,
              kWorktreeDisciplineBlock, kWhoDecidedBlock});
  // An attached tool server adds the by-reference block, and its place is directly after the
  // decision record it builds on, not at the end of the group.
  const std::string common_attached =
      joined({kDecisionRecordBlock, kDecisionRecordByReferenceBlock, kStackRecordBlock,
              kRecommendedOptionBlock, kWorktreeDisciplineBlock, kWhoDecidedBlock});
  // The inputs describe the launch and the facts hold what the database and credential store would
  // supply, so the composition can be checked here without either. Fields left out keep their
  // defaults: a lead without a deploy mode gets the local deploy text, while "web" adds no deploy
  // text. An empty milestone list adds no table.
  struct Case {
    const char* name;
    CharterInputs inputs;
    CharterFacts facts;
    std::string expected;
  } cases[] = {
      {"claude coder, nothing attached",
       {.agent_id = "claude", .role = RoleId::coder()},
       {},
       joined({kCoderCharter, capability({}), common})},
      {"gemini lead, web deploy, game, hop, tool server, both tokens",
       {.agent_id = "gemini",
        .role = RoleId::lead(),
        .project_id = "p",
        .request_hop_enabled = true,
        .tool_server_attached = true},
       {.vercel_token = true,
        .supabase_token = true,
        .deploy_mode = "web",
        .kind = "game",
        .milestones = std::vector<Milestone>{}},
       joined({gemini_lead, kPlanFormatBlock,
               capability({kVercelLine, kSupabaseLine, kMemoryBlock}), kPlanSelfEvaluationBlock,
               kQualityEscalationBlock, kSoundCraftBrief, kClarifyBeforePlanningBlock,
               kMilestoneArchitectBlock, common_attached, kRequestFollowUpBlock,
               kConsultingBlock})},
      {"codex lead, no project: local deploy text, no table",
       {.agent_id = "codex", .role = RoleId::lead()},
       {.supabase_token = true},
       joined({kLeadCharter, kPlanFormatBlock, capability({kSupabaseLine}),
               kPlanSelfEvaluationBlock, kLocalDeployText, kClarifyBeforePlanningBlock,
               kMilestoneArchitectBlock, common})},
      {"lead, single-user local project on unreal",
       {.agent_id = "claude", .role = RoleId::lead(), .project_id = "p"},
       {.deploy_mode = "local", .auth_mode = "single_user", .project_kind = "unreal"},
       joined({kLeadCharter, kPlanFormatBlock, capability({}), kPlanSelfEvaluationBlock,
               kLocalSingleUserDeployText, kUnrealProjectBlock, kClarifyBeforePlanningBlock,
               kMilestoneArchitectBlock, common})},
      {"gemini reviewer, attached, hop on",
       {.agent_id = "gemini",
        .role = RoleId::reviewer(),
        .request_hop_enabled = true,
        .tool_server_attached = true},
       {},
       joined({gemini_reviewer, capability({kMemoryBlock, kOwnOutputBlock}),
               kGoalSelfEvaluationBlock, kQualityEscalationBlock, common_attached,
               kRequestFollowUpBlock, kConsultingBlock, kVerdictLineBlock})},
      {"gemini coder gets the writer warning",
       {.agent_id = "gemini", .role = RoleId::coder()},
       {},
       joined({gemini_coder, capability({}), common})},
      {"researcher, attached: own-output block, no verdict",
       {.agent_id = "claude", .role = RoleId::researcher(), .tool_server_attached = true},
       {.vercel_token = true},
       joined({kResearcherCharter, capability({kVercelLine, kMemoryBlock, kOwnOutputBlock}),
               common_attached, kConsultingBlock})},
      {"tester, hop off, kind other than game",
       {.agent_id = "claude", .role = RoleId::tester(), .project_id = "p"},
       {.kind = "app"},
       joined({kTesterCharter, capability({}), kPhaseVerificationBlock, common,
               kTestVerdictLineBlock})},
      {"designer: coder charter, no capability block, its own blocks",
       {.agent_id = "claude",
        .role = RoleId::custom("designer"),
        .request_hop_enabled = true,
        .tool_server_attached = true},
       {.vercel_token = true},
       joined({kCoderCharter, kPresentationalScopeBlock, kQualityEscalationBlock, common_attached,
               kRequestFollowUpBlock, kConsultingBlock, kUiVerdictLineBlock})},
      {"other custom role: only the common blocks",
       {.agent_id = "claude",
        .role = RoleId::custom("writer"),
        .request_hop_enabled = true,
        .tool_server_attached = true},
       {},
       joined({kCoderCharter, common_attached})},
      {"override on gemini: no preamble, no warning, lead still gets the plan format",
       {.agent_id = "gemini", .role = RoleId::lead(), .charter_override = "  Plan well.  "},
       {.deploy_mode = "web"},
       joined({"  Plan well.  ", kPlanFormatBlock, capability({}), kPlanSelfEvaluationBlock,
               kClarifyBeforePlanningBlock, kMilestoneArchitectBlock, common})},
      {"blank override is ignored",
       {.agent_id = "gemini", .role = RoleId::reviewer(), .charter_override = " \n\t "},
       {},
       joined(
           {gemini_reviewer, capability({}), kGoalSelfEvaluationBlock, common, kVerdictLineBlock})},
      {"overlay comes last",
       {.agent_id = "claude", .role = RoleId::custom("writer")},
       {.overlay = "Overlay one"},
       joined({kCoderCharter, common, "Overlay one"})},
  };
  // The whole prompt is compared, not searched for parts, so order and separators count too.
  // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
  for (const auto& c : cases)
    EXPECT_EQ(compose_charter_text(c.inputs, c.facts), c.expected) << c.name;
}

// The key is derived from the id but differs from it, so "a" becomes "key-a" and a table that
// printed ids instead of keys would fail. The id is copied, not moved, because it is needed again
// for the key.
Milestone ms(std::string id, std::string title, std::string status) {
  return {id, std::move(title), "key-" + id, std::move(status)};
}

TEST(MilestoneTable, ListsBlockersAndTheNextStartableOne) {
  // Only a pending milestone can be proposed as the next one. "Levels" is active, so it is passed
  // over although nothing blocks it.
  std::vector<Milestone> board = {ms("a", "Core loop", "done"), ms("b", "Art pass", "archived"),
                                  ms("c", "Levels", "active"), ms("d", "Boss", "pending"),
                                  ms("e", "Sound", "pending")};
  // In each pair the first id waits for the second. "d" waits for "c", which is active and blocks
  // it, and for "a", which is done and does not. "e" waits for "b", which is archived, and for
  // "zz", which is not on the board; neither blocks, so "Sound" is the one to start.
  std::vector<MilestoneDependency> deps = {{"d", "c"}, {"d", "a"}, {"e", "b"}, {"e", "zz"}};
  EXPECT_EQ(milestone_table(board, deps),
            std::string(kMilestoneTableHeading) +
                "\n- Core loop [key-a] status=done"
                "\n- Art pass [key-b] status=archived"
                "\n- Levels [key-c] status=active"
                "\n- Boss [key-d] status=pending (blocked by: Levels)"
                "\n- Sound [key-e] status=pending"
                "\nNext startable (dependency-aware recommendation): Sound [key-e].");
  // Without "e" the only pending milestone left is "d", still blocked by "c", so the closing line
  // has nothing to recommend. The dependencies still name "e", and such leftover pairs must do no
  // harm.
  board.pop_back();
  EXPECT_TRUE(milestone_table(board, deps)
                  .ends_with("\nNext startable: none (no pending milestone is currently "
                             "unblocked)."));
  // An empty board gives an empty string, without even the heading, so there is no block to add to
  // the prompt.
  EXPECT_EQ(milestone_table({}, {}), "");
}

TEST(MilestoneTable, ShortensTitlesAndListsTwelve) {
  std::vector<Milestone> board;
  // The accented letter is character 60 and takes two bytes, so the title has 61 characters in 62
  // bytes. A limit counted in bytes would cut that letter in half; counted in characters, it keeps
  // the letter and drops only the "z".
  const std::string long_title = std::string(59, 'x') + "\xC3\xA9" + "z";  // 61 characters
  board.push_back(ms("m0", long_title, "pending"));
  // Twelve more make a board of thirteen. They are active, so m0 remains the only candidate for
  // the closing line.
  for (int i = 1; i < 13; ++i) board.push_back(ms("m" + std::to_string(i), "T", "active"));
  const std::string table = milestone_table(board, {});
  EXPECT_NE(table.find("\n- " + std::string(59, 'x') + "\xC3\xA9... [key-m0] status=pending"),
            std::string::npos);
  // m11 is the twelfth entry and the last one shown; m12 is the thirteenth and is only counted, 13
  // - 12 = 1, in the line about the rest.
  EXPECT_NE(table.find("[key-m11]"), std::string::npos);
  EXPECT_EQ(table.find("[key-m12]"), std::string::npos);
  // The count line comes before the recommendation, and the recommendation uses the shortened
  // title as well.
  EXPECT_NE(table.find("\n- ... and 1 more milestone(s) not shown (list truncated).\nNext "
                       "startable (dependency-aware recommendation): " +
                       std::string(59, 'x') + "\xC3\xA9... [key-m0]."),
            std::string::npos);
  // Exactly 60 characters is still within the limit: the key follows the title directly, with no
  // dots between them.
  board[0].title = std::string(60, 'y');
  EXPECT_NE(milestone_table(board, {}).find("\n- " + std::string(60, 'y') + " [key-m0]"),
            std::string::npos);
}

TEST(MilestoneTable, CutAtSixteenHundredBytesOnACharacterBoundary) {
  // Heading (196) + "\n- T [" (6) + key + "] status=done" (13) + the none line (68).
  auto table_with_key = [](std::string key) {
    // A single finished milestone always ends in the line that says none is startable, so the key
    // is the only part whose length varies. The test can then set the total size to the byte.
    return milestone_table({{"a", "T", std::move(key), "done"}}, {});
  };
  // The fixed parts come to 196 + 6 + 13 + 68 = 283 bytes, and 283 + 1317 = 1600. The limit is
  // inclusive, so this text stays whole and gets no note.
  const std::string exact = table_with_key(std::string(1317, 'k'));
  EXPECT_EQ(exact.size(), 1600u);
  EXPECT_FALSE(exact.ends_with("(brief truncated)"));

  // One more byte makes 1601. The cut takes off just the final full stop, and the note is then
  // added after the cut, so the result is 1618 bytes: 1600 is the limit for the kept text, not for
  // the text with its note.
  const std::string over = table_with_key(std::string(1318, 'k'));
  EXPECT_EQ(over, std::string(kMilestoneTableHeading) + "\n- T [" + std::string(1318, 'k') +
                      "] status=done\nNext startable: none (no pending milestone is currently "
                      "unblocked)\n(brief truncated)");

  // The euro sign at bytes 1599..1601 is dropped whole.
  const std::string split = table_with_key(std::string(1397, 'k') + "\xE2\x82\xAC\xE2\x82\xAC");
  // Heading and row start take 202 bytes, and 202 + 1397 = 1599, so a cut at 1600 would keep one
  // byte of the three-byte sign. It moves back to 1599 to leave valid UTF-8, and everything after
  // the key's last "k" is lost with it.
  EXPECT_EQ(split, std::string(kMilestoneTableHeading) + "\n- T [" + std::string(1397, 'k') +
                       "\n(brief truncated)");
}

// Claude receives the text itself, codex a file plus the text, and engines without a known way in
// receive no charter.
TEST(PrepareSystemPrompt, PlacementPerEngineAndTheFileReplacedByTheNextLaunch) {
  qb::test::TempDir dir;
  const CharterOptions options{.local_data_dir = dir.path()};
  // The error-or-value result is compared directly with an injection, so an error would fail this
  // line as well.
  EXPECT_EQ(prepare_system_prompt("claude", "P", "k", options), CharterInjection(Inline{"P"}));
  // Engine names are matched exactly: a capital letter, an empty name or a longer name with a
  // known beginning is not recognised.
  for (const char* other : {"Claude", "", "cursor", "gemini-cli"})
    EXPECT_EQ(prepare_system_prompt(other, "P", "k", options), CharterInjection(NoCharter{}))
        << other;
  // Neither of these two outcomes needs a file, so not even the parent folder may have been
  // created so far.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sessions"));

  const auto file = dir.path() / "sessions" / "k" / "codex-system.md";
  // The first text is longer than the second on purpose. If the next launch overwrote the file
  // without truncating it, the tail of the first would remain and the read below would show it.
  ASSERT_TRUE(prepare_system_prompt("codex", "first, and longer", "k", options));
  EXPECT_EQ(prepare_system_prompt("codex", "second", "k", options),
            CharterInjection(CodexFile{"second", file}));
  EXPECT_EQ(read_file(file), "second");

  qb::test::TempDir blocked;
  // A regular file now holds the name of the folder that has to be created, which makes creating
  // the session folder fail.
  std::ofstream(blocked.path() / "sessions") << "not a folder";
  // At this level the failure is returned to the caller as an error. Turning it into a session
  // without a charter happens one level up, in prepare_role_charter.
  auto failed = prepare_system_prompt("gemini", "P", "k", {.local_data_dir = blocked.path()});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("create_dir_all ")) << failed.error().message();
}

// Runs the charter preparation against a real database file, credential store and session folder,
// all inside one temporary folder per test. The database must be migrated and the registry placed
// in the application state before prepare() is called, because the request carries only ids and
// the project's settings are looked up through that state.
class RolePromptDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works on a half-built
    // schema.
    ASSERT_TRUE(db::migrate_database(path_));
    // The pool is found by this key through the registry, and the registry through the application
    // state; both steps are needed before a lookup can succeed.
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(app_->put(registry_));
    exec("INSERT INTO projects (id, path, name) VALUES ('p1', '/tmp/p1', 'P')");
  }
  // A fatal assertion in a helper leaves only the helper. After a failed statement the calling
  // test goes on, so the first failure reported, which prints its SQL, is the one to look at.
  void exec(const std::string& sql) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) { return c.exec(sql); })) << sql;
  }
  // The data folder is set here, over whatever the request holds, so session files land in the
  // temporary folder. block_on waits for the asynchronous preparation, and the tests can look at
  // files and logs right after the call.
  CharterInjection prepare(CharterRequest request) {
    request.options.local_data_dir = data_;
    return rt::block_on(prepare_role_charter(app_, std::move(request)));
  }

  // Declared first because the paths below are built from it, and destroyed last, after the pool
  // on the database file is gone. Moving it down would break both.
  qb::test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillbark.db";
  std::filesystem::path data_ = dir_ / "data";
  // Sends the credential store to a file in this test's folder, so a token saved by one test does
  // not add a capability line in another.
  qb::test::ScopedEnv store_{platform::kTestCredentialStoreVar.data(),
                         (dir_ / "secrets.json").string()};
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 2}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<ManagedState> app_ = std::make_shared<ManagedState>();
};

TEST_F(RolePromptDb, LeadOnClaudeReadsTheProjectBoardAndCredentials) {
  // Only this token is stored, so the expected capability block has the vercel line and no
  // supabase line.
  ASSERT_TRUE(platform::keychain_set_verified("vercel-token", "v-secret"));
  // The lead's override is only spaces and must count as absent, so the built-in lead charter is
  // expected below, while the coder's override is real text. The "game" kind brings in the sound
  // craft brief.
  exec(
      "UPDATE projects SET deploy_mode = 'web', kind = 'game', "
      "role_charters_json = '{\"lead\":\"   \",\"coder\":\"Own coder charter\"}' WHERE id = 'p1'");
  // The keys are plain words here, not derived from the ids, because the table prints stable_key
  // in its brackets.
  exec(
      "INSERT INTO milestones (id, project_id, title, status, sort_order, stable_key) VALUES "
      "('m1', 'p1', 'First', 'active', 0, 'first'), ('m2', 'p1', 'Second', 'pending', 1, "
      "'second')");
  exec(
      "INSERT INTO milestone_dependencies (milestone_id, depends_on_milestone_id) VALUES "
      "('m2', 'm1')");
  // The request has no field set for the hop. That setting is read from the project's handoff
  // rules.
  auto injection = prepare({.agent_id = "claude",
                            .role_id_text = "lead",
                            .project_id = "p1",
                            .tool_server_attached = true,
                            .session_id = "s-1"});
  // "First" is active, not done, so it blocks "Second", and no pending milestone is left to start.
  const std::string table = std::string(kMilestoneTableHeading) +
                            "\n- First [first] status=active"
                            "\n- Second [second] status=pending (blocked by: First)"
                            "\nNext startable: none (no pending milestone is currently unblocked).";
  // An empty rules object leaves the request hop on.
  EXPECT_EQ(
      injection,
      CharterInjection(Inline{joined(
          {kLeadCharter, kPlanFormatBlock, capability({kVercelLine, kMemoryBlock}),
           kPlanSelfEvaluationBlock, kQualityEscalationBlock, kSoundCraftBrief,
           kClarifyBeforePlanningBlock, table, kMilestoneArchitectBlock, kDecisionRecordBlock,
           kDecisionRecordByReferenceBlock, kStackRecordBlock, kRecommendedOptionBlock,
           kWorktreeDisciplineBlock, kWhoDecidedBlock, kRequestFollowUpBlock, kConsultingBlock})}));

  // The project's own coder charter replaces the built-in one; the seat suffix is cut
  // for the role but the override is keyed by the text as received.
  exec("UPDATE projects SET handoff_rules_json = '{\"request_hop\":false}' WHERE id = 'p1'");
  // The board has milestones, yet the coder's prompt has no table: that belongs to the lead. With
  // no tool server attached and the hop switched off, the memory, by-reference, follow-up,
  // consulting and quality escalation blocks are absent too.
  auto coder = prepare(
      {.agent_id = "claude", .role_id_text = "coder", .project_id = "p1", .session_id = "s-2"});
  EXPECT_EQ(coder, CharterInjection(Inline{
                       joined({"Own coder charter", capability({kVercelLine}), kSoundCraftBrief,
                               kDecisionRecordBlock, kStackRecordBlock, kRecommendedOptionBlock,
                               kWorktreeDisciplineBlock, kWhoDecidedBlock})}));
  auto suffixed = prepare(
      {.agent_id = "cursor", .role_id_text = "coder:2", .project_id = "p1", .session_id = "s-3"});
  EXPECT_EQ(suffixed, CharterInjection(NoCharter{}));
}

TEST_F(RolePromptDb, CodexAndGeminiGetTheirFilesOtherEnginesNothing) {
  // No project is given, so the prompt must be composed from role, engine and credentials alone.
  auto codex = prepare({.agent_id = "codex", .role_id_text = "tester", .session_id = "s-codex"});
  const auto* instructions = std::get_if<CodexFile>(&codex);
  ASSERT_NE(instructions, nullptr);
  EXPECT_EQ(instructions->path, data_ / "sessions" / "s-codex" / "codex-system.md");
  // The codex injection carries the text as well as the path, and the two must agree.
  EXPECT_EQ(read_file(instructions->path), instructions->text);
  EXPECT_TRUE(instructions->text.starts_with(kTesterCharter));

  auto gemini = prepare({.agent_id = "gemini", .role_id_text = "coder", .session_id = "s-gem"});
  const auto* file = std::get_if<GeminiFile>(&gemini);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->path, data_ / "sessions" / "s-gem" / "gemini-system.md");
  EXPECT_TRUE(read_file(file->path)
                  .starts_with(std::string(kGeminiPreamble) + "\n\n" + std::string(kCoderCharter) +
                               std::string(kGeminiWriterWarning)));
  // launch_charter turns the injection into the form the launch takes; for a file that is its
  // path, and the text stays on disk.
  const Charter charter = launch_charter(gemini);
  ASSERT_TRUE(std::holds_alternative<CharterFile>(charter));
  EXPECT_EQ(std::get<CharterFile>(charter).path, file->path);

  for (const char* agent :
       {"cursor", "droid", "copilot", "muse", "anthropic-compat", "openai-compat"})
    EXPECT_EQ(prepare({.agent_id = agent, .role_id_text = "coder", .session_id = "s-x"}),
              CharterInjection(NoCharter{}))
        << agent;
  // Claude would accept a prompt, but without a role text there is none to compose.
  EXPECT_EQ(prepare({.agent_id = "claude", .session_id = "s-norole"}),
            CharterInjection(NoCharter{}));
}

TEST_F(RolePromptDb, OverlaysOfTheAgentJoinInInstallationOrder) {
  // Rows 1 and 2 are the usable ones: an empty agent or a NULL role applies to any. Row 2 was
  // installed at 10 and row 1 at 20, the reverse of their ids, so "One" before "Two" shows that
  // the time decides. The others drop out by agent (3), role (4), no overlay in the manifest (5),
  // a duplicate key (6) and kind (7). The unknown key "x" does not disqualify row 2.
  exec(
      "INSERT INTO plugin_installs (id, agent_id, plugin_id, command, installed_at, "
      "manifest_json, kind, role_id) VALUES "
      "('1', 'claude', 'second', '', 20, '{\"system_prompt_overlay\":\"Two\"}', "
      "'system_prompt_overlay', NULL), "
      "('2', '', 'first', '', 10, '{\"system_prompt_overlay\":\"One\",\"x\":1}', "
      "'system_prompt_overlay', 'coder'), "
      "('3', 'codex', 'other-agent', '', 5, '{\"system_prompt_overlay\":\"Codex\"}', "
      "'system_prompt_overlay', NULL), "
      "('4', 'claude', 'other-role', '', 6, '{\"system_prompt_overlay\":\"Lead\"}', "
      "'system_prompt_overlay', 'lead'), "
      "('5', 'claude', 'no-overlay', '', 7, '{\"name\":\"n\"}', 'system_prompt_overlay', NULL), "
      "('6', 'claude', 'broken', '', 8, '{\"system_prompt_overlay\":\"a\",\"system_prompt_overlay\""
      ":\"b\"}', 'system_prompt_overlay', NULL), "
      "('7', 'claude', 'mcp', '', 9, '{\"system_prompt_overlay\":\"Mcp\"}', 'mcp_server', NULL)");
  // The skipped plugin is reported on stderr, so the capture has to start before the call. It is
  // ended straight afterwards, ahead of the assertions, so an early return cannot leave it
  // running.
  testing::internal::CaptureStderr();
  auto injection = prepare({.agent_id = "claude", .role_id_text = "coder", .session_id = "s-o"});
  const std::string err = testing::internal::GetCapturedStderr();
  const auto* text = std::get_if<Inline>(&injection);
  ASSERT_NE(text, nullptr);
  // Tying the overlays to the last common block shows that nothing from the five dropped rows
  // slipped in before, between or after them.
  EXPECT_TRUE(text->text.ends_with(std::string(kWhoDecidedBlock) + std::string(kBlockSeparator) +
                                   "One" + std::string(kBlockSeparator) + "Two"));
  // The match stops at the colon, since the reason that follows is the JSON reader's own wording.
  EXPECT_NE(err.find("build_overlay_injection: skip plugin 'broken' — manifest_json deserialize "
                     "failed: "),
            std::string::npos)
      << err;
}

TEST_F(RolePromptDb, AFailedFileWriteStartsTheSessionWithoutACharter) {
  // A folder with the name of the prompt file lets the session folder be created but makes the
  // file impossible to write.
  std::filesystem::create_directories(data_ / "sessions" / "s-bad" / "gemini-system.md");
  qb::test::LogCapture logs;
  auto injection = prepare({.agent_id = "gemini", .role_id_text = "lead", .session_id = "s-bad"});
  EXPECT_EQ(injection, CharterInjection(NoCharter{}));
  // A missing charter must not stop the session, so the log line is the only trace of the failure
  // and is checked for that reason.
  EXPECT_NE(logs.text().find("start_agent_session_inner: charter compose failed — spawning "
                             "without charter (additive)"),
            std::string::npos);
}

TEST_F(RolePromptDb, NoRegistryMeansNoCharter) {
  // This state holds no registry, so the project's settings and overlays cannot be read. The
  // function is called directly because prepare() would pass the fixture's complete state. Claude
  // and coder normally give an inline prompt, so the missing registry is what makes the
  // difference.
  auto bare = std::make_shared<ManagedState>();
  auto injection = rt::block_on(prepare_role_charter(
      bare,
      {.agent_id = "claude", .role_id_text = "coder", .project_id = "p1", .session_id = "s"}));
  EXPECT_EQ(injection, CharterInjection(NoCharter{}));
}

}  // namespace
}  // namespace qb::agents::prompts
