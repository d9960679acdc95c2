/*
 * Drives role card flips at two levels. The fixture tests go through flip_role_cards, which checks
 * the clearance, gates the cards, stores the board, sends events and queues ledger rows and jobs.
 * The CardFlipStep tests call the pure step on board text, where filters and marks can be checked
 * without a database. A card that must wait is held with a pendingCompletion mark, and a later
 * flip releases or drops that mark. The last test runs many flips at once to show that the write
 * lock keeps all changes.
 */
#include "board/card_flip.h"

#include <gtest/gtest.h>

#include <thread>

#include "board/board_queue_tap.h"
#include "board/board_serializer.h"
#include "board/course_fixture.h"
#include "board/course_store.h"
#include "support/log_capture.h"

namespace qb::course {
namespace {

using test_support::BoardQueueTap;
using test_support::CourseFixture;

// A turn's witness record as the dispatcher would hand it over.
struct FlipTurnWitness {
  events::HopVerdict verdict;
};
// Lives in the same namespace as the witness type, where argument-dependent lookup can find it
// from a template that is handed the witness.
events::HopVerdict derive_hop_verdict(const FlipTurnWitness& w) {
  return w.verdict;
}

// Mints a clearance bound to one project and one card. The result is dereferenced at once, so the
// verdict has to be one that yields a clearance, as go_on does here.
HopClearance flip_witness(std::string project, std::string card) {
  return *mint_hop_clearance(std::move(project), std::move(card),
                             FlipTurnWitness{events::HopVerdict::go_on()})
              .clearance;
}

// A clearance tied to no card, for tests about gating and storage where the clearance check must
// not interfere.
HopClearance declared() {
  return HopClearance::not_hop_driven("test path");
}

class CardFlip : public CourseFixture {
 protected:
  // Yields the ids that moved. Nullopt covers both a refused clearance and a flip whose cards were
  // all held, so tests tell the two apart by the log or the board. An empty id list gives an empty
  // result instead. Passing a registry replaces the fixture's own.
  std::optional<std::vector<std::string>> flip(std::vector<std::string> ids, std::string to,
                                               HopClearance clearance = declared(),
                                               std::shared_ptr<db::PoolRegistry> registry = {}) {
    return run(flip_role_cards(registry ? registry : registry_, "p1", std::move(ids), std::move(to),
                               "test", std::move(clearance)));
  }
  // Payloads of the card-changed events in the order they were sent. Nothing is cleared between
  // calls, so a test with several flips sees the events of all of them.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : sink_->snapshot())
      if (e.first == "quillbark://course-card-changed") out.push_back(e.second);
    return out;
  }
  BoardQueueTap queues_;
};

using Ids = std::vector<std::string>;

TEST_F(CardFlip, AWitnessAuthorisesExactlyItsCardAndRefusalsReadNothing) {
  const std::string initial =
      R"([{"cards":[{"status":"doing","id":"A","authoringWorkingRoot":"/w"},{"status":"doing","id":"B"}]}])";
  set_board("p1", initial);
  // This registry has no connection, so an attempt to read the board would log "read failed". The
  // missing log text below then proves that the refusal came before the read.
  auto unread = std::make_shared<db::PoolRegistry>();
  struct Case {
    Ids ids;
    const char* project;
    const char* refusal;
  };
  // The clearance is for card A, and each case breaks one condition: a different card, a second
  // card beside A, or a different project.
  const Case refusals[] = {{{"B"}, "p1", "clearance-wrong-card"},
                           {{"A", "B"}, "p1", "clearance-multi-target"},
                           {{"A"}, "p2", "clearance-wrong-project"}};
  for (const auto& c : refusals) {
    test::LogCapture logs;
    EXPECT_EQ(flip(c.ids, "done", flip_witness(c.project, "A"), unread), std::nullopt) << c.refusal;
    const std::string text = logs.text();
    EXPECT_NE(text.find("ERROR"), std::string::npos) << text;
    EXPECT_NE(text.find("flip_role_cards: REFUSED a completion whose hop clearance does not "
                        "authorise it. A witness authorises exactly the card it was minted for "
                        "(HOP-03, cross-AI review round 1 finding 8)."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string("refusal=") + c.refusal), std::string::npos) << text;
    EXPECT_NE(text.find("witness_card=A"), std::string::npos) << text;
    EXPECT_EQ(text.find("read failed"), std::string::npos) << "the board was read: " << text;
  }
  EXPECT_EQ(board("p1"), initial);

  // A review needs no clearance; an empty flip takes no lock at all.
  EXPECT_EQ(flip({"B"}, "review", flip_witness("p2", "A")), (Ids{"B"}));
  {
    // The lock is held by this very thread, so a flip that tried to take it would wait forever and
    // hang the test.
    auto held = rt::block_on(course_write_lock().lock());
    EXPECT_EQ(flip({}, "done", flip_witness("p2", "A"), unread), Ids{});
  }
  // Card A carries an authoring root, so its completion is stored without the unverifiable mark.
  EXPECT_EQ(flip({"A"}, "done", flip_witness("p1", "A")), (Ids{"A"}));
  EXPECT_EQ(
      board("p1"),
      R"([{"cards":[{"status":"done","authoringWorkingRoot":"/w","id":"A"},{"status":"review","id":"B"}]}])");
  EXPECT_EQ(statuses(), (Ids{R"({"projectId":"p1","cardId":"B","status":"review"})",
                             R"({"projectId":"p1","cardId":"A","status":"done"})"}));
}

TEST_F(CardFlip, APrerequisiteMovedInTheSameFlipReleasesItsDependent) {
  set_board("p1", R"([{"title":"P1","cards":[{"status":"doing","id":"A"},)"
                  R"({"status":"up-next","id":"B","dependsOn":["A"]}]}])");
  // B depends on A, which is still doing when the flip starts, so B is held first. Once A is in
  // review the prerequisite is met and B follows in the same call. The result names A alone,
  // because B was released rather than moved, though both cards get an event.
  EXPECT_EQ(flip({"A", "B"}, "review"), (Ids{"A"}));
  EXPECT_EQ(board("p1"), R"([{"cards":[{"status":"review","id":"A"},)"
                         R"({"status":"review","dependsOn":["A"],"id":"B"}],"title":"P1"}])");
  EXPECT_EQ(statuses(), (Ids{R"({"projectId":"p1","cardId":"A","status":"review"})",
                             R"({"projectId":"p1","cardId":"B","status":"review"})"}));
}

TEST_F(CardFlip, AHeldReviewIsReleasedByItsPhasesLastCoderAndMarkedUnverifiable) {
  // R has no dependsOn list. What holds it back is its role: a reviewer waits for the coder in its
  // phase. C has an authoring root and R has none, which decides the marks checked at the end.
  set_board(
      "p1",
      R"([{"title":"P1","cards":[{"status":"doing","id":"C","role":"coder","authoringWorkingRoot":"/w"},)"
      R"({"status":"doing","id":"R","role":"reviewer"}]}])");
  // Nothing moved, so the result is nullopt, but the hold is stored on R together with the token
  // of this run.
  EXPECT_EQ(flip({"R"}, "done"), std::nullopt);
  const std::string held = board("p1");
  EXPECT_NE(
      held.find(
          R"({"status":"doing","role":"reviewer","id":"R","pendingCompletion":"done","pendingCompletionOrigin":")" +
          app_run_token() + "\"}"),
      std::string::npos)
      << held;
  EXPECT_EQ(flip({"R"}, "done"), std::nullopt);
  EXPECT_EQ(board("p1"), held) << "the same hold twice writes nothing more";
  EXPECT_TRUE(statuses().empty());

  // Finishing C leaves no open coder in the phase, so R's held completion goes through. R has no
  // recorded working root and therefore gets the unverifiable mark with its reason, while C does
  // not.
  EXPECT_EQ(flip({"C"}, "done"), (Ids{"C"}));
  EXPECT_EQ(board("p1"),
            R"([{"cards":[{"status":"done","role":"coder","authoringWorkingRoot":"/w","id":"C"},)"
            R"({"status":"done","role":"reviewer","completionUnverifiable":true,)"
            R"("completionUnverifiableReason":"No record exists of where this card's work was )"
            R"(written, so nothing can verify it. The writer needs to run again to produce one.",)"
            R"("id":"R"}],"title":"P1"}])");
  EXPECT_EQ(statuses(), (Ids{R"({"projectId":"p1","cardId":"C","status":"done"})",
                             R"({"projectId":"p1","cardId":"R","status":"done"})"}));
  // The released card is not a moved card: one transition row, for C, and no
  // phase row, since the phase was still open when C's flip was stored.
  auto rows = queues_.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_type, "card_transition");
  EXPECT_NE(rows[0].payload_json.find(R"("card_id":"C")"), std::string::npos);
}

TEST_F(CardFlip, AHoldOfAnotherRunIsDroppedWithItsLedgerRow) {
  // The origin 1-2 is not the token of this process, so the hold on X counts as left behind by
  // another run.
  set_board("p1", R"([{"cards":[{"status":"up-next","id":"X","pendingCompletion":"done",)"
                  R"("pendingCompletionOrigin":"1-2"},{"status":"doing","id":"Y"}]}])");
  test::LogCapture logs;
  // The flip names Y, yet X is cleaned up too, because leftover holds are reconciled on the whole
  // board. X loses both marks and stays up-next, so the completion is discarded and not applied.
  EXPECT_EQ(flip({"Y"}, "review"), (Ids{"Y"}));
  EXPECT_EQ(board("p1"),
            R"([{"cards":[{"status":"up-next","id":"X"},{"status":"review","id":"Y"}]}])");
  bool dropped = false;
  // Y's own move may queue rows as well, so the dropped hold is searched for by type and not by
  // position.
  for (const auto& row : queues_.rows())
    if (row.event_type == "held_completion_dropped") {
      dropped = true;
      EXPECT_EQ(row.actor, "system");
      EXPECT_EQ(row.payload_json,
                R"({"card_id":"X","source":"test","reason":"held-completion-origin-not-current"})");
    }
  EXPECT_TRUE(dropped);
  EXPECT_NE(logs.text().find("reconcile: DROPPED held completion flip(s) whose originating app "
                             "run is gone"),
            std::string::npos);
}

TEST_F(CardFlip, AReleasedCardIsAnnouncedWithItsOwnStatusWhenAnEarlierCardSharesItsId) {
  // Two cards share the id X. The first is up-next and has no mark. The second has a completion
  // held by the current run, which the flip of Y releases.
  set_board("p1", R"([{"cards":[{"status":"up-next","id":"X"}]},)"
                  R"({"cards":[{"status":"doing","id":"X","authoringWorkingRoot":"/w",)"
                  R"("pendingCompletion":"done","pendingCompletionOrigin":")" +
                      app_run_token() + R"("},{"status":"doing","id":"Y"}]}])");
  EXPECT_EQ(flip({"Y"}, "review"), (Ids{"Y"}));
  EXPECT_EQ(board("p1"), R"([{"cards":[{"status":"up-next","id":"X"}]},)"
                         R"({"cards":[{"status":"done","authoringWorkingRoot":"/w","id":"X"},)"
                         R"({"status":"review","id":"Y"}]}])");
  // The event for X must say done. A status looked up by id after the flip would find the first
  // card and announce up-next instead.
  EXPECT_EQ(statuses(), (Ids{R"({"projectId":"p1","cardId":"Y","status":"review"})",
                             R"({"projectId":"p1","cardId":"X","status":"done"})"}));
}

TEST_F(CardFlip, TheLastOpenCardGoingDoneQueuesThePhaseRowAndBothJobs) {
  // Phase P1 has a single card, so moving it to done closes the phase, while moving it to review
  // leaves the phase open.
  const std::string two_phases =
      R"([{"title":"P1","cards":[{"status":"doing","id":"a","role":"coder"}]},)"
      R"({"title":"P2","cards":[{"status":"up-next","id":"b"}]}])";
  struct Case {
    const char* to;
    std::vector<std::string> row_types;
    std::vector<std::pair<std::string, GraduateTrigger>> jobs;
  };
  // Going to done adds a phase row and a PhaseEnd job that carries the title P1. The CardChange
  // job comes first in both cases and has an empty title.
  const Case cases[] = {
      {"done",
       {"card_transition", "phase_transition"},
       {{"", GraduateTrigger::CardChange}, {"P1", GraduateTrigger::PhaseEnd}}},
      {"review", {"card_transition"}, {{"", GraduateTrigger::CardChange}}},
  };
  for (const auto& c : cases) {
    // The board is reset for each target, and reading the queues below drains them, so the second
    // case sees nothing from the first.
    set_board("p1", two_phases);
    ASSERT_EQ(flip({"a"}, c.to), (Ids{"a"})) << c.to;
    auto rows = queues_.rows();
    std::vector<std::string> types;
    for (const auto& r : rows) types.push_back(r.event_type);
    EXPECT_EQ(types, c.row_types) << c.to;
    if (types.size() == 2) {
      EXPECT_EQ(rows[1].payload_json, R"({"from_phase":"P1","to_phase":"P2"})");
      EXPECT_EQ(rows[1].actor, "system");
    }
    std::vector<std::pair<std::string, GraduateTrigger>> jobs;
    for (const auto& j : queues_.jobs()) {
      EXPECT_EQ(j.project_id, "p1");
      jobs.emplace_back(j.phase_title, j.trigger);
    }
    EXPECT_EQ(jobs, c.jobs) << c.to;
  }
}

// Calls the step directly on board text, so each row shows the filter, the gate and the marks
// without storage, clearance or a later release pass.
TEST(CardFlipStep, FiltersGatesAndMarksFollowTheTarget) {
  struct Case {
    const char* what;
    std::string board;
    Ids ids;
    const char* to;
    // Holds an entry per moved card, not per distinct id, so the board with two cards named a
    // expects it twice.
    Ids moved;
    // A card can be held without any trace in the text: a dispatch to doing that waits on a
    // prerequisite is listed here but gets no pendingCompletion mark.
    Ids held;
    std::string after;  // empty: the board is unchanged
  };
  // Wraps the cards in a single phase without a title, so the rows need to spell out just the
  // cards.
  const auto one = [](std::string cards) { return "[{\"cards\":[" + cards + "]}]"; };
  // Targets filter by current status: doing skips cards in review or done, and up-next takes cards
  // that are doing. A prerequisite is met when it is in review or does not exist. Moving to doing
  // clears the blocked, landing and pending marks. Moving to done sets or removes the unverifiable
  // mark: a root of two spaces counts as none and sets it, while an integration status of MERGED,
  // in any case the row shows, removes it. A move to awaiting leaves that mark alone.
  const Case cases[] = {
      {"doing skips review and done",
       one(R"({"status":"review","id":"a"},{"status":"done","id":"b"})"),
       {"a", "b"},
       "doing",
       {},
       {},
       ""},
      {"up-next moves only doing",
       one(R"({"status":"doing","id":"a"},{"status":"review","id":"b"})"),
       {"a", "b"},
       "up-next",
       {"a"},
       {},
       one(R"({"status":"up-next","id":"a"},{"status":"review","id":"b"})")},
      {"a number id is never a target",
       one(R"({"status":"doing","id":7})"),
       {"7"},
       "review",
       {},
       {},
       ""},
      {"two cards of one id both move",
       one(R"({"status":"doing","id":"a"},{"status":"up-next","id":"a"})"),
       {"a"},
       "review",
       {"a", "a"},
       {},
       one(R"({"status":"review","id":"a"},{"status":"review","id":"a"})")},
      {"an unknown or reviewed prerequisite is met",
       one(R"({"status":"review","id":"r"},{"status":"doing","id":"a","dependsOn":["ghost","r"]})"),
       {"a"},
       "review",
       {"a"},
       {},
       one(R"({"status":"review","id":"r"},{"status":"review","dependsOn":["ghost","r"],"id":"a"})")},
      {"a doing prerequisite holds a completion",
       one(R"({"status":"doing","id":"d"},{"status":"doing","id":"a","dependsOn":["d"]})"),
       {"a"},
       "review",
       {},
       {"a"},
       one(R"({"status":"doing","id":"d"},{"status":"doing","dependsOn":["d"],"id":"a","pendingCompletion":"review"})")},
      {"a doing prerequisite holds a dispatch without a mark",
       one(R"({"status":"doing","id":"d"},{"status":"blocked","id":"a","dependsOn":["d"]})"),
       {"a"},
       "doing",
       {},
       {"a"},
       ""},
      {"a flip clears the park marks",
       one(R"({"status":"blocked","id":"a","blockedReason":"r","blockedSource":"verdict","landingBlocked":true,"pendingCompletion":"done","pendingCompletionOrigin":"x"})"),
       {"a"},
       "doing",
       {"a"},
       {},
       one(R"({"status":"doing","id":"a"})")},
      {"spaces are no authoring root",
       one(R"({"status":"doing","id":"a","authoringWorkingRoot":"  "})"),
       {"a"},
       "done",
       {"a"},
       {},
       one(R"({"status":"done","authoringWorkingRoot":"  ","completionUnverifiable":true,"completionUnverifiableReason":"No record exists of where this card's work was written, so nothing can verify it. The writer needs to run again to produce one.","id":"a"})")},
      {"MERGED in capitals is verified",
       one(R"({"status":"doing","id":"a","integration":{"status":"MERGED"},"completionUnverifiable":true,"completionUnverifiableReason":"x"})"),
       {"a"},
       "done",
       {"a"},
       {},
       one(R"({"status":"done","id":"a","integration":{"status":"MERGED"}})")},
      {"other targets keep the marks",
       one(R"({"status":"doing","id":"a","completionUnverifiable":true})"),
       {"a"},
       "awaiting",
       {"a"},
       {},
       one(R"({"status":"awaiting","completionUnverifiable":true,"id":"a"})")},
  };
  for (const auto& c : cases) {
    auto step = flip_cards_to_status(c.board, c.ids, c.to);
    ASSERT_TRUE(step) << c.what;
    EXPECT_EQ(step->moved, c.moved) << c.what;
    EXPECT_EQ(step->held, c.held) << c.what;
    // When no change is expected the comparison uses the parsed and rewritten input, because the
    // step returns rewritten text whose key order can differ from the literal.
    auto canonical = agents::serialize_course_cards(*parse_course_cards(c.board));
    EXPECT_EQ(step->text, c.after.empty() ? *canonical : c.after) << c.what;
  }
  // rfind with position 0 tests for a prefix, so the parser's own wording after it stays open.
  EXPECT_EQ(flip_cards_to_status("[", {"a"}, "done")
                .error()
                .message()
                .rfind("flip_cards: phases_json parse failed: ", 0),
            0u);
}

TEST(CardFlipStep, TheRunTokenIsThePidAndAClockReading) {
  const std::string& token = app_run_token();
  // Equal addresses show that one token serves the whole process. Holds are compared with it, so a
  // token that changed between calls would make a run drop its own holds.
  EXPECT_EQ(&token, &app_run_token());
  EXPECT_TRUE(token.starts_with(std::to_string(::getpid()) + "-")) << token;
  // With the dash counted, this asks for at least ten characters of clock reading after the pid.
  EXPECT_GT(token.size(), std::to_string(::getpid()).size() + 10);
}

// Eight threads make 200 flips over two boards of 100 cards. A flip reads the whole board text and
// writes it back, so two overlapping flips on one project could overwrite each other without the
// lock.
TEST_F(CardFlip, ConcurrentFlipsOnTwoProjectsLoseNoChange) {
  std::string cards;
  for (int i = 0; i < 100; ++i)
    cards +=
        std::string(i ? "," : "") + R"({"status":"up-next","id":"c)" + std::to_string(i) + "\"}";
  set_board("p1", "[{\"cards\":[" + cards + "]}]");
  set_board("p2", "[{\"cards\":[" + cards + "]}]");
  std::vector<std::thread> tasks;
  // The thread number is captured by value, because the loop variable goes on changing while the
  // threads run.
  for (int t = 0; t < 8; ++t)
    tasks.emplace_back([&, t] {
      // Steps of 8 from t give each thread its own values of k, and k names one card: parity picks
      // the project and k / 2 the card. For k = 13, thread 5 flips c6 on p2. Since 8 is even, a
      // thread stays on one project, so four threads compete for each board.
      for (int k = t; k < 200; k += 8) {
        const std::string project = k % 2 ? "p2" : "p1";
        auto moved = rt::block_on(flip_role_cards(registry_, project, {"c" + std::to_string(k / 2)},
                                                  "doing", "test", declared()));
        EXPECT_EQ(moved, (Ids{"c" + std::to_string(k / 2)}));
      }
    });
  for (auto& t : tasks) t.join();
  for (const char* project : {"p1", "p2"}) {
    const std::string text = board(project);
    // Every card was flipped once, so a remaining up-next means that some write was built on an
    // outdated board and undid another flip.
    EXPECT_EQ(text.find("up-next"), std::string::npos) << project << " " << text;
  }
  // One event per flip, 100 for each project, so none was lost or sent twice.
  EXPECT_EQ(statuses().size(), 200u);
}

}  // namespace
}  // namespace qb::course
