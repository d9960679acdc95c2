/*
 * Covers what happens to the board when the agent saved for a role's seat is refused.
 * park_card_seat_refused reads the saved role configuration, looks for the card, blocks it with
 * the reason and the source "seat-refused", then announces the change and leaves a note in the
 * activity table. Board, events and notes are checked separately because they do not always go
 * together: a refused seat can leave a note with no card parked. Parked means the board was
 * written, while Nothing and Skipped leave it as it was.
 */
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
    // The base set-up has to come first: the UPDATE below needs the project row to exist, and
    // without it would change nothing.
    CourseFixture::SetUp();
    exec(
        R"(UPDATE projects SET role_config_json = '{"lead":{"agent":"copilot"}}' WHERE id = 'p1')");
  }
  // Without a card id the call has to find the role's first open card itself.
  ParkOutcome park(std::optional<std::string> card_id = std::nullopt, std::string role = "lead") {
    ParkRequest request{.project_id = "p1",
                        .role = std::move(role),
                        .seat_key = "lead",
                        .card_id = std::move(card_id),
                        .reason = kReason};
    return run(park_card_seat_refused(registry_, std::move(request)));
  }
  // Text in more is pasted straight after the last member, so it must start with a comma.
  static std::string card(const std::string& id, const std::string& status,
                          const std::string& more = "") {
    return R"({"id":")" + id + R"(","title":"T","status":")" + status + R"(","role":"lead")" +
           more + "}";
  }
};

TEST_F(SeatRefusalPark, TheFirstOpenCardOfTheRoleIsParkedOnceAndOthersOwnersKeepTheirs) {
  const std::string foreign = card("l2", "blocked", R"(,"blockedSource":"design-decision")");
  // The done card l0 in the first phase is passed over, so the search has to go on into the second
  // phase to reach l1.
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
  // Naming a card does not force it: l2 is held by a design decision and l0 is done, so both stay
  // as they are.
  EXPECT_EQ(park(std::string("l2")), ParkOutcome::Nothing);
  EXPECT_EQ(park(std::string("l0")), ParkOutcome::Nothing);
  EXPECT_EQ(board("p1"), parked);
  // Two calls concerned l1, yet it has one note.
  EXPECT_EQ(count("SELECT count(*) FROM activity_event WHERE title = 'The Lead needs a "
                  "different agent' AND element_ref = 'l1' AND project_id = 'p1'"),
            1);

  // A seat that is no longer refused parks nothing and notes nothing.
  exec(R"(UPDATE projects SET role_config_json = '{"lead":{"agent":"codex"}}' WHERE id = 'p1')");
  // The earlier note is cleared so that the count of zero below shows this call wrote none.
  exec("DELETE FROM activity_event");
  EXPECT_EQ(park(std::string("l1")), ParkOutcome::Nothing);
  EXPECT_EQ(count("SELECT count(*) FROM activity_event"), 0);
}

TEST_F(SeatRefusalPark, WithoutACardOnlyTheNoteIsLeftAndAnUnreadableBoardSkips) {
  set_board("p1", R"([{"id":"a","cards":[)" + card("l0", "done") + "]}]");
  EXPECT_EQ(park(), ParkOutcome::Nothing);
  // The note is still left when no card can be parked, with a NULL element_ref as there is no card
  // to point to.
  EXPECT_EQ(count("SELECT count(*) FROM activity_event WHERE element_ref IS NULL"), 1);
  // Plain SQL puts text into the board column that does not parse as JSON.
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
  // A project that does not exist gives Skipped, while the unreadable board above gave Nothing.
  EXPECT_EQ(run(park_card_seat_refused(registry_, ParkRequest{.project_id = "ghost",
                                                              .role = "lead",
                                                              .seat_key = "lead",
                                                              .card_id = std::nullopt,
                                                              .reason = kReason})),
            ParkOutcome::Skipped);
}

TEST_F(SeatRefusalPark, EachCaseParksNotesAndAnnouncesAsItShould) {
  struct Case {
    const char* what;
    std::string config;  // the saved role configuration
    std::string cards;   // of the one open phase
    std::string reason;
    ParkOutcome outcome;
    bool parked;  // the card l1 ends blocked by "seat-refused"
    // Notes are counted from zero in each case, events as the increase during the case.
    std::int64_t notes;
    std::size_t events;
  };
  const std::string refused = R"({"lead":{"agent":"copilot"}})";
  // This card is blocked by another source. Parking it would overwrite that source and its reason,
  // so it has to stay untouched.
  const std::string held =
      card("l1", "blocked", R"(,"blockedReason":"w","blockedSource":"design-first")");
  const std::string parked =
      card("l1", "blocked",
           R"(,"blockedReason":"Seat the Lead elsewhere.","blockedSource":"seat-refused")");
  // The last four values are outcome, parked, notes and events. A refused seat always gives one
  // note here, but an event comes just with a board write. A block without a source is treated as
  // someone else's and left alone. A card already parked is written again only if the reason
  // differs.
  const Case cases[] = {
      {"a fitting seat", R"({"lead":{"agent":"codex"}})", card("l1", "up-next"), kReason,
       ParkOutcome::Nothing, false, 0, 0},
      {"no live card", refused, card("l1", "done"), kReason, ParkOutcome::Nothing, false, 1, 0},
      {"a card a design hold keeps", refused, held, kReason, ParkOutcome::Nothing, false, 1, 0},
      {"a card blocked without a source", refused, card("l1", "blocked", R"(,"blockedReason":"w")"),
       kReason, ParkOutcome::Nothing, false, 1, 0},
      {"already parked for the same reason", refused, parked, kReason, ParkOutcome::Nothing, true,
       1, 0},
      {"already parked for another reason", refused, parked, "Pick Claude for the Lead.",
       ParkOutcome::Parked, true, 1, 1},
      {"an up-next card", refused, card("l1", "up-next"), kReason, ParkOutcome::Parked, true, 1, 1},
  };
  for (const Case& c : cases) {
    // Notes are not repeated, so one left from the case before could hide that this case wrote
    // none or keep it from writing its own.
    exec("DELETE FROM activity_event");
    exec("UPDATE projects SET role_config_json = '" + c.config + "' WHERE id = 'p1'");
    set_board("p1", R"([{"id":"a","cards":[)" + c.cards + "]}]");
    // The sink keeps counting over all cases, so the increase is what matters.
    const std::size_t events_before = sink_->count("quillbark://course-card-changed");
    ParkRequest request{.project_id = "p1",
                        .role = "lead",
                        .seat_key = "lead",
                        .card_id = std::nullopt,
                        .reason = c.reason};
    EXPECT_EQ(run(park_card_seat_refused(registry_, std::move(request))), c.outcome) << c.what;
    EXPECT_EQ(board("p1").find(R"("blockedSource":"seat-refused")") != std::string::npos, c.parked)
        << c.what << ": " << board("p1");
    if (c.outcome == ParkOutcome::Parked) {
      // For the card parked before, this shows that the new reason replaced the old one.
      EXPECT_NE(board("p1").find("\"blockedReason\":\"" + c.reason + "\""), std::string::npos)
          << c.what;
    }
    EXPECT_EQ(count("SELECT count(*) FROM activity_event WHERE title = 'The Lead needs a "
                    "different agent'"),
              c.notes)
        << c.what;
    EXPECT_EQ(sink_->count("quillbark://course-card-changed") - events_before, c.events) << c.what;
  }
}

TEST_F(SeatRefusalPark, AFailedBoardWriteSkipsWithNeitherEventNorNote) {
  set_board("p1", R"([{"id":"a","cards":[)" + card("l1", "up-next") + "]}]");
  const std::string before = board("p1");
  // From here SQLite rejects each update of the board column. The trigger has to come after
  // set_board, which writes the same column.
  exec(
      "CREATE TRIGGER refuse_board BEFORE UPDATE OF course_phases_json ON projects "
      "BEGIN SELECT RAISE(FAIL, 'board is read-only'); END");
  test::LogCapture logs;
  // The board write comes before the event and the note, so when it fails nobody is told of a
  // change that did not happen.
  EXPECT_EQ(park(), ParkOutcome::Skipped);
  EXPECT_EQ(logs.count("seat refusal: write failed; skipping emit"), 1u);
  EXPECT_EQ(board("p1"), before);
  EXPECT_EQ(sink_->count("quillbark://course-card-changed"), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM activity_event"), 0);
}

TEST(SeatRefusalNote, TheTitleNamesTheReadOnlyRole) {
  // What follows the colon is ignored, so "reviewer:2" is named as Reviewer. The match is
  // case-sensitive, and other roles, the tester among them, get the general title.
  const std::pair<const char*, const char*> cases[] = {
      {"lead", "The Lead needs a different agent"},
      {"reviewer:2", "The Reviewer needs a different agent"},
      {"researcher", "The Researcher needs a different agent"},
      {"tester", "A role needs a different agent"},
      {"designer", "A role needs a different agent"},
      {"Lead", "A role needs a different agent"},
  };
  for (const auto& [role, title] : cases) EXPECT_EQ(seat_refusal_note_title(role), title) << role;
}

}  // namespace
}  // namespace qb::course
