#include "board/seat_refusal_park.h"

#include <gtest/gtest.h>

#include "board/course_fixture.h"
#include "support/log_capture.h"

namespace qb::course {
namespace {

using test_support::CourseFixture;

constexpr const char* kReason = "Seat the Lead elsewhere.";

class SeatRefusalPark : public CourseFixture {
 protected:
  void SetUp() override {
    CourseFixture::SetUp();
    exec(
        R"(UPDATE projects SET role_config_json = '{"lead":{"agent":"copilot"}}' WHERE id = 'p1')");
  }
  ParkOutcome park(std::optional<std::string> card_id = std::nullopt, std::string role = "lead") {
    ParkRequest request{.project_id = "p1",
                        .role = std::move(role),
                        .seat_key = "lead",
                        .card_id = std::move(card_id),
                        .reason = kReason};
    return run(park_card_seat_refused(registry_, std::move(request)));
  }
  static std::string card(const std::string& id, const std::string& status,
                          const std::string& more = "") {
    return R"({"id":")" + id + R"(","title":"T","status":")" + status + R"(","role":"lead")" +
           more + "}";
  }
};

TEST_F(SeatRefusalPark, TheFirstOpenCardOfTheRoleIsParkedOnceAndOthersOwnersKeepTheirs) {
  const std::string foreign = card("l2", "blocked", R"(,"blockedSource":"design-decision")");
  set_board("p1", R"([{"id":"a","cards":[)" + card("l0", "done") + "]},{\"id\":\"b\",\"cards\":[" +
                      card("l1", "up-next") + "," + foreign + "]}]");
  EXPECT_EQ(park(), ParkOutcome::Parked);
  EXPECT_NE(board("p1").find(
                R"("blockedReason":"Seat the Lead elsewhere.","blockedSource":"seat-refused")"),
            std::string::npos)
      << board("p1");
  EXPECT_EQ(sink_->count("quillbark://course-card-changed"), 1u);
  const std::string parked = board("p1");
  // The same refusal again changes nothing and leaves no second note.
  EXPECT_EQ(park(), ParkOutcome::Nothing);
  EXPECT_EQ(park(std::string("l2")), ParkOutcome::Nothing);
  EXPECT_EQ(park(std::string("l0")), ParkOutcome::Nothing);
  EXPECT_EQ(board("p1"), parked);
  EXPECT_EQ(count("SELECT count(*) FROM activity_event WHERE title = 'The Lead needs a "
                  "different agent' AND element_ref = 'l1' AND project_id = 'p1'"),
            1);

  // A seat that is no longer refused parks nothing and notes nothing.
  exec(R"(UPDATE projects SET role_config_json = '{"lead":{"agent":"codex"}}' WHERE id = 'p1')");
  exec("DELETE FROM activity_event");
  EXPECT_EQ(park(std::string("l1")), ParkOutcome::Nothing);
  EXPECT_EQ(count("SELECT count(*) FROM activity_event"), 0);
}

TEST_F(SeatRefusalPark, WithoutACardOnlyTheNoteIsLeftAndAnUnreadableBoardSkips) {
  set_board("p1", R"([{"id":"a","cards":[)" + card("l0", "done") + "]}]");
  EXPECT_EQ(park(), ParkOutcome::Nothing);
  EXPECT_EQ(count("SELECT count(*) FROM activity_event WHERE element_ref IS NULL"), 1);
  exec("UPDATE projects SET course_phases_json = 'not a board' WHERE id = 'p1'");
  {
    test::LogCapture logs;
    EXPECT_EQ(park(std::string("l0")), ParkOutcome::Nothing);
    const std::string log = logs.text();
    EXPECT_NE(log.find("seat refusal: parse/serialize failed; skipping park"), std::string::npos);
    EXPECT_NE(log.find("park_card_seat_refused: phases_json parse failed: "), std::string::npos)
        << log;
  }
  EXPECT_EQ(board("p1"), "not a board");
  EXPECT_EQ(run(park_card_seat_refused(registry_, ParkRequest{.project_id = "ghost",
                                                              .role = "lead",
                                                              .seat_key = "lead",
                                                              .card_id = std::nullopt,
                                                              .reason = kReason})),
            ParkOutcome::Skipped);
}

}  // namespace
}  // namespace qb::course
