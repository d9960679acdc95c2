/*
 * Drives WorkspaceLaneRegistry from both sides: the tests open, close and stop lanes directly on
 * it, then read and dismiss them through the workspace commands, as JSON. The fixture puts the
 * registry into the shell's managed state, where the commands find it, and hands it a clock and
 * callbacks that write into plain vectors. Live lanes and stopped rows are separate lists, tied
 * together by one rule: opening a lane that succeeds a stopped one removes its row.
 */
#include "core/lanes/workspace_lanes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "commands/areas.h"
#include "core/command/table.h"
#include "support/command_call.h"
#include "util/json/parse.h"
#include "util/rt/runtime.h"

namespace qb::lanes {
namespace {

// The lane commands through the real command table over a registry with a
// hand-moved clock, recording what it notifies and decides.
class WorkspaceLanesTest : public ::testing::Test {
 protected:
  // The registry has to be in the managed state before any command is called. A problem found
  // while registering the commands stops the test here, with the first one shown.
  void SetUp() override {
    ASSERT_TRUE(shell_->managed.put(registry_));
    commands::register_workspace_commands(table_);
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }
  test::Answer call(const std::string& name, const std::string& args) {
    return test::call_command(table_, shell_, name, args);
  }
  // Reads one text member from each element of the answer, in the order the command gave. The
  // doubled braces are fmt's way to write a single one.
  std::vector<std::string> ids(const std::string& name, const std::string& project,
                               const char* member = "id") {
    auto a = call(name, fmt::format(R"({{"projectId":"{}"}})", project));
    EXPECT_TRUE(a.ok) << a.json;
    std::vector<std::string> out;
    const auto parsed = json::parse(a.json).value();
    for (const auto& v : parsed.as_array())
      out.emplace_back(v.as_object().at(member).as_string());
    return out;
  }
  // Returns the answer's JSON as it stands, so that dismissed and not-found can be compared
  // directly.
  std::string dismiss(const std::string& project, const std::string& row) {
    return call("workspace_stopped_dismiss",
                fmt::format(R"({{"projectId":"{}","rowId":"{}"}})", project, row))
        .json;
  }
  // Builds a stopped row of agent claude, stamped with the current test time. Session, verb and
  // phase stay unset unless given; they decide which later lane counts as the successor.
  StoppedLane stopped(std::string id, std::string project, std::string kind,
                      std::optional<std::string> session = std::nullopt,
                      std::optional<std::string> verb = std::nullopt,
                      std::optional<std::string> phase = std::nullopt) {
    return StoppedLane{.id = std::move(id),
                       .lane_id = "lane-" + id,
                       .project_id = std::move(project),
                       .kind = std::move(kind),
                       .agent_id = "claude",
                       .verb = std::move(verb),
                       .phase = std::move(phase),
                       .stopped_at_ms = now_,
                       .session_id = std::move(session)};
  }

  // Declared first and so destroyed last, after registry_ and shell_ have been released.
  rt::Runtime runtime_{1};
  // Milliseconds, read by the registry through a callback. Time stands still until a test adds to
  // it, so spacing rules can be tested without sleeping.
  std::int64_t now_ = 1000;
  std::vector<std::string> notices_;
  std::vector<std::string> decisions_;
  // The callbacks capture this and write to the vectors above. A lanes notice carries the project
  // and a revision, a stopped notice just the project, and a decision is stored as its JSON text.
  std::shared_ptr<WorkspaceLaneRegistry> registry_ = std::make_shared<WorkspaceLaneRegistry>(
      [this] { return now_; },
      LaneNotifier{.lanes_changed =
                       [this](const std::string& p, std::uint64_t rev) {
                         notices_.push_back(fmt::format("lanes {} {}", p, rev));
                       },
                   .stopped_changed =
                       [this](const std::string& p) { notices_.push_back("stopped " + p); }},
      [this](boost::json::object o) { decisions_.push_back(boost::json::serialize(o)); });
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
  cmd::CommandTable table_;
};

TEST_F(WorkspaceLanesTest, LiveLanesAreListedInOpeningOrderWithEveryMember) {
  // A project without lanes reads as an empty array, not as an error.
  EXPECT_EQ(call("workspace_lanes_read", R"({"projectId":"p1"})").json, "[]");
  std::vector<std::string> opened;
  for (int i = 0; i < 3; ++i)
    opened.push_back(registry_
                         ->lane_open({.project_id = "p1",
                                      .agent_id = "claude",
                                      .session_id = fmt::format("s{}", i),
                                      .kind = "role-turn"})
                         .lane_id);
  // A lane of another project must neither show up in the list of p1 nor advance its revision.
  registry_->lane_open({.project_id = "p2", .agent_id = "codex", .kind = "chat-turn"});
  EXPECT_EQ(ids("workspace_lanes_read", "p1"), opened);
  // Revisions count per project, so p2 starts at 1 again. All four lanes open at time 1000, yet
  // each new lane gives its notice at once.
  EXPECT_EQ(notices_, (std::vector<std::string>{"lanes p1 1", "lanes p1 2", "lanes p1 3",
                                                "lanes p2 1"}));

  // Longer than the registry keeps: of these 200 characters the verb below holds the first 160.
  const std::string stage(200, 'v');
  auto chain = registry_->lane_open(
      {.project_id = "p3",
       .agent_id = "gemini",
       .stage = LaneStageInfo{.stage_id = "st1", .verb = stage, .phase = "3", .phase_name = {}},
       .kind = "chain-step"});
  // Members that were not given are written as null and not left out, and an empty phase_name is
  // null too. A lane just opened reads as starting.
  EXPECT_EQ(call("workspace_lanes_read", R"({"projectId":"p3"})").json,
            fmt::format(R"([{{"id":"{}","projectId":"p3","kind":"chain-step","agentId":"gemini",)"
                        R"("tool":null,"starting":true,"helper":null,"toolName":null,"verb":"{}",)"
                        R"("phase":"3","phaseName":null,"startedAtMs":1000,"startHead":null,)"
                        R"("dirtyAtOpen":null,"gitReadAtMs":null,"conversationId":null,)"
                        R"("sessionId":null,"stageId":"st1"}}])",
                        chain.lane_id, std::string(160, 'v')));
  // The decision record is smaller than the lane: it holds the ids, kind and agent, but no verb or
  // phase.
  EXPECT_EQ(decisions_.back(),
            fmt::format(R"({{"decision":"open","project_id":"p3","lane_id":"{}",)"
                        R"("kind":"chain-step","agent_id":"gemini","stage_id":"st1"}})",
                        chain.lane_id));
}

TEST_F(WorkspaceLanesTest, ASessionKeepsOneLaneAndItsNoticesAreSpaced) {
  // No kind is given, and the close record below shows that it then counts as a role-turn.
  auto first = registry_->lane_open({.project_id = "p1", .agent_id = "claude", .session_id = "s"});
  ASSERT_TRUE(first.created);
  now_ += 50;
  // The same session again: the open lane is updated and its id returned, with created false.
  auto again = registry_->lane_open(
      {.project_id = "p1", .agent_id = "claude", .session_id = "s", .conversation_id = "c"});
  EXPECT_EQ(again.lane_id, first.lane_id);
  EXPECT_FALSE(again.created);
  now_ += 50;
  // This call has no conversation id, and the one set before survives, as the read below shows: an
  // unset member does not erase a stored value.
  registry_->lane_open({.project_id = "p1", .agent_id = "claude", .tool = "Bash", .session_id = "s"});
  // The tool change inside 250 ms waits for the deferred notice.
  EXPECT_EQ(notices_, (std::vector<std::string>{"lanes p1 1"}));
  // Only the notice is delayed. At 1100, 100 ms after the first notice, a read already returns
  // both new values.
  auto lanes = json::parse(call("workspace_lanes_read", R"({"projectId":"p1"})").json).value();
  ASSERT_EQ(lanes.as_array().size(), 1u);
  EXPECT_EQ(lanes.as_array()[0].as_object().at("conversationId").as_string(), "c");
  EXPECT_EQ(lanes.as_array()[0].as_object().at("tool").as_string(), "Bash");

  // A newer lane of the session takes the mapping; closing the old one keeps it.
  ASSERT_TRUE(registry_->lane_close(first.lane_id, "turn-end"));
  // The closed lane no longer holds the session, so the same session id now gets a new lane.
  auto second = registry_->lane_open({.project_id = "p1", .agent_id = "claude", .session_id = "s"});
  EXPECT_TRUE(second.created);
  // Closing a lane twice returns false. The next check shows that this late close did not take the
  // session away from the second lane.
  EXPECT_FALSE(registry_->lane_close(first.lane_id, "turn-end"));
  EXPECT_FALSE(registry_->lane_open({.project_id = "p1", .agent_id = "claude", .session_id = "s"})
                   .created);
  // Index 1 comes straight after the record of the first open: the two calls that reused the lane
  // added no decision.
  EXPECT_EQ(decisions_[1], fmt::format(R"({{"decision":"close","project_id":"p1","lane_id":"{}",)"
                                       R"("kind":"role-turn","agent_id":"claude",)"
                                       R"("reason":"turn-end"}})",
                                       first.lane_id));
}

TEST_F(WorkspaceLanesTest, StoppedLanesComeNewestFirstAndGoOnlyByTheirProjectsDismissOrASuccessor) {
  EXPECT_EQ(call("workspace_stopped_lanes_read", R"({"projectId":"p1"})").json, "[]");
  // The rows differ in what can match them later: r1 has a session, r2 has neither session nor
  // stage, and r4 and r5 share a verb but not a phase.
  registry_->record_stopped(stopped("r1", "p1", "role-turn", "s1"));
  registry_->record_stopped(stopped("r2", "p1", "chat-turn"));
  registry_->record_stopped(stopped("r3", "p2", "role-turn"));
  registry_->record_stopped(stopped("r4", "p1", "chain-step", std::nullopt, "plan-phase", "3"));
  registry_->record_stopped(stopped("r5", "p1", "chain-step", std::nullopt, "plan-phase", "4"));
  // All rows carry the same stop time, so newest first here means last recorded first.
  EXPECT_EQ(ids("workspace_stopped_lanes_read", "p1"),
            (std::vector<std::string>{"r5", "r4", "r2", "r1"}));
  notices_.clear();

  // The row exists but belongs to p2, and the answer is the same as for an unknown id. Neither
  // attempt gives a notice.
  EXPECT_EQ(dismiss("p1", "r3"), R"({"answer":"not-found"})");
  EXPECT_EQ(dismiss("p1", "nothing"), R"({"answer":"not-found"})");
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(dismiss("p2", "r3"), R"({"answer":"dismissed"})");
  // The row is gone after the first dismiss, so a repeat is not found and adds no second notice.
  EXPECT_EQ(dismiss("p2", "r3"), R"({"answer":"not-found"})");
  EXPECT_EQ(notices_, (std::vector<std::string>{"stopped p2"}));

  notices_.clear();
  // Verb and phase both match r4, so that row goes. r5 has the same verb but phase 4 and stays.
  registry_->lane_open({.project_id = "p1",
                        .agent_id = "claude",
                        .stage = LaneStageInfo{.stage_id = "x", .verb = "plan-phase", .phase = "3"},
                        .kind = "chain-step"});
  // Succeeds r1 through session s1. r2 has no session to match and stays in the list.
  registry_->lane_open({.project_id = "p1", .agent_id = "claude", .session_id = "s1"});
  EXPECT_EQ(ids("workspace_stopped_lanes_read", "p1"), (std::vector<std::string>{"r5", "r2"}));
  // For each open the lane notice comes first and the stopped notice second, the latter because a
  // row was removed.
  EXPECT_EQ(notices_, (std::vector<std::string>{"lanes p1 1", "stopped p1", "lanes p1 2",
                                                "stopped p1"}));
  // Without a rowId the call itself fails, unlike an unknown row, which is a normal answer.
  EXPECT_FALSE(call("workspace_stopped_dismiss", R"({"projectId":"p1"})").ok);
}

}  // namespace
}  // namespace qb::lanes
