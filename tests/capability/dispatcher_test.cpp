/*
 * Sends tool calls through dispatch_capability_tool and fixes which check answers first, the exact
 * text it gives, and what it leaves in the prompt host and the log tables. A call passes the
 * folder binding, deploy mode and name checks before anyone is asked, and then the tier and the
 * level decide between running, asking and parking. The level that decides on a prompt travels in
 * the call, while night state is read from the project_state row, so night tests have to set both.
 * Overrides on the shared state replace arms, repository binding and timeouts, and stay in force
 * until changed.
 */
#include "capability/dispatcher.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>

#include "capability/gates.h"
#include "capability/night_parking.h"
#include "capability_fixture.h"
#include "core/mcp/tool_params.h"
#include "core/mcp/tool_routing.h"
#include "support/recording_event_sink.h"
#include "util/json/write.h"
#include "version.h"

namespace qb::capability {
namespace {

using namespace std::chrono_literals;
using agents::CapabilityTier;

std::string text_of(const boost::json::value& v) {
  return json::to_text(v);
}

// The gates stand in front of arms this build does not have yet: the tests
// of the gates let every arm answer {"ran": tool}, with project p1's view
// open to show prompts.
class DispatcherTest : public test_support::CapabilityFixture {
 protected:
  // Both settings are defaults that a test may undo: the arms override is switched off to see what
  // the dispatcher says of tools it cannot run, and p1 is unregistered to see what a closed
  // project gets.
  void SetUp() override {
    CapabilityFixture::SetUp();
    state_->serve_every_arm_override.set(true);
    capability_host_register(*state_, "p1");
  }
  static std::string ran(std::string_view tool) {
    return R"({"ran":")" + std::string(tool) + R"("})";
  }
  // Leaving client and project_path unset makes this a session's own call. The level goes into the
  // call alone; the project_state row is not touched.
  CapabilityAnswer run(std::string tool, std::string level,
                       std::optional<std::string> project = "p1",
                       boost::json::value args = boost::json::object()) {
    CapabilityCall call;
    call.args = std::move(args);
    call.state = state_;
    call.tool = std::move(tool);
    call.permission_level = std::move(level);
    call.project_id = std::move(project);
    call.session_key = "session-1";
    return rt::block_on(dispatch_capability_tool(std::move(call)));
  }
  // A client name marks the call as coming from outside the studio, and such a call must also
  // carry a bound folder. The default folder is the path stored for p1, the project the call
  // names.
  CapabilityAnswer run_external(std::string tool, std::string level,
                                std::optional<std::string> folder = "/tmp/qb-one",
                                std::string client = "codex-mcp-client") {
    CapabilityCall call;
    call.args = boost::json::object();
    call.state = state_;
    call.tool = std::move(tool);
    call.permission_level = std::move(level);
    call.project_id = "p1";
    call.session_key = "ext-1";
    call.client = std::move(client);
    call.project_path = std::move(folder);
    return rt::block_on(dispatch_capability_tool(std::move(call)));
  }
};

TEST(CapabilityTiers, UnknownNamesAreHighRiskAndOnlyNonSafeTiersPromptBelowAutonomous) {
  EXPECT_EQ(agents::capability_tool_tier("ping"), CapabilityTier::Safe);
  EXPECT_EQ(agents::capability_tool_tier("git_pull"), CapabilityTier::Confirm);
  EXPECT_EQ(agents::capability_tool_tier("git_push"), CapabilityTier::AlwaysConfirm);
  EXPECT_EQ(agents::capability_tool_tier("course_clear_board"), CapabilityTier::Confirm);
  // The lookup is exact: a capital, a trailing space or one wrong letter makes a name unknown, and
  // an unknown name gets the strictest tier instead of slipping through as Safe.
  for (std::string_view unknown : {"", "Ping", "ping ", "restore_in_placf", "zzz"})
    EXPECT_EQ(agents::capability_tool_tier(unknown), CapabilityTier::AlwaysConfirm) << unknown;
  // Going through the rows also catches a name listed twice with different tiers, because the
  // lookup can return just one of them.
  for (const mcp::TierRow& row : mcp::tier_rows())
    EXPECT_EQ(agents::capability_tool_tier(row.name), row.tier) << row.name;

  // Levels are matched exactly as well. Only "autonomous" lifts the prompt, so "Autonomous" and
  // "x" count as levels that ask, and a misspelt level makes the gate stricter.
  struct Case {
    CapabilityTier tier;
    std::string_view level;
    bool due;
  } cases[] = {
      {CapabilityTier::Safe, "careful", false},
      {CapabilityTier::Confirm, "careful", true},
      {CapabilityTier::Confirm, "balanced", true},
      {CapabilityTier::AlwaysConfirm, "x", true},
      {CapabilityTier::Confirm, "autonomous", false},
      {CapabilityTier::Confirm, "Autonomous", true},
      {CapabilityTier::AlwaysConfirm, "autonomous", false},
  };
  for (const auto& c : cases) EXPECT_EQ(capability_prompt_due(c.tier, c.level), c.due) << c.level;
}

TEST_F(DispatcherTest, AToolOfEachArmRoutesToThatArm) {
  using enum ToolArm;
  const struct {
    std::string_view tool;
    ToolArm arm;
  } cases[] = {
      {"publish_prod", Publishing},
      {"unreal_capture", Editor},
      {"dev_server_status", DevServerStatus},
      {"dev_server_stop", DevServerControl},
      {"milestone_archive", Milestones},
      {"phase_move", PhaseMove},
      {"record_decision", RecordDecision},
      {"consult_role", ConsultRole},
      {"write_own_artifact", OwnArtifact},
      {"design_selfcheck", DesignSelfcheck},
      {"bible_write_design", Bible},
      {"project_set_name", ProjectName},
      {"asks_record", Asks},
      {"rules_read", Rules},
      {"art_pack", Art},
      {"audio_generate", Sound},
      {"mcp_connect_project", McpLibrary},
      {"git_pull", GitSync},
      {"ping", LocalHosted},
      {"design_push", LocalHosted},
  };
  std::set<ToolArm> arms;
  for (const auto& c : cases) {
    EXPECT_EQ(route_tool(c.tool), c.arm) << c.tool;
    arms.insert(c.arm);
  }
  // The sum is the number of arms as long as LocalHosted is the last enumerator and the values run
  // up from 0. The 20 rows give 19 distinct arms, since ping and design_push share one. An arm
  // added before LocalHosted raises the sum to 20 and fails here until it has a row.
  EXPECT_EQ(arms.size(), static_cast<std::size_t>(LocalHosted) + 1) << "an arm without a case";
}

TEST_F(DispatcherTest, EveryListedToolIsServedAndEveryOtherNameIsNoTool) {
  // The arms of this build either answer (ping) or say plainly that the tool
  // is not available, whatever the level: nobody is asked about a tool that
  // cannot run.
  state_->serve_every_arm_override.set(false);
  // Lets cloud tools past the deploy gate, which would otherwise answer before the not-available
  // text is reached.
  state_->deploy_mode_override.set(true);
  std::set<std::string_view> listed;
  for (const mcp::ToolRow& row : mcp::tool_rows()) {
    const std::string tool(row.name);
    listed.insert(row.name);
    EXPECT_TRUE(is_known_tool(tool)) << tool;
    // The dev-server tools are served; their own tests follow them.
    if (tool.starts_with("dev_server_")) continue;
    // At careful each tool above Safe is due a prompt, so the empty prompt list at the end proves
    // that availability is settled first.
    CapabilityAnswer answer = run(tool, "careful", std::nullopt);
    if (tool == "ping") {
      EXPECT_TRUE(answer.ok);
      continue;
    }
    EXPECT_FALSE(answer.ok) << tool;
    EXPECT_EQ(
        text_of(answer.result),
        R"({"error":"not_available","message":"The tool quillbark.)" + tool +
            R"( is not available in this build of Quillbark yet, so nothing was done.","ok":false,"tool":")" +
            tool + R"("})");
  }
  // The names gated like tools that the server does not list.
  for (const mcp::TierRow& row : mcp::tier_rows()) {
    // A tier row alone does not make a tool. Such a name routes to LocalHosted as the fallback,
    // yet the dispatcher answers no_such_tool.
    if (listed.contains(row.name)) continue;
    const std::string name(row.name);
    EXPECT_FALSE(is_known_tool(name)) << name;
    EXPECT_EQ(route_tool(name), ToolArm::LocalHosted) << name;
    EXPECT_EQ(text_of(run(name, "autonomous", std::nullopt).result),
              R"({"error":"no_such_tool","tool":")" + name + R"("})");
  }
  EXPECT_TRUE(host_->prompts().empty());
}

TEST_F(DispatcherTest, EachTierGatesAsItShould) {
  enum Outcome { Runs, Asks, Parked };
  using enum CapabilityTier;
  // The night flag changes the outcome of one pairing: AlwaysConfirm at autonomous goes from Runs
  // to Parked. At balanced the same flag still leads to a prompt, and a Confirm tool at autonomous
  // runs by night as by day.
  const struct {
    std::string_view tool;
    CapabilityTier tier;
    std::string_view level;
    bool night;
    Outcome outcome;
  } cases[] = {
      {"asks_record", Safe, "careful", false, Runs},
      {"asks_record", Safe, "autonomous", true, Runs},
      {"art_request", Confirm, "careful", false, Asks},
      {"art_request", Confirm, "balanced", false, Asks},
      {"art_request", Confirm, "autonomous", false, Runs},
      {"art_request", Confirm, "autonomous", true, Runs},
      {"milestone_create", AlwaysConfirm, "careful", false, Asks},
      {"milestone_create", AlwaysConfirm, "balanced", true, Asks},
      {"milestone_create", AlwaysConfirm, "autonomous", false, Runs},
      {"milestone_create", AlwaysConfirm, "autonomous", true, Parked},
  };
  // Each prompt is refused at once, so a case that asks shows itself as user_declined and does not
  // wait for the timeout.
  decision_ = "deny";
  for (const auto& c : cases) {
    const std::string tool(c.tool);
    const std::string name = tool + " at " + std::string(c.level) + (c.night ? " by night" : "");
    ASSERT_EQ(agents::capability_tool_tier(tool), c.tier) << name;
    // The row and the call get the same level, because the night check reads the row and the
    // prompt check reads the call.
    level("p1", std::string(c.level), c.night ? 1 : 0);
    // The cases share one host and one database, so the counts are taken before the call and the
    // assertions below look at the growth.
    const std::size_t prompts = host_->prompts().size();
    const std::string acts = text("SELECT count(*) FROM autonomous_acts");
    const std::string parked = text("SELECT count(*) FROM night_log");

    const std::string answer = text_of(run(tool, std::string(c.level)).result);
    switch (c.outcome) {
      case Runs:
        EXPECT_EQ(answer, ran(tool)) << name;
        break;
      case Asks:
        EXPECT_EQ(answer, R"({"error":"user_declined","gate":"tier_before_level","prompted":true})")
            << name;
        break;
      case Parked:
        EXPECT_TRUE(answer.starts_with(R"({"error":"night_mode_parked",)")) << name;
        break;
    }
    ASSERT_EQ(host_->prompts().size(), prompts + (c.outcome == Asks ? 1 : 0)) << name;
    if (c.outcome == Asks) {
      EXPECT_EQ(host_->prompts().back().tier, c.tier) << name;
      EXPECT_EQ(host_->prompts().back().high_risk, c.tier == AlwaysConfirm) << name;
    }
    // Only a high-risk act run unattended is logged, and only a parked one
    // goes to the night log.
    const bool unattended = c.tier == AlwaysConfirm && c.outcome == Runs;
    // Of the ten cases, milestone_create at autonomous by day is the one that adds an act, and the
    // same tool by night is the one that adds a night_log row.
    EXPECT_EQ(text("SELECT count(*) FROM autonomous_acts"),
              std::to_string(std::stoi(acts) + (unattended ? 1 : 0)))
        << name;
    EXPECT_EQ(text("SELECT count(*) FROM night_log"),
              std::to_string(std::stoi(parked) + (c.outcome == Parked ? 1 : 0)))
        << name;
  }
}

TEST_F(DispatcherTest, PingAnswersAtEveryLevelWithoutAPrompt) {
  const std::string expected =
      std::string(R"({"pong":true,"version":")") + kProgramVersion + R"("})";
  // An unrecognised level would make other tiers ask, but a Safe tool is not prompted for at any
  // level.
  for (std::string level : {"careful", "balanced", "autonomous", "unknown-level"}) {
    CapabilityAnswer answer = run("ping", level);
    EXPECT_TRUE(answer.ok) << level;
    EXPECT_EQ(text_of(answer.result), expected) << level;
  }
  EXPECT_TRUE(host_->prompts().empty());
}

// No screen answers a prompt in this build: a call that would ask is answered
// at once instead of waiting out the decision time.
TEST_F(DispatcherTest, ACallNoScreenCanAnswerEndsWithinASecond) {
  state_->app.set(std::make_shared<EventCapabilityHost>());
  // With this row milestone_create would be parked if it got as far as the night check. The
  // not-available answer and the empty night_log at the end show that it does not.
  level("p1", "autonomous", 1);
  // One clock spans the calls below, so the one-second bound covers their sum.
  const auto start = std::chrono::steady_clock::now();
  state_->serve_every_arm_override.set(false);
  EXPECT_EQ(text_of(run("git_pull", "careful").result),
            text_of(tool_not_available_answer("git_pull").result));
  EXPECT_EQ(text_of(run("milestone_create", "autonomous").result),
            text_of(tool_not_available_answer("milestone_create").result))
      << "not parked for the night either";
  state_->serve_every_arm_override.set(true);
  // SetUp registered p1 alone, so no view is open from here on. Both kinds of call end without a
  // prompt, but with different errors: a session gets user_declined, an outside call
  // open_project_to_approve.
  capability_host_unregister(*state_, "p1");
  EXPECT_EQ(text_of(run("git_pull", "careful").result),
            R"({"error":"user_declined","gate":"tier_before_level","prompted":false})")
      << "no view is open to show a session's prompt";
  EXPECT_EQ(text_of(run_external("git_pull", "careful").result),
            R"({"error":"open_project_to_approve","gate":"tier_before_level","message":")" +
                std::string(kOpenProjectToApprove) + R"(","prompted":false})")
      << "an outside call needs its own project's view";
  // A session's project need not be the open one.
  capability_host_register(*state_, "p2");
  // The recording host is put back with a ready answer. The open view of p2 is enough to ask about
  // p1, and the permission lets git_pull run.
  state_->app.set(host_);
  decision_ = "allow";
  EXPECT_EQ(text_of(run("git_pull", "careful").result), ran("git_pull"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(text("SELECT count(*) FROM night_log"), "0");
}

TEST_F(DispatcherTest, UnknownNamesAreAnsweredBeforeAnyPromptOrParking) {
  // Unknown names rank as high risk, so with this row they would be parked at autonomous and asked
  // about at careful. The same no_such_tool at both levels shows that the name check comes
  // earlier.
  level("p1", "autonomous", 1);
  for (std::string tool : {"", "restore_in_place", "Ping"}) {
    for (std::string lvl : {"careful", "autonomous"}) {
      CapabilityAnswer answer = run(tool, lvl);
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(text_of(answer.result), R"({"error":"no_such_tool","tool":")" + tool + R"("})");
    }
  }
  EXPECT_TRUE(host_->prompts().empty());
  EXPECT_EQ(text("SELECT count(*) FROM night_log"), "0");
}

TEST_F(DispatcherTest, GatesRefuseWithTheirExactAnswers) {
  struct Case {
    std::string name;
    std::function<CapabilityAnswer()> call;
    std::string answer;
  };
  const std::string unbound =
      R"({"error":"repoUnbound","message":"Quillbark has no GitHub repository on record for this project yet, so it does not pull or push for an agent. Ask the user to pull or push once from Quillbark. Quillbark then remembers the repository that the project's Git settings name.","ok":false})";
  // The cases run in this order on one state, and the repository bindings set by the last two stay
  // in force afterwards. The first case uses ping, a Safe tool, to show that a missing folder
  // stops even a call that needs no permission.
  std::vector<Case> cases = {
      {"external launcher without a bound folder",
       [&] { return run_external("ping", "careful", std::nullopt); },
       R"({"error":"external_binding_without_project","gate":"bound_project"})"},
      {"local project, cloud tool, careful", [&] { return run("supabase_link", "careful"); },
       R"({"error":"deploy_mode_local_cloud_disabled","gate":"deploy_mode"})"},
      {"local project, cloud tool, autonomous", [&] { return run("supabase_link", "autonomous"); },
       R"({"error":"deploy_mode_local_cloud_disabled","gate":"deploy_mode"})"},
      {"a publish-like name that is no tool", [&] { return run("publishing_spree", "careful"); },
       R"({"error":"deploy_mode_local_cloud_disabled","gate":"deploy_mode"})"},
      {"design_push is gated", [&] { return run("design_push", "careful"); },
       R"({"error":"deploy_mode_local_cloud_disabled","gate":"deploy_mode"})"},
      {"no recorded repository",
       [&] {
         // The first field is the recorded repository and the second the current one. Knowing the
         // current one is not enough: without a record the push is refused.
         state_->git_binding_override.set(RepositoryBinding{std::nullopt, "me/game", "main", {}});
         return run("git_push", "careful");
       },
       unbound},
      {"another repository now",
       [&] {
         // Recorded and current repository differ, and the refusal comes at autonomous, so no
         // level waives this check.
         state_->git_binding_override.set(RepositoryBinding{"me/game", "you/fork", "main", {}});
         return run("git_pull", "autonomous");
       },
       R"({"bound":"me/game","current":"you/fork","error":"repoChanged","ok":false})"},
  };
  for (auto& c : cases) {
    CapabilityAnswer answer = c.call();
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(text_of(answer.result), c.answer) << c.name;
  }
  EXPECT_TRUE(host_->prompts().empty()) << "gates answer before anybody is asked";

  // design_pull is exempt; with the project on the web the cloud tools pass.
  decision_ = "deny";
  EXPECT_EQ(text_of(run("design_pull", "careful").result),
            R"({"error":"user_declined","gate":"tier_before_level","prompted":true})");
  // The same invented name was stopped by the deploy gate while p1 was local. With the project on
  // the web it gets one check further and is refused as unknown, which shows that the deploy gate
  // stands before the name check and that the mode is read afresh for the call.
  exec("UPDATE projects SET deploy_mode = 'web' WHERE id = 'p1'");
  EXPECT_EQ(text_of(run_external("publishing_spree", "careful").result),
            R"({"error":"no_such_tool","tool":"publishing_spree"})");
}

TEST_F(DispatcherTest, AnExternalCallIsPinnedToItsBoundFolder) {
  // Three shapes of arguments: an array and a string, which cannot hold a path and are replaced by
  // an object, and an object that names another folder, which loses to the bound one.
  for (boost::json::value args :
       {boost::json::value(boost::json::array{1, 2}), boost::json::value("text"),
        boost::json::value(boost::json::object{{"projectPath", "/elsewhere"}, {"x", 1}})}) {
    CapabilityCall call;
    call.args = args;
    call.client = "c";
    call.project_path = "/tmp/qb-one";
    // An empty result means that pinning raised no refusal and the call may go on with its
    // rewritten arguments.
    EXPECT_FALSE(pin_bound_project(call));
    ASSERT_TRUE(call.args.is_object());
    EXPECT_EQ(call.args.as_object().at("projectPath"), "/tmp/qb-one");
  }
}

TEST_F(DispatcherTest, PromptsFollowTheTierAndTheLevelAndAnswerEachOutcome) {
  // A session call: no origin or project in the prompt; a decline has no message.
  state_->git_binding_override.set(RepositoryBinding{"Me/Game", "me/game", "main", "abc"});
  // The recorded "Me/Game" and the current "me/game" differ only in case and count as the same
  // repository, so the call gets as far as the prompt. The answer reject_once is a refusal just as
  // deny is, and allow_always below permits the call.
  decision_ = "reject_once";
  EXPECT_EQ(text_of(run("git_push", "careful").result),
            R"({"error":"user_declined","gate":"tier_before_level","prompted":true})");
  // Stops the test here if nothing was recorded, because the next check indexes the first prompt.
  ASSERT_EQ(host_->prompts().size(), 1u);
  EXPECT_EQ(
      prompt_spec_json(host_->prompts()[0]),
      R"({"promptId":")" + host_->prompts()[0].prompt_id +
          R"(","tool":"git_push","tier":"AlwaysConfirm","highRisk":true,"target":{"repo":"me/game","branch":"main"}})");
  decision_ = "allow_always";
  EXPECT_EQ(text_of(run("git_pull", "balanced").result), ran("git_pull"));

  // External calls: only for a project open in the studio.
  state_->git_binding_override.set(std::nullopt);
  const std::string not_open =
      R"({"error":"open_project_to_approve","gate":"tier_before_level","message":"Open this project in Quillbark to approve this action.","prompted":false})";
  // With p1 closed the call is turned away before a prompt is made, so prompted is false. Further
  // down the same message comes with prompted true, when a prompt was made but the host could not
  // show it.
  capability_host_unregister(*state_, "p1");
  EXPECT_EQ(text_of(run_external("art_request", "careful").result), not_open);
  capability_host_register(*state_, "p1");
  decision_ = "deny";
  EXPECT_EQ(
      text_of(run_external("art_request", "careful").result),
      R"({"error":"user_declined","gate":"tier_before_level","message":"The user declined this action in Quillbark.","prompted":true})");
  // Copied because prompts() returns a fresh vector, and a reference into it would dangle after
  // this statement. For an outside call the prompt also names the client, in display form, and the
  // project.
  const PromptSpec external = host_->prompts().back();
  EXPECT_EQ(
      prompt_spec_json(external),
      R"({"promptId":")" + external.prompt_id +
          R"(","tool":"art_request","tier":"Confirm","highRisk":false,"origin":{"kind":"externalCli","clientName":"Codex"},"projectId":"p1","projectName":"One"})");

  decision_.reset();
  // With no decision set the prompt stays open until the timeout, and 30 ms keeps that wait short.
  state_->decision_timeout_override.set(30ms);
  EXPECT_EQ(
      text_of(run_external("art_request", "careful").result),
      R"({"error":"user_declined","gate":"tier_before_level","message":"No answer came in time, so Quillbark did not run this action.","prompted":true})");
  // Refusal and timeout share the error user_declined; the message and the outcome handed to
  // settle tell them apart.
  EXPECT_EQ(host_->settled().back().second, "timed_out");

  // The host still records the prompt but reports it as not shown. The call is then settled as
  // not_delivered, although the 30 ms timeout is still in force and would have given timed_out.
  host_->shows = false;
  EXPECT_EQ(
      text_of(run_external("art_request", "careful").result),
      R"({"error":"user_declined","gate":"tier_before_level","message":"Open this project in Quillbark to approve this action.","prompted":true})");
  EXPECT_EQ(host_->settled().back().second, "not_delivered");

  // A blank registered name shows the project id instead.
  host_->shows = true;
  decision_ = "allow";
  // Three spaces count as blank, not as a name.
  exec("UPDATE projects SET name = '   ' WHERE id = 'p1'");
  run_external("art_request", "careful");
  EXPECT_EQ(host_->prompts().back().project_name, "p1");
}

TEST_F(DispatcherTest, APromptTheStudioCannotShowIsAnsweredAtOnceAsNotDelivered) {
  // The studio's own host: a prompt whose payload the event layer refuses
  // (a stored project name that is not UTF-8) never reaches the user, so the
  // call must not wait for an answer that cannot come.
  auto sink = std::make_shared<test::RecordingEventSink>();
  events::attach_sink(sink);
  state_->app.set(std::make_shared<EventCapabilityHost>());
  // Long enough to make a wait visible: a call that sat it out would carry the message for a
  // missing answer, not the one asserted below.
  state_->decision_timeout_override.set(2s);
  capability_host_register(*state_, "p1");
  // SQLite's cast from a blob to text keeps the bytes as they are, which lets an invalid name into
  // the row.
  exec("UPDATE projects SET name = CAST(X'4FFF6E65' AS TEXT) WHERE id = 'p1'");
  const auto answer = run_external("art_request", "careful");
  // Detached before the first assertion, since a failing ASSERT returns at once and would leave
  // the sink attached for later tests.
  events::detach_sink(sink.get());
  EXPECT_EQ(
      text_of(answer.result),
      R"({"error":"user_declined","gate":"tier_before_level","message":"Open this project in Quillbark to approve this action.","prompted":true})");
  // The event layer refuses the prompt but accepts its settlement, so the sink holds one settled
  // event and no permission event.
  EXPECT_EQ(sink->count("quillbark://capability-permission"), 0u);
  ASSERT_EQ(sink->count("quillbark://capability-permission-settled"), 1u);
  EXPECT_NE(sink->snapshot().back().second.find(R"("outcome":"not_delivered")"), std::string::npos);
}

TEST_F(DispatcherTest, NightModeParksOnlyHighRiskToolsAndLogsThem) {
  level("p1", "autonomous", 1);
  EXPECT_EQ(
      text_of(run("git_push", "autonomous").result),
      R"({"error":"night_mode_parked","gate":"night_mode","message":"Night Mode: this action is parked for the morning. Night Mode does dev work only: deploys, publishing, purchases, spend and anything sent outward wait for the user. Do not retry it. Continue with other dev work."})");
  // text() reads a single row, so this check has to come before the next parked call adds a second
  // one.
  EXPECT_EQ(text("SELECT project_id, kind, subject, detail FROM night_log"),
            "p1|parked|git_push|NULL");
  EXPECT_TRUE(text_of(run("audio_generate", "autonomous").result)
                  .starts_with(R"({"error":"night_mode_parked",)"));

  // Confirm tools run at night as by day; nothing is recorded for them.
  EXPECT_EQ(text_of(run("dev_server_start", "autonomous").result), ran("dev_server_start"));
  // A blank project id reads no night state at all.
  EXPECT_EQ(text_of(run("git_push", "autonomous", "  ").result), ran("git_push"));
  // Night Mode needs the autonomous level in the row too.
  level("p1", "balanced", 1);
  // The call says autonomous but the row says balanced, so the night flag has no effect and the
  // push runs unattended.
  EXPECT_EQ(text_of(run("git_push", "autonomous").result), ran("git_push"));
  // The two rows are git_push and audio_generate from the start of the test.
  EXPECT_EQ(text("SELECT count(*) FROM night_log"), "2");
  // The one act is the push under the balanced row. The push with a blank project ran too but has
  // no project to be logged under, and dev_server_start is not high risk.
  EXPECT_EQ(text("SELECT count(*) FROM autonomous_acts"), "1");
  EXPECT_TRUE(host_->prompts().empty());
}

TEST_F(DispatcherTest, UnattendedHighRiskActsAreLoggedOnceAndNeverStopTheCall) {
  // p1 has no project_state row here, so the level in the call is enough both to run the tool and
  // to have it logged.
  CapabilityAnswer answer = run("milestone_create", "autonomous");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(text("SELECT project_id, tool, gate, outcome, finished_at IS NOT NULL FROM "
                 "autonomous_acts"),
            "p1|milestone_create|sidecar|ran|1");

  // The project id is trimmed before it is stored, so " p1 " is logged as p1. The result holds the
  // id of the new row.
  auto act = rt::block_on(start_autonomous_act(state_, std::string(" p1 "), "git_push"));
  ASSERT_TRUE(act);
  // The first finish settles the act. The second reports failure for the same id and changes
  // nothing, so the outcome stays "ran".
  rt::block_on(finish_autonomous_act(state_, *act, true));
  rt::block_on(finish_autonomous_act(state_, *act, false));
  EXPECT_EQ(
      text("SELECT project_id, outcome FROM autonomous_acts WHERE id = " + std::to_string(*act)),
      "p1|ran");

  // Without a database the tool still runs.
  state_->app_handle.set(nullptr);
  // Without an application handle no act can be recorded, and the tool still gives its normal
  // answer.
  EXPECT_EQ(text_of(run("milestone_create", "autonomous").result), ran("milestone_create"));
  // text() uses the fixture's own pool, so it still works without the handle. The two rows are the
  // dispatched milestone_create and the act started by hand; the last call added none.
  EXPECT_EQ(text("SELECT count(*) FROM autonomous_acts"), "2");
}

}  // namespace
}  // namespace qb::capability
