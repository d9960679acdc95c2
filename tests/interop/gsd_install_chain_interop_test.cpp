// A first install end to end: the packed fixture kit served over loopback
// HTTPS as the pinned release, installed for Claude into a private home by
// gsd_install through the command table, and the GSD chain then run on the
// real Claude Code against the fake model server with the kit it installed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/agents/agent_state.h"
#include "commands/agents/claude_stdin.h"
#include "commands/agents/engine_gate.h"
#include "commands/areas.h"
#include "commands/gsd/admission.h"
#include "commands/gsd/chain/chain_services.h"
#include "commands/gsd/chain/chain_step.h"
#include "commands/gsd/chain/db_stage_host.h"
#include "commands/gsd/chain/registry.h"
#include "commands/gsd/chain/stage_events.h"
#include "commands/gsd/confirm.h"
#include "commands/gsd/install.h"
#include "commands/gsd/kit_state.h"
#include "core/command/table.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "interop/interop.h"
#include "platform/confirm_dialog.h"
// clang-format off
#include "commands/gsd/router/router_env.h"
#include "commands/gsd/kit/kit_pack.h"
// clang-format on
#include "support/channel_shell.h"
#include "support/command_call.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::test::interop {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kProgressChannel = 5;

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

class GsdInstallChainInterop : public AgentCliTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(db_path_));
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) {
      return c.exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '" +
                    env_.project().string() + "')");
    }));
    pools_->install(db::kAppDbKey, pool_);
    gate_->engine_enabled.store(false);
    // As at start-up: one admission for the kit's changes and the chain.
    app_->put(pools_);
    app_->put(gate_);
    app_->put(agents_);
    app_->put(registry_);
    app_->put(admission_);
    app_->put(std::make_shared<gsd::GsdState>(admission_));
    app_->put(std::make_shared<gsd::ConfirmTokens>());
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

  // The packed kit served as this build's pinned release; gsd_install takes
  // it from the application state in place of the embedded one.
  void serve_kit() {
    kit_server_.emplace();
    trust_.emplace("SSL_CERT_FILE", kit_server_->cert());
    auto services = std::make_shared<gsd::InstallServices>(gsd::default_install_services());
    services->manifest = [pin = kit_server_->manifest()] { return pin; };
    app_->put(services);
  }

  // Confirms as the user does in the dialog, then installs for Claude. The
  // progress messages the command sent.
  std::vector<std::string> install_kit() {
    std::string token;
    {
      ScopedEnv answer(platform::kConfirmAnswerTestVariable, "confirm");
      auto confirmed =
          call("gsd_request_confirmation", R"({"action":"install","subject":"1.19.0"})");
      EXPECT_TRUE(confirmed.ok) << confirmed.json;
      auto value = boost::json::parse(confirmed.json);
      EXPECT_EQ(text_at(value, "/kind"), "confirmed") << confirmed.json;
      token = text_at(value, "/token");
    }
    auto installed =
        call("gsd_install", R"({"confirmToken":")" + token + R"(","onProgress":"__CHANNEL__:)" +
                                std::to_string(kProgressChannel) + R"("})");
    EXPECT_TRUE(installed.ok) << installed.json;
    EXPECT_EQ(installed.json, R"({"kind":"installed","version":"1.19.0"})");
    return shell_->messages(kProgressChannel);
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
                               {"ANTHROPIC_API_KEY", "sk-ant-test-key"}})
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

  // Allowing the stages' tools until the chain waits with that decision.
  bool waiting_for(std::uint64_t decision) {
    return eventually(
        [&] {
          return allowing([&] {
            gsd::ChainSnapshot s = snapshot();
            auto* w = std::get_if<gsd::chain_state::Waiting>(&s.state);
            return w && w->decision_id == decision;
          });
        },
        40s);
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
  // The shell records what commands send on their channels; the chain's
  // services read the same managed state.
  std::shared_ptr<ChannelShell> shell_ = std::make_shared<ChannelShell>();
  std::shared_ptr<ManagedState> app_{shell_, &shell_->managed};
  std::shared_ptr<agents::EngineGate> gate_ = std::make_shared<agents::EngineGate>();
  std::shared_ptr<agents::AgentState> agents_ = std::make_shared<agents::AgentState>();
  std::shared_ptr<gsd::GsdAdmission> admission_ = std::make_shared<gsd::GsdAdmission>();
  std::shared_ptr<gsd::ChainRegistry> registry_ = std::make_shared<gsd::ChainRegistry>(
      std::make_shared<gsd::DbStageHistoryStore>(pools_), admission_);
  cmd::CommandTable table_;
  // The account's Claude folder in the private home, where gsd_install puts
  // the kit for Claude.
  fs::path config_ = env_.root() / "home" / ".claude";
  std::optional<gsd::test::HttpsServer> kit_server_;
  std::optional<ScopedEnv> trust_;
  std::set<std::string> allowed_;
  std::mutex payloads_mutex_;
  std::vector<gsd::GsdStageEventPayload> payloads_;
  std::string traces_;
};

fake::Reply write_call(const fs::path& file, const std::string& content, const std::string& id) {
  return fake::Reply::call(
      "Write", R"({"file_path": ")" + file.string() + R"(", "content": ")" + content + R"("})", id);
}

TEST_F(GsdInstallChainInterop, AKitInstalledByGsdInstallRunsTheChainOnClaude) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  QB_REQUIRE_TEST_NODE(node, "node24");
  env_.use_node(node);
  serve_kit();
  const std::vector<std::string> progress = install_kit();
  EXPECT_EQ(progress, (std::vector<std::string>{
                          R"({"step":"downloading","state":"active"})",
                          R"({"step":"downloading","state":"done"})",
                          R"({"step":"verifying","state":"active"})",
                          R"({"step":"verifying","state":"done"})",
                          R"({"step":"licence","state":"active"})",
                          R"({"step":"licence","state":"done"})",
                          R"({"step":"installing","state":"active"})",
                          R"({"step":"installing","state":"done"})",
                      }));
  ASSERT_EQ(read_text(config_ / "gsd-core/VERSION"), "1.19.0\n");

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
  // The new-milestone stage runs on Claude with the installed kit's skill;
  // its files move the chain on to the first phase, which waits for the user.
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
  EXPECT_NE(calls.front().body.find("Written by the new-milestone stage."), std::string::npos)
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

}  // namespace
}  // namespace qb::test::interop
