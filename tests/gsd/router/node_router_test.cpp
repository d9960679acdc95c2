/*
 * Runs NodeRouterRunner against a real Node process and the fixture kit, and checks the answers
 * and the exact error sentences. A scenario written before a call replaces the kit's answer to the
 * command line used as its key, and the call log shows whether a script ran. The functions that
 * resolve file references, decode the manager answer, fingerprint config files and parse the
 * backlog command are called directly, on text or temporary folders. Tests on the shared fixture
 * are skipped where the pinned Node is not installed.
 */
#include "gsd/router/node_router.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "router_env.h"

namespace qb::gsd {
namespace {

using namespace std::chrono_literals;
using test::RouterEnv;
using test::write_file;
namespace fs = std::filesystem;

// When node24 is missing, GTEST_SKIP returns from SetUp and gtest does not run the test body, so
// the bodies may count on a linked Node.
class NodeRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = test::test_node("node24");
    if (!node) GTEST_SKIP() << "the pinned test Node node24 is not installed";
    env_.use_node(*node);
  }
  NodeRouterRunner router(std::shared_ptr<rt::CancelToken> cancel = nullptr) {
    return NodeRouterRunner(env_.kit(), std::move(cancel));
  }
  RouterEnv env_;
};

TEST_F(NodeRouterTest, NodeOlderThan24IsNamedBeforeAnyScriptIsLookedFor) {
  QB_REQUIRE_TEST_NODE(node22, "node22");
  env_.use_node(node22);
  const std::string want =
      "GSD needs Node.js 24 or later to name the next step; this machine has v22.24.0";
  // Even a kit folder without scripts gives the Node sentence first.
  NodeRouterRunner missing(env_.root() / "no-kit");
  EXPECT_EQ(missing.init_manager(env_.project(), "claude").error(), want);
  NodeRouterRunner r = router();
  EXPECT_EQ(r.active_hooks(env_.project(), "plan:pre", "claude").error(), want);
  EXPECT_EQ(r.format_slash("plan-phase 3", "claude").error(), want);
  EXPECT_EQ(r.resolved_config(env_.project(), "claude").error(), want);
  // An empty log shows that the version check stopped the calls before a kit script could record
  // one.
  EXPECT_EQ(env_.calls(), "");
}

TEST_F(NodeRouterTest, FailedRunsBecomeOneSentence) {
  struct Case {
    std::string answer;
    std::string want;
  };
  // Without stderr the sentence falls back to the exit status. With stderr its trimmed text is
  // used instead, so exit 2 leaves no number behind. The last size is one byte over the cap of 16
  // * 1024 * 1024 = 16777216, which itself still passes below.
  const std::vector<Case> cases{
      {R"({"exit":1})", "GSD stopped with status Some(1)"},
      {R"({"exit":2,"stderr":"  the roadmap is broken \n"})", "GSD stopped: the roadmap is broken"},
      {R"({"size":16777217})",
       "GSD answered with more than 16777216 bytes, which Quillbark refuses to cut short"},
  };
  for (const Case& c : cases) {
    env_.scenario(R"({"config-get workflow.code_review":)" + c.answer + "}");
    auto got = router().config_get(env_.project(), "workflow.code_review", "claude");
    ASSERT_FALSE(got) << c.answer;
    EXPECT_EQ(got.error(), c.want);
  }
  env_.scenario(R"({"config-get workflow.code_review":{"size":16777216}})");
  auto whole = router().config_get(env_.project(), "workflow.code_review", "claude");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->size(), 16777216u);
}

// Looks for the marker as a plain substring of the command lines under /proc. If /proc cannot be
// opened, the iterator's error code form yields an empty range and the answer is false.
bool process_with_marker(std::string_view marker) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    // A process may end while it is read.
    try {
      std::string cmdline = test::read_file(entry.path() / "cmdline");
      if (cmdline.find(marker) != std::string::npos) return true;
    } catch (const std::exception&) {
    }
  }
  return false;
}

TEST_F(NodeRouterTest, CancelKillsTheKitAndWhatItStartedWithin100Ms) {
  // The kit waits on a child of its own, which must go with it.
  env_.scenario(R"({"init manager --raw":{"sleep":31.7}})");
  auto cancel = std::make_shared<rt::CancelToken>();
  std::chrono::steady_clock::time_point cancelled_at;
  // Waits until the child shows up in /proc, so the cancel meets a running process tree and not
  // one still starting. The marker 31700 is the 31.7 second sleep in milliseconds.
  std::thread canceller([&] {
    while (!process_with_marker("31700")) std::this_thread::sleep_for(10ms);
    cancelled_at = std::chrono::steady_clock::now();
    cancel->cancel();
  });
  auto got = router(cancel).init_manager(env_.project(), "claude");
  // Measured before the join, so waiting for the thread does not count towards the 100 ms.
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the GSD check was cancelled");
  EXPECT_LT(took, 100ms);
  // The sleep would still have about half a minute to run, so a missing marker means the child was
  // killed and did not end by itself.
  EXPECT_FALSE(process_with_marker("31700"));
}

TEST_F(NodeRouterTest, FileReferencesAreReadOnlyFromOurOwnTempGsdFolder) {
  const fs::path temp = env_.root() / "tmp";
  const fs::path gsd = temp / "gsd";
  fs::create_directories(gsd);
  // create_directories leaves the mode to the umask. Setting exactly 0700 makes the cases below
  // fail for their own reason and not for the folder's mode.
  fs::permissions(gsd, fs::perms::owner_all, fs::perm_options::replace);
  write_file(gsd / "gsd-17.json", R"({"ok":true})");
  write_file(env_.root() / "gsd-18.json", "{}");
  fs::create_symlink(env_.root() / "gsd-18.json", gsd / "gsd-19.json");
  fs::create_directories(gsd / "sub");
  write_file(gsd / "sub" / "gsd-20.json", "{}");
  const std::string prefix = "refused a router file reference: ";
  struct Case {
    std::string answer, want;
  };
  // Text without the @file: prefix comes back unchanged. The '..' case is refused although
  // sub/../gsd-17.json leads to the good file. answer.json does not exist and still gets the name
  // error, so the name is checked before the file is resolved. gsd-20.json lies one level too
  // deep.
  const std::vector<Case> cases{
      {"not a reference", "not a reference"},
      {"@file:" + (gsd / "gsd-17.json").string(), R"({"ok":true})"},
      {"@file:  ", prefix + "it names no file"},
      {"@file:" + (gsd / "sub" / ".." / "gsd-17.json").string(),
       prefix + "the path escapes through '..'"},
      {"@file:" + (gsd / "answer.json").string(),
       prefix + "the file name is not gsd-<digits>.json"},
      {"@file:" + (gsd / "gsd-99.json").string(), prefix + "the file cannot be resolved"},
      {"@file:" + (env_.root() / "gsd-18.json").string(),
       prefix + "the file is not directly inside the temp gsd folder"},
      {"@file:" + (gsd / "gsd-19.json").string(),
       prefix + "the file is not directly inside the temp gsd folder"},
      {"@file:" + (gsd / "sub" / "gsd-20.json").string(),
       prefix + "the file is not directly inside the temp gsd folder"},
  };
  for (const Case& c : cases) {
    auto got = resolve_router_file_reference(c.answer, temp);
    EXPECT_EQ(got ? *got : got.error(), c.want) << c.answer;
  }
  EXPECT_EQ(resolve_router_file_reference("@file:/x/gsd-1.json", env_.root() / "none").error(),
            prefix + "the file cannot be resolved");
  // A gsd folder others may write to, or another user's, could hold a planted answer.
  const std::string ours = "@file:" + (gsd / "gsd-17.json").string();
  fs::permissions(gsd, fs::perms::all, fs::perm_options::replace);
  EXPECT_EQ(resolve_router_file_reference(ours, temp).error(),
            prefix + "the temp gsd folder is not Quillbark's own");
  // Back to 0700, so that the next refusal can come only from the changed owner.
  fs::permissions(gsd, fs::perms::owner_all, fs::perm_options::replace);
  // Giving a folder to another user needs root. Root can still read the file, which leaves the
  // owner check as the reason for the refusal.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(gsd.c_str(), 65534, 65534), 0);
    EXPECT_EQ(resolve_router_file_reference(ours, temp).error(),
              prefix + "the temp gsd folder is not Quillbark's own");
  }
}

TEST_F(NodeRouterTest, TheKitsFileAnswersAreTakenUpToTheCapFromItsPrivateTempFolder) {
  // The answer now arrives through a file and not on stdout, and the same inclusive cap applies to
  // it.
  env_.scenario(R"({"config-get workflow.code_review":{"file":"","fileSize":16777216}})");
  auto whole = router().config_get(env_.project(), "workflow.code_review", "claude");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->size(), 16777216u);
  struct stat st {};
  ASSERT_EQ(::stat(env_.child_temp().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  env_.scenario(R"({"config-get workflow.code_review":{"file":"","fileSize":16777217}})");
  EXPECT_EQ(router().config_get(env_.project(), "workflow.code_review", "claude").error(),
            "refused a router file reference: the file is larger than 16777216 bytes");
  // A reference to the shared temporary folder is not followed.
  env_.scenario(R"({"config-get workflow.code_review":{"file":"{}","ref":"/tmp/gsd/gsd-1.json"}})");
  auto shared = router().config_get(env_.project(), "workflow.code_review", "claude");
  ASSERT_FALSE(shared);
  // Only the prefix is compared because the rest depends on the machine: a missing file cannot be
  // resolved, while an existing one lies outside the allowed folder.
  EXPECT_TRUE(shared.error().starts_with("refused a router file reference: ")) << shared.error();
}

TEST(ManagerAnswerDecode, ConvertsLooseKitValuesAndRefusesWhatCannotBeRead) {
  // Loose values do not fail the answer: -1, the string "2" and 1.5 give no count, "true" as a
  // string leaves is_active false, and "yes" leaves deps_satisfied unset. Numeric phase ids become
  // text, names are trimmed, blank dep_phases entries are dropped and the unknown key extra is
  // ignored. 4294967295 is kept as the largest value a 32-bit count can hold.
  auto a = decode_manager_answer(R"({
    "phases": [
      {"number": 3, "disk_status": "partial", "plan_count": -1, "summary_count": "2",
       "is_active": "true", "has_context": true, "name": "  Core  ", "dep_phases": [1, " ", "2"],
       "deps_satisfied": "yes", "extra": {}},
      {"number": 2.1, "plan_count": 4294967295, "summary_count": 1.5}
    ],
    "recommended_actions": [{"phase": 3, "phase_name": " Core ", "action": "execute",
                             "command": "/gsd-execute-phase 3"}],
    "all_complete": false, "milestone_version": " v1.2 ", "milestone_name": ""
  })");
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ(a->phases.size(), 2u);
  const ManagerPhase& p = a->phases[0];
  EXPECT_EQ(p.number, "3");
  EXPECT_EQ(p.plan_count, std::nullopt);
  EXPECT_EQ(p.summary_count, std::nullopt);
  EXPECT_FALSE(p.is_active);
  EXPECT_TRUE(p.has_context);
  EXPECT_EQ(p.name, "Core");
  EXPECT_EQ(p.dep_phases, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(p.deps_satisfied, std::nullopt);
  EXPECT_EQ(a->phases[1].number, "2.1");
  EXPECT_EQ(a->phases[1].disk_status, "");
  EXPECT_EQ(a->phases[1].plan_count, 4294967295u);
  EXPECT_EQ(a->phases[1].summary_count, std::nullopt);
  EXPECT_EQ(a->actions[0].phase, "3");
  EXPECT_EQ(a->actions[0].phase_name, "Core");
  EXPECT_EQ(a->milestone_version, "v1.2");
  EXPECT_EQ(a->milestone_name, std::nullopt);

  // Here one bad field loses the whole answer: a null disk_status (a missing one reads as empty
  // text above), a phase_complete that is no boolean, a key given twice, or a numeric command.
  for (std::string_view bad : {R"({"phases":[{"number":1,"disk_status":null}]})",
                               R"({"phases":[{"number":1,"phase_complete":"yes"}]})",
                               R"({"all_complete":true,"all_complete":false})", "not json",
                               R"({"recommended_actions":[{"phase":1,"command":7}]})"})
    EXPECT_EQ(decode_manager_answer(bad).error(),
              "GSD answered with text that is not the expected JSON")
        << bad;
}

TEST_F(NodeRouterTest, RefusedInputsStartNothing) {
  NodeRouterRunner r = router();
  const fs::path p = env_.project();
  EXPECT_EQ(r.active_hooks(p, "Plan:pre", "claude").error(),
            "refused a hook event name with an unexpected character");
  // The letter is an allowed one, so it is the length of 33 that is refused, under the same
  // sentence as a bad character.
  EXPECT_EQ(r.active_hooks(p, std::string(33, 'a'), "claude").error(),
            "refused a hook event name with an unexpected character");
  EXPECT_EQ(r.ui_plan_gate(p, ".3", "claude").error(),
            "refused a phase id with an unexpected character");
  EXPECT_EQ(r.plan_phase_info(p, std::string(33, '1'), "claude").error(),
            "refused a phase id with an unexpected character");
  // phase_remove takes a narrower form than ui_plan_gate, which accepts 03.1-A_b: digits and dots
  // only, with no empty part between the dots.
  EXPECT_EQ(r.phase_remove(p, "3..1", "claude").error(),
            "refused a phase id that is not dotted digits");
  EXPECT_EQ(r.config_set(p, "workflow.use_worktrees", true, "claude").error(),
            "refused a GSD config key Quillbark does not read or change");
  EXPECT_EQ(r.config_get(p, "WORKFLOW.CODE_REVIEW", "claude").error(),
            "refused a GSD config key Quillbark does not read or change");
  const std::string commit_refusal =
      "refused a commit message that is empty, too long or holds a control character";
  EXPECT_EQ(r.commit(p, std::string(121, 'm'), {".planning/a.md"}, {}, "claude").error(),
            commit_refusal);
  EXPECT_EQ(r.commit(p, "a\tb", {".planning/a.md"}, {}, "claude").error(), commit_refusal);
  EXPECT_EQ(r.commit(p, "m", {}, {".planning/a.md"}, "claude").error(),
            "refused a commit with no file list");
  // Covers a missing name, empty, '.' and '..' parts, a colon, an absolute path, a path outside
  // .planning and a backslash. The last path has 10 + 391 = 401 characters and fails on length
  // alone.
  for (const std::string& path : std::vector<std::string>{
           ".planning/", ".planning//a", ".planning/./a", ".planning/../a", ".planning/a:b",
           "/etc/passwd", "src/a", ".planning\\a", ".planning/" + std::string(391, 'a')})
    EXPECT_EQ(r.commit(p, "m", {path}, {}, "claude").error(),
              "refused a commit path that is not a relative path under .planning/")
        << path;
  EXPECT_EQ(r.commit(p, "m", {".planning/a"}, {".planning/a"}, "claude").error(),
            "refused a commit path that is in both lists");
  EXPECT_EQ(env_.calls(), "");
}

// Apart from one scenario the answers come from the fixture kit itself, and the steps build on
// each other. The phase is removed last because earlier calls need its folder and the roadmap.
TEST_F(NodeRouterTest, QuestionsAndSettingsGoThroughTheKit) {
  NodeRouterRunner r = router();
  const fs::path p = env_.project();
  env_.planning("ROADMAP.md", "# Roadmap\n\n## Phase 3: Core\n");
  env_.planning("phases/03-core/03-01-PLAN.md", "plan");
  EXPECT_EQ(r.format_slash("plan-phase 3", "claude").value(), "/gsd-plan-phase 3");
  EXPECT_EQ(r.format_slash("plan-phase 3", "copilot").value(), "/gsd:plan-phase 3");
  EXPECT_TRUE(r.active_hooks(p, "execute:post", "claude").value().empty());
  auto gate = r.ui_plan_gate(p, "03.1-A_b", "claude");
  ASSERT_TRUE(gate) << gate.error();
  EXPECT_FALSE(gate->block);
  auto info = r.plan_phase_info(p, "3", "claude");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->phase_dir, ".planning/phases/03-core");
  EXPECT_EQ(info->padded_phase, "03");

  // A key that was not set is an error from the kit and not false. Only after config_set does the
  // read give the text true.
  EXPECT_EQ(r.config_get(p, "workflow.code_review", "claude").error(),
            "GSD stopped: Error: Key not found: workflow.code_review");
  ASSERT_TRUE(r.config_set(p, "workflow.code_review", true, "claude"));
  EXPECT_EQ(r.config_get(p, "workflow.code_review", "claude").value(), "true");
  auto mode = r.auto_mode(p, "claude");
  ASSERT_TRUE(mode) << mode.error();
  EXPECT_FALSE(mode->auto_advance);

  // A config that cannot be parsed must not pass for auto-advance being off, so the call fails.
  env_.planning("config.json", "{broken");
  EXPECT_EQ(r.resolved_config(p, "claude").error(),
            "GSD cannot read .planning/config.json (config_unparseable), so Quillbark cannot "
            "tell whether GSD auto-advance is on");
  env_.planning("config.json", R"({"workflow":{"auto_advance":true}})");
  auto resolved = r.resolved_config(p, "claude");
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_TRUE(resolved->auto_advance);
  EXPECT_FALSE(resolved->auto_chain_active);

  // block is the string "true" here and not a boolean, and it is refused, not converted.
  env_.scenario(R"({"check ui-plan-gate 3 --raw":{"stdout":"{\"block\":\"true\"}"}})");
  EXPECT_EQ(r.ui_plan_gate(p, "3", "claude").error(), "GSD's UI gate answer has no block value");

  ASSERT_EQ(test::sh("cd '" + p.string() +
                     "' && git init -q && git -c user.name=t -c user.email=t@t commit -q "
                     "--allow-empty -m init"),
            0);
  // The -c identity above lasted for one git command, so it is stored in the repository for the
  // commit that r.commit makes.
  ASSERT_EQ(test::sh("cd '" + p.string() +
                     "' && git config user.name t && git config "
                     "user.email t@t"),
            0);
  auto committed = r.commit(p, "docs: plan phase 3", {".planning/ROADMAP.md"}, {}, "claude");
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_TRUE(committed->committed);
  EXPECT_TRUE(committed->hash.has_value());
  auto removed = r.phase_remove(p, "3", "claude");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->removed, "3");
  EXPECT_EQ(removed->directory_deleted, "03-core");
}

TEST(PlanningConfigFingerprint, CoversConfigFilesUpToThreeLevelsBelowPlanning) {
  qb::test::TempDir dir;
  const fs::path planning = dir / ".planning";
  write_file(planning / "CONFIG.JSON", "a");
  write_file(planning / "phases/03-x/config.json", "b");
  // a/b/c is three folders below .planning and still counts; d is the fourth and does not.
  write_file(planning / "a/b/c/config.json", "c");
  write_file(planning / "a/b/c/d/config.json", "d");
  write_file(planning / "notes.json", "e");
  // If links were followed, link/b/c/config.json would turn up as an extra name.
  fs::create_symlink(planning / "a", planning / "link");
  auto f = planning_config_fingerprint(planning);
  ASSERT_TRUE(f) << f.error();
  std::vector<std::string> names;
  for (const auto& [name, _] : *f) names.push_back(name);
  // File names match without regard to case but keep their spelling, and the capital C sorts
  // before the lower-case a.
  EXPECT_EQ(names, (std::vector<std::string>{".planning/CONFIG.JSON", ".planning/a/b/c/config.json",
                                             ".planning/phases/03-x/config.json"}));
  EXPECT_EQ(f->at(".planning/CONFIG.JSON"),
            "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
}

TEST(BacklogMoveStep, RecognisesOnlyTheStudiosOwnCaptureCommand) {
  // Letter case, the leading slash and the choice of : or - after gsd may vary. The title is read
  // back from the quotes and the number from the note.
  const std::string good = "/GSD:capture --backlog \"Boss fight\" " + backlog_move_step_note("12");
  EXPECT_EQ(parse_backlog_move_step(good), (BacklogMoveStep{"Boss fight", "12"}));
  EXPECT_EQ(parse_backlog_move_step("gsd-capture --backlog \"A\" " + backlog_move_step_note("7")),
            (BacklogMoveStep{"A", "7"}));
  // One fault each: a number with a leading zero, a backtick in the title, a title starting with a
  // space, text after the note, and a space where the separator after gsd belongs.
  for (const std::string& bad : std::vector<std::string>{
           "/gsd-capture --backlog \"Boss fight\" " + backlog_move_step_note("012"),
           "/gsd-capture --backlog \"Boss `x`\" " + backlog_move_step_note("12"),
           "/gsd-capture --backlog \" Boss\" " + backlog_move_step_note("12"),
           "/gsd-capture --backlog \"Boss\" " + backlog_move_step_note("12") + " more",
           "/gsd capture --backlog \"Boss\" " + backlog_move_step_note("12")})
    EXPECT_EQ(parse_backlog_move_step(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace qb::gsd
