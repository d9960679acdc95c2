/*
 * Tests moving a phase within its board and reordering waiting milestones, along with the
 * project's lane settings. A move goes in as a command and must leave matching traces: the reply,
 * the stored order, a row in `planning_ledger` and an event. A refusal is a successful reply with
 * `ok` false, a kind and a sentence, and it is announced but changes nothing stored; an error is a
 * failed call and sends no event. `BoardMove` builds board text and sends phase moves, and
 * `MilestoneReorder` adds milestone rows on top of it. Further tests cover concurrent reorders, a
 * ledger insert that fails, and events going out after the board lock is released.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "board/course_store.h"
#include "board/milestone_reorder.h"
#include "board/milestones.h"
#include "commands/projects/course_command_fixture.h"
#include "support/log_capture.h"

namespace qb::course {
namespace {

class BoardMove : public test_support::CourseCommandFixture {
 protected:
  // A phase: its id, name, milestone key and cards as (id, status, dependsOn) JSON.
  static std::string phase(const std::string& id, const std::string& key,
                           const std::string& cards) {
    // The keys are put together in the order the board is stored in, so the same helper builds
    // both the seed and the expected text. With key m and name A, the tail after the cards reads
    // `"id":"A","milestoneId":"m","milestoneName":"Mm","name":"A"`.
    std::string out = R"({"cards":[)" + cards + R"(],"id":")" + id + R"(")";
    // An empty key leaves out both milestone fields, which makes a phase that belongs to no
    // milestone.
    if (!key.empty()) out += R"(,"milestoneId":")" + key + R"(","milestoneName":"M)" + key + R"(")";
    return out + R"(,"name":")" + id + R"("})";
  }
  static std::string card(const std::string& id, const std::string& status,
                          const std::string& depends = "") {
    std::string out = R"({"status":")" + status + R"(")";
    // Takes a single id, since the argument is quoted as one string.
    if (!depends.empty()) out += R"(,"dependsOn":[")" + depends + R"("])";
    return out + R"(,"id":")" + id + R"("})";
  }
  // Expects the call itself to succeed, which holds for refusals too. `extra` is pasted in before
  // the closing brace, so it has to start with a comma.
  std::string move(const std::string& phase_id, int to, const std::string& extra = "") {
    return ok("course_move_phase", R"({"projectId":"p1","phaseId":")" + phase_id +
                                       R"(","toIndex":)" + std::to_string(to) + extra + "}");
  }
  // Counts across the whole table without filtering by project, so tests compare against an
  // earlier count or start from none.
  std::int64_t ledger_rows() {
    return count("SELECT COUNT(*) FROM planning_ledger WHERE event_type = 'decision'");
  }
};

// A board made of ready phase texts, a move that must be refused, and the kind and sentence
// expected. `to` is the zero-based index the phase would end up at.
struct RefusalCase {
  std::string name;
  std::vector<std::string> phases;
  std::string moved;
  int to;
  std::string kind;
  std::string text;
};

TEST_F(BoardMove, EveryGuardRefusesWithItsKindAndSentenceAndChangesNothing) {
  const std::string up = card("u", "up-next");
  // Each board is built to trip one guard. C going from 2 to 0 has to pass B, which is running. C
  // going to 1 would land among the phases of milestone a, so the sentence names its own
  // milestone, Mb; a phase without a key gets "this milestone" in that place. The two dependency
  // rows share a board and approach the same edge from either side, giving "ahead of" and
  // "behind".
  const std::vector<RefusalCase> cases = {
      {"a phase with a done card has started",
       {phase("A", "m", card("a1", "done") + "," + card("a2", "up-next")), phase("B", "m", up)},
       "A",
       1,
       "not-pending",
       "Cannot move \"A\". Work that has already started keeps its place."},
      {"passing a phase with a doing card",
       {phase("A", "m", card("a", "up-next")), phase("B", "m", card("b", "doing")),
        phase("C", "m", card("c", "up-next"))},
       "C",
       0,
       "in-flight",
       "Cannot move \"C\" past \"B\". That work is already running."},
      {"leaving its milestone",
       {phase("A", "a", card("a", "up-next")), phase("B", "a", card("b", "up-next")),
        phase("C", "b", card("c", "up-next")), phase("D", "b", card("d", "up-next"))},
       "C",
       1,
       "milestone-boundary",
       "Cannot move \"C\" outside \"Mb\". Move the milestone instead to change what runs first."},
      {"phases without a key form runs of their own",
       {phase("A", "", card("a", "up-next")), phase("B", "k", card("b", "up-next")),
        phase("C", "k", card("c", "up-next"))},
       "A",
       1,
       "milestone-boundary",
       "Cannot move \"A\" outside \"this milestone\". Move the milestone instead to change what "
       "runs first."},
      {"ahead of its dependency",
       {phase("A", "m", card("a", "up-next")), phase("B", "m", card("b", "up-next", "a"))},
       "B",
       0,
       "dependency",
       "Cannot move \"B\" ahead of \"A\". It depends on that work finishing first."},
      {"behind its dependent",
       {phase("A", "m", card("a", "up-next")), phase("B", "m", card("b", "up-next", "a"))},
       "A",
       1,
       "dependency",
       "Cannot move \"A\" behind \"B\". That work depends on this finishing first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "[";
    for (std::size_t i = 0; i < c.phases.size(); ++i) text += (i ? "," : "") + c.phases[i];
    text += "]";
    set_board("p1", text);
    sink_->events.clear();
    const auto rows = ledger_rows();
    // `json::to_string` escapes the quotes around the phase names, as the reply does. A refusal
    // reports both indexes as null, even where the phase was found.
    EXPECT_EQ(move(c.moved, c.to), R"({"ok":false,"changed":false,"refusalKind":")" + c.kind +
                                       R"(","refusalText":)" + json::to_string(c.text) +
                                       R"(,"fromIndex":null,"toIndex":null})");
    EXPECT_EQ(board("p1"), text);
    EXPECT_EQ(ledger_rows(), rows);
    auto refused = payloads("quillbark://move-refused");
    // An assertion that stops the test, because the next lines index `refused[0]`.
    ASSERT_EQ(refused.size(), 1u);
    // The event is checked in fragments: the kind must match, while for the operation id it is
    // enough to be present.
    EXPECT_NE(refused[0].find(R"("kind":")" + c.kind + "\""), std::string::npos);
    EXPECT_NE(refused[0].find(R"("operationId":")"), std::string::npos);
    EXPECT_EQ(payloads("quillbark://board-order-changed").size(), 0u);
  }
}

TEST_F(BoardMove, AMoveWritesTheOrderWithOneLedgerRowAndAnnouncesIt) {
  // Card x depends on zz, which no card on the board has, and this must not block the move. Cards
  // in review or awaiting may be passed as well.
  const std::string text =
      "[" + phase("A", "m", card("a", "up-next")) + "," + phase("B", "m", card("b", "review")) +
      "," + phase("C", "m", card("c", "awaiting") + "," + card("x", "up-next", "zz")) + "]";
  set_board("p1", text);
  // A goes from index 0 to 2, so B and C each shift down by one and the order becomes B, C, A.
  EXPECT_EQ(
      move("A", 2),
      R"({"ok":true,"changed":true,"refusalKind":null,"refusalText":null,"fromIndex":0,"toIndex":2})");
  EXPECT_EQ(board("p1"),
            "[" + phase("B", "m", card("b", "review")) + "," +
                phase("C", "m", card("c", "awaiting") + "," + card("x", "up-next", "zz")) + "," +
                phase("A", "m", card("a", "up-next")) + "]");
  // Joins the actor, summary and detail of the first ledger row, or gives an empty string when
  // there is none, which then fails the comparison.
  auto summary = pool_.run_sync([&](db::Connection& c) -> Result<std::string> {
    ASSIGN_OR_RETURN(auto s,
                     c.prepare("SELECT actor, json_extract(payload_json, '$.summary'), "
                               "json_extract(payload_json, '$.detail') FROM planning_ledger"));
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) return std::string();
    return s.column_text(0) + "|" + s.column_text(1) + "|" + s.column_text(2);
  });
  // The ledger sentence counts from one, so indexes 0 and 2 in the reply are positions 1 and 3
  // here.
  EXPECT_EQ(*summary,
            "user|Moved \"A\" from position 1 to position 3.|Requested by the user. Dependency "
            "edges and the serial-milestone invariant were checked and held.");
  EXPECT_EQ(
      payloads("quillbark://board-order-changed"),
      std::vector<std::string>{R"({"projectId":"p1","movedItemId":"A","movedItemKind":"phase"})"});
  EXPECT_EQ(payloads("quillbark://course-card-changed").size(), 0u);

  // Already last, even far past the end: accepted, nothing written.
  sink_->events.clear();
  // Index 99 is brought back to the last place, 2, where A already stands.
  EXPECT_EQ(
      move("A", 99),
      R"({"ok":true,"changed":false,"refusalKind":null,"refusalText":null,"fromIndex":2,"toIndex":2})");
  EXPECT_EQ(ledger_rows(), 1);
  EXPECT_TRUE(sink_->events.empty());
  // An unknown phase, a negative index and an empty board are errors, not refusals, so no refusal
  // kind comes back.
  EXPECT_EQ(error_of("course_move_phase", R"({"projectId":"p1","phaseId":"zz","toIndex":0})"),
            "course_move_phase: phase zz not found");
  EXPECT_FALSE(call("course_move_phase", R"({"projectId":"p1","phaseId":"A","toIndex":-1})").ok);
  set_board("p1", "[]");
  EXPECT_EQ(error_of("course_move_phase", R"({"projectId":"p1","phaseId":"A","toIndex":0})"),
            "course_move_phase: board holds no phases");
}

TEST_F(BoardMove, AResetIsRecordedOnlyWhenTheMoveEarnedIt) {
  // With a single phase, the move to 0 changes nothing, so whatever reaches the ledger comes from
  // the reset.
  set_board("p1", "[" + phase("A", "", card("a", "up-next")) + "]");
  test::LogCapture logs;
  // `earnedBy` names B although the move acted on A, so the reset is dropped and logged while the
  // move itself still succeeds.
  move("A", 0, R"(,"askRepeatReset":{"phaseId":"A","phaseTitle":"A title","earnedBy":"B"})");
  EXPECT_EQ(ledger_rows(), 0);
  // Now both ids name the moved phase, and the reset is recorded although the order stays the
  // same.
  move("A", 0, R"(,"askRepeatReset":{"phaseId":"A","phaseTitle":"A title","earnedBy":"A"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger WHERE actor = 'ask-dedup'"), 1);
  EXPECT_EQ(logs.count("ask repeat reset dropped: the request does not name the phase this move "
                       "acted on (T-173-30)"),
            1u);
}

// Waiting milestones A, B, C (sort orders 1, 2, 3) and the running X.
class MilestoneReorder : public BoardMove {
 protected:
  void SetUp() override {
    BoardMove::SetUp();
    // Id and stable key are the same letter but the title differs, so a test can tell that
    // sentences use the title and events the id.
    for (auto [key, status, order] : {std::tuple{"A", "pending", 1},
                                      {"B", "pending", 2},
                                      {"C", "pending", 3},
                                      {"X", "active", 4}})
      exec(std::string("INSERT INTO milestones (id, project_id, title, status, sort_order, "
                       "stable_key) VALUES ('") +
           key + "', 'p1', 'Title " + key + "', '" + status + "', " + std::to_string(order) +
           ", '" + key + "')");
  }
  // `ids` is pasted in as raw JSON, which lets a test send lists with missing, repeated or running
  // milestones.
  std::string reorder(const std::string& ids, const std::string& extra = "") {
    return ok("milestone_reorder_pending",
              R"({"projectId":"p1","orderedIds":)" + ids + extra + "}");
  }
  // Prints each id with its sort order, sorted by id, such as "A1 B2 C3 X4" after setup. The
  // letters stay in place and just the numbers change.
  std::string order() {
    auto text = pool_.run_sync([](db::Connection& c) -> Result<std::string> {
      ASSIGN_OR_RETURN(auto s, c.prepare("SELECT group_concat(id || sort_order, ' ') FROM (SELECT "
                                         "id, sort_order FROM milestones ORDER BY id)"));
      ASSIGN_OR_RETURN(bool row, s.step());
      return row ? s.column_text(0) : "";
    });
    return *text;
  }
};

TEST_F(MilestoneReorder, ANewOrderIsWrittenWithItsLedgerRowAndEvent) {
  EXPECT_EQ(
      reorder(R"(["C","A","B"])", R"(,"movedId":"C")"),
      R"({"ok":true,"changed":true,"refusalKind":null,"refusalText":null,"fromIndex":2,"toIndex":0})");
  // Waiting milestones are renumbered from zero in the order sent, so C gets 0, A gets 1 and B
  // gets 2. The running X keeps its 4.
  EXPECT_EQ(order(), "A1 B2 C0 X4");
  EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger WHERE json_extract(payload_json, "
                  "'$.summary') = 'Moved \"Title C\" from position 3 to position 1.'"),
            1);
  EXPECT_EQ(payloads("quillbark://board-order-changed"),
            std::vector<std::string>{
                R"({"projectId":"p1","movedItemId":"C","movedItemKind":"milestone"})"});

  // A movedId that is not waiting is ignored and the moved one derived: of
  // two neighbours that swapped, the one that stood first.
  EXPECT_EQ(
      reorder(R"(["A","C","B"])", R"(,"movedId":"X")"),
      R"({"ok":true,"changed":true,"refusalKind":null,"refusalText":null,"fromIndex":0,"toIndex":1})");
  EXPECT_EQ(payloads("quillbark://board-order-changed").back(),
            R"({"projectId":"p1","movedItemId":"C","movedItemKind":"milestone"})");
  sink_->events.clear();
  // This repeats the order already stored, so the reply gives C's place, 1, twice and nothing is
  // written or announced.
  EXPECT_EQ(
      reorder(R"(["A","C","B"])", R"(,"movedId":"C")"),
      R"({"ok":true,"changed":false,"refusalKind":null,"refusalText":null,"fromIndex":1,"toIndex":1})");
  EXPECT_TRUE(sink_->events.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger"), 2);
}

TEST_F(MilestoneReorder, EveryGuardRefusesAndLeavesTheOrderAsItWas) {
  // B now depends on C, and A on the running X.
  exec(
      "INSERT INTO milestone_dependencies (milestone_id, depends_on_milestone_id) VALUES ('B', "
      "'C'), ('A', 'X')");
  struct Case {
    std::string ids, kind, text;
  };
  const std::string mismatch =
      "Cannot apply that order. It does not match the milestones currently waiting, so the board "
      "has been left as it was.";
  // The first list also fails to match the waiting set, yet is refused as `serial-milestone`, so
  // that guard comes first: A stands before the running X. With X in front, the mismatch is what
  // remains. The list A, B, B has the right length but repeats B and lacks C. The last one is
  // complete, but puts B ahead of C, which it needs.
  const std::vector<Case> cases = {
      {R"(["A","X","B","C"])", "serial-milestone",
       "Cannot move \"Title A\" ahead of the milestone that is running. Only one milestone runs "
       "at a time."},
      {R"(["X","A","B","C"])", "not-pending", mismatch},
      {R"(["A","B"])", "not-pending", mismatch},
      {R"(["A","B","B"])", "not-pending", mismatch},
      {R"(["B","C","A"])", "dependency",
       "Cannot move \"Title B\" ahead of \"Title C\". It depends on that work finishing first."},
  };
  const std::string before = order();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids);
    sink_->events.clear();
    EXPECT_EQ(reorder(c.ids), R"({"ok":false,"changed":false,"refusalKind":")" + c.kind +
                                  R"(","refusalText":)" + json::to_string(c.text) +
                                  R"(,"fromIndex":null,"toIndex":null})");
    EXPECT_EQ(order(), before);
    EXPECT_EQ(payloads("quillbark://move-refused").size(), 1u);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger"), 0);
}

TEST_F(MilestoneReorder, ReordersSentAtOnceRunOneAfterTheOther) {
  auto pool = pool_;
  // Captures nothing and takes the pool and ids by value, so the coroutine's own frame holds them
  // for as long as it runs.
  auto one = [](db::PoolHandle p, std::vector<std::string> ids) -> rt::Task<bool> {
    auto r = co_await reorder_pending_milestones(std::move(p), "p1", std::move(ids), std::nullopt,
                                                 "user", std::nullopt, false);
    // An error counts as unchanged, so the total of 2 needs both reorders to succeed.
    co_return r && r->changed;
  };
  auto both = [&]() -> rt::Task<int> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto first = one(pool, {"C", "A", "B"});
    auto second = one(pool, {"B", "C", "A"});
    // `&&` runs both tasks together and waits for both. The two orders differ from each other and
    // from A, B, C, so whichever goes first, each one is a real change.
    auto [x, y] = co_await (std::move(first) && std::move(second));
    co_return int(x) + int(y);
  };
  // Interleaved, both would read the first order and fail on the busy database.
  EXPECT_EQ(run(both()), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger"), 2);
}

// The ledger row shares the order's transaction: when the row cannot be
// written, neither the board nor the milestones' order changes.
TEST_F(MilestoneReorder, AMoveOrReorderWhoseLedgerRowFailsChangesNothing) {
  const std::string text = "[" + phase("A", "m", card("a", "up-next")) + "," +
                           phase("B", "m", card("b", "up-next")) + "]";
  set_board("p1", text);
  const std::string before = order();
  // The trigger aborts every insert into the ledger, while the board and milestone tables remain
  // writable. Both requests are otherwise valid, so the insert is the one step that fails.
  exec("CREATE TRIGGER no_ledger BEFORE INSERT ON planning_ledger BEGIN SELECT RAISE(ABORT, "
       "'ledger refused'); END");
  EXPECT_EQ(error_of("course_move_phase", R"({"projectId":"p1","phaseId":"B","toIndex":0})"),
            "INSERT planning_ledger: ledger refused");
  EXPECT_EQ(board("p1"), text);
  EXPECT_EQ(error_of("milestone_reorder_pending", R"({"projectId":"p1","orderedIds":["C","A","B"]})"),
            "INSERT planning_ledger: ledger refused");
  EXPECT_EQ(order(), before);
  // A failed write is an error, so not even a refusal event may go out.
  EXPECT_TRUE(sink_->snapshot().empty());
}

// Notes, for every event, whether the board lock was held as it went out.
struct LockNotingSink final : events::EventSink {
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> seen;
  void deliver_event(std::string event, json::Checked) override {
    std::lock_guard lock(mutex);
    // The lock is looked at during delivery itself, since a check after the command returned would
    // find it free either way.
    seen.emplace_back(std::move(event), course_write_lock().is_locked());
  }
};

TEST_F(BoardMove, AMoveIsAnnouncedOnlyOnceTheBoardLockIsReleased) {
  // A and B are free to swap, and C is running. Moving A to 1 does not pass C, so the first move
  // goes through and the second is refused.
  set_board("p1", "[" + phase("A", "", card("a", "up-next")) + "," +
                      phase("B", "", card("b", "up-next")) + "," +
                      phase("C", "", card("c", "doing")) + "]");
  auto noting = std::make_shared<LockNotingSink>();
  events::attach_sink(noting);
  move("A", 1);  // moved
  move("C", 0);  // refused: not pending
  // Puts the fixture's own sink back once both moves have been noted.
  events::attach_sink(sink_);
  // Comparing the whole list checks the order and that nothing else was sent, as well as the lock
  // being free both times.
  EXPECT_EQ(noting->seen, (std::vector<std::pair<std::string, bool>>{
                              {"quillbark://board-order-changed", false},
                              {"quillbark://move-refused", false}}));
}

TEST_F(BoardMove, LaneSettingsAreClampedAndReadBack) {
  // Values are held to the range 1 to 3: 0 is stored as 1 and 200 as 3.
  for (auto [sent, stored] : {std::pair{0, "1"}, {2, "2"}, {3, "3"}, {200, "3"}}) {
    EXPECT_EQ(ok("set_project_max_lanes",
                 R"({"projectId":"p1","maxLanes":)" + std::to_string(sent) + "}"),
              "null");
    EXPECT_EQ(ok("get_project_max_lanes", R"({"projectId":"p1"})"), stored);
  }
  // 256 is turned away as an invalid argument, not clamped as 200 was, and the earlier 3 stays.
  EXPECT_EQ(error_of("set_project_max_lanes", R"({"projectId":"p1","maxLanes":256})")
                .rfind("invalid args `maxLanes`", 0),
            0u);
  EXPECT_EQ(ok("get_project_max_lanes", R"({"projectId":"p1"})"), "3");
  EXPECT_EQ(ok("set_project_parallel_enabled", R"({"projectId":"p1","enabled":true})"), "null");
  EXPECT_EQ(ok("get_project_parallel_enabled", R"({"projectId":"p1"})"), "true");
  EXPECT_EQ(ok("set_project_parallel_enabled", R"({"projectId":"p1","enabled":false})"), "null");
  EXPECT_EQ(ok("get_project_parallel_enabled", R"({"projectId":"p1"})"), "false");
  // This switch needs a JSON boolean, so the number 1 is refused.
  EXPECT_FALSE(call("set_project_parallel_enabled", R"({"projectId":"p1","enabled":1})").ok);
  // Setting lanes for an unknown project still replies null, not an error.
  EXPECT_EQ(ok("set_project_max_lanes", R"({"projectId":"ghost","maxLanes":2})"), "null");
}

}  // namespace
}  // namespace qb::course
