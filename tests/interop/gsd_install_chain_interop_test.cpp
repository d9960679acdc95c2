// A first install end to end: the packed fixture kit served over loopback
// HTTPS as the pinned release, installed for Claude into a private home by
// gsd_install through the command table, and the GSD chain then run on the
// real Claude Code against the fake model server with the kit it installed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/gsd/install.h"
#include "commands/gsd/kit/kit_pack.h"
#include "interop/gsd_chain_fixture.h"
#include "platform/confirm_dialog.h"
#include "support/scoped_env.h"

namespace qb::test::interop {
namespace {

constexpr std::uint64_t kProgressChannel = 5;

class GsdInstallChainInterop : public GsdChainFixture {
 protected:
  // Claude Code and the test Node present, the kit installed for Claude by
  // gsd_install, confirmed as the user does in the dialog, with its progress
  // on the command's channel.
  void install_for_claude() {
    QB_REQUIRE_AGENT_CLI(program, "claude");
    QB_REQUIRE_TEST_NODE(node, "node24");
    env_.use_node(node);
    // The packed kit served over loopback HTTPS as this build's pinned
    // release: gsd_install takes it from the application state in place of
    // the embedded one.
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
    auto installed =
        call("gsd_install", R"({"confirmToken":")" + token + R"(","onProgress":"__CHANNEL__:)" +
                                std::to_string(kProgressChannel) + R"("})");
    ASSERT_TRUE(installed.ok) << installed.json;
    ASSERT_EQ(installed.json, R"({"kind":"installed","version":"1.19.0"})");
    EXPECT_EQ(shell_->messages(kProgressChannel), (std::vector<std::string>{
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
  }

  // Whether a request to the model carried that text.
  bool model_was_given(std::string_view text) {
    for (const auto& request : server_.model_requests())
      if (request.body.find(text) != std::string::npos) return true;
    return false;
  }

  // Allowing the stages' tools until the chain leaves running.
  bool stage_ended() {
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
};

TEST_F(GsdInstallChainInterop, ACheckedProjectRunsOnTheInstalledKit) {
  install_for_claude();
  if (IsSkipped() || HasFatalFailure()) return;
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
  ASSERT_TRUE(stage_ended()) << events_text();
  ASSERT_TRUE(eventually([&] { return history().size() == 2; }, 20s));
  EXPECT_EQ(history()[1].first, "discuss-phase");
  expect_rising_seqs({first_stage, second_stage});
}

// The start path: new-project runs on Claude from the installed kit, asks its
// question, gets the user's description in the same session and writes the
// project's plan; run next starts the first phase.
TEST_F(GsdInstallChainInterop, AStartedProjectRunsOnTheInstalledKit) {
  install_for_claude();
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path planning = env_.project() / ".planning";
  server_.enqueue(write_call(planning / "PROJECT.md", R"(# Snake\n)", "toolu_gsd_project"));
  server_.enqueue(fake::Reply::say("What kind of game would you like to make?"));
  server_.enqueue(write_call(planning / "ROADMAP.md", R"(# Roadmap\n\n## Phase 1: Snake\n)",
                             "toolu_gsd_roadmap"));
  server_.enqueue(
      write_call(planning / "STATE.md", R"(# State\n\nmilestone: v1.0\n)", "toolu_gsd_state"));
  server_.enqueue(fake::Reply::say("The project is set up."));
  server_.enqueue(fake::Reply::say("Let us discuss phase 1."));

  auto started = call("gsd_chain_start_project",
                      R"({"projectId":"p1","description":"A snake game for two players"})");
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_NE(started.json.find(R"("origin":"start")"), std::string::npos) << started.json;
  ASSERT_TRUE(waiting_for(1)) << events_text();
  gsd::ChainSnapshot waiting = snapshot();
  EXPECT_EQ(std::get<gsd::chain_state::Waiting>(waiting.state).command, "/gsd-discuss-phase 1");
  ASSERT_TRUE(waiting.current_stage);
  EXPECT_EQ(waiting.current_stage->meta.verb, "new-project");
  EXPECT_EQ(waiting.current_stage->origin, gsd::StageOrigin::Start);
  EXPECT_EQ(waiting.current_stage->outcome, gsd::StageOutcome{gsd::outcome::Finished{}});
  EXPECT_TRUE(model_was_given("Written by the new-project stage."));
  EXPECT_TRUE(model_was_given("A snake game for two players"));
  EXPECT_EQ(read_text(planning / "PROJECT.md"), "# Snake\n");
  EXPECT_EQ(read_text(planning / "STATE.md"), "# State\n\nmilestone: v1.0\n");
  const std::string first_stage = waiting.current_stage->stage_id;

  auto ran = call("gsd_chain_run_next", R"({"projectId":"p1","decisionId":1})");
  ASSERT_TRUE(ran.ok) << ran.json;
  gsd::ChainSnapshot next = snapshot();
  ASSERT_TRUE(next.current_stage);
  EXPECT_NE(next.current_stage->stage_id, first_stage);
  EXPECT_EQ(next.current_stage->meta.verb, "discuss-phase");
  const std::string second_stage = next.current_stage->stage_id;
  ASSERT_TRUE(stage_ended()) << events_text();
  ASSERT_TRUE(eventually([&] { return history().size() == 2; }, 20s)) << events_text();
  EXPECT_EQ(history()[0].first, "new-project");
  EXPECT_EQ(history()[1].first, "discuss-phase");
  expect_rising_seqs({first_stage, second_stage});
}

}  // namespace
}  // namespace qb::test::interop
