#include "board/digest/graduate_drain.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "board/course_fixture.h"
#include "board/digest/digest_store.h"
#include "board/digest/graduate_scan.h"

namespace qb::state_digest {
namespace {

using course::GraduateJob;
using course::GraduateTrigger;

TEST(DigestSecretFilter, RefusesTextsThatLookLikeCredentials) {
  struct Case {
    std::string text;
    bool passes;
  };
  const Case cases[] = {
      {"", true},
      {"Plain notes about the game.", true},
      {"a task-runner", false},  // the key prefix inside a hyphenated word
      {"token ghp_abc", false},
      {"SERVICE_Role key", false},
      {"eyJhbGciOi.eyJzdWIi.sig more", false},
      {"eyJ without a dot", true},
      {"POSTGRES://user:5432@host/db", false},
      {"postgres://user@host:5432/db", false},
      {"postgres://host:5432/db", true},
      {"GITHUB_TOKEN: abc", false},
      {"openai_api_key = sk", false},
      {"API_KEY=abc\nTOKEN=abc", true},
      {"MY_TOKEN=", true},
  };
  for (const auto& c : cases) EXPECT_EQ(digest_secret_filter(c.text), c.passes) << c.text;
}

TEST(DigestMirror, RendersSectionsInTheirOrderAndShortensLongBodies) {
  auto row = [](std::string key, std::string body) {
    return DigestRow{"id", "p1", std::move(key), std::move(body), std::nullopt, false, "now"};
  };
  EXPECT_EQ(render_state_digest_md({row("current_focus", " Focus \n"), row("stack", "React"),
                                    row("open_questions", "  ")}),
            "## Stack\nReact\n\n## Current Focus\nFocus\n");
  const std::string exact(560, 'x');
  EXPECT_EQ(render_state_digest_md({row("stack", exact)}), "## Stack\n" + exact + "\n");
  EXPECT_EQ(render_state_digest_md({row("stack", exact + "y")}),
            "## Stack\n" + exact + "\xE2\x80\xA6\n");
  EXPECT_EQ(render_state_digest_md({row("stack", "One. Two " + std::string(560, 'z'))}),
            "## Stack\nOne.\xE2\x80\xA6\n");
  EXPECT_EQ(render_state_digest_md({}), "");
}

class Graduation : public course::test_support::CourseFixture {
 protected:
  void ledger(const std::string& id, const std::string& type, const std::string& at,
              const std::string& payload) {
    auto done = pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(auto s, c.prepare("INSERT INTO planning_ledger (id, project_id, event_type, "
                                         "actor, recorded_at, payload_json) VALUES (?1, 'p1', ?2, "
                                         "'system', ?3, ?4)"));
      TRY(s.bind(1, id));
      TRY(s.bind(2, type));
      TRY(s.bind(3, at));
      TRY(s.bind(4, payload));
      return s.run();
    });
    ASSERT_TRUE(done) << done.error().message();
  }
  void graduate(GraduateJob job) { run(graduate_one(std::move(job), pool_)); }
  std::string pending() {
    auto row = get_pending_internal(pool_, "p1").value();
    return row ? row->pending_diff_json : "<none>";
  }
  std::string file(const std::string& rel) {
    std::ifstream in(root("p1") / rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(Graduation, ScansTheLastFinishedPhaseTheBoardAndTheManifest) {
  ledger("old", "decision", "2026-01-01 00:00:00", R"({"decision":"Before the window"})");
  ledger("t1", "phase_transition", "2026-01-02 00:00:00", "{}");
  ledger("d1", "decision", "2026-01-02 01:00:00", R"({"decision":"Rewired the input loop"})");
  ledger("d2", "decision", "2026-01-02 02:00:00", R"({"summary":"Scores never go negative"})");
  ledger("d3", "decision", "2026-01-02 03:00:00", R"({"decision":"I'll look at the tests next"})");
  ledger("c1", "criteria_declared", "2026-01-02 04:00:00",
         R"({"phases":["A","B"],"card_count":3})");
  for (int i = 0; i < 9; ++i)
    ledger("f" + std::to_string(i), "files_changed", "2026-01-02 05:00:0" + std::to_string(i),
           R"({"files":[{"path":" src/f)" + std::to_string(i) + R"(.ts "},{"path":"src/f0.ts"}]})");
  ledger("t2", "phase_transition", "2026-01-03 00:00:00", "{}");
  ledger("late", "decision", "2026-01-04 00:00:00", R"({"decision":"After the window"})");
  set_board("p1", R"([{"name":"Core","cards":[{"status":"done","title":"Loop"},)"
                  R"({"status":"up-next","title":"Menu","role":"coder"},{"status":"blocked"}]},)"
                  R"({"cards":[{"status":"doing","title":"Audio","role":"tester"},)"
                  R"({"status":"blocked","title":"Saves"}]}])");
  std::ofstream(root("p1") / "package.json")
      << R"({"dependencies":{"React-Dom":"1","@tanstack/react-query":"5"},"devDependencies":{"vite/plugin":"1"}})";

  const auto found = graduate_deterministic_scan(pool_, "p1");
  const std::vector<DigestCandidate> expected = {
      {"current_focus", "Untitled phase\nNow: Audio on tester", {}},
      {"open_questions", "- Saves (blocked)", {}},
      {"built_wired",
       "- Rewired the input loop\n- Core: Loop\n- Changed 9 file(s) across 9 turn(s): src/f8.ts, "
       "src/f7.ts, src/f6.ts, src/f5.ts, src/f4.ts, src/f3.ts, src/f2.ts, src/f1.ts (+1 more)",
       {"d1", "f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8"}},
      {"key_decisions",
       "- Scores never go negative\n- Acceptance scope: A; B (3 cards)",
       {"d2", "c1"}},
      {"stack", "vite, @tanstack/react-query", {}},
  };
  EXPECT_EQ(found, expected);
}

// A long changed-files line is cut once, so its marker counts what it dropped.
TEST_F(Graduation, ALongChangedFilesLineIsCutOnce) {
  const std::string path = "src/" + std::string(450, 'a') + ".ts";
  ledger("f1", "files_changed", "2026-01-02 05:00:00", R"({"files":[{"path":")" + path + "\"}]}");
  const std::string line = "- Changed 1 file(s) across 1 turn(s): " + path;
  const auto found = graduate_deterministic_scan(pool_, "p1");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].section_key, "built_wired");
  EXPECT_EQ(found[0].body_md, line.substr(0, 400) + "\n[... truncated " +
                                  std::to_string(line.size() - 400) + " chars ...]");
  EXPECT_EQ(found[0].source_ledger_ids, std::vector<std::string>{"f1"});
}

TEST_F(Graduation, ProposesForACarefulProjectAndWritesForAnAutonomousOne) {
  exec("INSERT INTO project_state (project_id) VALUES ('p1')");
  set_board("p1", R"([{"name":"Core","cards":[{"status":"doing","title":"Audio"}]}])");
  ASSERT_TRUE(state_digest_upsert(pool_, "p1", "key_decisions", "Mine", std::nullopt, true));

  graduate({"p1", "Core", GraduateTrigger::PhaseEnd});
  EXPECT_EQ(
      pending(),
      R"({"version":1,"sections":[)"
      R"({"section_key":"current_focus","previous_body_md":"","proposed_body_md":"Core\nNow: Audio","source_ledger_ids":[],"status":"proposed"},)"
      R"({"section_key":"open_questions","previous_body_md":"","proposed_body_md":"","source_ledger_ids":[],"status":"proposed"}]})");
  EXPECT_EQ(count("SELECT count(*) FROM planning_ledger WHERE payload_json = "
                  "'{\"kind\":\"state_digest_graduate_proposed\",\"phase_title\":\"Core\","
                  "\"section_count\":2}'"),
            1);
  EXPECT_EQ(sink_->count("state-digest-updated"), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM state_digest WHERE section_key = 'current_focus'"), 0);

  // Nothing changed for a card change: nothing is written, recorded or sent.
  ASSERT_TRUE(
      state_digest_upsert(pool_, "p1", "current_focus", "Core\nNow: Audio", std::nullopt, false));
  ASSERT_TRUE(state_digest_upsert(pool_, "p1", "open_questions", "", std::nullopt, false));
  ASSERT_TRUE(clear_pending_internal(pool_, "p1"));
  graduate({"p1", "", GraduateTrigger::CardChange});
  EXPECT_EQ(pending(), "<none>");
  EXPECT_EQ(sink_->count("state-digest-updated"), 1u);

  exec("UPDATE project_state SET permission_level = 'autonomous' WHERE project_id = 'p1'");
  set_board("p1", R"([{"name":"Core","cards":[{"status":"blocked","title":"Audio"}]}])");
  graduate({"p1", "", GraduateTrigger::CardChange});
  EXPECT_EQ(pending(), "<none>");
  auto rows = list_internal(pool_, "p1").value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].section_key, "key_decisions");
  EXPECT_EQ(rows[0].body_md, "Mine");
  EXPECT_TRUE(rows[0].human_pinned);
  EXPECT_EQ(rows[1].body_md, "");  // no doing or up-next card left: the plan gives none
  EXPECT_EQ(rows[2].body_md, "- Audio (blocked)");
  EXPECT_EQ(file(".quillbark/state-digest.md"),
            "## Key Decisions / Invariants\nMine\n\n## Open Questions\n- Audio (blocked)\n");
  EXPECT_EQ(count("SELECT count(*) FROM planning_ledger WHERE payload_json LIKE "
                  "'%state_digest_seed_applied%'"),
            1);
  EXPECT_EQ(sink_->count("state-digest-updated"), 2u);
}

// The user's edit lands between the autonomous apply's pin check and its
// write (the trigger plays the user): the pinned text and flag stay.
TEST_F(Graduation, AnAutonomousWriteNeverOverwritesASectionPinnedMeanwhile) {
  exec("INSERT INTO project_state (project_id, permission_level) VALUES ('p1', 'autonomous')");
  exec(
      "CREATE TRIGGER user_edits BEFORE INSERT ON state_digest "
      "WHEN NEW.section_key = 'open_questions' AND NEW.human_pinned = 0 BEGIN "
      "INSERT INTO state_digest (project_id, section_key, body_md, human_pinned, updated_at) "
      "VALUES (NEW.project_id, NEW.section_key, 'Mine', 1, datetime('now')); END");
  const std::vector<PendingDigestDiffSection> sections = {
      {"open_questions", "", "- Audio (blocked)", {}, "proposed"},
      {"current_focus", "", "Core\nNow: Audio", {"l1"}, "proposed"},
  };
  ASSERT_TRUE(graduate_apply_autonomous(pool_, "p1", sections));
  auto rows = list_internal(pool_, "p1").value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].section_key, "current_focus");
  EXPECT_EQ(rows[0].body_md, "Core\nNow: Audio");
  EXPECT_EQ(rows[0].source_ledger_id, "l1");
  EXPECT_FALSE(rows[0].human_pinned);
  EXPECT_EQ(rows[1].section_key, "open_questions");
  EXPECT_EQ(rows[1].body_md, "Mine");
  EXPECT_TRUE(rows[1].human_pinned);
}

}  // namespace
}  // namespace qb::state_digest
