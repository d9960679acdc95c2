/*
 * Drives the writers that stamp an integration outcome, park a landing, sweep verdict blocks and
 * reopen a card for a retry, and pins the board JSON and change events they leave behind. The
 * board tests seed project p1 with set_board, run one writer through the registry, then read back
 * the stored text and the events held by the sink. Events pile up over a test, so checks look at
 * the last one or compare counts taken before and after a call. A call that has nothing to change
 * must leave both the text and the event count as they were.
 */
#include "board/landing_marks.h"

#include <gtest/gtest.h>

#include "board/board_queue_tap.h"
#include "board/course_fixture.h"
#include "board/retry_reopen.h"
#include "board/verdict_unpark.h"
#include "support/log_capture.h"

namespace qb::course {
namespace {

using test_support::BoardQueueTap;
using test_support::CourseFixture;

class LandingMarks : public CourseFixture {
 protected:
  // Keeps only card-change payloads, in the order they were captured, so back() is the latest one.
  // Seeding a board emits nothing, so the list is empty until a writer has changed something, and
  // back() needs such a change first.
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    for (const auto& e : sink_->snapshot())
      if (e.first == "quillbark://course-card-changed") out.push_back(e.second);
    return out;
  }
};

TEST_F(LandingMarks, TheIntegrationStampRecordsTheOutcomeAndAMergeVerifiesTheCard) {
  const std::string marks = R"("completionUnverifiable":true,"completionUnverifiableReason":"r")";
  struct Case {
    const char* status;
    bool keeps_marks;
  };
  // The mixed-case entry shows that the merge test ignores letter case, while the status check
  // below still expects the caller's spelling in the record. A conflict proves nothing about the
  // card, so both marks stay.
  const Case cases[] = {{"merged", false}, {"MeRgEd", false}, {"conflict", true}};
  for (const auto& c : cases) {
    // Each pass starts from a fresh board, because a merge strips the marks and the next case
    // needs both of them present.
    set_board("p1", R"([{"cards":[{"status":"review","id":"c",)" + marks + "}]}]");
    run(set_card_integration(registry_, "p1", "c", c.status, std::string("notes"),
                             std::string("lane/c")));
    auto stored = parse_course_cards(board("p1"));
    ASSERT_TRUE(stored);
    const auto& card = (*stored)[0].cards[0];
    EXPECT_EQ(card.other.contains("completionUnverifiable"), c.keeps_marks) << c.status;
    EXPECT_EQ(card.other.contains("completionUnverifiableReason"), c.keeps_marks) << c.status;
    const auto& record = card.other.at("integration").as_object();
    EXPECT_EQ(record.at("status").as_string(), c.status);
    EXPECT_EQ(record.at("detail").as_string(), "notes");
    EXPECT_EQ(record.at("branch").as_string(), "lane/c");
    const std::string at(record.at("at").as_string());
    // A UTC stamp such as 2024-03-01T09:00:00Z has 20 characters, with the T at index 10 after the
    // date. The lower bound leaves room for fractional seconds.
    EXPECT_TRUE(at.ends_with("Z") && at.size() >= 20 && at[10] == 'T') << at;
    // The event reports the card's own column, still "review", and not the integration status that
    // was just stamped.
    EXPECT_EQ(changes().back(), R"({"projectId":"p1","cardId":"c","status":"review"})");
  }
  // Without detail or branch only status and time are stamped; an unknown card writes nothing.
  run(set_card_integration(registry_, "p1", "c", "blocked", std::nullopt, std::nullopt));
  auto stored = parse_course_cards(board("p1"));
  // The last loop pass left a record with detail and branch. Two members here show that a new
  // stamp replaces the whole record and does not merge into the old one.
  EXPECT_EQ((*stored)[0].cards[0].other.at("integration").as_object().size(), 2u);
  const std::string before = board("p1");
  const auto events = changes().size();
  run(set_card_integration(registry_, "p1", "ghost", "merged", std::nullopt, std::nullopt));
  EXPECT_EQ(board("p1"), before);
  EXPECT_EQ(changes().size(), events);
}

// The limit counts bytes, and é takes two in UTF-8. After 1999 letters it would end at byte 2001,
// so the whole character goes and 1999 bytes remain.
TEST(LandingMarkText, DetailIsCutBeforeASplitCharacter) {
  const std::string detail = std::string(1999, 'd') + "\u00e9";  // byte 2000 is inside é
  EXPECT_EQ(cut_at_char_boundary(detail, 2000), std::string(1999, 'd'));
  EXPECT_EQ(cut_at_char_boundary("short", 2000), "short");
  // Here 1998 letters plus two bytes make exactly 2000, so the text fits and nothing is cut.
  EXPECT_EQ(cut_at_char_boundary(std::string(1998, 'd') + "\u00e9", 2000),
            std::string(1998, 'd') + "\u00e9");
}

TEST_F(LandingMarks, TheLandingParkHoldsDoneCardsAndBlocksTheRest) {
  // Card d starts with a block source of its own, which the park must keep. Card w has none and is
  // given "landing".
  set_board("p1", R"([{"cards":[{"status":"done","id":"d","blockedSource":"hop-stopped"},)"
                  R"({"status":"doing","id":"w"}]}])");
  struct Case {
    const char* card;
    const char* reason;
    const char* after;  // null: unchanged
    const char* status;
  };
  // The cases share one board, so their order matters. The second repeats the reason that the
  // first stored and must write nothing; the third differs only in its reason and writes again. A
  // done card keeps its status and gains landingBlocked, while a card in progress moves to blocked
  // without that flag.
  const Case cases[] = {
      {"d", "Paused once.",
       R"({"status":"done","blockedReason":"Paused once.","blockedSource":"hop-stopped","id":"d","landingBlocked":true})",
       "done"},
      {"d", "Paused once.", nullptr, nullptr},
      {"d", "Paused twice.",
       R"({"status":"done","blockedReason":"Paused twice.","blockedSource":"hop-stopped","id":"d","landingBlocked":true})",
       "done"},
      {"w", "Paused.",
       R"({"status":"blocked","blockedReason":"Paused.","blockedSource":"landing","id":"w"})",
       "blocked"},
      {"ghost", "Paused.", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const std::string before = board("p1");
    const auto events = changes().size();
    run(park_card_landing(registry_, "p1", c.card, c.reason));
    if (!c.after) {
      EXPECT_EQ(board("p1"), before) << c.card << " " << c.reason;
      EXPECT_EQ(changes().size(), events);
      continue;
    }
    // The board holds two cards, so this searches for one whole card object. That fixes the member
    // order as well as the values.
    EXPECT_NE(board("p1").find(c.after), std::string::npos) << board("p1");
    EXPECT_EQ(changes().back(), std::string(R"({"projectId":"p1","cardId":")") + c.card +
                                    R"(","status":")" + c.status + "\"}");
  }
}

TEST_F(LandingMarks, TheVerdictSweepReleasesCardsWhoseDependenciesFinished) {
  // Builds one blocked card as JSON. With empty deps the dependsOn member is left out altogether,
  // which stands for a card that waits on nothing.
  const auto blocked = [](std::string id, std::string deps, std::string source = "verdict") {
    return R"({"status":"blocked","id":")" + id + R"(","blockedReason":"UI","blockedSource":")" +
           source + "\"" + (deps.empty() ? "" : R"(,"dependsOn":)" + deps) + "}";
  };
  // Each card id names the condition it tests. A dependency in review counts as finished, one in
  // doing does not, and an id found on no card keeps its dependent blocked. The last three cards
  // are blocked from another source or from none, so the sweep must pass them by.
  set_board("p1", "[{\"cards\":[" +
                      std::string(R"({"status":"review","id":"r"},{"status":"doing","id":"g"},)") +
                      blocked("free", "") + "," + blocked("onReview", R"(["r"])") + "," +
                      blocked("onDoing", R"(["g"])") + "," + blocked("onGhost", R"(["nobody"])") +
                      "," + blocked("onFree", R"(["free"])") + "," +
                      blocked("landing", "", "landing") + "," + blocked("hop", "", "hop-stopped") +
                      R"(,{"status":"blocked","id":"none","blockedReason":"x"}]}])");
  run(unpark_verdict_blocked(registry_, "p1"));
  auto stored = parse_course_cards(board("p1"));
  ASSERT_TRUE(stored);
  std::map<std::string, std::string> statuses;
  for (const auto& card : (*stored)[0].cards) statuses[std::string(*card.id())] = card.status;
  // onFree stays blocked even though free is released in the same sweep, because up-next is not a
  // finished state.
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"r", "review"},
                                                          {"g", "doing"},
                                                          {"free", "up-next"},
                                                          {"onReview", "up-next"},
                                                          {"onDoing", "blocked"},
                                                          {"onGhost", "blocked"},
                                                          {"onFree", "blocked"},
                                                          {"landing", "blocked"},
                                                          {"hop", "blocked"},
                                                          {"none", "blocked"}}));
  EXPECT_FALSE(find_card(*stored, "free")->other.contains("blockedReason"));
  EXPECT_FALSE(find_card(*stored, "free")->other.contains("blockedSource"));
  // One event per released card, in board order, and none for the cards left blocked.
  EXPECT_EQ(changes(), (std::vector<std::string>{
                           R"({"projectId":"p1","cardId":"free","status":"up-next"})",
                           R"({"projectId":"p1","cardId":"onReview","status":"up-next"})"}));
  // The board text is compared again after another run: free now sits in up-next, which still does
  // not release onFree.
  const std::string after = board("p1");
  run(unpark_verdict_blocked(registry_, "p1"));
  EXPECT_EQ(board("p1"), after) << "a second sweep releases nothing";
}

TEST_F(LandingMarks, ARetryReopensDoneCardsOnlyAndRecordsTheFlip) {
  BoardQueueTap queues;
  set_board(
      "p1",
      R"([{"title":"P","cards":[{"status":"done","id":"c","role":"coder","landingBlocked":true,)"
      R"("blockedReason":"Paused","blockedSource":"landing","pendingCompletion":"done",)"
      R"("pendingCompletionOrigin":"o","integration":{"status":"merged"}},)"
      R"({"status":"doing","id":"w"},{"status":"review","id":"v"},{"status":"blocked","id":"b"}]}])");
  // Cards in any column but done, and an id that is not on the board, give false. The empty event
  // list after the loop shows that these calls changed nothing.
  for (const char* id : {"w", "v", "b", "ghost"})
    EXPECT_FALSE(run(reopen_card_by_id_for_retry(registry_, "p1", id))) << id;
  EXPECT_TRUE(changes().empty());
  EXPECT_TRUE(run(reopen_card_by_id_for_retry(registry_, "p1", "c")));
  // Only the first card is compared. The reopen drops landingBlocked, blockedReason and
  // pendingCompletion, but blockedSource, pendingCompletionOrigin and the integration record
  // survive.
  EXPECT_TRUE(board("p1").starts_with(
      R"([{"cards":[{"status":"doing","role":"coder","blockedSource":"landing","id":"c",)"
      R"("integration":{"status":"merged"},"pendingCompletionOrigin":"o"})"))
      << board("p1");
  EXPECT_EQ(changes(),
            (std::vector<std::string>{R"({"projectId":"p1","cardId":"c","status":"doing"})"}));
  // The single row belongs to the successful flip, so the four refused calls queued none. Its
  // actor is the card's role, and the payload takes the title from the enclosing phase.
  auto rows = queues.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_type, "card_transition");
  EXPECT_EQ(rows[0].actor, "coder");
  EXPECT_EQ(rows[0].payload_json,
            R"({"card_id":"c","from":"done","to":"doing","role":"coder","phase_title":"P"})");

  // The text-level function works without a database. When the same id appears in two phases, both
  // cards are flipped, not just the first match.
  auto both = reopen_card_to_doing(
      R"([{"cards":[{"status":"done","id":"x"}]},{"cards":[{"status":"done","id":"x"}]}])", "x");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->first,
            R"([{"cards":[{"status":"doing","id":"x"}]},{"cards":[{"status":"doing","id":"x"}]}])");
}

TEST_F(LandingMarks, WriterFailuresAreLoggedWithTheirOwnLines) {
  set_board("p1", "not a board");
  // The capture has to exist before the writers run, since their log lines are the only sign of
  // failure for the three that return nothing checked here.
  test::LogCapture logs;
  run(unpark_verdict_blocked(registry_, "p1"));
  run(park_card_landing(registry_, "p1", "c", "r"));
  run(set_card_integration(registry_, "p1", "c", "merged", std::nullopt, std::nullopt));
  EXPECT_FALSE(run(reopen_card_by_id_for_retry(registry_, "p1", "c")));
  const std::string text = logs.text();
  // Each expected line stops at the colon before the parser's own message, so a change in parser
  // wording does not break the test.
  for (const char* line :
       {"unpark_verdict_blocked: parse/serialize failed; skipping sweep project_id=p1 "
        "error=unpark_verdict_blocked: phases_json parse failed: ",
        "landing park: parse/serialize failed; skipping park project_id=p1 card_id=c "
        "error=park_card_landing: phases_json parse failed: ",
        "set_card_integration: mutate failed; skipping project_id=p1 card_id=c "
        "error=set_card_integration: parse failed: ",
        "reopen_card_by_id_for_retry: parse/serialize failed; skipping reopen project_id=p1 "
        "card_id=c error=reopen_card_to_doing: phases_json parse failed: "})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // A board that cannot be parsed is left exactly as it was; no writer replaces it with an empty
  // or partial one.
  EXPECT_EQ(board("p1"), "not a board");
}

}  // namespace
}  // namespace qb::course
