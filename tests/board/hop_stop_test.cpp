#include "board/hop_stop.h"

#include <gtest/gtest.h>

#include "board/course_fixture.h"
#include "board/hop_clearance.h"
#include "support/log_capture.h"

namespace qb::course {
namespace {

using events::StopReason;
using test_support::CourseFixture;
using Kind = events::StopReason::Kind;

class HopStopPark : public CourseFixture {
 protected:
  void park(std::string card, std::string reason) {
    run(park_card_hop_stop(registry_, "p1", std::move(card), std::move(reason)));
  }
  std::int64_t notes() { return count("SELECT count(*) FROM activity_event"); }
};

TEST_F(HopStopPark, ParksEachCardOnceAndRespectsAnotherOwnersPark) {
  struct Case {
    const char* what;
    std::string card;
    const char* reason;
    std::string after;  // empty: unchanged
    const char* status;
  };
  const std::string landing =
      R"({"status":"done","blockedReason":"Landing paused","id":"L","landingBlocked":true})";
  set_board(
      "p1",
      "[{\"cards\":[" + landing +
          R"(,{"status":"done","id":"D","title":"Ship it"},{"status":"up-next","id":"U"}]}])");
  const Case cases[] = {
      {"another owner's landing park stays", "L", "Hop stopped: x", "", nullptr},
      {"a done card is held back", "D", "First",
       R"({"status":"done","blockedReason":"First","blockedSource":"hop-stopped","id":"D","landingBlocked":true,"title":"Ship it"})",
       "done"},
      {"the same sentence again", "D", "First", "", nullptr},
      {"a new sentence replaces it", "D", "Second",
       R"({"status":"done","blockedReason":"Second","blockedSource":"hop-stopped","id":"D","landingBlocked":true,"title":"Ship it"})",
       "done"},
      {"an open card is blocked", "U", "Stop",
       R"({"status":"blocked","blockedReason":"Stop","blockedSource":"hop-stopped","id":"U"})",
       "blocked"},
      {"an unknown card", "ghost", "Stop", "", nullptr},
  };
  std::int64_t expected_notes = 0;
  for (const auto& c : cases) {
    const std::string before = board("p1");
    const std::size_t events = sink_->count("quillbark://course-card-changed");
    park(c.card, c.reason);
    if (c.after.empty()) {
      EXPECT_EQ(board("p1"), before) << c.what;
      EXPECT_EQ(sink_->count("quillbark://course-card-changed"), events) << c.what;
    } else {
      ++expected_notes;
      EXPECT_NE(board("p1").find(c.after), std::string::npos) << c.what << "\n" << board("p1");
      EXPECT_EQ(sink_->snapshot().back().second,
                R"({"projectId":"p1","cardId":")" + c.card + R"(","status":")" + c.status + "\"}")
          << c.what;
    }
    EXPECT_EQ(notes(), expected_notes) << c.what;
  }
  EXPECT_EQ(count("SELECT count(*) FROM activity_event WHERE user_id = '_local' AND project_id = "
                  "'p1' AND kind = 'mention' AND severity = 'warn' AND title = 'Needs your "
                  "decision: Ship it' AND sub = 'Second' AND element_ref = 'D'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM activity_event WHERE title = 'A card needs your decision' "
                  "AND element_ref = 'U'"),
            1);
}

TEST(HopStopText, ActivityTitlesCutAt80Characters) {
  const auto board = [](std::string title) {
    return R"([{"cards":[{"status":"up-next","id":"c","title":")" + title + "\"}]}]";
  };
  const std::string eighty(80, 't');
  const std::string wide = std::string(79, 't') + "\u00e9\u00e9";  // 81 characters
  EXPECT_EQ(hop_stop_activity_title(board(eighty), "c"), "Needs your decision: " + eighty);
  EXPECT_EQ(hop_stop_activity_title(board(eighty + "x"), "c"),
            "Needs your decision: " + eighty + "...");
  EXPECT_EQ(hop_stop_activity_title(board(wide), "c"),
            "Needs your decision: " + std::string(79, 't') + "\u00e9...");
  EXPECT_EQ(hop_stop_activity_title(board("   "), "c"), "A card needs your decision");
  EXPECT_EQ(hop_stop_activity_title(R"([{"cards":[{"status":"up-next","id":"c"}]}])", "c"),
            "A card needs your decision");
}

TEST(HopStopText, EachReasonHasItsSentenceAndOnlyTheParkingOnesPark) {
  struct Case {
    StopReason reason;
    const char* text;
    bool parks;
  };
  const Case cases[] = {
      {StopReason::of(Kind::ProviderErrorBelt),
       "Hop stopped: output was a provider error, not work product", true},
      {StopReason::of(Kind::Quarantined),
       "Hop stopped: output was quarantined as a provider refusal", true},
      {StopReason::of(Kind::NegativeVerdict),
       "Hop stopped: a negative verdict on this card (withheld, not parked)", false},
      {StopReason::of(Kind::NoWorkProduct), "Hop stopped: the turn produced no usable work product",
       true},
      {StopReason::of(Kind::OutcomeUnreadable),
       "Hop stopped: no terminal outcome could be read for this turn", true},
      {StopReason::of(Kind::RequiredActionPayloadLost),
       "Hop stopped: the turn needs somebody to act and the record of what to do was lost", true},
      {StopReason::evidence_unchecked(events::EvidenceField::Belt),
       "Hop stopped: an internal check was never evaluated", true},
      {StopReason::of(Kind::CardNotReady),
       "Hop stopped: this hop's own card is not ready to dispatch (withheld, not parked)", false},
      {StopReason::of(Kind::UnlandedDependency),
       "Hop stopped: a dependency's work has not landed on base yet (withheld, not parked)", false},
      {StopReason::disposition_refused_dispatch(std::nullopt),
       "Hop stopped: the dispatch pass dropped this hop from the queue", false},
      {StopReason::disposition_refused_dispatch(events::HoldToken::CardNotReady),
       "Hop stopped: the dispatch pass held this hop, its own card is not ready", false},
      {StopReason::disposition_refused_dispatch(events::HoldToken::DependencyUnmet),
       "Hop stopped: the dispatch pass held this hop on an unmet dependency", false},
      {StopReason::disposition_refused_dispatch(events::HoldToken::AntiStallExhausted),
       "Hop stopped: the dispatch pass held this hop, the anti-stall bound is spent", false},
      {StopReason::disposition_refused_dispatch(events::HoldToken::VerifySubjectAbsent),
       "Hop stopped: the dispatch pass held this hop, the card's subject is not in the tree",
       false},
      {StopReason::disposition_refused_dispatch(events::HoldToken::Unrecognised),
       "Hop stopped: the dispatch pass held this hop at a gate this build cannot name", false},
      {StopReason::of(Kind::RejectionCapReached),
       "Hop stopped: this card was sent back too many times with no approval, so it needs a look",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hop_stop_reason_text(c.reason), c.text);
    EXPECT_EQ(stop_reason_parks(c.reason), c.parks) << c.text;
  }
}

struct MintTurnWitness {
  events::HopVerdict verdict;
};
events::HopVerdict derive_hop_verdict(const MintTurnWitness& w) {
  return w.verdict;
}

TEST(HopClearanceMint, OnlyAContinueVerdictWithACardMintsAWitnessWithTheNextSerial) {
  const MintTurnWitness go{events::HopVerdict::go_on()};
  const MintTurnWitness stop{events::HopVerdict::stop(StopReason::of(Kind::NoWorkProduct))};
  EXPECT_FALSE(mint_hop_clearance("p1", std::string(""), go).clearance);
  EXPECT_FALSE(mint_hop_clearance("p1", std::nullopt, go).clearance);
  auto stopped = mint_hop_clearance("p1", std::string("c1"), stop);
  EXPECT_FALSE(stopped.clearance);
  EXPECT_EQ(stopped.verdict, stop.verdict);
  auto first = mint_hop_clearance("p1", std::string("c1"), go);
  auto second = mint_hop_clearance("p1", std::string("c2"), go);
  ASSERT_TRUE(first.clearance && second.clearance);
  const auto* w = first.clearance->witness();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->project_id, "p1");
  EXPECT_EQ(w->card_id, "c1");
  EXPECT_EQ(second.clearance->witness()->serial, w->serial + 1);
  EXPECT_EQ(next_hop_serial(), w->serial + 2);
  EXPECT_EQ(HopClearance::not_hop_driven("declared").witness(), nullptr);
}

TEST(HopClearanceMint, TheFirstSerialOfAProcessIsOne) {
  // Run on its own (ctest runs each test in its own process) the counter is fresh.
  if (::testing::UnitTest::GetInstance()->test_to_run_count() != 1) GTEST_SKIP();
  EXPECT_EQ(next_hop_serial(), 1u);
}

TEST(RepairMarks, SetTrimsClearRemovesAndBadReasonsChangeNothing) {
  const std::string bare = R"([{"cards":[{"status":"doing","id":"c"}]}])";
  const std::string set =
      R"([{"cards":[{"status":"doing","id":"c","repairOffered":true,"repairOfferedReason":"why"}]}])";
  struct Case {
    const char* what;
    const std::string& board;
    std::optional<std::string> reason;
    const std::string* after;  // null: unchanged
  };
  const std::string long_reason = std::string(513, 'x');
  const Case cases[] = {
      {"a reason is stored trimmed", bare, std::string("  why \n"), &set},
      {"the same reason again", set, std::string("why"), nullptr},
      {"blank", bare, std::string("   "), nullptr},
      {"513 bytes after trimming", bare, " " + long_reason + " ", nullptr},
      {"clearing", set, std::nullopt, &bare},
      {"clearing what is not there", bare, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto out = set_card_repair_mark_keys(
        c.board, "c", "repairOffered", "repairOfferedReason",
        c.reason ? std::optional<std::string_view>(*c.reason) : std::nullopt);
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ(out->second, c.after != nullptr) << c.what;
    EXPECT_EQ(out->first, c.after ? *c.after : c.board) << c.what;
  }
  EXPECT_TRUE(set_card_repair_mark_keys("[", "c", "f", "r", std::string_view(std::string(600, 'x')))
                  .has_value())
      << "an over-long reason is refused before the text is read";
  EXPECT_EQ(set_card_repair_mark_keys("[", "c", "f", "r", std::nullopt)
                .error()
                .message()
                .rfind("set_card_repair_mark_keys: parse failed: ", 0),
            0u);
}

using RepairMarkWriter = CourseFixture;

TEST_F(RepairMarkWriter, WritesAndAnnouncesTheCardsOwnStatusOnlyOnAChange) {
  set_board("p1", R"([{"cards":[{"status":"review","id":"c"}]}])");
  run(set_card_repair_mark(registry_, "p1", "c", "selfRepaired", "selfRepairedReason",
                           std::string("fixed")));
  EXPECT_EQ(
      board("p1"),
      R"([{"cards":[{"status":"review","id":"c","selfRepaired":true,"selfRepairedReason":"fixed"}]}])");
  EXPECT_EQ(sink_->snapshot().back().second,
            R"({"projectId":"p1","cardId":"c","status":"review"})");
  run(set_card_repair_mark(registry_, "p1", "c", "repairOffered", "repairOfferedReason",
                           std::nullopt));
  EXPECT_EQ(sink_->count("quillbark://course-card-changed"), 1u);
}

TEST(DispatcherKeyMark, ReleasesOneCardOfALiveEntryOnly) {
  agents::DispatcherMap map;
  dispatcher_state_key_mark(map, "p1", "c1");
  EXPECT_FALSE(map.holds("p1")) << "no entry is created";
  map.with_entry("p1", [](agents::ActivePipeline& e) { e.verification_held = {"c1", "c2"}; });
  dispatcher_state_key_mark(map, "p1", "c1");
  dispatcher_state_key_mark(map, "p1", "ghost");
  EXPECT_EQ(map.with_entry("p1", [](agents::ActivePipeline& e) { return e.verification_held; }),
            (std::set<std::string>{"c2"}));
}

}  // namespace
}  // namespace qb::course
