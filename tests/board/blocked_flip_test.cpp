/*
 * Runs the blocked flip against a stored board and checks the four things it can touch: the board
 * text, the card-changed events, the ledger rows and the graduate jobs. The first test applies
 * several flips to one board in sequence, so each step starts from what the previous one stored.
 * The second drives the two failure paths, a board that does not parse and a registry without a
 * connection, and reads the log to tell them apart.
 */
#include "board/blocked_flip.h"

#include <gtest/gtest.h>

#include "board/board_queue_tap.h"
#include "board/course_fixture.h"
#include "support/log_capture.h"

namespace qb::course {
namespace {

using test_support::BoardQueueTap;
using test_support::CourseFixture;

class BlockedFlipWriter : public CourseFixture {
 protected:
  // The source argument is fixed to verdict and shows up in the log line as source=verdict. The
  // blockedSource stored on the card comes from extra instead.
  BlockedFlip block(std::string card, std::string reason, ExtraMembers extra = {}) {
    return run(flip_role_cards_blocked(registry_, "p1", std::move(card), std::move(reason),
                                       "verdict", std::move(extra)));
  }
  // Constructing the tap empties both process-wide queues, so jobs left over by an earlier test
  // are not counted here.
  BoardQueueTap queues_;
};

ExtraMembers blocked_source(const char* source) {
  return {{"blockedSource", boost::json::value(source)}};
}

TEST_F(BlockedFlipWriter, BlocksOnceWithTheReasonAndLeavesDoneAndUnknownCardsAlone) {
  set_board("p1", R"([{"cards":[{"status":"doing","id":"a","pendingCompletion":"done"},)"
                  R"({"status":"done","id":"d"}]},{"cards":[{"status":"up-next","id":"a"}]}])");
  struct Step {
    const char* card;
    const char* reason;
    ExtraMembers extra;
    BlockedFlip result;
    // Null means that the step must leave the whole board text as it was.
    const char* first_card;  // the first card after the step
  };
  // The order matters. The second step repeats the reason with another source and changes nothing,
  // so the stored source stays verdict. The third brings a new reason without extras, which blocks
  // again and keeps the earlier blockedSource. The pendingCompletion mark survives all of it.
  const Step steps[] = {
      {"a", "UI verdict", blocked_source("verdict"), BlockedFlip::Blocked,
       R"({"status":"blocked","blockedReason":"UI verdict","blockedSource":"verdict","id":"a","pendingCompletion":"done"})"},
      {"a", "UI verdict", blocked_source("roster"), BlockedFlip::Unchanged,
       R"({"status":"blocked","blockedReason":"UI verdict","blockedSource":"verdict","id":"a","pendingCompletion":"done"})"},
      {"a",
       "Another",
       {},
       BlockedFlip::Blocked,
       R"({"status":"blocked","blockedReason":"Another","blockedSource":"verdict","id":"a","pendingCompletion":"done"})"},
      {"d", "x", {}, BlockedFlip::Unchanged, nullptr},
      {"ghost", "x", {}, BlockedFlip::Unchanged, nullptr},
  };
  std::size_t events = 0;
  for (const auto& s : steps) {
    const std::string before = board("p1");
    EXPECT_EQ(block(s.card, s.reason, s.extra), s.result) << s.card << " " << s.reason;
    // Counts the flips that wrote something, two in this table. Events and graduate jobs must both
    // match it, so an unchanged flip may emit neither.
    if (s.result == BlockedFlip::Blocked) ++events;
    if (s.first_card)
      EXPECT_TRUE(board("p1").starts_with(std::string("[{\"cards\":[") + s.first_card))
          << board("p1");
    else
      EXPECT_EQ(board("p1"), before);
  }
  // Only the first card of the id was blocked.
  EXPECT_NE(board("p1").find(R"({"cards":[{"status":"up-next","id":"a"}]})"), std::string::npos);
  EXPECT_EQ(sink_->count("quillbark://course-card-changed"), events);
  EXPECT_EQ(sink_->snapshot().back().second,
            R"({"projectId":"p1","cardId":"a","status":"blocked"})");
  EXPECT_TRUE(queues_.rows().empty()) << "a blocked flip queues no transition row";
  EXPECT_EQ(queues_.jobs().size(), events);
}

TEST_F(BlockedFlipWriter, FailuresAreLoggedAndChangeNothing) {
  set_board("p1", "not a board");
  test::LogCapture logs;
  EXPECT_EQ(block("a", "r"), BlockedFlip::Failed);
  // The new registry has no connection, so this call fails while reading, whereas the one before
  // it read the text and failed while parsing.
  EXPECT_EQ(
      run(flip_role_cards_blocked(std::make_shared<db::PoolRegistry>(), "p1", "a", "r", "decline")),
      BlockedFlip::Failed);
  const std::string text = logs.text();
  EXPECT_NE(text.find("flip_role_cards_blocked: parse/serialize failed; skipping blocked flip "
                      "project_id=p1 source=verdict error=flip_card_to_blocked: phases_json "
                      "parse failed: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("flip_role_cards_blocked: read failed; skipping blocked flip project_id=p1 "
                      "source=decline error=quillbark.db connection not initialized"),
            std::string::npos)
      << text;
  EXPECT_EQ(board("p1"), "not a board");
}

}  // namespace
}  // namespace qb::course
