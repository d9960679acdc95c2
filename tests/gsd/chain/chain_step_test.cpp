/*
 * Runs the chain step against a project on disk and the fixture kit, and checks the decision that
 * comes back: a step with its command line, or a stop with its reason. A test arranges planning
 * files, seats, installs and the request, then runs the step with services that read the fixture's
 * members when called, so a change between two steps counts in the next one. Skipped seats are
 * checked through the collected traces. The last test covers how a check is turned into the
 * request a step takes.
 */
#include "gsd/chain/chain_step.h"

#include <gtest/gtest.h>

#include <mutex>

#include "../router/router_env.h"

namespace qb::gsd {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using test::RouterEnv;

struct Trace {
  std::string subtype;
  bj::object details;
};

// The chain step over the fixture kit as the installed copy, with seats and
// installs the test sets and the decision traces collected.
class ChainStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = test::test_node("node24");
    // GTEST_SKIP returns from SetUp, so without the pinned Node the rest is not set up and the
    // test body does not run.
    if (!node) GTEST_SKIP() << "the pinned test Node node24 is not installed";
    env_.use_node(*node);
    // Tests overwrite entries 0 and 2 by index, claude and cursor, so the order of this list
    // matters.
    installs_ = {{"claude", env_.kit(), "1.19.0", 0},
                 {"codex", std::nullopt, std::nullopt, 3},
                 {"cursor", env_.kit(), "1.19.0", 0},
                 {"copilot", std::nullopt, std::nullopt, 3},
                 {"gemini", std::nullopt, std::nullopt, 5}};
    request_.project_id = "p1";
    request_.project_folder = env_.project();
  }

  // The lambdas hold this, so the services must not outlive the fixture. usage_gate stays unset
  // here, and the usage limit test adds its own.
  ChainStepServices services() {
    ChainStepServices s;
    s.seats_reader = [this](const std::string&) -> std::expected<StageSeats, std::string> {
      return seats_;
    };
    s.list_installed_kits = [this] { return installs_; };
    s.router_factory = node_router_factory;
    s.engine_on_check = [this] { return engine_on_; };
    s.trace = [this](std::string_view subtype, bj::object details) {
      std::lock_guard lock(mutex_);
      traces_.push_back({std::string(subtype), std::move(details)});
    };
    return s;
  }

  StepOutcome step() { return run_chain_step(services(), admission_, request_); }

  // Reads traces_ without the lock, so call it after the step has returned.
  std::vector<std::string> trace_names() {
    std::vector<std::string> out;
    for (const auto& t : traces_) out.push_back(t.subtype);
    return out;
  }

  // nullopt empties the seat. The step then goes around that seat's work instead of stopping, and
  // says so in a gsd_seat_skip trace.
  void set_seat(StageSeat seat, std::optional<std::string> agent) {
    seats_.seats[static_cast<std::size_t>(seat)] = std::move(agent);
  }

  // Writes the files that take a project past new-milestone, which is what the step decides when
  // PROJECT.md stands alone.
  void roadmap(std::string_view phases) {
    env_.planning("PROJECT.md", "# Game\n");
    env_.planning("STATE.md", "# State\n");
    env_.planning("ROADMAP.md", std::string("# Roadmap\n\n") + std::string(phases));
  }

  // Names the command the chain ran last. Its verb decides what the step looks for: an ended
  // code-review, for one, must have left a REVIEW.md.
  void started(std::string verb, std::string phase, bool ended = true) {
    request_.started = StepStarted{GsdCommand{std::move(verb), std::move(phase), {}}, ended};
  }

  RouterEnv env_;
  StageSeats seats_ = default_seats();
  std::vector<KitInstallRecord> installs_;
  ChainStepRequest request_;
  bool engine_on_ = false;
  std::shared_ptr<GsdAdmission> admission_ = std::make_shared<GsdAdmission>();
  std::mutex mutex_;
  std::vector<Trace> traces_;
};

// Fails the test when a step was decided, yet returns NothingNext so the caller still has a value
// to compare. The message is built on failure alone, so its std::get does not throw when the
// decision is a stop.
StopReason stop_of(const StepOutcome& o) {
  auto* r = std::get_if<StopReason>(&o.decision);
  EXPECT_TRUE(r) << "a step was decided: " << std::get<DecidedStep>(o.decision).command_line;
  return r ? *r : StopReason(stop::NothingNext{});
}

// Puts both kinds of outcome into one text form, so a single table can expect steps and stops
// alike.
std::string line_of(const StepOutcome& o) {
  if (auto* step = std::get_if<DecidedStep>(&o.decision)) return step->command_line;
  return "stop " + json::to_string(std::get<StopReason>(o.decision));
}

TEST_F(ChainStepTest, ShellModeOnlyAndNoTraceWhileTheEngineRuns) {
  engine_on_ = true;
  EXPECT_EQ(stop_of(step()),
            StopReason(stop::RouterFailed{"the GSD chain runs in shell mode only"}));
  // The refusal comes before the first trace and the first call of the kit.
  EXPECT_TRUE(traces_.empty());
  EXPECT_EQ(env_.calls(), "");
}

TEST_F(ChainStepTest, SeatAgentsWithoutThePinnedKitBlockTheStep) {
  seats_ = default_seats();
  set_seat(StageSeat::Plan, "cursor");
  // The two faults differ: claude has no kit, so its found version is null in the stop, while
  // cursor has 1.18.0 where 1.19.0 is needed.
  installs_[0] = {"claude", std::nullopt, std::nullopt, 3};
  installs_[2] = {"cursor", env_.kit(), "1.18.0", 1};
  EXPECT_EQ(stop_of(step()),
            StopReason(stop::VersionMismatch{{{"discuss", "claude", std::nullopt, "1.19.0", false},
                                              {"plan", "cursor", "1.18.0", "1.19.0", false}}}));
  EXPECT_EQ(trace_names(), std::vector<std::string>{"gsd_stage_turn_ended"});

  // Every seat agent at the pin, yet no install the router can use.
  seats_ = default_seats();
  // The version is right but the kit path is null, so the seat check passes and the search for a
  // router's kit fails.
  installs_ = {{"claude", std::nullopt, "1.19.0", 0}};
  EXPECT_EQ(stop_of(step()),
            StopReason(stop::RouterFailed{"no installed GSD is at the version Quillbark needs"}));
}

TEST_F(ChainStepTest, AProjectBeforeItsRoadmap) {
  EXPECT_EQ(stop_of(step()), StopReason(stop::StartOffer{}));

  env_.planning("PROJECT.md", "# Game\n");
  StepOutcome fresh = step();
  ASSERT_TRUE(std::holds_alternative<DecidedStep>(fresh.decision)) << line_of(fresh);
  const DecidedStep& d = std::get<DecidedStep>(fresh.decision);
  EXPECT_EQ(d.command_line, "new-milestone");
  EXPECT_EQ(d.agent_command, "/gsd-new-milestone");
  EXPECT_EQ(d.seat, "discuss");
  EXPECT_EQ(d.runtime, "claude");
  // Without a roadmap there are no phases to ask about, so new-milestone is decided without an
  // init manager call.
  EXPECT_EQ(env_.calls().find("init manager"), std::string::npos);

  // The files are unchanged, but new-project is now the step that just ended. PROJECT.md without a
  // roadmap then means the kit still waits for answers, so the chain must not go on to
  // new-milestone.
  started("new-project", "");
  EXPECT_EQ(stop_of(step()),
            StopReason(stop::DidNotMove{"/gsd-new-project",
                                        "GSD is waiting for your answer in the chat"}));
}

TEST_F(ChainStepTest, TheKitsAutoAdvanceStopsTheChain) {
  // Phase 1 is open, so the setting alone is what keeps a step from being decided.
  roadmap("## Phase 1: One\n");
  env_.planning("config.json", R"({"workflow":{"auto_advance":true}})");
  EXPECT_EQ(stop_of(step()), StopReason(stop::GsdAutoAdvanceOn{{"workflow.auto_advance"}, {}}));
}

TEST_F(ChainStepTest, DecisionsAfterAStage) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  const std::vector<Case> cases{
      {"partial phase",
       [&] {
         // Two plans and one summary: 01-02 is still to be built, so the phase goes on to
         // execute-phase.
         roadmap("## Phase 1: One\n");
         env_.planning("phases/01-one/01-01-PLAN.md", "p");
         env_.planning("phases/01-one/01-02-PLAN.md", "p");
         env_.planning("phases/01-one/01-01-SUMMARY.md", "s");
         started("plan-phase", "1");
       },
       "execute-phase 1"},
      {"plan without context",
       [&] {
         // Phase 2 has a folder but no CONTEXT.md, so the chain goes back to discussing it. Phase
         // 1 is just as untouched and is not chosen.
         roadmap("## Phase 1: One\n## Phase 2: Two\n");
         fs::create_directories(env_.project() / ".planning/phases/02-two");
         started("plan-phase", "2");
       },
       "discuss-phase 2"},
      {"empty discuss seat",
       [&] {
         // Two skips stack: the empty discuss seat turns discuss-phase 2 into plan-phase 2, then
         // the empty research seat adds --skip-research. The rules checked below the table come in
         // that order.
         roadmap("## Phase 2: Two\n");
         set_seat(StageSeat::Discuss, std::nullopt);
         set_seat(StageSeat::Research, std::nullopt);
       },
       "plan-phase 2 --skip-research"},
      {"review that wrote nothing",
       [&] {
         // The plan would allow execute-phase 1, but the missing REVIEW.md is looked at first and
         // stops the chain.
         roadmap("## Phase 1: One\n");
         env_.planning("phases/01-one/01-01-PLAN.md", "p");
         started("code-review", "1");
       },
       R"(stop {"kind":"didNotMove","command":"/gsd-code-review 1","detail":"the step wrote no REVIEW.md"})"},
      {"phase already built",
       [&] {
         // The kit recommends executing phase 1, although its 2 plans have 2 summaries and its
         // verification passed. The step refuses that and names phase 2, with 1 of 3 plans done,
         // as the current one.
         roadmap("## Phase 1: One\n");
         env_.scenario(
             R"({"init manager --raw":{"stdout":"{\"phases\":[{\"number\":\"1\",\"disk_status\":\"complete\",\"plan_count\":2,\"summary_count\":2,\"verification_status\":\"passed\"},{\"number\":\"2\",\"disk_status\":\"partial\",\"plan_count\":3,\"summary_count\":1}],\"recommended_actions\":[{\"phase\":\"1\",\"action\":\"execute\",\"command\":\"/gsd-execute-phase 1\"}]}"}})");
       },
       R"(stop {"kind":"phaseAlreadyBuilt","phase":"1","current":"2"})"},
      {"between milestones",
       [&] {
         roadmap("");
         env_.planning("STATE.md", "---\nstatus: milestone v1.2 complete\n---\n# State\n");
       },
       "new-milestone"},
      {"settings rewritten while asked",
       [&] {
         // The scenario changes config.json from {} to {"v":2} during the init manager call. The
         // step notices the change and stops instead of using the answer.
         roadmap("## Phase 1: One\n");
         env_.planning("config.json", "{}");
         env_.scenario(R"({"init manager --raw":{"stdout":"{}","rewriteConfig":"{\"v\":2}"}})");
       },
       R"(stop {"kind":"routerFailed","detail":"GSD rewrote .planning/config.json while Quillbark asked it for the next step. GSD migrates old settings when it first reads them. Check the file, then try again."})"},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so whatever a case may change is put back first. Otherwise the
    // seats emptied in one case would alter the decisions of the next.
    fs::remove_all(env_.project() / ".planning");
    env_.scenario("{}");
    seats_ = default_seats();
    request_.started.reset();
    traces_.clear();
    c.arrange();
    EXPECT_EQ(line_of(step()), c.want) << c.name;
    if (c.name == "empty discuss seat") {
      std::vector<std::string> rules;
      for (const auto& t : traces_)
        if (t.subtype == "gsd_seat_skip") rules.emplace_back(t.details.at("rule").as_string());
      EXPECT_EQ(rules, (std::vector<std::string>{"discuss_remap", "skip_flag"}));
    }
  }
}

TEST_F(ChainStepTest, AnEmptyCodeReviewSeatPassesTheMissingReviewOver) {
  roadmap("## Phase 1: One\n");
  env_.planning("phases/01-one/01-01-PLAN.md", "p");
  // With the same plan and the same missing REVIEW.md an occupied seat gives didNotMove. Nobody
  // sits here to write the review, so the check is passed over.
  set_seat(StageSeat::CodeReview, std::nullopt);
  started("code-review", "1");
  StepOutcome o = step();
  EXPECT_EQ(line_of(o), "execute-phase 1");
  ASSERT_EQ(traces_.size(), 2u);
  EXPECT_EQ(traces_[1].subtype, "gsd_seat_skip");
  EXPECT_EQ(traces_[1].details.at("rule"), "output_check_passed");
  EXPECT_EQ(traces_[1].details.at("seat"), "code-review");
  EXPECT_EQ(traces_[0].details.at("run_serial"), 0);
}

TEST_F(ChainStepTest, AStepThatOwesItsResearchRunsAgainUntilTheFileIsThere) {
  roadmap("## Phase 1: One\n");
  env_.planning("phases/01-one/01-CONTEXT.md", "c");
  // The hook answer lists research as active with no condition, so planning phase 1 calls for a
  // RESEARCH.md, which is not there yet.
  env_.scenario(
      R"({"loop render-hooks plan:pre --raw":{"stdout":"{\"activeHooks\":[{\"capId\":\"research\",\"when\":null}]}"}})");
  // The owed command is kept whole, flags included, because the step hands it back unchanged while
  // the file is missing.
  request_.obligation =
      StepObligation{"1", GsdCommand{"plan-phase", "1", {"--research-phase", "1"}}, {}, {}, 0};
  StepOutcome open = step();
  EXPECT_EQ(line_of(open), "plan-phase 1 --research-phase 1");
  EXPECT_FALSE(open.obligation_closed);

  env_.planning("phases/01-one/01-RESEARCH.md", "r");
  // Closing shows in the outcome while request_ keeps its obligation, so the same request can be
  // run again below.
  EXPECT_TRUE(step().obligation_closed);

  // Without a research seat nobody can write it: closed, and said so.
  fs::remove(env_.project() / ".planning/phases/01-one/01-RESEARCH.md");
  set_seat(StageSeat::Research, std::nullopt);
  traces_.clear();
  EXPECT_TRUE(step().obligation_closed);
  ASSERT_GE(traces_.size(), 2u);
  EXPECT_EQ(traces_[1].details.at("rule"), "obligation_closed");
  EXPECT_EQ(traces_[1].details.at("seat"), "research");
}

TEST_F(ChainStepTest, AnAgentAtItsUsageLimitHoldsTheDecidedStep) {
  env_.planning("PROJECT.md", "# Game\n");
  ChainStepServices s = services();
  // The gate is asked once the step is decided, so it can judge by the step's agent.
  s.usage_gate = [](const std::string&, const DecidedStep& step, bool) {
    EXPECT_EQ(step.agent_id, "claude");
    return std::optional<stop::UsageLimit>(
        stop::UsageLimit{"me@example.com", "5h", 100, "stop", 1700000000, true, "", ""});
  };
  StepOutcome o = run_chain_step(s, admission_, request_);
  // The gate left the last two fields empty. run_chain_step fills in the held step's verb, and the
  // phase stays empty because new-milestone has none.
  EXPECT_EQ(stop_of(o), StopReason(stop::UsageLimit{"me@example.com", "5h", 100, "stop", 1700000000,
                                                    true, "new-milestone", ""}));
}

}  // namespace
}  // namespace qb::gsd

namespace qb::gsd {
namespace {

TEST(ChainStepRequest, TakesTheCheckAsTheRecordStoodWhenItBegan) {
  CheckRequest check;
  check.project_id = "p1";
  check.check_input = "/work/game";
  check.outcome = StageOutcome(outcome::DidNotFinish{"error_max_turns"});
  check.started_step = StartedStep{GsdCommand{"code-review", "3", {"--files=a.ts"}}, true};
  check.step_generation = 7;
  // The check holds a fixed step as a bare verb, which becomes a command without phase or
  // arguments.
  check.fixed_step = "new-project";
  OutputObligation owed{"code-review", "3", {"cursor"}, 1700000000000};
  ChainStepRequest r = chain_step_request(check, owed);
  EXPECT_EQ(r.outcome_text, "error_max_turns");
  EXPECT_EQ(r.project_folder, "/work/game");
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.started->turn_ended);
  ASSERT_TRUE(r.obligation);
  // An owed output reaches the step as an obligation of kind 2, with its millisecond stamp
  // unchanged.
  EXPECT_EQ(r.obligation->kind, 2);
  EXPECT_EQ(r.obligation->stamped_at_ms, 1700000000000);
  EXPECT_EQ(r.fixed_step, (GsdCommand{"new-project", "", {}}));
  EXPECT_EQ(r.step_generation, 7u);

  // DidNotFinish passes its own reason on, a missing outcome reads as none, and Failed becomes a
  // plain failure that drops its detail, here x.
  check.outcome.reset();
  EXPECT_EQ(chain_step_request(check, std::nullopt).outcome_text, "none");
  check.outcome = StageOutcome(outcome::Failed{"x"});
  EXPECT_EQ(chain_step_request(check, std::nullopt).outcome_text, "failure");
}

}  // namespace
}  // namespace qb::gsd
