/*
 * Checks the side-effect-free decisions the drain relies on: parsing role ids, judging whether a
 * queued hop is ready, comparing the tree a verifier would see with the one dispatched, and
 * wording refusals and log texts. Most tests walk a table of inputs with the wanted answer and
 * print the failing case. No database, runtime or fixture is involved, so a test builds its own
 * snapshot, board text or event list and calls the helper directly. Wordings are compared in full,
 * so changing a message means changing its expectation here.
 */
#include "pipeline/drain/drain_probes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

namespace qb::pipeline::drain {
namespace {

// Case and surrounding spaces count: "Lead" and " lead" become custom roles that keep their text
// unchanged, and so does the empty string.
TEST(DrainProbes, RoleIdsAreBuiltInOnlyWhenSpelledExactly) {
  struct Case {
    std::string text;
    RoleId want;
  };
  const std::vector<Case> cases = {
      {"lead", RoleId::lead()},           {"coder", RoleId::coder()},
      {"reviewer", RoleId::reviewer()},   {"researcher", RoleId::researcher()},
      {"tester", RoleId::tester()},       {"Lead", RoleId::custom("Lead")},
      {" lead", RoleId::custom(" lead")}, {"designer", RoleId::custom("designer")},
      {"", RoleId::custom("")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_role_id(c.text), c.want) << c.text;
}

course::CoursePhase phase_with(std::vector<std::string> statuses,
                               std::optional<boost::json::value> archived) {
  course::CoursePhase phase;
  for (auto& s : statuses) {
    course::CourseCard card;
    card.status = s;
    phase.cards.push_back(std::move(card));
  }
  // With nullopt the key is left out, which is not the same as a JSON null: the table below
  // expects null to count as archived and an absent key not to.
  if (archived) phase.other.emplace("archived", *archived);
  return phase;
}

TEST(DrainProbes, PhaseHasDoneCardUnlessArchived) {
  struct Case {
    std::vector<std::string> statuses;
    std::optional<boost::json::value> archived;
    bool want;
  };
  // Absent, false and a blank string leave the phase unarchived; true, "yes", 0 and null archive
  // it and hide its done card. The status is compared exactly, so "Done" is not done.
  const std::vector<Case> cases = {
      {{"up-next", "up-next"}, std::nullopt, false},
      {{"up-next"}, boost::json::value(false), false},
      {{"doing", "done"}, std::nullopt, true},
      {{"done"}, boost::json::value(false), true},
      {{"done"}, boost::json::value("  "), true},
      {{"done"}, boost::json::value(true), false},
      {{"done"}, boost::json::value("yes"), false},
      {{"done"}, boost::json::value(0), false},
      {{"done"}, boost::json::value(nullptr), false},
      {{"Done"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto phase = phase_with(c.statuses, c.archived);
    EXPECT_EQ(phase_has_done_card(phase), c.want)
        << (c.archived ? boost::json::serialize(*c.archived) : "absent");
  }
  EXPECT_FALSE(any_card_done({}));
}

TEST(DrainProbes, OnlyAnErrorWithTheModelRejectedKindCounts) {
  std::vector<events::AgentEvent> events = {events::ErrorEvent{"x", false, std::nullopt},
                                            events::ErrorEvent{"y", false, "other"}};
  // Neither a missing kind nor another kind counts. The match added below differs in its flag as
  // well, so it is found whatever stands before it in the list.
  EXPECT_FALSE(events_contain_model_rejected(events));
  EXPECT_FALSE(events_contain_model_rejected({}));
  events.push_back(events::ErrorEvent{"z", true, "model_rejected"});
  EXPECT_TRUE(events_contain_model_rejected(events));
}

TEST(DrainProbes, ReadinessStagesOfAQueuedHop) {
  ReadinessSnapshot landing;
  // The card is marked ready and yet depends on C-0, which has not landed: the dependency has to
  // win, or the hop would start without that work in its tree.
  landing.card_ready["C-1"] = true;
  landing.card_unlanded_dep["C-1"] = "C-0";
  ReadinessSnapshot card_not_ready;
  card_not_ready.card_ready["C-2"] = false;
  ReadinessSnapshot role_not_ready;
  role_not_ready.role_ready[RoleId::coder()] = false;
  // The role's answer was worked out for C-3. It holds a coder hop for C-3 and one without a card,
  // but a hop for C-9 passes, since nothing in the snapshot speaks about C-9.
  role_not_ready.role_card[RoleId::coder()] = "C-3";
  ReadinessSnapshot role_unlanded = role_not_ready;
  role_unlanded.role_unlanded_dep[RoleId::coder()] = "C-0";
  struct Case {
    const char* name;
    std::optional<std::string> card;
    ReadinessSnapshot snapshot;
    HopReadiness want;
  };
  const std::vector<Case> cases = {
      {"awaiting landing wins over a ready card", "C-1", landing,
       {false, ReadinessStage::UnlandedDependency}},
      {"card not ready", "C-2", card_not_ready, {false, ReadinessStage::CardGate}},
      {"cardless hop of a role without answers", std::nullopt, {}, {true, std::nullopt}},
      {"role not ready, its own card", "C-3", role_not_ready, {false, ReadinessStage::CardGate}},
      {"role not ready, another card", "C-9", role_not_ready, {true, std::nullopt}},
      {"role not ready, no card", std::nullopt, role_not_ready, {false, ReadinessStage::CardGate}},
      {"role's next card waits to land, its own card", "C-3", role_unlanded,
       {false, ReadinessStage::UnlandedDependency}},
      {"role's next card waits to land, no card", std::nullopt, role_unlanded,
       {false, ReadinessStage::UnlandedDependency}},
      {"role's next card waits to land, another card", "C-9", role_unlanded,
       {true, std::nullopt}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(queued_hop_readiness(RoleId::coder(), c.card, c.snapshot), c.want) << c.name;

  auto record = hop_readiness_record(RoleId::coder(), "C-2", card_not_ready);
  // The record also accounts for stages the probe does not judge: they are marked as not
  // applicable, with a reason, instead of being left out.
  EXPECT_EQ(record.stages[ReadinessStage::Belt].kind, StageValueKind::NotApplicable);
  EXPECT_EQ(record.stages[ReadinessStage::RejectionCap].reason,
            "readiness stage: the rejection cap is a fact about a card's REVIEW history, not "
            "about whether a queued hop may dispatch");
  EXPECT_EQ(record.terminal.kind, StageValueKind::Unavailable);
}

TEST(DrainProbes, ViewComparisonOutcomes) {
  struct Case {
    VerificationView view;
    std::string dispatched;
    std::string verifier;
    ViewComparison want;
  };
  // A dispatched tree inside the view's tree counts as the same tree, as /p/game/sub in /p/game
  // does, but a shared text prefix does not: /p/game-2 against /p/game is a mismatch. Roles are
  // compared without regard to case or outer spaces, so "Coder" equals "  coder ". When the trees
  // differ, neither the role nor the flag changes the outcome.
  const std::vector<Case> cases = {
      {{"/p/game", std::nullopt, false}, "/p/game", "reviewer", ViewComparison::VerifierOwnTree},
      {{"/p/game", "Coder", false}, "/p/game/sub", "  coder ", ViewComparison::VerifierOwnTree},
      {{"/p/game", "coder", false}, "/p/game", "reviewer", ViewComparison::ForeignAuthoringTree},
      {{"/p/game", std::nullopt, true}, "/p/game", "reviewer",
       ViewComparison::IdentityRootFallback},
      {{"/p/lane", "coder", false}, "/p/game", "reviewer", ViewComparison::Mismatch},
      {{"/p/game-2", "coder", true}, "/p/game", "reviewer", ViewComparison::Mismatch},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compare_verification_view(c.view, c.dispatched, c.verifier), c.want)
        << c.view.tree << " vs " << c.dispatched;
  EXPECT_EQ(verification_refusal_text("C-1", "/a", "/b", ViewComparison::Mismatch),
            "verification view mismatch for card C-1: authoring tree /a; dispatched tree /b. The "
            "writer turn can be re-run to recreate or integrate the missing or wrong tree before "
            "verification.");
  EXPECT_EQ(verification_refusal_text("C-1", "/a", "/a", ViewComparison::VerifierOwnTree),
            "verification view resolved to the verifier's own tree for card C-1: resolved tree /a; "
            "dispatched tree /a. This is a loud self-lane regression; re-run the writer turn after "
            "correcting the handoff.");
}

TEST(DrainProbes, RolePredicatesAndTheHopKey) {
  EXPECT_TRUE(role_lacks_verdict(RoleId::lead()));
  EXPECT_TRUE(role_lacks_verdict(RoleId::coder()));
  EXPECT_TRUE(role_lacks_verdict(RoleId::researcher()));
  EXPECT_TRUE(role_lacks_verdict(RoleId::custom("artist")));
  EXPECT_FALSE(role_lacks_verdict(RoleId::reviewer()));
  EXPECT_FALSE(role_lacks_verdict(RoleId::tester()));
  // The custom id "designer" can give a verdict, unlike the custom "artist", so being custom does
  // not decide it.
  EXPECT_FALSE(role_lacks_verdict(RoleId::custom("designer")));

  const std::string board =
      R"([{"id":"p","cards":[{"id":"C-1","status":"doing","role":"Coder"},{"id":"C-2","status":"up-next"}]}])";
  EXPECT_EQ(card_role_by_id(board, "C-1"), "Coder");
  EXPECT_EQ(card_role_by_id(board, "C-2"), std::nullopt);
  EXPECT_EQ(card_role_by_id("not json", "C-1"), std::nullopt);
  // Case is ignored here but spaces are not: "Coder" names the coder and " coder" does not. An
  // empty or absent role names nobody.
  EXPECT_TRUE(card_role_names("Coder", RoleId::coder()));
  EXPECT_FALSE(card_role_names("", RoleId::coder()));
  EXPECT_FALSE(card_role_names(std::nullopt, RoleId::coder()));
  EXPECT_FALSE(card_role_names(" coder", RoleId::coder()));

  DrainedHop hop;
  hop.target_role = RoleId::custom("designer");
  hop.trigger_rule_id = HandoffRuleId::DesignCheckHop;
  // The literal is split after \x1f because a hex escape runs on through the hex digits behind it:
  // the D of DesignCheckHop, or the C of C-1 below, would be swallowed. A hop without a card gets
  // a fixed placeholder in the key.
  EXPECT_EQ(hop_identity_key(hop), "Custom(\"designer\")\x1f" "DesignCheckHop\x1f<no-card>");
  hop.card_id = "C-1";
  hop.trigger_rule_id = HandoffRuleId::ResearchReturnHop;
  EXPECT_EQ(hop_identity_key(hop), "Custom(\"designer\")\x1f" "ResearchReturnHop\x1f" "C-1");
  // The marker is recognised in the middle of the text, not just at its start.
  EXPECT_TRUE(is_design_gate_hold("x quillbark:design-gate: held"));
  EXPECT_FALSE(is_design_gate_hold("quillbark:blind-ui-gate:x"));
}

TEST(DrainProbes, StartFailureTextsNameTheRoleIdAndCutTheDetail) {
  const std::string config =
      R"({"designer":{"agent":"claude"},"designer:2":{"agent":"openai-compat"}})";
  // The bare seat key decides when present.
  EXPECT_EQ(seat_engine_family(config, RoleId::custom("designer")), EngineFamily::AgentProgram);
  // With no bare key the numbered seats are consulted, and here one names an agent and the other a
  // provider, so there is no single answer.
  EXPECT_EQ(seat_engine_family(R"({"designer:1":{"agent":"claude"},"designer:2":{"providerId":"x"}})",
                               RoleId::custom("designer")),
            EngineFamily::Undetermined);
  EXPECT_EQ(seat_engine_family("{}", RoleId::coder()), EngineFamily::Undetermined);
  EXPECT_EQ(seat_engine_family("[]", RoleId::coder()), EngineFamily::Undetermined);
  // A seat that exists but is empty counts as an agent program, while a missing seat above is
  // undetermined.
  EXPECT_EQ(seat_engine_family(R"({"coder":{}})", RoleId::coder()), EngineFamily::AgentProgram);
  EXPECT_EQ(seat_engine_family(R"({"coder":{"providerId":"ollama"}})", RoleId::coder()),
            EngineFamily::ProviderEndpoint);

  EXPECT_EQ(start_failure_text(RoleId::custom("designer"), EngineFamily::Undetermined,
                               "spawn failed: ENOENT"),
            "The designer role could not start: the turn could not be started. spawn failed: "
            "ENOENT");
  // A blank detail is replaced by a stock cause that depends on the engine family, so the message
  // does not end in nothing.
  EXPECT_EQ(start_failure_text(RoleId::coder(), EngineFamily::AgentProgram, "   "),
            "The coder role could not start: the agent subprocess failed to spawn (it exited "
            "before producing any output). The turn failed.");
  EXPECT_EQ(start_failure_text(RoleId::coder(), EngineFamily::ProviderEndpoint, ""),
            "The coder role could not start: the request to the provider could not be started (no "
            "cause was reported). The turn failed.");
  // The detail is cut to 200 characters: of these 250 the last 50 are dropped, and the sentence
  // before them stays whole.
  const std::string long_error(250, 'e');
  EXPECT_EQ(start_failure_text(RoleId::tester(), EngineFamily::AgentProgram, long_error),
            "The tester role could not start: the agent subprocess failed to spawn. " +
                std::string(200, 'e'));

  // A refusal takes one of three forms: the turn cap, a ready-made text passed through unchanged,
  // or a spend hold with its id and reason.
  EXPECT_EQ(permit_refusal_text(TotalTurnsExceeded{50, 50}),
            "TotalTurnsExceeded { current: 50, cap: 50 }");
  EXPECT_EQ(permit_refusal_text(std::string("pipeline callback rejected")),
            "pipeline callback rejected");
  EXPECT_EQ(permit_refusal_text(SpendCeilingRefusal{"b-1", "why"}), "spend-ceiling hold b-1: why");
}

TEST(DrainProbes, LogTextsAreCutOnACharacterBoundary) {
  EXPECT_EQ(clip_log_text(std::string(400, 'a')).size(), 400u);
  // 399 bytes plus a two-byte character make 401. Cutting at 400 would keep half of that
  // character, so it is dropped whole and 399 bytes remain.
  std::string text(399, 'a');
  text += "\xc3\xa9";  // bytes 400 and 401
  EXPECT_EQ(clip_log_text(text), std::string(399, 'a'));
}

}  // namespace
}  // namespace qb::pipeline::drain
