/*
 * Checks how a project's crew, its role order and its configuration per role, is read and stored,
 * and what a change does to the cards on the board. A crew is placed with direct SQL, changed
 * through a command and read back as raw text, so a refused edit must leave both texts exactly as
 * they were. Storing a crew can release cards that a refused seat had blocked, while the reconcile
 * command both parks and releases. The last test covers the helpers that work on configuration
 * text alone.
 */
#include "projects/role_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "projects/seat_admission.h"
#include "projects_command_fixture.h"
#include "support/log_capture.h"

namespace qb::projects {
namespace {

using test_support::Answer;

// The same text is expected in three places: the error of a refused edit, the blockedReason of a
// parked card, and the activity row about it.
constexpr const char* kCopilotReviewer =
    "A read-only role cannot run on GitHub Copilot yet, because Copilot does not let Quillbark "
    "stop it from editing your files. Seat the Reviewer on Claude, Codex or Muse Code or keep "
    "Copilot for the Coder.";
constexpr const char* kCopilotLead =
    "A read-only role cannot run on GitHub Copilot yet, because Copilot does not let Quillbark "
    "stop it from editing your files. Seat the Lead on Claude, Codex or Muse Code or keep "
    "Copilot for the Coder.";

// Adds one project with just an id, a name and a path, so a test that saves no crew sees the
// values the database fills in.
class RoleConfigTest : public test_support::ProjectsCommandFixture {
 protected:
  void SetUp() override {
    ProjectsCommandFixture::SetUp();
    exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/tmp/one')");
  }
  // Goes around the command and its checks, so a test can start from a crew the command would
  // refuse, or from text that is not JSON. The values are bound, so quotes in them need no care.
  void save_crew(const std::string& order, const std::string& config) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(auto s, c.prepare("UPDATE projects SET role_order_json = ?1, "
                                         "role_config_json = ?2 WHERE id = 'p1'"));
      TRY(s.bind(1, order));
      TRY(s.bind(2, config));
      return s.run();
    }));
  }
  // Both documents travel as strings inside the JSON arguments, so they have to be escaped and not
  // pasted in. The preset is fixed to "custom".
  static std::string set_args(const std::string& order, const std::string& config,
                              const std::string& project = "p1") {
    std::string out = R"({"projectId":)";
    json::append_string(out, project);
    out += R"(,"preset":"custom","roleOrderJson":)";
    json::append_string(out, order);
    out += R"(,"roleConfigJson":)";
    json::append_string(out, config);
    return out + "}";
  }
  // Joins the two texts with one space, which is the form the expectations use. If either were
  // NULL, the whole result would be NULL.
  std::string crew() {
    return text("SELECT role_order_json || ' ' || role_config_json FROM projects");
  }
};

// The answer carries the order, configuration and handoff rules as strings of JSON, not as nested
// values. The solo crew seen here was filled in by the database, since the project was inserted
// without one.
TEST_F(RoleConfigTest, TheSnapshotIsTheStoredTexts) {
  EXPECT_EQ(
      ok_of("project_get_role_config", R"({"projectId":"p1"})"),
      R"({"preset":"solo","roleOrderJson":"[\"coder\"]","roleConfigJson":"{\"coder\":{\"agent\":\"claude\",\"plugins\":[]}}","handoffRulesJson":"{}"})");
  EXPECT_EQ(error_of("project_get_role_config", R"({"projectId":"nope"})"),
            "SELECT projects.role_config: no rows returned by a query that expected to return at "
            "least one row");
}

// A read-only seat on a refused agent blocks the save unless the saved crew already held that same
// seat in the same way. Each case stores a crew, tries an edit, and expects either the new texts
// or the old ones untouched.
TEST_F(RoleConfigTest, ReadOnlySeatsAreCheckedAgainstTheSavedCrew) {
  // The saved texts are the state before the edit; the other pair is what the edit sends.
  struct Case {
    std::string name;
    std::string saved_order, saved_config;
    std::string order, config;
    std::string error;  // empty: saved
  };
  // Agents are compared trimmed and without regard to case, so "Copilot " counts as the saved
  // "copilot" and the seat is kept. Being kept also requires a place in the saved order: the third
  // case sends an unchanged configuration and is refused because the reviewer newly joins the
  // order. A new seat with active false passes, but changing a benched seat from copilot to gpt
  // does not. With two refused seats the message names lead, which sorts before reviewer, although
  // the order lists reviewer first.
  const std::vector<Case> cases = {
      {"a new copilot reviewer", R"(["coder"])", R"({"coder":{"agent":"claude"}})",
       R"(["coder","reviewer"])", R"({"coder":{"agent":"claude"},"reviewer":{"agent":" COPILOT"}})",
       kCopilotReviewer},
      {"a kept copilot reviewer", R"(["reviewer"])", R"({"reviewer":{"agent":"copilot"}})",
       R"(["reviewer","coder"])", R"({"reviewer":{"agent":"Copilot "},"coder":{"agent":"x"}})", ""},
      {"a kept seat newly in the order", R"([])", R"({"reviewer":{"agent":"copilot"}})",
       R"(["reviewer"])", R"({"reviewer":{"agent":"copilot"}})", kCopilotReviewer},
      {"a new benched seat", R"(["coder"])", R"({"coder":{}})", R"(["coder"])",
       R"({"coder":{},"reviewer":{"agent":"copilot","active":false}})", ""},
      {"a benched seat given another refused agent", R"(["coder"])",
       R"({"reviewer":{"agent":"copilot","active":false}})", R"(["coder"])",
       R"({"reviewer":{"agent":"gpt","active":false}})",
       "A read-only role can only be seated on an agent Quillbark recognizes. This seat names "
       "the agent gpt, which this build does not know. Seat the Reviewer on Claude, Codex or "
       "Muse Code instead."},
      {"an unbenched new seat outside the order", R"([])", R"({})", R"([])",
       R"({"reviewer":{"agent":"copilot"}})", kCopilotReviewer},
      {"two refused seats name the lowest key", R"([])", R"({})", R"(["reviewer","lead"])",
       R"({"reviewer":{"agent":"copilot"},"lead":{"agent":"copilot"}})", kCopilotLead},
      {"writer seats take any agent", R"([])", R"({})", R"(["coder","tester","designer"])",
       R"({"coder":{"agent":"copilot"},"tester":{"agent":"??"},"designer":{"agent":"gpt"}})", ""},
      {"a namespaced read-only seat", R"([])", R"({})", R"(["reviewer:art"])",
       R"({"reviewer:art":{"agent":"copilot"}})", kCopilotReviewer},
      {"an unreadable saved crew refuses every refused seat", R"([])", "not json",
       R"(["reviewer"])", R"({"reviewer":{"agent":"copilot"}})", kCopilotReviewer},
      {"a configuration that is not an object is stored unchecked", R"([])", R"({})",
       R"(["reviewer"])", R"([{"reviewer":{"agent":"copilot"}}])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one project row, so it is reset each time and no case depends on the one
    // before it.
    save_crew(c.saved_order, c.saved_config);
    Answer a = call("project_set_role_config", set_args(c.order, c.config));
    if (c.error.empty()) {
      EXPECT_TRUE(a.ok) << a.json;
      EXPECT_EQ(a.json, "null");
      EXPECT_EQ(crew(), c.order + " " + c.config);
    } else {
      EXPECT_FALSE(a.ok);
      std::string quoted;
      // The answer is JSON, so the expected message is quoted the same way before the comparison.
      json::append_string(quoted, c.error);
      EXPECT_EQ(a.json, quoted);
      EXPECT_EQ(crew(), c.saved_order + " " + c.saved_config);
    }
  }
  EXPECT_EQ(text("SELECT preset FROM projects"), "custom");
}

TEST_F(RoleConfigTest, AReseatWaitsForNoAdmissionAndWritesOnlyOverTheCrewItRead) {
  save_crew(R"(["reviewer"])", R"({"reviewer":{"agent":"copilot"}})");
  const std::string moved = set_args(R"(["reviewer"])", R"({"reviewer":{"agent":"claude"}})");
  {
    // Holds the seat's lock as a starting turn would. The command runs while the test still holds
    // it, so it has to answer at once instead of waiting for the release.
    auto admission = agents::turn_start_lock("p1", RoleId::reviewer())->try_lock_shared();
    ASSERT_TRUE(admission);
    EXPECT_EQ(error_of("project_set_role_config", moved),
              "The Reviewer has a turn starting right now. Reseat it when that turn ends.");
    EXPECT_EQ(crew(), R"(["reviewer"] {"reviewer":{"agent":"copilot"}})");
    // Another project's seat, or another role's, is not held up.
    exec("INSERT INTO projects (id, name, path) VALUES ('p2', 'Two', '/tmp/two')");
    // The locks are kept per project and role, so the reviewer of p2 can be reseated while the one
    // of p1 is held.
    EXPECT_EQ(ok_of("project_set_role_config",
                    set_args(R"(["reviewer"])", R"({"reviewer":{"agent":"codex"}})", "p2")),
              "null");
  }
  // The hold ended with the block above, and the very same arguments now succeed.
  EXPECT_EQ(ok_of("project_set_role_config", moved), "null");
  // The command has to give the lock back after its write, or the next turn on this seat could not
  // start.
  EXPECT_FALSE(agents::turn_start_lock("p1", RoleId::reviewer())->is_locked());

  // The last two arguments are the crew the caller believes is stored. The row already has claude
  // where these say copilot, so the guarded write matches nothing and reports the change instead
  // of overwriting it.
  auto stale = pool_.run_sync([](db::Connection& c) {
    return write_crew_guarded(c, "p1", "x", "[]", "{}", R"(["reviewer"])",
                              R"({"reviewer":{"agent":"copilot"}})");
  });
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            "This project's team changed while your edit was being saved, so nothing was saved. "
            "Look at the team as it is now, then make the change again.");
  EXPECT_EQ(crew(), R"(["reviewer"] {"reviewer":{"agent":"claude"}})");

  // No project: nothing written, and still a success.
  EXPECT_EQ(ok_of("project_set_role_config", set_args("[]", "{}", "ghost")), "null");
  EXPECT_EQ(count("SELECT count(*) FROM projects WHERE id = 'ghost'"), 0);
}

TEST_F(RoleConfigTest, AnUnreadableCrewAndAFailedWriteChangeNothing) {
  // The trigger lets the crew be read but aborts the update, so the failure comes from the write
  // itself. Its message appears after the name of the statement.
  exec(
      "CREATE TRIGGER refuse_crew BEFORE UPDATE OF role_config_json ON projects "
      "BEGIN SELECT RAISE(ABORT, 'crew is frozen'); END");
  EXPECT_EQ(error_of("project_set_role_config", set_args("[]", "{}")),
            "UPDATE projects.role_config: crew is frozen");
  exec("DROP TRIGGER refuse_crew");
  // With the column renamed, the saved crew can no longer be read. The trigger is dropped first,
  // so this is the sole cause of the second refusal.
  exec("ALTER TABLE projects RENAME COLUMN role_order_json TO old_order");
  // Capture starts after the first failure, so the log line found below belongs to the unreadable
  // crew.
  test::LogCapture logs;
  EXPECT_EQ(error_of("project_set_role_config", set_args("[]", "{}")),
            "This project's saved team could not be read, so nothing was saved. Close the "
            "project, open it again, then make the change again.");
  EXPECT_NE(logs.text().find("role config snapshot unreadable; refusing the write"),
            std::string::npos);
}

// Moving the reviewer from copilot to codex frees the cards that its refused seat had blocked, and
// no others.
TEST_F(RoleConfigTest, ReseatingReleasesTheSeatRefusedCardsWithEventAndTrace) {
  save_crew(R"(["coder","reviewer:main"])",
            R"({"coder":{"agent":"claude"},"reviewer:main":{"agent":"copilot"}})");
  // The seat key is reviewer:main, yet c1 with the bare role is released as well as the card with
  // the full key. c2 stays because it was blocked for another reason, and c3 because its role is
  // coder.
  exec(
      R"(UPDATE projects SET course_phases_json = '[{"id":"ph1","name":"One","state":"active","cards":[)"
      R"({"id":"c1","title":"Check","status":"blocked","role":"reviewer","blockedSource":"seat-refused","blockedReason":"no"},)"
      R"({"id":"c2","title":"Design","status":"blocked","role":"reviewer","blockedSource":"design-decision"},)"
      R"({"id":"c3","title":"Build","status":"blocked","role":"coder","blockedSource":"seat-refused"},)"
      R"({"title":"No id","status":"blocked","role":"reviewer:main","blockedSource":"seat-refused"}]}]')");
  // Touching the entry creates a live pipeline for the project, so the end of the test can tell a
  // refresh from a removal.
  dispatch_->with_entry("p1", [](agents::ActivePipeline& e) { e.max_lanes = 3; });
  test::LogCapture logs;
  EXPECT_EQ(ok_of("project_set_role_config",
                  set_args(R"(["coder","reviewer:main"])",
                           R"({"coder":{"agent":"claude"},"reviewer:main":{"agent":"codex"}})")),
            "null");
  auto board = json::parse(text("SELECT course_phases_json FROM projects")).value();
  const auto& cards = board.as_array()[0].as_object().at("cards").as_array();
  auto status = [&](std::size_t i) { return std::string(cards[i].at("status").as_string()); };
  EXPECT_EQ(status(0), "up-next");
  // A release clears the source and the reason together with the status, so no trace of the old
  // block stays on the card.
  EXPECT_FALSE(cards[0].as_object().contains("blockedSource"));
  EXPECT_FALSE(cards[0].as_object().contains("blockedReason"));
  EXPECT_EQ(status(1), "blocked");
  EXPECT_EQ(status(2), "blocked");
  EXPECT_EQ(status(3), "up-next");
  // Two cards were released but one event was sent: the card without an id is changed on the
  // board, and there is no id to announce it by.
  EXPECT_EQ(sink_->snapshot(), (std::vector<std::pair<std::string, std::string>>{
                                   {"quillbark://course-card-changed",
                                    R"({"projectId":"p1","cardId":"c1","status":"up-next"})"}}));
  const std::string log = logs.text();
  EXPECT_NE(
      log.find(
          R"("card_id":"c1","project_id":"p1","role":"reviewer","source":"seat-refused","subtype":"card_seat_released")"),
      std::string::npos)
      << log;
  // The crew change refreshes the configuration; the live pipeline stays.
  EXPECT_EQ(dispatch_->config_generation("p1"), 1u);
  EXPECT_TRUE(dispatch_->holds("p1"));
}

// Compares the board with the stored crew in both directions: cards of a refused read-only seat
// are parked, and cards parked earlier are released once their seat is admissible.
TEST_F(RoleConfigTest, ReconcileParksRefusedSeatsAndReleasesTheOthersOnce) {
  save_crew(
      R"(["coder","reviewer","lead"])",
      R"({"coder":{"agent":"copilot"},"reviewer":{"agent":"copilot"},"lead":{"agent":"claude"}})");
  // Expected are one card parked, r1, and one released, l1. c1 keeps running although its agent is
  // copilot, because the coder is not a read-only role, and the finished r0 is not counted.
  const std::string board =
      R"([{"id":"ph0","name":"Done","state":"done","cards":[{"id":"r0","title":"Old","status":"done","role":"reviewer"}]},)"
      R"({"id":"ph1","name":"Now","state":"active","cards":[)"
      R"({"id":"c1","title":"Build","status":"doing","role":"coder"},)"
      R"({"id":"r1","title":"Check","status":"up-next","role":"reviewer"},)"
      R"({"id":"l1","title":"Plan","status":"blocked","role":"lead","blockedSource":"seat-refused","blockedReason":"old"}]}])";
  exec("UPDATE projects SET course_phases_json = '" + board + "'");

  // The gate is shared with the shell, so this switches the engine off for the command too. The
  // refusal must come before any write, which the unchanged board text confirms.
  gate_->engine_enabled = false;
  EXPECT_EQ(error_of("project_reconcile_seat_refusals", R"({"projectId":"p1"})"),
            "quillbark:engine-off: the orchestration engine is off (shell mode)");
  EXPECT_EQ(text("SELECT course_phases_json FROM projects"), board);
  gate_->engine_enabled = true;

  EXPECT_EQ(ok_of("project_reconcile_seat_refusals", R"({"projectId":"p1"})"),
            R"({"parked":1,"released":1})");
  // Reads the board afresh and returns the cards of the second phase by value, because the parsed
  // document is gone when the lambda ends.
  auto cards = [&] {
    auto doc = json::parse(text("SELECT course_phases_json FROM projects")).value();
    return doc.as_array()[1].as_object().at("cards").as_array();
  };
  auto now = cards();
  EXPECT_EQ(now[0].at("status").as_string(), "doing");
  EXPECT_EQ(now[1].at("status").as_string(), "blocked");
  EXPECT_EQ(now[1].at("blockedSource").as_string(), "seat-refused");
  // The parked card stores the full message, so the board gives the same explanation as a refused
  // edit.
  EXPECT_EQ(now[1].at("blockedReason").as_string(), kCopilotReviewer);
  EXPECT_EQ(now[2].at("status").as_string(), "up-next");
  EXPECT_FALSE(now[2].as_object().contains("blockedSource"));
  // Several columns are joined so that one comparison covers them. The element reference is the id
  // of the parked card; the release of l1 adds no row.
  EXPECT_EQ(
      text("SELECT title || '|' || kind || '|' || severity || '|' || element_ref || '|' || "
           "sub FROM activity_event"),
      std::string("The Reviewer needs a different agent|mention|warn|r1|") + kCopilotReviewer);
  // One event for the parked card and one for the released card.
  EXPECT_EQ(sink_->count("quillbark://course-card-changed"), 2u);

  // Nothing left to do: the same refusal is not parked again, nor noted twice.
  EXPECT_EQ(ok_of("project_reconcile_seat_refusals", R"({"projectId":"p1"})"),
            R"({"parked":0,"released":0})");
  EXPECT_EQ(count("SELECT count(*) FROM activity_event"), 1);

  // The reviewer is gone from the crew, but r1 is still parked. A role without a seat gives no
  // reason to release its cards, so both counts stay zero.
  save_crew(R"(["coder"])", R"({"coder":{"agent":"copilot"}})");
  EXPECT_EQ(ok_of("project_reconcile_seat_refusals", R"({"projectId":"p1"})"),
            R"({"parked":0,"released":0})");
  // An unknown project is an error here, while storing a crew for one succeeds without writing
  // anything.
  EXPECT_EQ(error_of("project_reconcile_seat_refusals", R"({"projectId":"ghost"})"),
            "SELECT projects.role_order_json, role_config_json: no rows returned by a query that "
            "expected to return at least one row");
}

// One refused seat holds back the whole role: researcher has an admissible seat on claude but also
// one on copilot, so it is left out. A seat that names no agent, like lead, counts as admissible,
// and coder is absent because it is not read-only. The result is sorted, not in document order.
TEST(ReleasableRoles, OnlyRolesWithAnAdmissibleSeatAndNoRefusedOne) {
  EXPECT_EQ(releasable_read_only_roles(
                R"({"reviewer":{"agent":"codex"},"lead":{},"researcher:a":{"agent":"copilot"},)"
                R"("researcher:b":{"agent":"claude"},"coder":{"agent":"copilot"}})"),
            (std::vector<std::string>{"lead", "reviewer"}));
  // Text that is not an object, or not JSON at all, gives an empty list, so no card is released on
  // the strength of a configuration that cannot be read.
  EXPECT_TRUE(releasable_read_only_roles("[]").empty());
  EXPECT_TRUE(releasable_read_only_roles("nope").empty());
  // Unlike the roles above, the seat keys keep the order in which the document lists them.
  EXPECT_EQ(seat_keys_of(R"({"b":1,"a":2})"), (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace qb::projects
