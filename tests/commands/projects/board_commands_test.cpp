/*
 * Runs the commands that delete cards or phases, clear a board, save a whole board and set the
 * collapsed-done switch, then compares replies with what is stored. Most tests seed project p1
 * with raw board JSON, send a command by name with JSON arguments, and read back the stored text
 * and the events in the sink. The text is compared byte for byte, so a rewrite that changed only
 * the layout would show too. The last test calls the board functions directly, because it has to
 * hold the board lock while they run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "board/board_commands.h"
#include "board/board_move.h"
#include "board/course_store.h"
#include "commands/projects/course_command_fixture.h"
#include "util/rt/runtime.h"

namespace qb::course {
namespace {

using BoardCommands = test_support::CourseCommandFixture;

// One row of the removal table: the board to seed, the command to send, and what must come back,
// be stored and be announced. An empty `after` means the stored text must equal `board` exactly.
struct RemovalCase {
  std::string name;
  std::string board;
  std::string command;
  std::string args;
  bool ok;
  std::string reply;                // the reply, or the error text
  std::string after;                // the stored board afterwards ("" = unchanged)
  std::vector<std::string> events;  // course-card-changed payloads
};

// A dependency chain across two phases: b needs a, and c, already done, needs b. Card a is
// therefore held by b, while b is held by nothing, since done dependents don't count. The `id`
// before `dependsOn` is deliberate input: a rewritten board puts `dependsOn` first, so an
// untouched text is recognisable.
const char* kTwoPhases =
    R"([{"cards":[{"status":"up-next","id":"a"}],"id":"P1","name":"One"},)"
    R"({"cards":[{"status":"up-next","id":"b","dependsOn":["a"]},{"status":"done","id":"c","dependsOn":["b"]}],"id":"P2","name":"Two"}])";

TEST_F(BoardCommands, RemovalsFollowTheirGuardsAndAnnounceEachRemovedCard) {
  // Some rows carry more than their name says. In the first, both phases hold a card a, and just
  // the first one found goes. In the first clear-unexecuted row four cards disappear, but the
  // reply is 3 with three events: the blocked card has no id and is neither counted nor announced.
  // In the row with nothing to clear, the stray space before the phase id must survive, which
  // shows the text was not written again.
  const std::vector<RemovalCase> cases = {
      {"the last card of a phase takes the phase with it",
       R"([{"cards":[{"status":"review","id":"a"}],"id":"P1"},{"cards":[{"status":"up-next","id":"a"}],"id":"P2"}])",
       "course_delete_card",
       R"({"projectId":"p1","cardId":"a"})",
       true,
       "null",
       R"([{"cards":[{"status":"up-next","id":"a"}],"id":"P2"}])",
       {R"({"projectId":"p1","cardId":"a","status":"review"})"}},
      {"an up-next dependent refuses, naming itself first",
       kTwoPhases,
       "course_delete_card",
       R"({"projectId":"p1","cardId":"a"})",
       false,
       "course_delete_card: card b depends on a; remove that dependency first",
       "",
       {}},
      {"a done dependent does not hold a card back",
       R"([{"cards":[{"status":"up-next","id":"a"},{"status":"done","id":"d","dependsOn":["a"]}],"id":"P1"}])",
       "course_delete_card",
       R"({"projectId":"p1","cardId":"a"})",
       true,
       "null",
       R"([{"cards":[{"status":"done","dependsOn":["a"],"id":"d"}],"id":"P1"}])",
       {R"({"projectId":"p1","cardId":"a","status":"up-next"})"}},
      {"a doing card is in flight",
       R"([{"cards":[{"status":"doing","id":"a"}],"id":"P1"}])",
       "course_delete_card",
       R"({"projectId":"p1","cardId":"a"})",
       false,
       "course_delete_card: card a is in flight (doing); stop the turn first",
       "",
       {}},
      {"an awaiting card may go",
       R"([{"cards":[{"status":"awaiting","id":"a"},{"status":"done","id":"x"}],"id":"P1"}])",
       "course_delete_card",
       R"({"projectId":"p1","cardId":"a"})",
       true,
       "null",
       R"([{"cards":[{"status":"done","id":"x"}],"id":"P1"}])",
       {R"({"projectId":"p1","cardId":"a","status":"awaiting"})"}},
      {"an unknown card",
       kTwoPhases,
       "course_delete_card",
       R"({"projectId":"p1","cardId":"zz"})",
       false,
       "course_delete_card: card zz not found",
       "",
       {}},
      {"clear-unexecuted keeps done and doing and the emptied phase",
       R"([{"cards":[{"status":"up-next","id":"a"},{"status":"review","id":"r"},{"status":"doing","id":"g"}],"id":"P1"},{"cards":[{"status":"up-next","id":"b"},{"status":"blocked"}],"id":"P2"}])",
       "course_clear_unexecuted",
       R"({"projectId":"p1"})",
       true,
       "3",
       R"([{"cards":[{"status":"doing","id":"g"}],"id":"P1"},{"cards":[],"id":"P2"}])",
       {R"({"projectId":"p1","cardId":"a","status":"up-next"})",
        R"({"projectId":"p1","cardId":"r","status":"review"})",
        R"({"projectId":"p1","cardId":"b","status":"up-next"})"}},
      {"clear-unexecuted with nothing to clear writes nothing",
       R"([{"cards":[{"status":"done","id":"a"},{"status":"doing","id":"b"}] ,"id":"P1"}])",
       "course_clear_unexecuted",
       R"({"projectId":"p1"})",
       true,
       "0",
       "",
       {}},
      {"clear-board keeps doing cards and drops empty phases",
       R"([{"cards":[{"status":"doing","id":"g"},{"status":"done","id":"d"}],"id":"P1"},{"cards":[],"id":"P2"},{"cards":[{"status":"up-next","id":"u"}],"id":"P3"}])",
       "course_clear_board",
       R"({"projectId":"p1"})",
       true,
       "2",
       R"([{"cards":[{"status":"doing","id":"g"}],"id":"P1"}])",
       {R"({"projectId":"p1","cardId":"d","status":"done"})",
        R"({"projectId":"p1","cardId":"u","status":"up-next"})"}},
      {"clear-board of doing cards only leaves even empty phases",
       R"([{"cards":[{"status":"doing","id":"g"}],"id":"P1"},{"cards":[],"id":"P2"}])",
       "course_clear_board",
       R"({"projectId":"p1"})",
       true,
       "0",
       "",
       {}},
      {"a phase whose card another phase depends on",
       kTwoPhases,
       "course_delete_phase",
       R"({"projectId":"p1","phaseId":"P1"})",
       false,
       "course_delete_phase: card b depends on a card in phase P1; remove that dependency first",
       "",
       {}},
      {"a phase with a doing card",
       R"([{"cards":[{"status":"doing","id":"g"}],"id":"P1"}])",
       "course_delete_phase",
       R"({"projectId":"p1","phaseId":"P1"})",
       false,
       "course_delete_phase: phase P1 holds a card in flight (doing); stop the turn first",
       "",
       {}},
      {"a phase without cards is still written away",
       R"([{"cards":[],"id":"P1"},{"cards":[{"status":"up-next","id":"a"}],"id":"P2"}])",
       "course_delete_phase",
       R"({"projectId":"p1","phaseId":"P1"})",
       true,
       "0",
       R"([{"cards":[{"status":"up-next","id":"a"}],"id":"P2"}])",
       {}},
      {"a phase whose only dependents are done",
       kTwoPhases,
       "course_delete_phase",
       R"({"projectId":"p1","phaseId":"P2"})",
       true,
       "2",
       R"([{"cards":[{"status":"up-next","id":"a"}],"id":"P1","name":"One"}])",
       {R"({"projectId":"p1","cardId":"b","status":"up-next"})",
        R"({"projectId":"p1","cardId":"c","status":"done"})"}},
      {"an unknown phase",
       kTwoPhases,
       "course_delete_phase",
       R"({"projectId":"p1","phaseId":"nope"})",
       false,
       "course_delete_phase: phase nope not found",
       "",
       {}},
  };
  // Every row seeds its own board and empties the sink, so rows don't depend on their order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_board("p1", c.board);
    sink_->events.clear();
    test::Answer a = call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << a.json;
    // An error arrives as a JSON string, so the expected text is wrapped in quotes. That is enough
    // while the texts contain nothing that JSON would escape.
    if (c.ok)
      EXPECT_EQ(a.json, c.reply);
    else
      EXPECT_EQ(a.json, "\"" + c.reply + "\"");
    // Refusals and removals that found nothing both leave `after` empty, so the seeded text itself
    // is the expectation.
    EXPECT_EQ(board("p1"), c.after.empty() ? c.board : c.after);
    EXPECT_EQ(payloads("quillbark://course-card-changed"), c.events);
  }
}

TEST_F(BoardCommands, AWholeBoardSaveStoresOnlyABoardAndTheSwitchRoundTrips) {
  EXPECT_EQ(ok("project_get_course", R"({"projectId":"p1"})"),
            R"({"phasesJson":"[]","collapsedDone":1})");
  // An unknown project reads the same as one without a saved board: no phases and the switch at 1,
  // not an error.
  EXPECT_EQ(ok("project_get_course", R"({"projectId":"ghost"})"),
            R"({"phasesJson":"[]","collapsedDone":1})");

  const std::string board_text = R"([{"cards":[{"status":"up-next","id":"a"}],"id":"P1"}])";
  EXPECT_EQ(
      ok("project_set_course_phases",
         R"({"projectId":"p1","phasesJson":"[{\"cards\":[{\"status\":\"up-next\",\"id\":\"a\"}],\"id\":\"P1\"}]"})"),
      "null");
  EXPECT_EQ(board("p1"), board_text);

  // The argument is valid JSON but an object, not a list of phases. `rfind(prefix, 0) == 0` tests
  // for a prefix, which leaves the parser's own wording open.
  EXPECT_EQ(error_of("project_set_course_phases", R"({"projectId":"p1","phasesJson":"{\"a\":1}"})")
                .rfind("project_set_course_phases: phases_json parse failed: ", 0),
            0u);
  // The failed save must not have replaced the board stored just before it.
  EXPECT_EQ(board("p1"), board_text);
  // Unlike the removals, a whole-board save sends no event, whether it succeeds or fails.
  EXPECT_EQ(sink_->events.size(), 0u);

  EXPECT_EQ(ok("project_set_course_collapsed_done", R"({"projectId":"p1","collapsed":0})"), "null");
  // The board travels as a JSON string inside the reply, hence the escaped quotes, and the switch
  // now reads 0.
  EXPECT_EQ(
      ok("project_get_course", R"({"projectId":"p1"})"),
      R"({"phasesJson":")" +
          std::string(R"([{\"cards\":[{\"status\":\"up-next\",\"id\":\"a\"}],\"id\":\"P1\"}])") +
          R"(","collapsedDone":0})");
  // The switch takes a whole number: both `true` and 0.5 are refused, not converted.
  EXPECT_FALSE(
      call("project_set_course_collapsed_done", R"({"projectId":"p1","collapsed":true})").ok);
  EXPECT_FALSE(
      call("project_set_course_collapsed_done", R"({"projectId":"p1","collapsed":0.5})").ok);
  EXPECT_EQ(ok("project_set_course_collapsed_done", R"({"projectId":"ghost","collapsed":1})"),
            "null");
}

TEST_F(BoardCommands, AStoredTextThatIsNotABoardFailsEveryRemovalWithItsParseText) {
  set_board("p1", R"({"not":"a board"})");
  // `std::string` is spelled out so that `command + ": ..."` concatenates; two character pointers
  // could not be added.
  for (std::string command : {"course_clear_unexecuted", "course_clear_board"})
    EXPECT_EQ(error_of(command, R"({"projectId":"p1"})")
                  .rfind(command + ": phases_json parse failed: ", 0),
              0u);
  // A removal needs a stored course, so an unknown project is an error here, although
  // `project_get_course` answers with an empty board.
  EXPECT_EQ(error_of("course_delete_card", R"({"projectId":"ghost","cardId":"a"})")
                .rfind("course_delete_card: read course blob failed: ", 0),
            0u);
  EXPECT_EQ(board("p1"), R"({"not":"a board"})");
}

// Reduces the writers' different result types to one bool, so that they all fit the same
// `std::function` type in the table below. A failed writer yields false but still counts as
// finished.
template <class T>
rt::Task<bool> done(rt::Task<Result<T>> task) {
  auto result = co_await std::move(task);
  co_return result.has_value();
}

// Every board writer waits for the board lock: held elsewhere, none of them
// finishes and the board keeps its text once the waiting writer is given up.
TEST_F(BoardCommands, EveryBoardWriterWaitsForTheBoardLock) {
  // Both cards are up-next and independent, so any of the writers would change this text if it got
  // past the lock.
  const std::string text =
      R"([{"cards":[{"status":"up-next","id":"a"}],"id":"P1"},{"cards":[{"status":"up-next","id":"b"}],"id":"P2"}])";
  set_board("p1", text);
  using Writer = std::function<rt::Task<bool>()>;
  // The table keeps functions, not tasks, so a writer's coroutine is not created until the loop
  // calls it, when the lock is already taken.
  const std::vector<std::pair<std::string, Writer>> writers = {
      {"whole-board save",
       [&] { return done(project_set_course_phases(registry_, "p1", "[]")); }},
      {"delete card", [&] { return done(course_delete_card(registry_, "p1", "a")); }},
      {"clear unexecuted", [&] { return done(course_clear_unexecuted(registry_, "p1")); }},
      {"delete phase", [&] { return done(course_delete_phase(registry_, "p1", "P1")); }},
      {"clear board", [&] { return done(course_clear_board(registry_, "p1")); }},
      {"phase move",
       [&] { return done(course_move_phase(registry_, "p1", "P2", 0, "user", std::nullopt)); }},
  };
  for (const auto& [name, writer] : writers) {
    SCOPED_TRACE(name);
    {
      auto held = rt::block_on(course_write_lock().lock());
      // An empty result means the 100 ms ran out. A writer that returned early, even with an
      // error, would give a value and fail the check.
      EXPECT_FALSE(run(rt::with_timeout(writer(), std::chrono::milliseconds(100))).has_value());
    }
    // The inner braces have released the lock by now, and the abandoned writer must have left
    // neither a change nor an event.
    EXPECT_EQ(board("p1"), text);
    EXPECT_TRUE(sink_->snapshot().empty());
  }
}

}  // namespace
}  // namespace qb::course
