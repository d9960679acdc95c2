// The GSD chain end to end on the real Claude Code against the fake model
// server: the fixture kit installed by its own installer into a private home,
// the pinned test Node as the studio's managed runtime, and the chain driven
// through the command table: a check, a stage run on Claude by run next, the
// wait for the user, and the next stage.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commands/agents/agent_state.h"
#include "commands/agents/claude_stdin.h"
#include "commands/agents/engine_gate.h"
#include "commands/areas.h"
#include "commands/gsd/chain/chain_services.h"
#include "commands/gsd/chain/chain_step.h"
#include "commands/gsd/chain/db_stage_host.h"
#include "commands/gsd/chain/registry.h"
#include "commands/gsd/chain/stage_events.h"
#include "commands/gsd/kit/child_run.h"
#include "core/command/table.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "interop/interop.h"
// clang-format off
#include "commands/gsd/router/router_env.h"
// clang-format on
#include "support/command_call.h"
#include "support/eventually.h"
#include "support/git_repo.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::test::interop {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Answers Claude's permission request as the user does from the chat.
rt::Task<bool> allow(std::shared_ptr<agents::SessionStdin> input,
                     events::PermissionRequest request) {
  auto guard = co_await input->mutex.lock();
  if (!input->pipe) co_return false;
  auto line = agents::claude_stdin_line(agents::claude_stdin::ControlResponseAllow{
      request.request_id, request.tool_use_id.empty() ? request.id : request.tool_use_id,
      request.input});
  auto written = co_await agents::write_claude_stdin_line(*input->pipe, std::move(line));
  co_return written.has_value();
}

// The application's state as the command table sees it.
class AppShell final : public cmd::Shell {
 public:
  explicit AppShell(std::shared_ptr<ManagedState> app) : app_(std::move(app)) {}
  const ManagedState& state() const override { return *app_; }
  std::shared_ptr<cmd::ChannelSink> channel(std::uint64_t) override { return nullptr; }

 private:
  std::shared_ptr<ManagedState> app_;
};

class GsdChainInterop : public AgentCliTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(db_path_));
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) {
      return c.exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '" +
                    env_.project().string() + "')");
    }));
    pools_->install(db::kAppDbKey, pool_);
    gate_->engine_enabled.store(false);
    app_->put(pools_);
    app_->put(gate_);
    app_->put(agents_);
    app_->put(registry_);
    gsd::ChainServices services = gsd::make_app_chain_services(app_);
    services.emit_stage_event = [this](gsd::GsdStageEventPayload payload) {
      std::lock_guard lock(payloads_mutex_);
      payloads_.push_back(std::move(payload));
    };
    registry_->set_services(std::move(services));
    auto step = std::make_shared<gsd::ChainStepServices>(gsd::make_app_chain_step_services(app_));
    step->trace = [this](std::string_view subtype, boost::json::object details) {
      std::lock_guard lock(payloads_mutex_);
      traces_ += "\n" + std::string(subtype) + " " + boost::json::serialize(details);
    };
    registry_->set_step_services(step);
    commands::register_gsd_commands(table_);
    // A style guide with a brief: no design nudge follows a stage. The
    // project is a git repository, where a turn's restore point is made.
    GitRepo repo(env_.project());
    repo.write("docs/bible/bible.json",
               R"({"schema":"quillbark.bible/1.1","targets":[],"brief":{"line":"A snake game"}})");
    repo.commit_all("first");
  }

  // A stage still running when a test ends is stopped, and its session gone,
  // before the state it uses goes away.
  void TearDown() override {
    (void)call("gsd_chain_stop", R"({"projectId":"p1"})");
    EXPECT_TRUE(eventually([&] { return agents_->sessions->ids().empty(); }, 10s));
  }

  void use_claude(const fs::path& program) {
    auto& o = agents_->sessions->hooks.launch;
    o.base_env = sandbox_
                     .command(program, {},
                              {{"CLAUDE_CONFIG_DIR", config_.string()},
                               {"CLAUDE_CODE_MAX_RETRIES", "0"},
                               {"DISABLE_TELEMETRY", "1"},
                               {"DISABLE_ERROR_REPORTING", "1"},
                               {"DISABLE_AUTOUPDATER", "1"},
                               {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                               {"ANTHROPIC_BASE_URL", server_.base_url()},
                               {"ANTHROPIC_API_KEY", "sk-ant-test-key"},
                               // The autonomous level runs Claude with its checks off,
                               // which it allows as root only in a sandbox.
                               {"IS_SANDBOX", "1"}})
                     .env;
    cli_tools::ProgramSearch search = cli_tools::process_program_search();
    auto inner = search.env;
    search.env = [inner, program](std::string_view name) -> std::optional<std::string> {
      if (name == "QUILLBARK_FAKE_AGENT") return program.string();
      return inner(name);
    };
    search.etc_dir = sandbox_.home() / "no-etc";
    o.search = search;
    o.env.read_credential = [](std::string_view) -> Result<std::optional<std::string>> {
      return std::nullopt;
    };
    o.sessions_root = sandbox_.home() / "sessions";
  }

  Answer call(const std::string& name, const std::string& args) {
    std::shared_ptr<cmd::Shell> shell = shell_;
    return call_command(table_, shell, name, args, std::chrono::seconds(40));
  }

  gsd::ChainSnapshot snapshot() { return gsd::gsd_chain_snapshot(*registry_, "p1"); }

  // Allows every permission request the stages' sessions have asked so far;
  // then whether `done` holds.
  bool allowing(const std::function<bool()>& done) {
    std::vector<std::pair<std::string, events::PermissionRequest>> asked;
    gsd::with_chain_record(*registry_, "p1", [&](gsd::ChainRecord& r) {
      for (const auto& u : r.unacked_stages)
        for (const auto& e : u.events)
          if (auto* p = std::get_if<events::PermissionRequest>(&e.event))
            if (!allowed_.contains(p->request_id)) asked.emplace_back(u.ref.stage_id, *p);
    });
    for (auto& [stage_id, request] : asked) {
      auto stage = snapshot().current_stage;
      if (!stage || stage->stage_id != stage_id || !stage->session_id) continue;
      auto session = agents_->sessions->find(*stage->session_id);
      if (!session) continue;
      if (rt::block_on(allow(session->input, request))) allowed_.insert(request.request_id);
    }
    return done();
  }

  std::string events_text() {
    std::string out = "\nmodel requests: " + std::to_string(server_.model_requests().size());
    {
      std::lock_guard lock(payloads_mutex_);
      out += "\ntraces:" + traces_;
    }
    out += "\nchain: " + qb::json::to_string(snapshot());
    gsd::with_chain_record(*registry_, "p1", [&](gsd::ChainRecord& r) {
      for (const auto& u : r.unacked_stages)
        for (const auto& e : u.events) out += "\n" + events::agent_event_to_json(e.event);
    });
    return out;
  }

  // verb and outcome of each history row, oldest first.
  std::vector<std::pair<std::string, std::string>> history() {
    std::vector<std::pair<std::string, std::string>> rows;
    (void)pool_.run_sync([&](db::Connection& c) -> Result<void> {
      auto s = c.prepare(
          "SELECT verb, outcome FROM gsd_stage_history WHERE project_id = 'p1' ORDER BY id");
      if (!s) return std::unexpected(s.error());
      while (true) {
        auto row = s->step();
        if (!row || !*row) break;
        rows.emplace_back(s->column_text(0), s->column_text(1));
      }
      return {};
    });
    return rows;
  }

  std::map<std::string, std::vector<std::uint64_t>> seqs_by_stage() {
    std::lock_guard lock(payloads_mutex_);
    std::map<std::string, std::vector<std::uint64_t>> out;
    for (const auto& p : payloads_)
      if (p.kind == "event") out[p.stage_id].push_back(p.seq);
    return out;
  }

  gsd::test::RouterEnv env_;
  TempDir db_dir_;
  fs::path db_path_ = db_dir_ / "quillbark.db";
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> pools_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<ManagedState> app_ = std::make_shared<ManagedState>();
  std::shared_ptr<agents::EngineGate> gate_ = std::make_shared<agents::EngineGate>();
  std::shared_ptr<agents::AgentState> agents_ = std::make_shared<agents::AgentState>();
  std::shared_ptr<gsd::ChainRegistry> registry_ = std::make_shared<gsd::ChainRegistry>(
      std::make_shared<gsd::DbStageHistoryStore>(pools_), std::make_shared<gsd::GsdAdmission>());
  std::shared_ptr<AppShell> shell_ = std::make_shared<AppShell>(app_);
  cmd::CommandTable table_;
  fs::path config_ = env_.root() / "home" / ".claude";
  std::set<std::string> allowed_;
  std::mutex payloads_mutex_;
  std::vector<gsd::GsdStageEventPayload> payloads_;
  std::string traces_;
};

fake::Reply write_call(const fs::path& file, const std::string& content, const std::string& id) {
  return fake::Reply::call(
      "Write", R"({"file_path": ")" + file.string() + R"(", "content": ")" + content + R"("})", id);
}

TEST_F(GsdChainInterop, ACheckedProjectRunsItsStagesOnByRunNext) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  QB_REQUIRE_TEST_NODE(node, "node24");
  env_.use_node(node);
  auto installed = gsd::run_kit_installer(node, env_.kit(), {"--claude", "--global"}, config_);
  ASSERT_TRUE(installed) << installed.error().message();
  use_claude(program);
  const fs::path planning = env_.project() / ".planning";
  env_.planning("PROJECT.md", "# Game\n");
  server_.enqueue(write_call(planning / "ROADMAP.md", R"(# Roadmap\n\n## Phase 1: Snake\n)",
                             "toolu_gsd_roadmap"));
  server_.enqueue(
      write_call(planning / "STATE.md", R"(# State\n\nmilestone: v1.0\n)", "toolu_gsd_state"));
  server_.enqueue(fake::Reply::say("The milestone is set up."));
  server_.enqueue(fake::Reply::say("Let us discuss phase 1."));

  auto checked = call("gsd_chain_check", R"({"projectId":"p1"})");
  ASSERT_TRUE(checked.ok) << checked.json;
  ASSERT_NE(checked.json.find(R"("decisionId":1,"command":"/gsd-new-milestone")"),
            std::string::npos)
      << checked.json;
  auto ran = call("gsd_chain_run_next", R"({"projectId":"p1","decisionId":1})");
  ASSERT_TRUE(ran.ok) << ran.json;
  EXPECT_NE(ran.json.find(R"("state":"running")"), std::string::npos) << ran.json;
  const auto waiting_for = [&](std::uint64_t decision) {
    return eventually(
        [&] {
          return allowing([&] {
            gsd::ChainSnapshot s = snapshot();
            auto* w = std::get_if<gsd::chain_state::Waiting>(&s.state);
            return w && w->decision_id == decision;
          });
        },
        40s);
  };
  // The new-milestone stage runs on Claude; its files move the chain on to
  // the first phase, which waits for the user.
  ASSERT_TRUE(waiting_for(2)) << events_text();
  gsd::ChainSnapshot waiting = snapshot();
  EXPECT_EQ(std::get<gsd::chain_state::Waiting>(waiting.state).command, "/gsd-discuss-phase 1");
  ASSERT_TRUE(waiting.current_stage);
  EXPECT_EQ(waiting.current_stage->meta.verb, "new-milestone");
  EXPECT_EQ(waiting.current_stage->outcome, gsd::StageOutcome{gsd::outcome::Finished{}});
  const std::string first_stage = waiting.current_stage->stage_id;
  const auto calls = server_.model_requests();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.front().body.find("<command-name>/gsd-new-milestone</command-name>"),
            std::string::npos)
      << calls.front().body.substr(0, 4000);
  EXPECT_EQ(read_text(planning / "ROADMAP.md"), "# Roadmap\n\n## Phase 1: Snake\n");
  ASSERT_TRUE(eventually([&] { return history().size() == 1; }, 20s));
  EXPECT_EQ(history()[0].first, "new-milestone");

  ran = call("gsd_chain_run_next", R"({"projectId":"p1","decisionId":2})");
  ASSERT_TRUE(ran.ok) << ran.json;
  EXPECT_NE(ran.json.find(R"("state":"running")"), std::string::npos) << ran.json;
  gsd::ChainSnapshot next = snapshot();
  ASSERT_TRUE(next.current_stage);
  EXPECT_NE(next.current_stage->stage_id, first_stage);
  EXPECT_EQ(next.current_stage->meta.verb, "discuss-phase");
  const std::string second_stage = next.current_stage->stage_id;
  // The next stage runs its turn to the end and the chain leaves running.
  ASSERT_TRUE(eventually(
      [&] {
        return allowing([&] {
          auto s = snapshot();
          return !std::holds_alternative<gsd::chain_state::Running>(s.state) &&
                 !std::holds_alternative<gsd::chain_state::Checking>(s.state);
        });
      },
      40s))
      << events_text();
  ASSERT_TRUE(eventually([&] { return history().size() == 2; }, 20s));
  EXPECT_EQ(history()[1].first, "discuss-phase");

  const auto seqs = seqs_by_stage();
  for (const auto& stage : {first_stage, second_stage}) {
    ASSERT_TRUE(seqs.contains(stage)) << stage;
    const auto& list = seqs.at(stage);
    EXPECT_FALSE(list.empty());
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1], list[i]) << stage;
  }
}

// The start path: new-project runs on Claude, asks its question, gets the
// user's description in the same session and writes the project's plan.
class GsdChainStartInterop : public GsdChainInterop {
 protected:
  void start_with_claude() {
    QB_REQUIRE_AGENT_CLI(program, "claude");
    QB_REQUIRE_TEST_NODE(node, "node24");
    env_.use_node(node);
    auto installed = gsd::run_kit_installer(node, env_.kit(), {"--claude", "--global"}, config_);
    ASSERT_TRUE(installed) << installed.error().message();
    use_claude(program);
    planning_ = env_.project() / ".planning";
    server_.enqueue(write_call(planning_ / "PROJECT.md", R"(# Snake\n)", "toolu_gsd_project"));
    server_.enqueue(fake::Reply::say("What kind of game would you like to make?"));
    server_.enqueue(write_call(planning_ / "ROADMAP.md", R"(# Roadmap\n\n## Phase 1: Snake\n)",
                               "toolu_gsd_roadmap"));
    server_.enqueue(
        write_call(planning_ / "STATE.md", R"(# State\n\nmilestone: v1.0\n)", "toolu_gsd_state"));
    server_.enqueue(fake::Reply::say("The project is set up."));
  }

  // Whether the model was given the description, as the user's own message.
  bool description_reached_the_model() {
    for (const auto& request : server_.model_requests())
      if (request.body.find("A snake game for two players") != std::string::npos) return true;
    return false;
  }

  fs::path planning_;
};

TEST_F(GsdChainStartInterop, AStartedProjectTakesItsDescriptionAndWaitsForTheNextStage) {
  start_with_claude();
  if (IsSkipped() || HasFatalFailure()) return;
  server_.enqueue(fake::Reply::say("Let us discuss phase 1."));

  auto started = call("gsd_chain_start_project",
                      R"({"projectId":"p1","description":"A snake game for two players"})");
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_NE(started.json.find(R"("origin":"start")"), std::string::npos) << started.json;
  ASSERT_TRUE(eventually(
      [&] {
        return allowing([&] {
          gsd::ChainSnapshot s = snapshot();
          auto* w = std::get_if<gsd::chain_state::Waiting>(&s.state);
          return w && w->decision_id == 1;
        });
      },
      40s))
      << events_text();
  gsd::ChainSnapshot waiting = snapshot();
  EXPECT_EQ(std::get<gsd::chain_state::Waiting>(waiting.state).command, "/gsd-discuss-phase 1");
  ASSERT_TRUE(waiting.current_stage);
  EXPECT_EQ(waiting.current_stage->meta.verb, "new-project");
  EXPECT_EQ(waiting.current_stage->origin, gsd::StageOrigin::Start);
  EXPECT_EQ(waiting.current_stage->outcome, gsd::StageOutcome{gsd::outcome::Finished{}});
  EXPECT_TRUE(description_reached_the_model());
  EXPECT_EQ(read_text(planning_ / "PROJECT.md"), "# Snake\n");
  EXPECT_EQ(read_text(planning_ / "STATE.md"), "# State\n\nmilestone: v1.0\n");
  const std::string first_stage = waiting.current_stage->stage_id;
  // One session served both turns: its process is gone once the stage ended.
  EXPECT_TRUE(eventually([&] { return agents_->sessions->ids().empty(); }, 10s));

  auto ran = call("gsd_chain_run_next", R"({"projectId":"p1","decisionId":1})");
  ASSERT_TRUE(ran.ok) << ran.json;
  gsd::ChainSnapshot next = snapshot();
  ASSERT_TRUE(next.current_stage);
  EXPECT_NE(next.current_stage->stage_id, first_stage);
  EXPECT_EQ(next.current_stage->meta.verb, "discuss-phase");
  ASSERT_TRUE(eventually(
      [&] {
        return allowing([&] {
          auto s = snapshot();
          return !std::holds_alternative<gsd::chain_state::Running>(s.state) &&
                 !std::holds_alternative<gsd::chain_state::Checking>(s.state);
        });
      },
      40s))
      << events_text();
  ASSERT_TRUE(eventually([&] { return history().size() == 2; }, 20s)) << events_text();
  EXPECT_EQ(history()[0].first, "new-project");
  EXPECT_EQ(history()[1].first, "discuss-phase");
  const auto seqs = seqs_by_stage();
  ASSERT_TRUE(seqs.contains(first_stage));
  const auto& list = seqs.at(first_stage);
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1], list[i]);
}

TEST_F(GsdChainStartInterop, AtTheAutonomousLevelTheChainRunsOnUntilNothingIsNext) {
  ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) {
    return c.exec(
        "INSERT INTO project_state (project_id, permission_level) VALUES ('p1', 'autonomous')");
  }));
  start_with_claude();
  if (IsSkipped() || HasFatalFailure()) return;
  // The discussion folds the only phase away: nothing is left to run.
  server_.enqueue(write_call(planning_ / "ROADMAP.md", R"(# Roadmap\n)", "toolu_gsd_fold"));
  server_.enqueue(fake::Reply::say("Phase 1 is folded into the project."));

  auto started = call("gsd_chain_start_project",
                      R"({"projectId":"p1","description":"A snake game for two players"})");
  ASSERT_TRUE(started.ok) << started.json;
  ASSERT_TRUE(eventually(
      [&] {
        return allowing(
            [&] { return std::holds_alternative<gsd::chain_state::Stopped>(snapshot().state); });
      },
      50s))
      << events_text();
  const gsd::ChainSnapshot done = snapshot();
  EXPECT_TRUE(std::holds_alternative<gsd::stop::NothingNext>(
      std::get<gsd::chain_state::Stopped>(done.state).reason))
      << events_text();
  EXPECT_TRUE(description_reached_the_model());
  EXPECT_EQ(read_text(planning_ / "ROADMAP.md"), "# Roadmap\n");
  ASSERT_TRUE(eventually([&] { return history().size() == 2; }, 20s));
  EXPECT_EQ(history()[0].first, "new-project");
  EXPECT_EQ(history()[1].first, "discuss-phase");
}

}  // namespace
}  // namespace qb::test::interop
