#pragma once
// The GSD chain on the real Claude Code against the fake model server: a
// private home and data folder, a project that is a git repository, the
// application's managed state as start-up registers it (one admission for
// the kit's changes and the chain), the command table, and the means to
// follow a chain (answering Claude's permission requests, the stage events,
// the history rows).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agents/agent_state.h"
#include "agents/claude_stdin.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "core/engine/engine_gate.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "gsd/admission.h"
#include "gsd/chain/chain_services.h"
#include "gsd/chain/chain_session_observer.h"
#include "gsd/chain/chain_step.h"
#include "gsd/chain/db_stage_host.h"
#include "gsd/chain/registry.h"
#include "gsd/chain/stage_events.h"
#include "gsd/confirm.h"
#include "gsd/install.h"
#include "gsd/kit/child_run.h"
#include "gsd/kit/kit_pack.h"
#include "gsd/kit_state.h"
#include "history/checkpoint/checkpoint_git.h"
#include "history/checkpoint/records.h"
#include "interop/interop.h"
#include "interop/session_sandbox.h"
#include "platform/confirm_dialog.h"
// clang-format off
#include "gsd/router/router_env.h"
// clang-format on
#include "support/channel_shell.h"
#include "support/command_call.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/program.h"
#include "support/scoped_env.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::test::interop {

namespace fs = std::filesystem;

// The model's answer that writes `content` into `file` with Claude's Write tool.
inline fake::Reply write_call(const fs::path& file, const std::string& content,
                              const std::string& id) {
  return fake::Reply::call(
      "Write", R"({"file_path": ")" + file.string() + R"(", "content": ")" + content + R"("})", id);
}

class GsdChainFixture : public AgentCliTest {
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
    ASSERT_TRUE(gsd::register_chain_registry(*app_, registry_));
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

  // A stage still running when a test ends is stopped, and its session gone,
  // before the state it uses goes away.
  void TearDown() override {
    (void)call("gsd_chain_stop", R"({"projectId":"p1"})");
    EXPECT_TRUE(eventually([&] { return agents_->sessions->ids().empty(); }, 10s))
        << live_sessions_text() << events_text();
  }

  // Claude Code on the pinned test Node, the fixture kit installed by its own installer.
  void claude_with_kit() {
    QB_REQUIRE_AGENT_CLI(program, "claude");
    QB_REQUIRE_TEST_NODE(node, "node24");
    env_.use_node(node);
    auto installed = gsd::run_kit_installer(node, env_.kit(), {"--claude", "--global"}, config_);
    ASSERT_TRUE(installed) << installed.error().message();
    use_claude(program);
  }

  // Claude Code on the pinned test Node, the kit installed for Claude by
  // gsd_install as a first install: the packed fixture kit served over
  // loopback HTTPS as this build's pinned release (taken from the
  // application state in place of the embedded one), confirmed as the user
  // does in the dialog, with its progress on the command's channel.
  void claude_with_installed_kit() {
    QB_REQUIRE_AGENT_CLI(program, "claude");
    QB_REQUIRE_TEST_NODE(node, "node24");
    env_.use_node(node);
    gsd::test::HttpsServer kit_server;
    ScopedEnv trust("SSL_CERT_FILE", kit_server.cert());
    auto services = std::make_shared<gsd::InstallServices>(gsd::default_install_services());
    services->manifest = [pin = kit_server.manifest()] { return pin; };
    app_->put(services);
    std::string token;
    {
      ScopedEnv answer(platform::kConfirmAnswerTestVariable, "confirm");
      auto confirmed =
          call("gsd_request_confirmation", R"({"action":"install","subject":"1.19.0"})");
      ASSERT_TRUE(confirmed.ok) << confirmed.json;
      auto value = boost::json::parse(confirmed.json);
      ASSERT_EQ(text_at(value, "/kind"), "confirmed") << confirmed.json;
      token = text_at(value, "/token");
    }
    constexpr std::uint64_t kProgress = 5;
    auto installed =
        call("gsd_install", R"({"confirmToken":")" + token + R"(","onProgress":"__CHANNEL__:)" +
                                std::to_string(kProgress) + R"("})");
    ASSERT_TRUE(installed.ok) << installed.json;
    ASSERT_EQ(installed.json, R"({"kind":"installed","version":"1.19.0"})");
    EXPECT_EQ(shell_->messages(kProgress), (std::vector<std::string>{
                                               R"({"step":"downloading","state":"active"})",
                                               R"({"step":"downloading","state":"done"})",
                                               R"({"step":"verifying","state":"active"})",
                                               R"({"step":"verifying","state":"done"})",
                                               R"({"step":"licence","state":"active"})",
                                               R"({"step":"licence","state":"done"})",
                                               R"({"step":"installing","state":"active"})",
                                               R"({"step":"installing","state":"done"})",
                                           }));
    ASSERT_EQ(read_file(config_ / "gsd-core/VERSION"), "1.19.0\n");
    use_claude(program);
  }

  // The state of each of the project's turn records, oldest first.
  std::vector<time_machine::RecordState> turn_states() {
    std::vector<time_machine::RecordState> states;
    auto root = time_machine::checkpoint_root_dir();
    if (!root) return states;
    for (std::uint64_t seq = 1;; ++seq) {
      auto turn = time_machine::read_turn_record(*root, "p1", seq);
      if (!turn || !*turn) return states;
      states.push_back((*turn)->state);
    }
  }

  // Whether a request to the model carried that text.
  bool model_was_given(std::string_view text) {
    for (const auto& request : server_.model_requests())
      if (request.body.find(text) != std::string::npos) return true;
    return false;
  }

  // Each stage's events went out with a rising sequence number.
  void expect_rising_seqs(const std::vector<std::string>& stages) {
    const auto seqs = seqs_by_stage();
    for (const auto& stage : stages) {
      ASSERT_TRUE(seqs.contains(stage)) << stage;
      const auto& list = seqs.at(stage);
      EXPECT_FALSE(list.empty()) << stage;
      for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1], list[i]) << stage;
    }
  }

  void use_claude(const fs::path& program) {
    SandboxEnv env = claude_sandbox_env(config_, server_.base_url());
    // The autonomous level runs Claude with its checks off, which it allows
    // as root only in a sandbox.
    env.emplace_back("IS_SANDBOX", "1");
    launch_in_sandbox(agents_->sessions->hooks.launch, sandbox_, program, std::move(env));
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

  // Allows the stages' requests until the chain neither runs nor checks.
  bool comes_to_rest() {
    return eventually(
        [&] {
          return allowing([&] {
            auto s = snapshot();
            return !std::holds_alternative<gsd::chain_state::Running>(s.state) &&
                   !std::holds_alternative<gsd::chain_state::Checking>(s.state);
          });
        },
        40s);
  }

  std::string live_sessions_text() {
    std::string out = "\nlive sessions:";
    for (const auto& id : agents_->sessions->ids())
      if (auto e = agents_->sessions->find(id))
        out += " " + id + (e->busy->load() ? " busy" : "") + (e->turn_ended ? " ended" : "");
    gsd::with_chain_record(*registry_, "p1", [&](gsd::ChainRecord& r) {
      if (r.current_stage && r.current_stage->marks.session_kept) out += " (stage session kept)";
    });
    return out;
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
  // The account's Claude folder in the private home.
  fs::path config_ = env_.root() / "home" / ".claude";
  std::set<std::string> allowed_;
  std::mutex payloads_mutex_;
  std::vector<gsd::GsdStageEventPayload> payloads_;
  std::string traces_;
};

}  // namespace qb::test::interop
