// Whole role turns replayed through the task into a real database and a
// real project folder: what their teardown leaves on the board, in the
// ledger and under .quillbark.

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/json/serialize.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

#include "agents/input/prompt_registry.h"
#include "agents/turn/role_turn_task.h"
#include "agents/turn/teardown_phases.h"
#include "agents/turn/teardown_continuation.h"
#include "agents/turn/teardown_decisions.h"
#include "board/course_fixture.h"
#include "build_flavour.h"
#include "board/dispatcher_map.h"
#include "board/ledger/decisions_md.h"
#include "core/managed_state.h"
#include "agents/turn/early_decision_flush.h"
#include "core/project_files/planning_folder.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/turn_replay.h"
#include "util/json/parse.h"

namespace qb::agents::turn {
namespace {

using namespace std::chrono_literals;
using qb::test::eventually;
using qb::test::TempDir;
using test::TurnReplay;

// The newline stands outside the raw string, where it is a real line end; inside it would be a
// backslash and an n.
const std::string kTeardownInit =
    R"({"type":"system","subtype":"init","session_id":"cli-9","model":"claude-x","tools":[],"mcp_servers":[]})"
    "\n";
const std::string kTeardownResult =
    R"({"type":"result","subtype":"success","is_error":false,"result":"ok","usage":{"input_tokens":1,"output_tokens":2}})"
    "\n";

// Builds one assistant line of the stream. Serializing escapes the line breaks inside the text, so
// a message of several marker lines still travels as a single stream line. The null parent makes
// it a top-level message.
std::string teardown_say(const std::string& text) {
  boost::json::object line{
      {"type", "assistant"},
      {"parent_tool_use_id", nullptr},
      {"message", boost::json::object{{"model", "claude-x"},
                                      {"content", boost::json::array{boost::json::object{
                                                      {"type", "text"}, {"text", text}}}}}}};
  return boost::json::serialize(line) + "\n";
}

// Runs a scripted agent stream through role_turn_task against the fixture's database and the
// folder of project p1. A test sets the board, plays a turn with turn_of, then reads back the
// card, the ledger and the files. The managed state is shared by the turns of one test, so what
// one turn leaves there is seen by the next.
class TeardownReplayTest : public course::test_support::CourseFixture {
 protected:
  // The turn reaches the database through the managed state, so the fixture's registry has to be
  // in it before a turn runs.
  void SetUp() override {
    CourseFixture::SetUp();
    ASSERT_TRUE(state_->put<db::PoolRegistry>(registry_));
  }
  // Plays init, one message and a result at seconds 0, 1 and 2. The messages are copied out after
  // the run, because the replay that collected them ends with this call.
  void turn_of(const std::string& role, const std::string& card, const std::string& text,
               const std::string& result = kTeardownResult) {
    TurnReplay turn({{0s, kTeardownInit}, {1s, teardown_say(text)}, {2s, result}});
    auto spawn = turn.spawn("claude", line_translator(AgentId::Claude), "p1", state_);
    spawn.role_id = role;
    spawn.bound_card_id = card;
    spawn.project_path = root("p1").string();
    spawn.agents = turn_agents_;
    run(role_turn_task(std::move(spawn)));
    last_messages_ = turn.messages();
  }
  // Reads one field of a card in the first phase of p1; a card in a later phase would not be
  // found. No such card gives "", and a failed query gives "?", so an expected empty field is not
  // confused with an error. The field name becomes part of the JSON path in the query, the card id
  // is bound.
  std::string card_field(const std::string& card, const std::string& field) {
    auto got = pool_.run_sync([&](db::Connection& c) -> Result<std::string> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("SELECT json_extract(value, '$." + field +
                                 "') FROM projects, json_each(json_extract(course_phases_json, "
                                 "'$[0].cards')) WHERE projects.id = 'p1' AND "
                                 "json_extract(value, '$.id') = ?1"));
      TRY(s.bind(1, card));
      ASSIGN_OR_RETURN(bool row, s.step());
      return row ? s.column_text(0) : std::string();
    });
    return got.value_or("?");
  }
  // A file that cannot be opened reads as "", which lets a poll call this before the file has been
  // written.
  std::string file(const std::string& rel) {
    std::ifstream in(root("p1") / rel, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Tests put a dispatcher or a continuation in here before the first turn; attempt counts kept in
  // them outlast a single turn.
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
  // The session's agent state (none unless a test gives one), and what the
  // last turn sent its channel.
  std::shared_ptr<AgentState> turn_agents_;
  std::vector<std::string> last_messages_;
};

TEST_F(TeardownReplayTest, OnlyAnExplicitPassLetsATestersCardGo) {
  struct Case {
    std::string text;
    std::string status;
    std::string provenance;  // the card's mark; "" for none
    std::string verdict;     // the decision row's verdict
  };
  // The four turns all claim the card is done, so the verdict line alone decides. "FAILED" is not
  // read as FAIL: it counts as malformed and gives Indeterminate, as a missing line does. The
  // provenance mark tells these two apart, and an explicit FAIL carries none.
  const std::vector<Case> cases = {
      {"Ran it.\nquillbark_task: t1 done\nquillbark_test_verdict: PASS", "done", "", "Pass"},
      {"Ran it.\nquillbark_task: t1 done\nquillbark_test_verdict: FAIL", "doing", "", "Fail"},
      {"Ran it.\nquillbark_task: t1 done", "doing", "absentSentinel", "Indeterminate"},
      {"Ran it.\nquillbark_task: t1 done\nquillbark_test_verdict: FAILED", "doing",
       "malformedSentinel", "Indeterminate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    set_board("p1", R"([{"title":"P","cards":[{"status":"doing","id":"t1","role":"tester",)"
                    R"("authoringWorkingRoot":")" +
                        root("p1").string() + R"("}]}])");
    // The counts below run over the whole ledger, so rows of the previous case must go first.
    exec("DELETE FROM planning_ledger");
    turn_of("tester", "t1", c.text);
    EXPECT_EQ(card_field("t1", "status"), c.status);
    EXPECT_EQ(card_field("t1", "verdictProvenance"), c.provenance);
    EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger WHERE event_type = 'decision' AND "
                    "json_extract(payload_json, '$.verdict') = '" +
                    c.verdict + "'"),
              1);
    // A done marker that the verdict overrules leaves one conflict row, also when the verdict is
    // only missing or malformed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger WHERE event_type = "
                    "'marker_verdict_conflict'"),
              c.status == "done" ? 0 : 1);
  }
}

// The Reviewer's own card advances at turn end only on an explicit approval
// (no marker needed); anything short of one leaves it in progress.
TEST_F(TeardownReplayTest, OnlyAnExplicitApprovalLetsAReviewersCardGo) {
  // Case does not matter, but the word must stand alone: a full stop or a suffix after it is no
  // approval. An APPROVE followed by an unreadable verdict line does not count either.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Read it.\nquillbark_verdict: APPROVE", "done"},
      {"Read it.\nquillbark_verdict: approve", "done"},
      {"Read it.\nquillbark_verdict: APPROVE.", "doing"},
      {"Read it.\nquillbark_verdict: APPROVE_WITH_NITS", "doing"},
      {"Read it.\nquillbark_verdict: APPROVE\nquillbark_verdict: maybe", "doing"},
      {"Read it. Looks fine to me.", "doing"},
      {"Read it.\nquillbark_verdict: REQUEST_CHANGES", "doing"},
  };
  for (const auto& [text, status] : cases) {
    SCOPED_TRACE(text);
    set_board("p1", R"([{"title":"P","cards":[{"status":"doing","id":"r1","role":"reviewer",)"
                    R"("authoringWorkingRoot":")" +
                        root("p1").string() + R"("}]}])");
    turn_of("reviewer", "r1", text);
    EXPECT_EQ(card_field("r1", "status"), status);
  }
}

// Follows one decision marker to the three places it ends up: the ledger row, the decisions file
// and the role's log.
TEST_F(TeardownReplayTest, ADecisionMarkerGivesOneRowAndARegeneratedDecisionsFile) {
  set_board("p1", R"([{"title":"P","cards":[{"status":"doing","id":"c1","role":"coder"}]}])");
  turn_of("coder", "c1",
          "Chose the grid.\nquillbark_decision: {\"summary\":\"Use tiles\",\"detail\":\"A grid of "
          "16px tiles\"}"
          "\nquillbark_gotcha: tiles are 16px");
  // The payload is compared as whole text, so the order of its keys and the absence of unset ones
  // are part of what is checked.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM planning_ledger WHERE event_type = 'decision' AND actor = "
            "'coder' AND payload_json = "
            "'{\"detail\":\"A grid of 16px tiles\",\"role\":\"coder\",\"summary\":\"Use tiles\"}'"),
      1);
  // The decisions file may appear after the turn has returned, so it is polled for up to 20
  // seconds.
  ASSERT_TRUE(eventually(
      [&] {
        return file(".quillbark/decisions.md").find("- coder: A grid of 16px tiles\n") !=
               std::string::npos;
      },
      20s))
      << file(".quillbark/decisions.md");
  EXPECT_TRUE(file(".quillbark/decisions.md").starts_with("# Decisions\n\n## "));
  // The role's log carries the decision; the gotcha stays in the summary of c1.
  const std::string log = file(".quillbark/roles/coder.md");
  // In the log the marker's summary and detail become two separate lines, directly before the
  // account of what was done.
  EXPECT_NE(log.find("**Summary:** Use tiles\n**Decision:** A grid of 16px tiles\n**Did:**"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("**Open questions:** tiles are 16px\n"), std::string::npos) << log;
}

// A decision stated early in a long turn has left the turn's kept text by
// its end: only the flush made while the turn streamed records it, once,
// however often the stream repeats it; a verdict seat's decision waits for
// its verdict row instead.
TEST_F(TeardownReplayTest, ADecisionStatedWhileTheTurnStreamsIsRecordedOnceEvenWhenTheTextMovesOn) {
  const std::string marker =
      "quillbark_decision: {\"summary\":\"Use tiles\",\"detail\":\"A grid of 16px tiles\"}";
  // Long enough to push an earlier marker out of the text the turn keeps, so that the teardown can
  // no longer find it.
  const std::string filler(70000, 'x');
  struct Case {
    std::string role;
    std::vector<std::string> chunks;
    int rows;  // marker rows for "Use tiles"
  };
  // The second case repeats the marker before the filler, the third has no filler, so flush and
  // teardown can both see it; each must still end with one row. The reviewer's marker is gone by
  // the end and was not flushed, hence 0.
  const std::vector<Case> cases = {
      {"coder", {"Chose the grid.\n" + marker + "\n", filler}, 1},
      {"coder", {marker + "\n", "Again:\n" + marker + "\n", filler}, 1},
      {"lead", {marker + "\n"}, 1},
      {"reviewer", {marker + "\n", filler}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role + " " + std::to_string(c.chunks.size()));
    set_board("p1", R"([{"title":"P","cards":[{"status":"doing","id":"c1","role":")" + c.role +
                        R"("}]}])");
    exec("DELETE FROM planning_ledger");
    std::vector<test::ReplayStep> steps{{0s, kTeardownInit}};
    // Each chunk takes the current second and moves the clock on. Two chunks arrive at seconds 1
    // and 2 and the result at 3, so the result stays last however many chunks a case has.
    auto at = 1s;
    for (const auto& chunk : c.chunks) steps.push_back({at++, teardown_say(chunk)});
    steps.push_back({at, kTeardownResult});
    TurnReplay turn(std::move(steps));
    auto spawn = turn.spawn("claude", line_translator(AgentId::Claude), "p1", state_);
    spawn.role_id = c.role;
    spawn.bound_card_id = "c1";
    spawn.project_path = root("p1").string();
    run(role_turn_task(std::move(spawn)));
    // Matching the whole payload counts the marker's own row only; a decision row with another
    // payload, such as a verdict's, is left out.
    EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger WHERE event_type = 'decision' AND "
                    "payload_json = '{\"detail\":\"A grid of 16px tiles\",\"role\":\"" +
                    c.role + "\",\"summary\":\"Use tiles\"}'"),
              c.rows);
  }
}

// Without the database state, or with one that holds no application pool,
// the flush says so once and the turn goes on.
TEST_F(TeardownReplayTest, AnEarlyFlushWithoutTheDatabaseWarnsOnceAndWritesNothing) {
  struct Case {
    bool registry;  // the database state is there, without the application pool
    std::string warning;
  };
  // The two states give different warnings: no registry at all, and a registry in which the
  // application pool was not opened.
  const std::vector<Case> cases = {
      {false, std::string(kEarlyFlushNoDbText)},
      {true, std::string(kEarlyFlushFailedText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.registry);
    test::LogCapture log;
    // A state of its own, since the fixture's already holds a working registry.
    auto bare = std::make_shared<ManagedState>();
    if (c.registry) {
      ASSERT_TRUE(bare->put<db::PoolRegistry>(std::make_shared<db::PoolRegistry>()));
    }
    // Sent in two messages, so the flush has a second occasion to warn; the count below shows that
    // it stays at one warning.
    const std::string marker = "quillbark_decision: {\"summary\":\"S\",\"detail\":\"D\"}\n";
    TurnReplay turn({{0s, kTeardownInit},
                     {1s, teardown_say(marker)},
                     {2s, teardown_say("more\n" + marker)},
                     {3s, kTeardownResult}});
    auto spawn = turn.spawn("claude", line_translator(AgentId::Claude), "p1", bare);
    run(role_turn_task(std::move(spawn)));
    // The result still reaches the channel: a flush that cannot write does not end the turn.
    EXPECT_EQ(turn.events("result").size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger"), 0);
    const std::string text = log.text();
    EXPECT_EQ(test::LogCapture::count(text, c.warning), 1u) << text;
    if (c.registry) {
      // The failure warning also names the project and the error. Its count is taken apart from
      // the bare text, so one line must satisfy both.
      EXPECT_EQ(test::LogCapture::count(
                    text, c.warning + " project_id=p1 error=quillbark.db connection not initialized"),
                1u)
          << text;
    }
  }
}

// A decision whose detail is kept in a record reaches the ledger with the
// record's detail, whether the teardown still sees the marker or not; the
// reference is reported resolved once, by the flush, and the decisions file
// is regenerated with it when the teardown sees the marker.
TEST_F(TeardownReplayTest, AnEarlyDecisionsReferencedDetailIsWrittenHydratedAndReportedOnce) {
  const std::string id = "0f8e4c1a-2b3d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::filesystem::path records = root("p1") / ".quillbark" / "decisions";
  std::filesystem::create_directories(records);
  // The temporary stream closes at the end of this statement, so the record is complete on disk
  // before any turn reads it.
  std::ofstream(records / (id + ".json"))
      << R"({"role":"coder","summary":"Use tiles","detail":"A grid of 16px tiles, from the record"})";
  // The marker carries a reference in place of a detail. The detail expected in the ledger can
  // therefore only come from the record file.
  const std::string marker =
      "quillbark_decision: {\"summary\":\"Use tiles\",\"detail_ref\":\"" + id + "\"}\n";
  for (const bool moves_on : {true, false}) {
    SCOPED_TRACE(moves_on ? "the text moves on" : "the marker stays in the text");
    set_board("p1", R"([{"title":"P","cards":[{"status":"doing","id":"c1","role":"coder"}]}])");
    exec("DELETE FROM planning_ledger");
    // Removed for each round, so that the poll below cannot be satisfied by a file left from the
    // round before.
    std::filesystem::remove(root("p1") / ".quillbark" / "decisions.md");
    test::LogCapture log;
    std::vector<test::ReplayStep> steps{{0s, kTeardownInit},
                                        {1s, teardown_say("Chose the grid.\n" + marker)}};
    if (moves_on) steps.push_back({2s, teardown_say(std::string(70000, 'x'))});
    steps.push_back({3s, kTeardownResult});
    TurnReplay turn(std::move(steps));
    auto spawn = turn.spawn("claude", line_translator(AgentId::Claude), "p1", state_);
    spawn.role_id = "coder";
    spawn.bound_card_id = "c1";
    spawn.project_path = root("p1").string();
    run(role_turn_task(std::move(spawn)));
    // First that there is one decision row of any kind, then that this row has the record's
    // detail: together they rule out an extra row with an empty or different detail.
    EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger WHERE event_type = 'decision'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger WHERE event_type = 'decision' AND "
                    "json_extract(payload_json, '$.detail') = 'A grid of 16px tiles, from the "
                    "record'"),
              1);
    // When the marker stays in the text the teardown meets the same reference again, yet it must
    // not be reported a second time.
    EXPECT_EQ(log.count("decision_reference_resolved"), 1u) << log.text();
    if (!moves_on) {
      EXPECT_TRUE(eventually(
          [&] {
            return file(".quillbark/decisions.md")
                       .find("- coder: A grid of 16px tiles, from the record\n") !=
                   std::string::npos;
          },
          20s))
          << file(".quillbark/decisions.md");
    }
  }
}

// A turn without a task marker moves a waiting card to doing, but must not reopen a blocked one.
TEST_F(TeardownReplayTest, AMarkerlessTurnClaimsOnlyAnUpNextCard) {
  for (const std::string status : {"up-next", "blocked"}) {
    set_board("p1", R"([{"title":"P","cards":[{"status":")" + status +
                        R"(","id":"c1","role":"coder"}]}])");
    turn_of("coder", "c1", "Looked around.");
    EXPECT_EQ(card_field("c1", "status"), status == "up-next" ? "doing" : "blocked");
  }
}

// The serial continuation as the teardown reaches it: each start asked is
// kept, and answered with `answer`.
struct ContinuationCalls {
  // Read when a start is asked, so a test can change the answer between turns.
  ContinuationAnswer answer = ContinuationAnswer::Dispatched;
  std::vector<std::string> calls;  // "session project card role | prompt"
};
// A coroutine with parameters taken by value: its frame owns the strings and a share of the
// record, whatever the caller does with its own copies.
rt::Task<ContinuationAnswer> recorded_continuation(std::shared_ptr<ContinuationCalls> calls,
                                                   std::string session, std::string project,
                                                   std::string card, RoleId role,
                                                   std::string prompt) {
  calls->calls.push_back(session + " " + project + " " + card + " " + std::string(role.text()) +
                         " | " + prompt);
  co_return calls->answer;
}
// Installs a continuation that only records. The lambda and the test share one record, so the test
// sees the starts asked during a turn and can set the next answer.
std::shared_ptr<ContinuationCalls> record_continuations(ManagedState& state) {
  auto calls = std::make_shared<ContinuationCalls>();
  auto continuation = std::make_shared<CardContinuation>();
  continuation->start = [calls](std::shared_ptr<const ManagedState>, std::string session,
                                std::string project, std::string card, RoleId role,
                                std::string prompt) {
    return recorded_continuation(calls, std::move(session), std::move(project), std::move(card),
                                 std::move(role), std::move(prompt));
  };
  // EXPECT and not ASSERT, because the fatal form can only be used in a function that returns
  // void.
  EXPECT_TRUE(state.put(continuation));
  return calls;
}

// A refusal with an error flag and no result text. Together with a blank message it gives a turn
// that said nothing.
const std::string kRefusalResult =
    R"({"type":"result","subtype":"refusal","is_error":true,"usage":{"input_tokens":1,"output_tokens":0}})"
    "\n";

// A card's first refusal sends the same role back to it once; a retry that
// must wait for another turn is not charged, one that cannot be sent parks
// the card as the turn's own stop would have.
TEST_F(TeardownReplayTest, AFirstRefusalIsSentBackToItsCardOnce) {
  auto dispatcher = std::make_shared<DispatcherMap>();
  ASSERT_TRUE(state_->put(dispatcher));
  auto continuations = record_continuations(*state_);
  struct Case {
    ContinuationAnswer answer;
    std::uint32_t attempts;
    std::string status;
    std::string blocked_reason;
  };
  // Each answer is traced from a count of 0. Dispatched leaves 1 and the card in progress;
  // Deferred leaves the count at 0, so the wait costs no attempt; Declined is charged and also
  // blocks the card.
  const std::vector<Case> cases = {
      {ContinuationAnswer::Dispatched, 1, "doing", ""},
      {ContinuationAnswer::Deferred, 0, "doing", ""},
      {ContinuationAnswer::Declined, 1, "blocked",
       "Hop stopped: a bounded refusal retry could not be dispatched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    set_board("p1", R"([{"title":"P","cards":[{"status":"doing","id":"c1","role":"coder"}]}])");
    exec("DELETE FROM planning_ledger");
    // The count lives in the dispatcher, not on the board. Left at 1 from the case before, the
    // next refusal would be the second and reach the bound, with no retry to observe.
    dispatcher->with_entry("p1", [](ActivePipeline& e) { e.refusal_attempts.clear(); });
    continuations->answer = c.answer;
    continuations->calls.clear();
    turn_of("coder", "c1", " ", kRefusalResult);
    ASSERT_EQ(continuations->calls.size(), 1u);
    // Only the end of the call is compared: the session id in front of it is not fixed by the
    // test.
    EXPECT_TRUE(continuations->calls[0].ends_with(
        " p1 c1 coder | Your previous attempt did not complete. This is another attempt, "
        "attempt 1 of 2; continue the task on this card from where it left off."))
        << continuations->calls[0];
    // The row is written for all three answers, so a deferred or declined retry is on record as
    // well.
    EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger WHERE event_type = 'auto_resume' AND "
                    "actor = 'coder' AND payload_json = "
                    "'{\"attempt\":1,\"card_id\":\"c1\",\"cause\":\"refusal_retry\","
                    "\"max_attempts\":2}'"),
              1);
    // Indexing creates a missing entry with the value 0, so a card that was never charged, or
    // whose count was cleared, reads as 0.
    EXPECT_EQ(dispatcher->with_entry("p1",
                                     [](ActivePipeline& e) { return e.refusal_attempts["c1"]; }),
              c.attempts);
    EXPECT_EQ(card_field("c1", "status"), c.status);
    EXPECT_EQ(card_field("c1", "blockedReason"), c.blocked_reason);
  }
}

// Takes one card through its whole life: a retry, the bound, a refusal past it and at last a
// success. The count is carried from turn to turn by the dispatcher, so the order of the turns
// matters.
TEST_F(TeardownReplayTest, ARefusedCardEndsRequiringActionAtItsBoundAndASuccessClearsIt) {
  auto dispatcher = std::make_shared<DispatcherMap>();
  ASSERT_TRUE(state_->put(dispatcher));
  auto continuations = record_continuations(*state_);
  const auto attempts = [&] {
    return dispatcher->with_entry("p1", [](ActivePipeline& e) { return e.refusal_attempts["c1"]; });
  };
  const std::string& refusal = kRefusalResult;
  set_board("p1", R"([{"title":"P","cards":[{"status":"doing","id":"c1","role":"coder"}]}])");
  turn_of("coder", "c1", " ", refusal);
  EXPECT_EQ(attempts(), 1u);
  EXPECT_EQ(continuations->calls.size(), 1u);
  EXPECT_EQ(card_field("c1", "status"), "doing");
  // The retry's turn is refused as well: the bound, and no further retry.
  turn_of("coder", "c1", " ", refusal);
  // The second refusal is counted, but no new start is asked: the call list still holds the one
  // from the first.
  EXPECT_EQ(attempts(), 2u);
  EXPECT_EQ(continuations->calls.size(), 1u);
  EXPECT_EQ(
      card_field("c1", "blockedReason"),
      "Hop requires action: The provider's transport for this turn sends a bare refusal signal "
      "and no message text. Quillbark: This turn did not complete after 2 attempts. It was not "
      "carried forward automatically. Review what the provider said, if anything, and reword "
      "the prompt or continue manually.");
  // Past the bound a further refusal is not counted again.
  turn_of("coder", "c1", " ", refusal);
  EXPECT_EQ(attempts(), 2u);

  // Puts the blocked card back to doing, as if taken up by hand. The attempt count is not part of
  // the board and is still 2 when the next turn runs.
  set_board("p1", R"([{"title":"P","cards":[{"status":"doing","id":"c1","role":"coder"}]}])");
  turn_of("coder", "c1", "Done now.\nquillbark_task: c1 done");
  EXPECT_EQ(card_field("c1", "status"), "done");
  // The number in the text is the count of refusals before the success, read before that count is
  // cleared.
  EXPECT_EQ(
      card_field("c1", "refusalRetryRecoveredReason"),
      "The run tried again by itself, and it worked. Failed attempts before it went through: 2.");
  // The success clears the count and the mark that the bound was reached, so a later refusal of
  // this card starts again from nothing.
  EXPECT_EQ(attempts(), 0u);
  EXPECT_FALSE(dispatcher->with_entry(
      "p1", [](ActivePipeline& e) { return e.refusal_bound_reached.contains("c1"); }));
}

// The Reviewer's goal verdict replaces the project's latest one and a turn
// of a role that reads no goal or phase line removes it; the Tester's phase
// verdicts queue up for the phase gate, a turn that said nothing of a
// phase adds none.
TEST_F(TeardownReplayTest, GoalVerdictsReplaceEachOtherAndPhaseVerdictsQueueUp) {
  // Has to be set before the first turn, since turn_of hands it to the spawn; both the verdict map
  // and the phase queue are read from it afterwards.
  turn_agents_ = std::make_shared<AgentState>();
  set_board("p1", R"([{"title":"P","cards":[{"status":"doing","id":"c1","role":"coder"},)"
                  R"({"status":"doing","id":"r1","role":"reviewer"},)"
                  R"({"status":"doing","id":"t1","role":"tester"}]}])");
  // Renders the project's latest goal verdict with its unmet items, under the mutex that guards
  // the map. "none" stands for no entry, which is different from an entry without unmet items.
  const auto goal = [&]() -> std::string {
    std::lock_guard lock(turn_agents_->verdicts_mutex);
    auto it = turn_agents_->latest_goal_verdicts.find("p1");
    if (it == turn_agents_->latest_goal_verdicts.end()) return "none";
    std::string out = it->second.verdict;
    for (const auto& item : it->second.unmet) out += " / " + item;
    return out;
  };
  // Renders the queue in its order. Indexing makes an empty queue for a project without one, so
  // the check before the first phase verdict finds an empty list.
  const auto phases = [&] {
    std::vector<std::string> out;
    std::lock_guard lock(turn_agents_->verdicts_mutex);
    for (const auto& queued : turn_agents_->pending_phase_verdicts["p1"]) {
      std::string line = queued.role_display + " " + queued.reading.verdict;
      for (const auto& item : queued.reading.unmet_items) line += " / " + item;
      out.push_back(line);
    }
    return out;
  };
  turn_of("reviewer", "r1",
          "Checked.\nquillbark_verdict: APPROVE\nquillbark_goal_verdict: fail\n- no sound");
  EXPECT_EQ(goal(), "fail / no sound");
  // The new verdict replaces the whole entry: had the old unmet item survived, this would read
  // "pass / no sound".
  turn_of("reviewer", "r1", "Checked.\nquillbark_verdict: APPROVE\nquillbark_goal_verdict: pass");
  EXPECT_EQ(goal(), "pass");
  // A test verdict is not a phase verdict, so this turn queues nothing.
  turn_of("tester", "t1", "Ran it.\nquillbark_test_verdict: PASS");
  EXPECT_EQ(goal(), "pass");  // a phase-reading role leaves it
  EXPECT_TRUE(phases().empty());
  turn_of("tester", "t1", "Ran it.\nquillbark_phase_verdict: fail\n- menu missing");
  // An unreadable phase verdict is not dropped: it queues as "anomaly", behind the earlier failure
  // and without replacing it.
  turn_of("tester", "t1", "Ran it.\nquillbark_phase_verdict: maybe");
  EXPECT_EQ(phases(), (std::vector<std::string>{"Tester fail / menu missing", "Tester anomaly"}));
  turn_of("coder", "c1", "Built it.");
  EXPECT_EQ(goal(), "none");
}

// A card that needs a person to act raises one ask of the turn below the
// autonomous level (the registry keeping the newest 256); none at it.
TEST_F(TeardownReplayTest, ACardThatNeedsAPersonAsksForItBelowTheAutonomousLevel) {
  auto dispatcher = std::make_shared<DispatcherMap>();
  ASSERT_TRUE(state_->put(dispatcher));
  (void)record_continuations(*state_);
  for (const std::string level : {"careful", "autonomous"}) {
    SCOPED_TRACE(level);
    // New for each level, so the registry starts empty and the ask of one round cannot be found in
    // the next.
    turn_agents_ = std::make_shared<AgentState>();
    PromptRegistry& prompts = turn_agents_->prompts;
    // Fills the registry to its limit with occurrences 1 to 256. The next ask must then push one
    // out, and "older-1" has the lowest number.
    for (std::uint64_t n = 1; n <= kHopActionAsksKept; ++n)
      prompts.hops["older-" + std::to_string(n)] = HopAction{"older-" + std::to_string(n), "p1",
                                                             std::nullopt, n};
    // The counter has to agree with the entries put in by hand, so that the next ask is number 257
    // and not 1.
    prompts.hop_occurrences = kHopActionAsksKept;
    exec("DELETE FROM project_state");
    exec("INSERT INTO project_state (project_id, permission_level) VALUES ('p1', '" + level +
         "')");
    set_board("p1", R"([{"title":"P","cards":[{"status":"doing","id":"c1","role":"coder"}]}])");
    // The card's second refusal: its bound.
    dispatcher->with_entry("p1", [](ActivePipeline& e) {
      // One refusal already counted makes the coming one the second, which reaches the bound in a
      // single turn.
      e.refusal_attempts["c1"] = 1;
      e.refusal_bound_reached.clear();
    });
    turn_of("coder", "c1", " ", kRefusalResult);
    EXPECT_TRUE(card_field("c1", "blockedReason").starts_with("Hop requires action: "));

    // Picks the permission requests out of everything sent to the channel. A message that does not
    // parse, is no object or has no string type is passed over.
    std::vector<boost::json::object> asks;
    for (const auto& m : last_messages_) {
      auto v = json::parse(m);
      const auto* type = v && v->is_object() ? v->as_object().if_contains("type") : nullptr;
      if (!type || !type->is_string() || type->as_string() != "permissionRequest") continue;
      asks.push_back(v->as_object().at("data").as_object());
    }
    // The map is read under its mutex for the rest of the round; the lock is dropped only while
    // the second turn runs.
    std::unique_lock lock(prompts.hops_mutex);
    ASSERT_EQ(prompts.hops.size(), kHopActionAsksKept);
    // At the autonomous level no ask is sent and none is registered: the map keeps its 256 entries
    // with the oldest still among them.
    if (level == "autonomous") {
      EXPECT_TRUE(asks.empty());
      EXPECT_TRUE(prompts.hops.contains("older-1"));
      continue;
    }
    // The ask took the next occurrence; the oldest pending one went.
    EXPECT_FALSE(prompts.hops.contains("older-1"));
    ASSERT_EQ(asks.size(), 1u);
    const auto& ask = asks[0];
    const std::string id(ask.at("id").as_string());
    EXPECT_TRUE(id.starts_with("hop-act-")) << id;
    ASSERT_TRUE(prompts.hops.contains(id));
    EXPECT_EQ(prompts.hops.at(id).card_id, "c1");
    EXPECT_EQ(prompts.hops.at(id).occurrence, kHopActionAsksKept + 1);
    EXPECT_EQ(ask.at("tool"), "quillbark_hop_action");
    EXPECT_EQ(ask.at("toolUseId"), ask.at("id"));
    // The request id is made from the occurrence number, here 257, while the ask's own id is the
    // key under which it waits in the registry.
    EXPECT_EQ(std::string(ask.at("requestId").as_string()),
              "hop-occ-" + std::to_string(kHopActionAsksKept + 1));
    EXPECT_EQ(boost::json::serialize(ask.at("input")),
              R"({"action":"Review the prompt for this card and decide whether to send it )"
              R"(again.","cardId":"c1","target":"this card's turn"})");
    // The same sentences as in the card's blocked reason, without the part in front of them on the
    // provider's transport.
    EXPECT_EQ(ask.at("description"),
              "This turn did not complete after 2 attempts. It was not carried forward "
              "automatically. Review what the provider said, if anything, and reword the prompt "
              "or continue manually.");
    {
      // The gates have a mutex of their own. The ask must be there under the same id as in the hop
      // map.
      std::lock_guard gates(prompts.gates_mutex);
      EXPECT_TRUE(prompts.gates.contains(id));
    }
    // Another card's ask takes the number after it.
    set_board("p1", R"([{"title":"P","cards":[{"status":"doing","id":"c2","role":"coder"}]}])");
    dispatcher->with_entry("p1", [](ActivePipeline& e) { e.refusal_attempts["c2"] = 1; });
    // The second turn adds its own ask to the map this mutex guards, so the lock must not be held
    // while it runs.
    lock.unlock();
    turn_of("coder", "c2", " ", kRefusalResult);
    lock.lock();
    // Looked up by card, as the test does not know the id the new ask was given.
    const auto second = std::ranges::find_if(prompts.hops, [](const auto& entry) {
      return entry.second.card_id == std::optional<std::string>("c2");
    });
    ASSERT_NE(second, prompts.hops.end());
    // Number 258 pushes out "older-2", now the oldest, while the first turn's ask, number 257,
    // stays.
    EXPECT_EQ(second->second.occurrence, kHopActionAsksKept + 2);
    EXPECT_FALSE(prompts.hops.contains("older-2"));
    EXPECT_TRUE(prompts.hops.contains(id));
  }
}

// A Coder's card finished on a commit that holds only Quillbark's own files
// has no work behind it: the card says so.
TEST_F(TeardownReplayTest, ACoderCardDoneOnABookkeepingOnlyCommitIsMarkedUnverifiable) {
  if (build::kEngineSwitch) GTEST_SKIP() << "role turns commit only with the engine";
  test::GitRepo repo(root("p1"));
  // A name and mail setting in the repository itself let commits work on a machine without any git
  // identity.
  repo.git({"config", "user.name", "Seam Tester"});
  repo.git({"config", "user.email", "seam@example.invalid"});
  repo.write("README.md", "a game");
  // A project the studio set up: its AGENTS.md already points at the planning folder.
  repo.write("AGENTS.md", "# Game\n\n" + std::string(projects::kPlanningPointer) + "\n");
  // The commit before the turn. HEAD^ is compared with it later, which shows that the turn added
  // exactly one commit.
  const std::string base = repo.commit_all("first");
  set_board("p1", R"([{"title":"P","cards":[{"status":"doing","id":"c1","role":"coder",)"
                  R"("authoringWorkingRoot":")" +
                      root("p1").string() + R"("}]}])");
  turn_of("coder", "c1", "Nothing needed changing.\nquillbark_task: c1 done");
  EXPECT_EQ(card_field("c1", "status"), "done");
  ASSERT_EQ(repo.git({"rev-parse", "HEAD^"}), base);
  // The empty format leaves out the commit's header, so the output holds file names only, one on
  // each line.
  const std::string names = repo.git({"show", "--name-only", "--format=", "HEAD"});
  EXPECT_NE(names.find(".quillbark/summaries.md"), std::string::npos) << names;
  // Goes through the names line by line and compares the first 11 characters, the length of
  // ".quillbark/". A last line without a line end moves the position to the end of the text, which
  // stops the loop.
  for (std::size_t at = 0; at < names.size();) {
    EXPECT_EQ(names.compare(at, 11, ".quillbark/"), 0) << names;
    const auto end = names.find('\n', at);
    at = end == std::string::npos ? names.size() : end + 1;
  }
  // SQLite's json_extract gives a JSON true as the integer 1, which reads as "1" in text form.
  EXPECT_EQ(card_field("c1", "completionUnverifiable"), "1");
  EXPECT_EQ(card_field("c1", "completionUnverifiableReason"),
            "this card finished on a commit that contained only Quillbark's own bookkeeping "
            "files, so there is no work product behind it (the coder turn that authored it)");
}

// Decision records on disk: a links folder, sizes at the cap, bad ids.
class DecisionReferenceFiles : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(records_); }
  void put(const std::string& name, const std::string& text) {
    std::ofstream(records_ / name, std::ios::binary) << text;
  }
  TempDir dir_;
  std::filesystem::path root_ = dir_.path() / "game";
  std::filesystem::path records_ = root_ / ".quillbark" / "decisions";
};

constexpr const char* kRefId = "0f8e4c1a-2b3d-4e5f-8a9b-0c1d2e3f4a5b";

TEST_F(DecisionReferenceFiles, EachRecordThatCannotBeUsedSaysWhy) {
  const std::string id = kRefId;
  const auto rule_of = [&](const std::string& ref) -> std::string {
    auto got = read_decision_reference(root_, ref);
    return got ? "ok" : std::string(reference_rule_name(got.error()));
  };
  EXPECT_EQ(rule_of(id), "reference_absent");
  EXPECT_EQ(rule_of("0F8E4C1A-2B3D-4E5F-8A9B-0C1D2E3F4A5B"), "reference_id_rejected");
  put(id + ".json", R"({"role":"coder","summary":"S","detail":"D","refs":["a"]})");
  EXPECT_EQ(rule_of(id), "ok");
  put(id + ".json", R"({"role":"coder","summary":"S","summary":"T","detail":"D"})");
  EXPECT_EQ(rule_of(id), "reference_unparseable");
  put(id + ".json", R"({"role":"coder","summary":" ","detail":""})");
  EXPECT_EQ(rule_of(id), "reference_unparseable");
  // Exactly at the cap is read; one byte more is refused.
  const std::string head = R"({"role":"coder","summary":"S","detail":")";
  std::string big = head + std::string(kReferenceFileCap - head.size() - 2, 'd') + "\"}";
  ASSERT_EQ(big.size(), kReferenceFileCap);
  put(id + ".json", big);
  EXPECT_EQ(rule_of(id), "ok");
  big.insert(head.size(), "d");
  put(id + ".json", big);
  EXPECT_EQ(rule_of(id), "reference_too_large");

  // A linked record, and a linked records folder pointing outside.
  TempDir outside;
  std::ofstream(outside.path() / (id + ".json"))
      << R"({"role":"coder","summary":"S","detail":"D"})";
  std::filesystem::remove(records_ / (id + ".json"));
  std::filesystem::create_symlink(outside.path() / (id + ".json"), records_ / (id + ".json"));
  EXPECT_EQ(rule_of(id), "reference_unreadable");
  std::filesystem::remove_all(records_);
  std::filesystem::create_directory_symlink(outside.path(), records_);
  EXPECT_EQ(rule_of(id), "reference_uncontained");

  // A record that is a folder or a pipe is refused, never waited on.
  std::filesystem::remove(records_);
  std::filesystem::create_directories(records_ / (id + ".json"));
  EXPECT_EQ(rule_of(id), "reference_unreadable");
  std::filesystem::remove(records_ / (id + ".json"));
  ASSERT_EQ(::mkfifo((records_ / (id + ".json")).c_str(), 0600), 0);
  EXPECT_EQ(rule_of(id), "reference_unreadable");

  // The state folder swapped for a link to a folder holding a good record.
  std::filesystem::create_directories(outside.path() / "decisions");
  std::filesystem::copy_file(outside.path() / (id + ".json"),
                             outside.path() / "decisions" / (id + ".json"));
  std::filesystem::remove_all(root_ / ".quillbark");
  std::filesystem::create_directory_symlink(outside.path(), root_ / ".quillbark");
  EXPECT_EQ(rule_of(id), "reference_uncontained");
}

TEST(DecisionReferenceHydration, TheRecordFillsTheDecisionOrItsFailureSaysWhy) {
  TurnDecisionRecord decision{
      .summary = " ", .detail = "mine", .impact = {}, .refs = {}, .reference_id = kRefId};
  StoredReference record{
      .summary = "", .detail = std::string(500000, 'x'), .impact = "big", .refs = {}};
  auto filled = apply_decision_reference(decision, record, kDecisionDetailCap);
  EXPECT_EQ(filled.detail_chars, 400000u);
  EXPECT_EQ(filled.decision.detail.size(), 400000u);
  EXPECT_EQ(filled.decision.summary, std::string(200, 'x'));
  EXPECT_EQ(filled.decision.impact, "big");

  decision.summary = "Same";
  decision.detail = " Same ";
  auto failed = apply_decision_reference(decision, std::unexpected(ReferenceRule::Absent),
                                         kDecisionDetailCap);
  EXPECT_EQ(failed.decision.detail, std::string("The record for ") + kRefId + " is missing.");
  decision.detail = "Longer story";
  failed = apply_decision_reference(decision, std::unexpected(ReferenceRule::Unparseable),
                                    kDecisionDetailCap);
  EXPECT_EQ(failed.decision.detail,
            std::string("The record for ") + kRefId + " is damaged.\n\nLonger story");
  EXPECT_EQ(failed.decision.summary, "Same");

  EXPECT_EQ(
      ledger::decisions_md_text(
          {{"coder", "2026-01-02T10:00:00Z", R"({"summary":"S","detail":"D"})"},
           {"Reviewer", "2026-01-02T11:00:00Z", "not json"},
           {"coder", "2026-01-03T09:00:00Z", R"({"detail":"","verdict":"Pass"})"}}),
      "# Decisions\n\n## 2026-01-02\n\n- coder: D\n- Reviewer: not json\n\n## 2026-01-03\n\n- "
      "coder: Pass\n");
  EXPECT_EQ(decision_payload_json("coder", {.summary = "S",
                                            .detail = "D",
                                            .impact = "I",
                                            .refs = std::vector<std::string>{"r"},
                                            .reference_id = {}}),
            R"({"detail":"D","impact":"I","refs":["r"],"role":"coder","summary":"S"})");
}

}  // namespace
}  // namespace qb::agents::turn
