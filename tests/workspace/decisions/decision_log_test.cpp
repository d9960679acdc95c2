/*
 * Runs the decision log's statements against a real database file brought up to the newest schema,
 * so the unique rules under test are the database's own. The usual path is to insert a log row in
 * phase prepared, attach its effects, then publish or abort it and move the effects along. Other
 * tests cover note claims and the lookups that look inside an effect's JSON payload.
 */
#include "workspace/decisions/decision_log.h"

#include <gtest/gtest.h>

#include "db/migrations.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"

namespace qb::workspace {
namespace {

struct DecisionLog : ::testing::Test {
  // Declared before the connection, so it is destroyed after it and the folder outlives the open
  // database.
  test::TempDir tmp;
  db::Connection conn;

  // A fatal failure here makes the test framework skip the test body, so no test runs on a
  // connection that did not open.
  void SetUp() override {
    auto opened = db::Connection::open_app(tmp.path() / "app.db");
    ASSERT_TRUE(opened);
    conn = std::move(*opened);
    test::migrate_to(conn, db::newest_known_migration());
  }

  // Two rows built with the defaults clash on project and request key. A test that needs several
  // decisions in one project must pass a new key for each.
  DecisionLogRow row(std::string id, std::string project = "p1", std::string key = "k1") {
    DecisionLogRow r;
    r.decision_id = std::move(id);
    r.project_id = std::move(project);
    r.tool = "art";
    r.item = "hero";
    r.kind = "approve";
    r.file_name = "f.json";
    r.record_json = "{}";
    r.request_key = std::move(key);
    r.undo_deadline_ms = 500;
    return r;
  }

  // The query result is kept in a local so that the rows stay alive while the loop walks over
  // them.
  std::vector<std::string> states(const std::string& decision) {
    std::vector<std::string> out;
    auto rows = decision_effect_rows(conn, decision);
    for (const auto& e : rows.value()) out.push_back(e.state);
    return out;
  }

  // The payload is pasted together as text: hero and 2 give {"asset":"hero","version":2}. Nothing
  // is escaped, so the asset must be a plain name.
  NewEffect approve(const std::string& decision, const std::string& asset, int version = 1) {
    return {"p1", decision, "art-approve", "T",
            R"({"asset":")" + asset + R"(","version":)" + std::to_string(version) + "}", 10};
  }
};

TEST_F(DecisionLog, RequestKeysAreUniquePerProject) {
  ASSERT_TRUE(insert_decision_log(conn, row("d_000000000001"), 100));
  // The id is new, so only the pair of project and request key can clash.
  auto twice = insert_decision_log(conn, row("d_000000000002"), 100);
  ASSERT_FALSE(twice);
  // This asks the connection about its latest failure, so it belongs directly after the failed
  // statement.
  EXPECT_TRUE(failed_on_unique(conn));
  EXPECT_TRUE(insert_decision_log(conn, row("d_000000000003", "p2"), 100));
  // Project and key are both unused here. The repeated decision id alone is refused, so ids are
  // unique across projects.
  EXPECT_FALSE(insert_decision_log(conn, row("d_000000000001", "p3", "k9"), 100));

  auto found = find_decision_by_request_key(conn, "p1", "k1").value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->decision_id, "d_000000000001");
  EXPECT_EQ(found->phase, "prepared");
  EXPECT_EQ(found->created_at, 100);
  EXPECT_EQ(find_decision_by_request_key(conn, "p1", "k2").value(), std::nullopt);
  // One key in two projects: each project finds its own decision.
  auto other = find_decision_by_request_key(conn, "p2", "k1").value();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->decision_id, "d_000000000003");
  EXPECT_EQ(find_decision_by_request_key(conn, "p3", "k1").value(), std::nullopt);
}

TEST_F(DecisionLog, PhasesAndStatesMoveOnlyFromPrepared) {
  ASSERT_TRUE(insert_decision_log(conn, row("d_000000000001"), 100));
  ASSERT_TRUE(insert_effects(conn, {approve("d_000000000001", "hero")}, 100));
  // The result tells whether the row moved. The first call takes it out of prepared, and each
  // later call succeeds with false, even one that asks for the phase it already has.
  EXPECT_EQ(publish_decision(conn, "d_000000000001", "aborted", 110).value(), true);
  ASSERT_TRUE(cancel_prepared_effects(conn, "d_000000000001", 110));
  for (const char* phase : {"published", "aborted", "unqueued"}) {
    EXPECT_EQ(publish_decision(conn, "d_000000000001", phase, 120).value(), false) << phase;
  }
  // Succeeds without touching anything, because the effect is already cancelled and only prepared
  // ones are moved. A late call therefore cannot revive it.
  ASSERT_TRUE(mark_effects_pending(conn, "d_000000000001", 120));
  EXPECT_EQ(states("d_000000000001"), std::vector<std::string>{"cancelled"});
  EXPECT_EQ(read_decision_log_row(conn, "d_000000000001").value()->phase, "aborted");

  ASSERT_TRUE(insert_decision_log(conn, row("d_000000000002", "p1", "k2"), 100));
  ASSERT_TRUE(insert_effects(conn, {approve("d_000000000002", "hero")}, 100));
  // Moves the prepared effect to failed and stores both a code for programs and a sentence for the
  // user.
  ASSERT_TRUE(fail_not_queued(conn, "d_000000000002", 130));
  auto failed = decision_effect_rows(conn, "d_000000000002").value();
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].state, "failed");
  EXPECT_EQ(failed[0].reason_code, "not-queued");
  EXPECT_EQ(failed[0].last_error, "Quillbark stopped before this could be queued. Nothing ran.");
  EXPECT_TRUE(failed[0].id.starts_with("e_"));
  // The prefix e_ is followed by twelve characters.
  EXPECT_EQ(failed[0].id.size(), 14U);
}

TEST_F(DecisionLog, OneApprovalPerDecisionAndAsset) {
  ASSERT_TRUE(insert_decision_log(conn, row("d_000000000001"), 100));
  ASSERT_TRUE(insert_effects(
      conn, {approve("d_000000000001", "a"), approve("d_000000000001", "b"),
             approve("d_000000000001", "c")},
      100));
  EXPECT_EQ(count_effects(conn, "d_000000000001").value(), 3);
  // Only the version differs from the stored approval of b, and it is still refused, so the
  // version plays no part in this rule.
  EXPECT_FALSE(insert_effects(conn, {approve("d_000000000001", "b", 2)}, 100));
  EXPECT_TRUE(failed_on_unique(conn));
}

TEST_F(DecisionLog, NoteClaimsAndDeliveredNotes) {
  NoteClaim claim{"p1", "code", "plan", "4", "fpA", "d_000000000001"};
  ASSERT_TRUE(insert_note_claim(conn, claim, 100));
  // The fingerprint and the decision change but the first four values stay, and the claim is
  // refused: those four decide who holds it. Releasing by the first decision's id frees the claim
  // for the second.
  claim.fingerprint = "fpB";
  claim.decision_id = "d_000000000002";
  EXPECT_FALSE(insert_note_claim(conn, claim, 100));
  EXPECT_TRUE(failed_on_unique(conn));
  ASSERT_TRUE(release_note_claims(conn, "d_000000000001"));
  EXPECT_TRUE(insert_note_claim(conn, claim, 100));

  ASSERT_TRUE(conn.exec(
      "INSERT INTO workspace_delivered_notes VALUES ('p1', 'code', 'plan', '4', 'fpA', "
      "'d_000000000001', 'e_000000000001', 5)"));
  EXPECT_TRUE(is_note_delivered(conn, "p1", "code", "plan", "4", "fpA").value());
  // Unlike a claim, a delivered note is matched by its fingerprint too, so changed text under the
  // same number counts as not delivered.
  EXPECT_FALSE(is_note_delivered(conn, "p1", "code", "plan", "4", "fpB").value());
}

TEST_F(DecisionLog, LookupsReadThePayload) {
  ASSERT_TRUE(insert_decision_log(conn, row("d_000000000001"), 100));
  ASSERT_TRUE(insert_decision_log(conn, row("d_000000000002", "p1", "k2"), 100));
  // The first payload is not JSON on purpose. The lookup has to step over it and still find the
  // request for ship.
  ASSERT_TRUE(insert_effects(conn,
                             {{"p1", "d_000000000001", "art-request", "T", "not json", 1},
                              {"p1", "d_000000000002", "art-request", "T",
                               R"({"asset":"ship","item":"ship","round":1,"notes":[]})", 1}},
                             100));
  EXPECT_TRUE(art_request_in_flight(conn, "p1", "ship").value());
  EXPECT_FALSE(art_request_in_flight(conn, "p1", "hero").value());
  ASSERT_TRUE(cancel_prepared_effects(conn, "d_000000000002", 110));
  // A cancelled request no longer counts as in flight.
  EXPECT_FALSE(art_request_in_flight(conn, "p1", "ship").value());

  // The applied approval of a version counts only when its decision was published.
  ASSERT_TRUE(insert_decision_log(conn, row("d_000000000003", "p1", "k3"), 100));
  ASSERT_TRUE(insert_decision_log(conn, row("d_000000000004", "p1", "k4"), 100));
  ASSERT_TRUE(insert_effects(conn, {approve("d_000000000003", "hero", 2)}, 100));
  ASSERT_TRUE(insert_effects(conn, {approve("d_000000000004", "hero", 2)}, 100));
  // Sets the state by hand for both approvals, so the only thing left to tell the two decisions
  // apart is their phase.
  ASSERT_TRUE(conn.exec("UPDATE workspace_effects SET state = 'applied', updated_at = 200 "
                        "WHERE effect = 'art-approve'"));
  EXPECT_EQ(applied_approval_of_version(conn, "p1", "hero", 2).value(), std::nullopt);
  ASSERT_TRUE(publish_decision(conn, "d_000000000003", "published", 150));
  // Both approvals are applied, but only this decision was published, so its id is the one
  // returned.
  EXPECT_EQ(applied_approval_of_version(conn, "p1", "hero", 2).value(), "d_000000000003");
  EXPECT_EQ(applied_approval_of_version(conn, "p1", "hero", 3).value(), std::nullopt);

  // The asset member wins when both are present, and item is used when it is missing. JSON that is
  // not an object gives no value.
  EXPECT_EQ(effect_payload_asset(R"({"item":"plan"})"), "plan");
  EXPECT_EQ(effect_payload_asset(R"({"asset":"a","item":"b"})"), "a");
  EXPECT_EQ(effect_payload_asset("[1]"), std::nullopt);
}

}  // namespace
}  // namespace qb::workspace
