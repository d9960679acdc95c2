/*
 * Pins the stored text of a pipeline snapshot, both what is written and what is accepted or
 * refused on reading. The encoder must write every key in a fixed order, so results are compared
 * as whole strings; the reader is more lenient and fills in some absent keys, skips unknown ones,
 * and names the culprit when it refuses. Most tests patch the default text by string search, and
 * one handoff text is reused wherever a record embeds a handoff.
 */
#include "core/pipeline/snapshot_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::pipeline {
namespace {

// Empty lists and nulls are written out too, without any spaces. The helpers below search for a
// key directly followed by its colon and value, so spacing added here would break them.
constexpr std::string_view kDefaultText =
    R"({"snapshot_version":1,"running":[],"queue":[],"cardless_verdict_holds":[],)"
    R"("phase_verdict_holds":[],"rev_rounds":0,"test_rounds":0,"ui_rounds":0,)"
    R"("request_rounds":0,"reconcile_rounds":0,"total_turns":0,"seen_request_keys":[],)"
    R"("dispatched_autonomous":[],"dispatched_autonomous_occurrences":[],)"
    R"("run_started_emitted":false,"request_originated_lead":null,)"
    R"("design_originated_lead":null,"role_cli_sessions":[],"resume_generation":0,"lanes":[],)"
    R"("milestone":null,"start_intent":null,"blind_ui_pause":null,"active_run_id":null,)"
    R"("spend_ceiling_hold":null,"spend_run_tally":null,"committed_dispatches":0})";

// The closing brace must stay the last character, since the queued form cuts it off and appends
// its extras. It is defined ahead of the texts built from it because globals in one file are
// initialised in order.
const std::string kHandoff =
    R"({"target_role":"coder","trigger_rule_id":"lead_plan","deps":["lead","designer"],)"
    R"("message":"build it","source_session_id":"s-1","depth":1,"card_id":"C-1",)"
    R"("subject_card_id":null,"delivered_before_snapshot":true,"source_role":"lead",)"
    R"("returned":false})";

// A queued hop keeps its dispatch extras after the handoff's own keys.
const std::string kQueued =
    kHandoff.substr(0, kHandoff.size() - 1) +
    R"(,"phase_verify_claim":{"phase_id":"ph1","phase_title":"One","role_display":"Tester"},)"
    R"("card_gate":true,"requires_card_lane":true})";

// Every field and sub-record holding a value, in the written order.
const std::string kFullText =
    R"({"snapshot_version":1,"running":[{"role":"coder","session_id":"s-2",)"
    R"("outputs":["coder","designer"],"depth":2,"card_id":"C-1"}],)"
    R"("queue":[)" + kQueued + R"(],)"
    R"("cardless_verdict_holds":[{"recovery_id":"r-1","handoff":)" + kHandoff + R"(}],)"
    R"("phase_verdict_holds":[{"recovery_id":"r-2","fingerprint":"f","phase_id":"ph1",)"
    R"("role_display":"Tester","verdict":"fail","unmet_items":["a","b"],)"
    R"("evidence_summary":"e","skip_reason":null}],)"
    R"("rev_rounds":1,"test_rounds":2,"ui_rounds":3,"request_rounds":4,"reconcile_rounds":5,)"
    R"("total_turns":4294967295,"seen_request_keys":["a","b"],)"
    R"("dispatched_autonomous":["coder_hop","lead_plan"],)"
    R"("dispatched_autonomous_occurrences":[{"rule":"coder_hop","card":null},)"
    R"({"rule":"coder_hop","card":"C-1"},{"rule":"lead_plan","card":"C-1"}],)"
    R"("run_started_emitted":true,"request_originated_lead":"designer",)"
    R"("design_originated_lead":"lead",)"
    R"("role_cli_sessions":[{"role_id":"Lead","card_identity":"C-1","cli_session_id":"x"}],)"
    R"("resume_generation":7,)"
    R"("lanes":[{"lane_key":"l1","card_id":"C-1","seat_key":"coder:main","branch":"b",)"
    R"("worktree_id":null,"isolated":true}],)"
    R"("milestone":{"id":"m1","name":"One"},)"
    R"("start_intent":{"intent_id":"i","run_generation":4294967296,"item_id":"q","body":"hi",)"
    R"("preview":"h","enqueued_at":"2026-01-01T00:00:00Z","target_role":"lead",)"
    R"("routed_message":"go","image_pairs":[["image/png","AAAA"]],"suppress_continuation":false},)"
    R"("blind_ui_pause":{"reason":"renderer-unreachable","tier":"","paused_at":"t"},)"
    R"("active_run_id":"run-1",)"
    R"("spend_ceiling_hold":{"breachId":"b","runId":"run-1","spentTokens":5000000000,)"
    R"("ceilingTokens":4294967296,"rearmAtTokens":1,"raisedAt":"t","state":"held",)"
    R"("work":{"kind":"parked","handoffs":[{"handoff":)" + kHandoff +
    R"(,"phase_verify_claim":{"phase_id":"ph1","phase_title":"One","role_display":"Tester"},)"
    R"("card_gate":true,"requires_card_lane":false}]}},)"
    R"("spend_run_tally":["run-1",12],"committed_dispatches":9})";

// When the text decodes after all, the check fails and an empty string comes back, so the caller's
// prefix comparison fails as well instead of reading an error that is not there.
std::string error_of(std::string_view text) {
  auto decoded = decode_pipeline_snapshot(text);
  EXPECT_FALSE(decoded) << text;
  return decoded ? std::string() : decoded.error().message();
}

TEST(PipelineSnapshotRecord, TheDefaultRecordWritesEveryKeyInOrder) {
  EXPECT_EQ(encode_pipeline_snapshot(PipelineSnapshotV1{}), kDefaultText);
  // The way back is compared as a record, so a key that is written but lost on reading would show
  // here.
  auto back = decode_pipeline_snapshot(kDefaultText);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, PipelineSnapshotV1{});
}

TEST(PipelineSnapshotRecord, AFullRecordRoundTripsByteForByte) {
  auto decoded = decode_pipeline_snapshot(kFullText);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // Comparing bytes catches a key that is dropped, moved or rounded anywhere, including nested
  // records that have no check of their own.
  EXPECT_EQ(encode_pipeline_snapshot(*decoded), kFullText);
  EXPECT_EQ(decoded->request_originated_lead, RoleId::custom("designer"));
  // The role id of a CLI session comes back with its capital letter, just as stored.
  EXPECT_EQ(decoded->role_cli_sessions[0].role_id, "Lead");
  // One more than the largest 32-bit value, so the generation must not be narrowed on the way.
  // total_turns in the same text holds 4294967295, the u32 limit.
  EXPECT_EQ(decoded->start_intent->run_generation, 4294967296u);
}

// A queue written before the hops kept their extras loads with none of them,
// and is written back with them.
TEST(PipelineSnapshotRecord, AQueueRowWithoutTheHopExtrasStillLoads) {
  std::string old(kDefaultText);
  const std::string key = R"("queue":[])";
  // Puts one plain handoff into the empty queue and leaves the rest of the default text untouched.
  old.replace(old.find(key), key.size(), R"("queue":[)" + kHandoff + "]");
  auto decoded = decode_pipeline_snapshot(old);
  ASSERT_TRUE(decoded) << decoded.error().message();
  ASSERT_EQ(decoded->queue.size(), 1u);
  const DrainedHop& hop = decoded->queue[0];
  EXPECT_EQ(hop.message, "build it");
  EXPECT_EQ(hop.card_id, "C-1");
  EXPECT_EQ(hop.phase_verify_claim, std::nullopt);
  EXPECT_FALSE(hop.card_gate);
  EXPECT_FALSE(hop.requires_card_lane);
  // The search begins at the handoff's last own key, which shows that the extras follow it
  // directly, in this order, and end the object.
  EXPECT_NE(encode_pipeline_snapshot(*decoded).find(
                R"("returned":false,"phase_verify_claim":null,"card_gate":false,)"
                R"("requires_card_lane":false})"),
            std::string::npos);
}

// A build that knows only the handoff's own keys reads a queued hop written
// with the extras: they are skipped, the handoff comes back whole.
TEST(PipelineSnapshotRecord, AQueuedHopWithItsExtrasReadsAsAPlainHandoff) {
  auto plain = json::read<SnapshotPendingHandoff>(kQueued);
  ASSERT_TRUE(plain) << plain.error().message();
  auto full = json::read<DrainedHop>(kQueued);
  ASSERT_TRUE(full) << full.error().message();
  // The cast narrows the comparison to the part both types share; the extras exist only in
  // DrainedHop.
  EXPECT_EQ(*plain, static_cast<const SnapshotPendingHandoff&>(*full));
  EXPECT_EQ(plain->message, "build it");
  EXPECT_TRUE(full->card_gate);
  EXPECT_TRUE(full->requires_card_lane);
}

TEST(PipelineSnapshotRecord, DefaultsAndUnknownKeysAreTakenAndDroppedOnRewrite) {
  // Leaves out keys such as lanes, milestone and reconcile_rounds, and adds an unknown one with
  // nested content that must be skipped as a whole.
  const std::string minimal =
      R"({"extra":{"deep":[1,2]},"snapshot_version":1,"running":[],"queue":[],"rev_rounds":0,)"
      R"("test_rounds":0,"ui_rounds":0,"request_rounds":0,"total_turns":0,)"
      R"("seen_request_keys":[],"dispatched_autonomous":[],"run_started_emitted":false,)"
      R"("role_cli_sessions":[],"resume_generation":0})";
  auto decoded = decode_pipeline_snapshot(minimal);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // Equality with the default text proves two things at once: the omitted keys took their default
  // values, and "extra" was not carried along.
  EXPECT_EQ(encode_pipeline_snapshot(*decoded), kDefaultText);
  // Whitespace after the record is accepted; other trailing text is refused, as the next test
  // shows.
  EXPECT_TRUE(decode_pipeline_snapshot(std::string(kDefaultText) + " \n\t"));
}

TEST(PipelineSnapshotRecord, RefusalsNameTheirFieldVariantOrNumber) {
  // Replaces one value in the default text: with("rev_rounds", "-1") turns "rev_rounds":0 into
  // "rev_rounds":-1. The value is inserted as raw JSON, so a string needs its own quotes.
  auto with = [](std::string_view key, std::string_view value) {
    std::string text(kDefaultText);
    // The quotes and colon keep dispatched_autonomous from matching
    // dispatched_autonomous_occurrences.
    std::string needle = "\"" + std::string(key) + "\":";
    auto at = text.find(needle) + needle.size();
    // The first comma or brace ends the value, which holds only because the default text has
    // simple values and empty lists. A list ends after its bracket instead.
    auto end = text.find_first_of(",}", at);
    if (text[at] == '[') end = text.find(']', at) + 1;
    return text.substr(0, at) + std::string(value) + text.substr(end);
  };
  // Cuts a key with its value and the comma after it. The key must not be the last one, whose
  // value is followed by the closing brace.
  auto without = [](std::string_view key) {
    std::string text(kDefaultText);
    auto at = text.find("\"" + std::string(key) + "\":");
    auto end = text.find_first_of(",}", text.find(':', at));
    if (text[text.find(':', at) + 1] == '[') end = text.find(']', at) + 1;
    return text.substr(0, at) + text.substr(end + 1);
  };
  struct Case {
    std::string text;
    // Only the beginning is compared, as a message may go on, for instance with further variant
    // names.
    std::string starts;
  };
  // The duplicate case puts a second rev_rounds in front of the full default text, so both copies
  // have valid values and only the repetition is at fault. The nested cases each omit one required
  // key of a sub-record.
  const std::vector<Case> cases = {
      {without("queue"), "missing field `queue`"},
      {R"({"rev_rounds":1,)" + std::string(kDefaultText.substr(1)), "duplicate field `rev_rounds`"},
      {with("rev_rounds", "-1"), "invalid value: integer `-1`, expected u32"},
      {with("rev_rounds", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {with("rev_rounds", "1.5"), "invalid type: floating point `1.5`, expected u32"},
      {with("dispatched_autonomous", R"(["Lead_plan"])"),
       "unknown variant `Lead_plan`, expected one of `lead_plan`, `lead_approve`"},
      {with("running", R"([{"role":"coder","session_id":"s","depth":0}])"),
       "missing field `outputs`"},
      {with("queue", R"([{"target_role":"coder","trigger_rule_id":"rev_loop","message":"m",)"
                     R"("depth":0}])"),
       "missing field `deps`"},
      {with("lanes", R"([{"lane_key":"l","card_id":"c","seat_key":"s","branch":"b"}])"),
       "missing field `isolated`"},
      {with("blind_ui_pause", R"({"reason":"r","paused_at":"t"})"), "missing field `tier`"},
      {with("spend_run_tally", R"(["run"])"), "invalid length 1, expected a tuple of size 2"},
      {with("phase_verdict_holds",
            R"([{"recovery_id":"r","fingerprint":"f","phase_id":"p","role_display":"d",)"
            R"("verdict":"pass"}])"),
       "missing field `unmet_items`"},
      {std::string(kDefaultText) + "x", "trailing characters"},
  };
  for (const Case& c : cases) {
    std::string message = error_of(c.text);
    EXPECT_TRUE(message.starts_with(c.starts)) << message << "\n  for: " << c.text;
  }
  // The counterpart to the refused 4294967296: the largest u32 still decodes.
  EXPECT_TRUE(decode_pipeline_snapshot(with("rev_rounds", "4294967295")));
}

TEST(PipelineSnapshotRecord, SpendCeilingWorkReadsEitherVariant) {
  // Swaps the null hold for a filled one. `state` is put in quotes here, while `work` is inserted
  // as raw JSON.
  auto hold = [](std::string_view state, std::string_view work) {
    std::string text(kDefaultText);
    std::string key = "\"spend_ceiling_hold\":null";
    text.replace(text.find(key), key.size(),
                 R"("spend_ceiling_hold":{"breachId":"b","runId":"r","spentTokens":1,)"
                 R"("ceilingTokens":2,"rearmAtTokens":3,"raisedAt":"t","state":")" +
                     std::string(state) + R"(","work":)" + std::string(work) + "}");
    return text;
  };
  struct Case {
    std::string_view state, work;
    std::string_view error;  // empty: decodes
    // Looked at only when decoding succeeds; false then means the parked variant.
    bool boundary = false;
  };
  // `kind` selects the variant wherever it stands, even after `handoffs`. A boundary tolerates a
  // list of handoffs, parked work requires one, and variant names are matched with their letter
  // case.
  const std::vector<Case> cases = {
      {"held", R"({"kind":"boundary"})", "", true},
      {"held", R"({"kind":"boundary","handoffs":[]})", "", true},
      {"releasing", R"({"handoffs":[],"kind":"parked"})", "", false},
      {"held", R"({"kind":"parked"})", "missing field `handoffs`"},
      {"held", R"({"handoffs":[]})", "missing field `kind`"},
      {"held", R"({"kind":"Parked"})", "unknown variant `Parked`, expected one of `parked`, `boundary`"},
      {"Held", R"({"kind":"boundary"})",
       "unknown variant `Held`, expected one of `held`, `releasing`, `approved`, `stopped`"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_pipeline_snapshot(hold(c.state, c.work));
    if (c.error.empty()) {
      // Stops the test on failure, since the next check reads through the decoded record.
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(std::holds_alternative<SpendCeilingBoundary>(decoded->spend_ceiling_hold->work),
                c.boundary);
    } else {
      ASSERT_FALSE(decoded) << c.work;
      EXPECT_TRUE(decoded.error().message().starts_with(c.error)) << decoded.error().message();
    }
  }
}

}  // namespace
}  // namespace qb::pipeline
