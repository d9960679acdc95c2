// Taking a hop stop's park off a card: only parks a hop stop made, only the
// first card with the id, and nothing written when nothing changes.

#include <gtest/gtest.h>

#include <string>

#include "agents/input/hop_release.h"
#include "board/course_fixture.h"
#include "support/log_capture.h"

namespace qb::agents {
namespace {

// Puts "id" before "cards", the reverse of the writer's order. A board that was parsed and written
// back without a real change would therefore still differ from its input.
std::string board_of(std::string_view cards) {
  return R"([{"id":"ph","cards":[)" + std::string(cards) + "]}]";
}

TEST(HopRelease, UnparksOnlyWhatAHopStopParked) {
  // `after` is the card alone, and it stays empty when nothing changes because the input itself is
  // then expected.
  struct Case {
    std::string_view name;
    std::string cards;
    bool changed;
    std::string after;
  };
  // A blocked card goes to up-next, while a done card stays done and loses only its landing block;
  // both drop the source and the reason. The source alone is not enough: a doing card marked
  // hop-stopped is left as it is.
  const Case cases[] = {
      {"blocked by a hop stop",
       R"({"id":"c1","status":"blocked","blockedSource":"hop-stopped","blockedReason":"r"})", true,
       R"({"status":"up-next","id":"c1"})"},
      {"done with its landing blocked",
       R"({"id":"c1","status":"done","landingBlocked":true,"blockedSource":"hop-stopped","blockedReason":"r"})",
       true, R"({"status":"done","id":"c1"})"},
      {"done without a landing block",
       R"({"id":"c1","status":"done","landingBlocked":false,"blockedSource":"hop-stopped"})", false,
       ""},
      {"blocked by a design decision",
       R"({"id":"c1","status":"blocked","blockedSource":"design-decision"})", false, ""},
      {"doing", R"({"id":"c1","status":"doing","blockedSource":"hop-stopped"})", false, ""},
      {"another card", R"({"id":"c2","status":"blocked","blockedSource":"hop-stopped"})", false,
       ""},
  };
  for (const auto& c : cases) {
    const std::string text = board_of(c.cards);
    auto got = unpark_card_hop_stop(text, "c1");
    // A card that needs no change, or is not on the board, is a success with the flag false, not
    // an error.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->second, c.changed) << c.name;
    // The writer's form puts a phase's cards first.
    const std::string written = R"([{"cards":[)" + c.after + R"(],"id":"ph"}])";
    EXPECT_EQ(got->first, c.changed ? written : text) << c.name;
  }

  // The search ends at the first c1, which is doing, so the parked c1 in the second phase is not
  // released.
  const std::string twice =
      R"([{"id":"a","cards":[{"id":"c1","status":"doing"}]},)"
      R"({"id":"b","cards":[{"id":"c1","status":"blocked","blockedSource":"hop-stopped"}]}])";
  auto first_only = unpark_card_hop_stop(twice, "c1");
  ASSERT_TRUE(first_only);
  EXPECT_FALSE(first_only->second);

  auto broken = unpark_card_hop_stop("not json", "c1");
  ASSERT_FALSE(broken);
  // Only the prefix is compared, because what follows it is the parser's own wording.
  EXPECT_TRUE(
      broken.error().message().starts_with("unpark_card_hop_stop: phases_json parse failed: "));
}

// Adds nothing of its own; the stored board, the event sink, the registry and `run` come from the
// course fixture.
class HopReleaseOnBoard : public course::test_support::CourseFixture {};

// Each case on the stored board: the text after the release, the event and
// the trace, or nothing written at all.
TEST_F(HopReleaseOnBoard, WritesAnnouncesAndTracesOnlyARealRelease) {
  struct Case {
    std::string name;
    std::string stored;
    std::string status;  // empty: nothing written, announced or traced
    std::string warning = {};
  };
  const std::string blocked =
      R"({"id":"c1","status":"blocked","blockedSource":"hop-stopped","blockedReason":"r"})";
  // The landing row without a block leaves the field out, where the table above set it to false;
  // both must count as not blocked. In the last row the first c1 is doing, so the stored text must
  // survive although a parked c1 follows.
  const Case cases[] = {
      {"blocked by a hop stop", board_of(blocked), "up-next"},
      {"done with its landing blocked",
       board_of(
           R"({"id":"c1","status":"done","landingBlocked":true,"blockedSource":"hop-stopped","blockedReason":"r"})"),
       "done"},
      {"done without a landing block",
       board_of(R"({"id":"c1","status":"done","blockedSource":"hop-stopped","blockedReason":"r"})"),
       ""},
      {"blocked by a design decision",
       board_of(R"({"id":"c1","status":"blocked","blockedSource":"design-decision"})"), ""},
      {"doing", board_of(R"({"id":"c1","status":"doing","blockedSource":"hop-stopped"})"), ""},
      {"unknown card", board_of(R"({"id":"c9","status":"blocked","blockedSource":"hop-stopped"})"),
       ""},
      {"not a board", "not json", "", "hop release: parse/serialize failed; the card stays parked"},
      {"same id twice",
       R"([{"id":"a","cards":[{"id":"c1","status":"doing"}]},{"id":"b","cards":[)" + blocked +
           "]}]",
       ""},
  };
  for (const auto& c : cases) {
    set_board("p1", c.stored);
    // The sink keeps events from earlier rows, so each row counts the difference.
    const std::size_t events_before = sink_->count("quillbark://course-card-changed");
    // Opened after the board is stored and anew for each row, so the lines counted below belong to
    // this release.
    test::LogCapture log;
    run(hop_release(registry_, "p1", "c1"));
    const std::string text = log.text();
    const std::size_t traces = test::LogCapture::count(text, R"("subtype":"card_hop_released")");
    const std::size_t events = sink_->count("quillbark://course-card-changed") - events_before;
    if (c.status.empty()) {
      // Compares the text exactly, which also catches a rewrite that only reorders keys.
      EXPECT_EQ(board("p1"), c.stored) << c.name;
      EXPECT_EQ(events, 0u) << c.name;
      EXPECT_EQ(traces, 0u) << c.name;
      if (!c.warning.empty()) {
        EXPECT_EQ(test::LogCapture::count(text, c.warning), 1u) << c.name;
      }
      continue;
    }
    EXPECT_NE(board("p1"), c.stored) << c.name;
    EXPECT_EQ(board("p1").find("hop-stopped"), std::string::npos) << c.name;
    // Must stop the test on failure, since the next check takes the last event and needs one to be
    // there.
    ASSERT_EQ(events, 1u) << c.name;
    EXPECT_EQ(sink_->snapshot().back().second,
              R"({"projectId":"p1","cardId":"c1","status":")" + c.status + R"("})")
        << c.name;
    EXPECT_EQ(traces, 1u) << c.name;
    // The trace gives the source that was taken off together with the new status. Searching for
    // one joined string also fixes the order of the fields.
    EXPECT_NE(text.find(R"("card_id":"c1","project_id":"p1","source":"hop-stopped","status":")" +
                        c.status + "\""),
              std::string::npos)
        << c.name << text;
  }
}

// A read failure must not pass for an empty board: it logs one warning, leaves the stored text
// alone and announces nothing.
TEST_F(HopReleaseOnBoard, AFailedReadLeavesTheCardParked) {
  const std::string stored =
      board_of(R"({"id":"c1","status":"blocked","blockedSource":"hop-stopped"})");
  set_board("p1", stored);
  // A registry with no pool in it makes the read fail, while the board stored through the fixture
  // can still be checked afterwards.
  auto no_pool = std::make_shared<db::PoolRegistry>();
  test::LogCapture log;
  run(hop_release(no_pool, "p1", "c1"));
  const std::string text = log.text();
  EXPECT_EQ(test::LogCapture::count(text, "hop release: read failed; the card stays parked"), 1u)
      << text;
  EXPECT_EQ(board("p1"), stored);
  EXPECT_EQ(sink_->count("quillbark://course-card-changed"), 0u);
}

}  // namespace
}  // namespace qb::agents
