/*
 * Exercises undoing a recorded decision against a migrated app database and a project folder, both
 * in a temporary directory. The tests on the fixture first record a decision through
 * decide_in_project, then shift the clock, an effect's state or the decisions folder, and call
 * undo_decision. They compare its result with the effect rows, the decision log and the emitted
 * traces. The context calls back into the fixture for the time and the traces, so a test steers an
 * undo by changing fixture fields. The last test stands apart and filters log rows built in
 * memory.
 */
#include "workspace/decisions/undo.h"

#include <gtest/gtest.h>

#include "db/migrations.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"
#include "workspace/decisions/decision_files.h"
#include "workspace/decisions/decision_record.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

// Milliseconds since the Unix epoch, equal to 2025-03-04T05:06:07Z.
constexpr std::int64_t kT0 = 1741064767000;

// Member order matters: destruction runs backwards, so ctx goes first, then the connection, and
// the temporary folder holding the database last. The callbacks in ctx capture this, so ctx must
// not outlive the fixture.
struct Undo : ::testing::Test {
  test::TempDir tmp;
  db::Connection conn;
  std::int64_t now = kT0;
  int keys = 0;
  std::vector<std::string> traces;
  std::vector<boost::json::object> trace_fields;
  // Runs at each clock read: lets a test change rows between two steps of an undo.
  std::function<void()> on_clock;
  std::unique_ptr<DecideContext> ctx;

  void SetUp() override {
    // The project root lies beside app.db, not around it, and must exist before the context points
    // at it.
    fs::create_directories(tmp.path() / "game");
    auto opened = db::Connection::open_app(tmp.path() / "app.db");
    ASSERT_TRUE(opened);
    conn = std::move(*opened);
    test::migrate_to(conn, db::newest_known_migration());
    // The offsets in the tests depend on this value: an undo asked at kT0 + 9999 passes, one asked
    // at kT0 + 10000 is refused.
    set_undo_window_ms(10000);
    ctx = std::make_unique<DecideContext>(DecideContext{
        tmp.path() / "game", conn,
        [this] {
          // The hook runs before now is returned, so a hook that changes now also changes the
          // value of that same read.
          if (on_clock) on_clock();
          return now;
        },
        "careful", {}, [](const DecideInput&) { return std::optional<StoreRefusal>{}; },
        [this](std::string_view w, const boost::json::object& f) {
          // Both vectors grow together, so their last elements describe the same trace.
          traces.emplace_back(w);
          trace_fields.push_back(f);
        },
        {},
        {}, {}});
  }

  std::string key() {
    char buf[40];
    // The counter is padded to twelve digits, so the first key ends in 000000000001. The text is
    // 36 characters long and fits the buffer with its terminator.
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", ++keys);
    return buf;
  }

  // Records one decision under a fresh request key, so deciding twice on the same item gives two
  // decisions and not a repeat of the first. On failure it returns an empty id.
  std::string decide(std::string kind, std::string item = "hero") {
    DecideInput in;
    in.project_id = "p1";
    in.request_key = key();
    in.tool = "art";
    in.item = std::move(item);
    in.round = 1;
    in.kind = std::move(kind);
    in.via = "item-page";
    // Only a send-back carries notes; for other kinds the field stays unset.
    if (in.kind == "send-back") in.notes = std::vector<NotePair>{{"1", "fp1"}};
    auto got = decide_in_project(*ctx, in);
    // ASSERT_TRUE cannot be used here because it returns without a value, so the failure is
    // recorded and the next line handles the empty case.
    EXPECT_TRUE(got) << got.error().reason;
    return got ? got->decision_id : std::string();
  }

  // A query that yields no value becomes -1, which no COUNT can equal, so it cannot pass for a
  // count of zero.
  std::int64_t count(const std::string& sql) { return conn.query_int64(sql).value().value_or(-1); }
};

TEST_F(Undo, WithinTheWindowCancelsThePendingEffect) {
  const std::string target = decide("send-back");
  // One millisecond short of the 10000 ms window, the last instant that is still inside.
  now += 9999;
  auto undone = undo_decision(*ctx, "p1", target);
  ASSERT_TRUE(undone) << undone.error().refusal.reason;
  EXPECT_EQ(undone->undoes, target);
  EXPECT_EQ(undone->cancelled, 1);
  EXPECT_TRUE(undone->published);
  EXPECT_EQ(undone->now_ms, kT0 + 9999);
  // The effect row is kept and marked, not deleted.
  EXPECT_EQ(decision_effect_rows(conn, target).value()[0].state, "cancelled");
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_note_claims"), 0);
  auto row = read_decision_log_row(conn, undone->undo_id).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->phase, "published");
  // The undo's request key is derived from the target's id, so one decision has just one possible
  // undo key.
  EXPECT_EQ(row->request_key, "undo:" + target);
  auto file = read_decision_file_by_name(ctx->root, row->file_name).value();
  ASSERT_TRUE(file);
  EXPECT_EQ(std::get<Decision>(*file).undoes, target);
  EXPECT_EQ(traces.back(), "workspace-decision-undone");

  // Undone once: a second undo and an undo of the undo are both "already".
  EXPECT_EQ(undo_decision(*ctx, "p1", target).error().index, 5);
  EXPECT_EQ(undo_decision(*ctx, "p1", undone->undo_id).error().index, 5);
  EXPECT_EQ(traces.back(), "workspace-undo-refused");
}

TEST_F(Undo, TheRefusalTable) {
  const std::string quiet = decide("not-now", "a");
  const std::string waiting = decide("approve", "b");
  const std::string later_target = decide("approve", "c");
  // The id is dropped because only the existence of a later decision on item c matters: it is what
  // blocks the undo of later_target.
  decide("not-now", "c");
  struct Case {
    const char* what;
    std::string project;
    std::string id;
    std::int64_t at;
    std::string code;
  };
  // At exactly kT0 + 10000 the window is already over. A decision with no effects and one still
  // pending get different codes there, and an id from another project answers just like an unknown
  // id.
  const std::vector<Case> cases{
      {"no project", "", quiet, kT0, "no-project"},
      {"bad id", "p1", "d_XYZ", kT0, "invalid-id"},
      {"unknown", "p1", "d_00000000ffff", kT0, "undo-window-over"},
      {"other project", "p2", quiet, kT0, "undo-window-over"},
      {"no effects, past the window", "p1", quiet, kT0 + 10000, "undo-window-over"},
      {"pending, past the window", "p1", waiting, kT0 + 10000, "undo-closed-waiting"},
      {"a later decision on the item", "p1", later_target, kT0, "undo-after"},
  };
  for (const auto& c : cases) {
    // Each case sets an absolute time, so the rows do not depend on their order.
    now = c.at;
    auto got = undo_decision(*ctx, c.project, c.id);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().refusal.reason, c.code) << c.what;
  }
  EXPECT_EQ(undo_refusal(4).sentence, "The undo window is closed.");

  struct StateCase {
    const char* state;
    int index;
  };
  // One decision serves for all five states: every pass overwrites the state of its effect, and
  // the refused undo leaves the decision open for the next pass.
  for (const auto& c : std::vector<StateCase>{{"running", 2}, {"applied", 0}, {"failed", 3},
                                              {"held", 1}, {"cancelled", 5}}) {
    // Back inside the window, so the effect's state alone decides the answer.
    now = kT0;
    ASSERT_TRUE(conn.exec(std::string("UPDATE workspace_effects SET state = '") + c.state +
                          "' WHERE decision_id = '" + waiting + "'"));
    auto got = undo_decision(*ctx, "p1", waiting);
    ASSERT_FALSE(got) << c.state;
    EXPECT_EQ(got.error().index, c.index) << c.state;
    // The state was changed before the undo started, so it is found while classifying and is not a
    // race.
    EXPECT_FALSE(got.error().lost_race);
  }
  // Refusals leave no row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_decision_log WHERE kind = 'undo'"), 0);
}

TEST_F(Undo, TracesNameTheUndoAndTheRefusalReason) {
  const std::string target = decide("approve");
  auto undone = undo_decision(*ctx, "p1", target);
  ASSERT_TRUE(undone);
  boost::json::object written;
  written["project_id"] = "p1";
  written["decision"] = "undo";
  written["decision_id"] = target;
  written["undo_id"] = undone->undo_id;
  written["sha256"] = undone->sha256;
  written["published"] = true;
  // Whole objects are compared, so a missing or an additional trace field fails the test as well.
  EXPECT_EQ(trace_fields.back(), written);

  // This call also emits the refusal trace checked below, in which the decision field holds the
  // refusal reason instead of "undo".
  ASSERT_FALSE(undo_decision(*ctx, "p1", target));
  boost::json::object refused;
  refused["project_id"] = "p1";
  refused["decision"] = "already";
  refused["decision_id"] = target;
  refused["lost_race"] = false;
  EXPECT_EQ(trace_fields.back(), refused);
}

TEST_F(Undo, AnEffectTakenByTheRunnerMidUndoLosesTheRace) {
  // The runner claims one of two effects after the undo has classified them
  // and before it cancels them: the cancel must roll back whole.
  const std::string target = decide("approve");
  // Copies the decision's own effect row under a new id and effect name, so the undo has two
  // pending effects to cancel.
  ASSERT_TRUE(conn.exec("INSERT INTO workspace_effects (id, project_id, decision_id, effect, "
                        "class, payload_json, due_at, state, updated_at) "
                        "SELECT 'e_second', project_id, decision_id, 'art-request', class, "
                        "payload_json, due_at, state, updated_at "
                        "FROM workspace_effects WHERE decision_id = '" +
                        target + "'"));
  ASSERT_EQ(count("SELECT COUNT(*) FROM workspace_effects WHERE state = 'pending'"), 2);
  int reads = 0;
  // Installed after decide, so the clock reads made while deciding are not counted.
  on_clock = [&] {
    // First read is the request time, second the undo time after classifying.
    if (++reads == 2) {
      ASSERT_TRUE(conn.exec("UPDATE workspace_effects SET state = 'running' WHERE id = "
                            "'e_second'"));
    }
  };
  auto got = undo_decision(*ctx, "p1", target);
  // The hook holds a reference to the local reads and lives in the fixture, so it is cleared
  // before the local goes away.
  on_clock = {};
  ASSERT_FALSE(got);
  // The same index as for an effect found running at the start; only lost_race tells the two
  // apart.
  EXPECT_EQ(got.error().index, 2);
  EXPECT_TRUE(got.error().lost_race);
  EXPECT_EQ(trace_fields.back().at("lost_race"), true);
  std::vector<std::string> states;
  auto rows = decision_effect_rows(conn, target);
  for (const auto& e : rows.value()) states.push_back(e.state);
  std::ranges::sort(states);
  // The runner's change survives, and the other effect is pending again rather than cancelled.
  EXPECT_EQ(states, (std::vector<std::string>{"pending", "running"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_decision_log WHERE kind = 'undo'"), 0);
}

TEST_F(Undo, TheWindowIsJudgedAtTheRequestNotAfterTheWait) {
  // Asked one millisecond before the deadline, the undo still goes through
  // when its turn under the lock comes after it.
  const std::string target = decide("approve");
  now = kT0 + 9999;
  int reads = 0;
  on_clock = [&] {
    if (++reads == 2) now = kT0 + 10005;  // the undo time, read under the lock
  };
  auto undone = undo_decision(*ctx, "p1", target);
  on_clock = {};
  ASSERT_TRUE(undone) << undone.error().refusal.reason;
  // The recorded time is the second read, although the window was judged by the first: 9999 ms
  // passes where 10005 ms would not.
  EXPECT_EQ(undone->now_ms, kT0 + 10005);
  EXPECT_EQ(undone->cancelled, 1);
}

TEST_F(Undo, AFolderThatCannotBeListedFailsTheUndo) {
  const std::string target = decide("approve");
  const fs::path folder = ctx->root / kDecisionsFolder;
  fs::rename(folder, tmp.path() / "elsewhere");
  // The folder's contents stay reachable through the link, so the undo fails because of the link
  // itself and not because files are missing.
  fs::create_directory_symlink(tmp.path() / "elsewhere", folder);
  auto got = undo_decision(*ctx, "p1", target);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().refusal.reason, "failed");
  // The failure comes before anything is cancelled for good, so the decision keeps its effect.
  EXPECT_EQ(decision_effect_rows(conn, target).value()[0].state, "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_decision_log WHERE kind = 'undo'"), 0);
}

TEST_F(Undo, AnUndoWhoseFileFailsStillCancels) {
  const std::string target = decide("approve");
  ctx->fail_file_write = [] { return true; };
  auto undone = undo_decision(*ctx, "p1", target);
  ASSERT_TRUE(undone);
  EXPECT_FALSE(undone->published);
  EXPECT_EQ(undone->cancelled, 1);
  // The row stays at "prepared" when its file is not written, which is what lets a later settle
  // finish the work.
  EXPECT_EQ(read_decision_log_row(conn, undone->undo_id).value()->phase, "prepared");
  // The settle writes it from the row and publishes it.
  ctx->fail_file_write = {};
  EXPECT_EQ(settle_prepared_decision(*ctx, undone->undo_id).value()->phase, "published");
}

TEST(RuleApprovals, OnlyPublishedRuleApprovalsOfTheTool) {
  // Builds a row as the log would hold it. The via value exists only inside record_json and the
  // phase only in the row, so the filter has to read both.
  const auto row_of = [](std::string id, std::string tool, std::string phase, std::string via) {
    Decision d;
    d.id = id;
    d.at = "2025-03-04T05:06:07Z";
    d.kind = "approve";
    d.tool = tool;
    d.item = "hero";
    d.round = 1;
    d.via = std::move(via);
    d.safety_mode = "autonomous";
    // These checks read tool and must stay above the line that moves it into the row.
    if (tool == "art") d.effects = {{"art-approve", "T"}};
    if (tool == "code") d.reviewed_commits = std::vector<std::string>{std::string(40, 'a')};
    DecisionLogRow r;
    r.decision_id = std::move(id);
    r.tool = std::move(tool);
    r.kind = "approve";
    r.phase = std::move(phase);
    r.record_json = decision_json_text(d);
    return r;
  };
  std::vector<DecisionLogRow> rows{
      row_of("d_000000000001", "art", "published", "rule"),
      row_of("d_000000000002", "art", "published", "item-page"),
      row_of("d_000000000003", "art", "aborted", "rule"),
      row_of("d_000000000004", "code", "published", "rule"),
      row_of("d_000000000005", "art", "published", "rule"),
  };
  // A copy of a matching row with a record that does not parse: it must be left out without
  // failing the call or hiding the good rows.
  rows.push_back(rows[0]);
  rows.back().decision_id = "d_000000000006";
  rows.back().record_json = "{";
  // Row 2 drops out by its via, row 3 by its phase, row 4 by its tool and row 6 by its record; the
  // remaining ids keep the order of the rows.
  EXPECT_EQ(rule_approvals_of_tool(rows, "art"),
            (std::vector<std::string>{"d_000000000001", "d_000000000005"}));
  EXPECT_EQ(rule_approvals_of_tool(rows, "code"), std::vector<std::string>{"d_000000000004"});
}

}  // namespace
}  // namespace qb::workspace
