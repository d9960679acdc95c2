/*
 * Runs course_inject_card on a real database and checks what a caller can observe: the returned
 * ids, the board text left in the project row, the change event and the log. Calls within a test
 * share one board, so their order matters: later ones match against cards that earlier ones
 * stored. The last test needs no database; it covers a card's default status, the stashed pause
 * context, the choice of a turn's card and completion claims.
 */
#include "board/card_inject.h"

#include <gtest/gtest.h>

#include "board/course_fixture.h"
#include "support/log_capture.h"

namespace qb::course {
namespace {

using test_support::CourseFixture;
using Ids = std::vector<std::string>;

class CardInject : public CourseFixture {
 protected:
  // Blocks until the task for project p1 finishes. A refused batch comes back as nullopt, while an
  // accepted but empty one is an engaged, empty list.
  std::optional<Ids> inject(std::vector<NewCard> cards) {
    return run(course_inject_card(registry_, "p1", std::move(cards)));
  }
};

NewCard request(std::string id, std::string title) {
  NewCard c;
  c.id = std::move(id);
  c.title = std::move(title);
  c.origin = "request";
  return c;
}

TEST_F(CardInject, AFirstRequestMakesTheRequestsPhaseAndARepeatIsMatched) {
  set_board("p1", "[]");
  EXPECT_EQ(inject({}), Ids{});
  EXPECT_EQ(inject({request("r1", "Fix jump")}), (Ids{"r1"}));
  // The writer puts the cards first and the phase's other members after them in key order: desc,
  // id, name.
  const std::string stored =
      R"([{"cards":[{"status":"up-next","origin":"request","id":"r1","title":"Fix jump"}],)"
      R"("desc":"","id":"ph-request","name":"Requests"}])";
  EXPECT_EQ(board("p1"), stored);
  EXPECT_EQ(sink_->snapshot().back().second,
            R"({"projectId":"p1","cardId":"r1","status":"up-next"})");

  test::LogCapture logs;
  // Curly quotes, doubled spaces, capitals and the final stop drop out of the match key, so r2 and
  // r3 both reduce to "fix jump" and the caller receives r1, the id already on the board.
  EXPECT_EQ(inject({request("r2", "\u201Cfix  JUMP.\u201D")}), (Ids{"r1"}));
  EXPECT_EQ(inject({request("r3", "Fix  jump.")}), (Ids{"r1"}));
  EXPECT_EQ(board("p1"), stored);
  // Still the one event from inserting r1: a matched batch writes nothing and announces nothing.
  EXPECT_EQ(sink_->count("quillbark://course-card-changed"), 1u);
  EXPECT_NE(logs.text().find("course_inject_card: request quartet already present; matched "
                             "instead of inserting project_id=p1 matched_card_ids=r1"),
            std::string::npos);

  // Two identical new cards need two open cards; a card without origin is never matched.
  EXPECT_EQ(inject({request("r4", "Fix jump"), request("r5", "Fix jump")}), (Ids{"r4", "r5"}));
  // r1, r4 and r5 now share one key. Each request takes a different open card in board order, so
  // r6 gets r1, r7 gets r4 and r5 is left over.
  EXPECT_EQ(inject({request("r6", "Fix jump"), request("r7", "Fix jump")}), (Ids{"r1", "r4"}));
  NewCard plain = request("r8", "Fix jump");
  plain.origin.reset();
  EXPECT_EQ(inject({plain}), (Ids{"r8"}));
}

TEST_F(CardInject, BadBatchesAreRefusedWithTheirSentencesAndNothingWritten) {
  const std::string initial = R"([{"id":"a","cards":[{"status":"doing","id":"x"}]}])";
  set_board("p1", initial);
  NewCard a = request("n1", "One");
  NewCard b = request("n2", "Two");
  a.depends_on = {"n2"};
  b.depends_on = {"n1"};
  NewCard self = request("n3", "Three");
  self.depends_on = {"n3", "elsewhere"};
  struct Case {
    std::vector<NewCard> cards;
    const char* error;
  };
  const Case cases[] = {
      {{a, b}, "inject_cards: dependsOn graph would be cyclic; refusing to write"},
      {{request("ok", "Fine"), request("  ", "Blank")}, "inject_cards: a NewCard has an empty id"},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    EXPECT_EQ(inject(c.cards), std::nullopt) << c.error;
    EXPECT_NE(logs.text().find(std::string("course_inject_card: insert/validate failed; skipping "
                                           "inject project_id=p1 error=") +
                               c.error),
              std::string::npos)
        << c.error;
    // The initial text has id before cards, an order the serialiser does not produce, so even a
    // rewrite without new cards would show here. In the blank-id case it also proves that the good
    // card ahead of the bad one was held back.
    EXPECT_EQ(board("p1"), initial);
  }
  // Counted before the last injection, because an accepted insert emits this event.
  EXPECT_EQ(sink_->count("quillbark://course-card-changed"), 0u);
  EXPECT_EQ(inject({self}), (Ids{"n3"})) << "a card depending on itself is no cycle";
}

TEST_F(CardInject, TheTargetPhaseSkipsArchivedPhasesAndFollowsTheMilestone) {
  struct Case {
    const char* what;
    std::string board;
    std::optional<std::string> milestone;
    const char* expect_prefix;  // the phase the card lands in, as stored
  };
  // A phase whose cards are all done is passed over while a later one is open: with x done and y
  // doing, the card joins b. In the milestone case both sides are trimmed, so " m1" finds " m1 ",
  // and b wins over c by coming first; the stored spaces stay.
  const Case cases[] = {
      {"the first open phase",
       R"([{"id":"a","cards":[{"status":"done","id":"x"}]},{"id":"b","cards":[{"status":"doing","id":"y"}]}])",
       std::nullopt,
       R"({"cards":[{"status":"doing","id":"y"},{"status":"up-next","origin":"request","id":"n","title":"T"}],"id":"b"})"},
      {"the last phase when all are done",
       R"([{"id":"a","cards":[{"status":"done","id":"x"}]},{"id":"b","cards":[{"status":"done","id":"y"}]}])",
       std::nullopt,
       R"({"cards":[{"status":"done","id":"y"},{"status":"up-next","origin":"request","id":"n","title":"T"}],"id":"b"})"},
      {"an archived last phase is skipped",
       R"([{"id":"a","cards":[{"status":"done","id":"x"}]},{"id":"b","archived":true,"cards":[]}])",
       std::nullopt,
       R"({"cards":[{"status":"done","id":"x"},{"status":"up-next","origin":"request","id":"n","title":"T"}],"id":"a"})"},
      {"the milestone's first phase",
       R"([{"id":"a","milestoneId":"m0","cards":[]},{"id":"b","milestoneId":" m1 ","cards":[]},{"id":"c","milestoneId":"m1","cards":[]}])",
       std::string(" m1"),
       R"({"cards":[{"status":"up-next","origin":"request","id":"n","title":"T"}],"id":"b","milestoneId":" m1 "})"},
  };
  for (const auto& c : cases) {
    set_board("p1", c.board);
    NewCard n = request("n", "T");
    n.milestone_id = c.milestone;
    EXPECT_EQ(inject({n}), (Ids{"n"})) << c.what;
    EXPECT_NE(board("p1").find(c.expect_prefix), std::string::npos) << c.what << "\n"
                                                                    << board("p1");
  }

  // No phase of the milestone (or only archived ones): a new phase at the end.
  set_board("p1", R"([{"id":"a","milestoneId":"m1","archived":"yes","cards":[]}])");
  NewCard n = request("n", "T");
  n.milestone_id = "m1";
  n.milestone_name = "Beta";
  NewCard later = request("k", "K");
  // A batch goes to one phase, picked by its first card: k names m9 yet lands beside n under m1.
  later.milestone_id = "m9";
  ASSERT_EQ(inject({n, later}), (Ids{"n", "k"}));
  auto stored = parse_course_cards(board("p1"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  const auto& added = stored->back();
  EXPECT_TRUE(added.id()->starts_with("ph-request-")) << *added.id();
  EXPECT_EQ(added.id()->size(), std::string("ph-request-").size() + 36);
  EXPECT_EQ(text_member(added.other, "milestoneId"), "m1");
  EXPECT_EQ(text_member(added.other, "milestoneName"), "Beta");
  EXPECT_EQ(added.cards.size(), 2u);
}

TEST(CardInjectCompanions, StatusPauseContextTurnCardAndCompletionClaims) {
  NewCard c;
  EXPECT_EQ(new_card_status(c), "up-next");
  c.status = "doing";
  EXPECT_EQ(new_card_status(c), "doing");

  EXPECT_FALSE(take_phase_gate_pause_context("px"));
  // The any_cast below demands the exact type, so the literal is wrapped in std::string; a bare
  // literal would be held as const char* and the cast would throw.
  stash_phase_gate_pause_context("px", std::string("first"));
  stash_phase_gate_pause_context("px", std::string("latest"));
  auto taken = take_phase_gate_pause_context("px");
  ASSERT_TRUE(taken);
  EXPECT_EQ(std::any_cast<std::string>(*taken), "latest");
  EXPECT_FALSE(take_phase_gate_pause_context("px"));

  const std::string board =
      R"([{"cards":[{"status":"done","id":"d"}]},{"cards":[{"status":"done","id":"c0","role":"coder"},{"status":"up-next","id":" c1 ","role":"coder"}]}])";
  EXPECT_EQ(resolve_turn_card_id(board, "given", "coder"), "given");
  // An empty id counts as none given, so the role decides: c0 is done, which leaves c1, returned
  // without its spaces.
  EXPECT_EQ(resolve_turn_card_id(board, "", "coder"), "c1");
  EXPECT_EQ(resolve_turn_card_id(board, std::nullopt, "tester"), std::nullopt);
  EXPECT_EQ(resolve_turn_card_id(board, std::nullopt, std::nullopt), std::nullopt);

  using namespace events;
  const auto say = [](std::string t) { return AgentEvent{AssistantDelta{std::move(t), {}}}; };
  const auto plan = [](std::vector<PlanItemStatus> s) {
    Plan p;
    for (auto x : s) {
      PlanItem item;
      item.text = "step";
      item.status = x;
      p.items.push_back(std::move(item));
    }
    return AgentEvent{p};
  };
  const auto result = [](ResultSubtype s) {
    ResultEvent r;
    r.subtype = s;
    return AgentEvent{r};
  };
  const AgentEvent stream{StreamEvent{}};
  const AgentEvent edit{FileEdit{}};
  std::vector<AgentEvent> thirty(30, say("working"));
  thirty[5] = plan({PlanItemStatus::Done});  // the 25th from the end: outside the window
  struct Case {
    const char* what;
    std::vector<AgentEvent> events;
    bool claims;
  };
  // Three things count as a claim: a newest plan with no unfinished item (true of an empty one), a
  // successful result together with an edit, or a finishing phrase in the last event, stream
  // events aside.
  const Case cases[] = {
      {"an all-done plan", {say("x"), plan({PlanItemStatus::Done, PlanItemStatus::Done})}, true},
      {"an empty plan", {plan({})}, true},
      {"only the newest plan counts",
       {plan({PlanItemStatus::Done}), plan({PlanItemStatus::Running})},
       false},
      {"an old plan outside the window", thirty, false},
      {"a successful result after an edit", {edit, result(ResultSubtype::success())}, true},
      {"a result without an edit", {result(ResultSubtype::success())}, false},
      {"a finishing phrase before a stream event", {say("All set. Bye"), stream}, true},
      {"phrases are case-sensitive", {say("all set.")}, false},
      {"a phrase that is not last", {say("Done."), edit}, false},
      {"nothing", {}, false},
  };
  for (const auto& k : cases) EXPECT_EQ(turn_claims_completion(k.events), k.claims) << k.what;
}

}  // namespace
}  // namespace qb::course
