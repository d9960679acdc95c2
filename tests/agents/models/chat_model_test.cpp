/*
 * Checks how the model for a chat turn is chosen, first as a plain function and then through the
 * chat_model_for_turn command. The table passes requests and inputs straight to decide_chat_model
 * and compares the whole reply as JSON. The command tests supply the same inputs from where the
 * command finds them: rejected models in the shared AgentState, tier preferences in a migrated
 * database. They also check the trace record and the refusal of malformed requests.
 */
#include "agents/models/chat_model.h"

#include <gtest/gtest.h>

#include "util/json/json.h"

namespace qb::agents {
namespace {

// The shortest valid request: no pin, no hold and no current model, so a row states just what it
// adds.
ChatModelTurnRequest turn(std::string agent, std::optional<ModelTier> tier) {
  return ChatModelTurnRequest{
      .project_id = "p1", .agent_id = std::move(agent), .tier = tier, .origin = "chat"};
}

// The rows fix the order of precedence. A pin that is not blank wins over strategy, rejected
// models and hold. Otherwise the strategy and tier pick a model, a rejected one is stepped past,
// and a hold may then keep the current model instead.
TEST(ChatModel, TheDecisionTable) {
  using T = ModelTier;
  using S = ModelStrategy;
  struct Case {
    std::string name;
    // A request without a tier that continues a conversation gets the explicit model "default" on
    // claude, with reason "reset". If "default" is itself rejected, or the agent is codex, which
    // has no such alias, the model is null and the reason "no-tier".
    ChatModelTurnRequest request;
    // Filled in braces as strategy, tier preferences and rejected models, in that order.
    ChatModelInputs inputs;
    std::string answer;  // the reply's JSON
  };
  // Takes the request by value and returns the changed copy, so a row can set extra fields inside
  // the initializer list.
  auto with = [](ChatModelTurnRequest r, auto change) {
    change(r);
    return r;
  };
  // Codex has no "cheap" entry on purpose. Under smart a cheap turn is raised to mid and finds
  // gpt-5.5-mini; under economy it stays cheap, finds nothing and answers "no-pref". The cursor
  // entry is present but does not fit that agent, which ends in the same reason.
  const TierPrefs prefs = {{"codex", {{"mid", "gpt-5.5-mini"}, {"top", "gpt-5.5"}}},
                           {"cursor", {{"mid", "not-composer"}}}};
  // Stepping goes to the nearest tier that is not rejected, and `rejected` keeps the first choice.
  // Top with opus and sonnet rejected gives haiku at tier cheap with rejected "opus", while cheap
  // with haiku rejected steps up to sonnet. When all three are rejected the model is null. Max
  // picks no model unless force_smart turns it into smart, where cheap runs as mid: that is why
  // the forced cheap row answers sonnet.
  const std::vector<Case> cases = {
      {"a pin wins, trimmed",
       with(turn("claude", T::Top), [](auto& r) { r.pin = "  opus-x "; }),
       {S::Economy, {}, {"opus"}},
       R"({"model":"opus-x","source":"pin","strategy":"economy","tier":null,"rejected":null,"wouldBe":null,"reason":"pin"})"},
      {"a pin of spaces is none",
       with(turn("claude", T::Top), [](auto& r) { r.pin = "   "; }),
       {S::Economy, {}, {}},
       R"({"model":"opus","source":"alias","strategy":"economy","tier":"top","rejected":null,"wouldBe":null,"reason":"alias"})"},
      {"reset",
       with(turn("claude", std::nullopt), [](auto& r) { r.continues_conversation = true; }),
       {S::Economy, {}, {}},
       R"({"model":"default","source":"cli_default","strategy":"economy","tier":null,"rejected":null,"wouldBe":null,"reason":"reset"})"},
      {"reset latched",
       with(turn("claude", std::nullopt), [](auto& r) { r.continues_conversation = true; }),
       {S::Economy, {}, {"default"}},
       R"({"model":null,"source":"cli_default","strategy":"economy","tier":null,"rejected":null,"wouldBe":null,"reason":"no-tier"})"},
      {"codex has no alias",
       with(turn("codex", std::nullopt), [](auto& r) { r.continues_conversation = true; }),
       {S::Economy, {}, {}},
       R"({"model":null,"source":"cli_default","strategy":"economy","tier":null,"rejected":null,"wouldBe":null,"reason":"no-tier"})"},
      {"max",
       turn("claude", T::Top),
       {S::Max, {}, {}},
       R"({"model":null,"source":"cli_default","strategy":"max","tier":null,"rejected":null,"wouldBe":null,"reason":"max"})"},
      {"max with forceSmart",
       with(turn("claude", T::Cheap), [](auto& r) { r.force_smart = true; }),
       {S::Max, {}, {}},
       R"({"model":"sonnet","source":"alias","strategy":"smart","tier":"mid","rejected":null,"wouldBe":null,"reason":"alias"})"},
      {"gemini routes itself",
       turn("gemini", T::Top),
       {S::Smart, {}, {}},
       R"({"model":null,"source":"cli_default","strategy":"smart","tier":null,"rejected":null,"wouldBe":null,"reason":"own-routing"})"},
      {"cheap under smart runs mid",
       turn("claude", T::Cheap),
       {S::Smart, {}, {}},
       R"({"model":"sonnet","source":"alias","strategy":"smart","tier":"mid","rejected":null,"wouldBe":null,"reason":"alias"})"},
      {"cheap under economy",
       turn("claude", T::Cheap),
       {S::Economy, {}, {}},
       R"({"model":"haiku","source":"alias","strategy":"economy","tier":"cheap","rejected":null,"wouldBe":null,"reason":"alias"})"},
      {"step down",
       turn("claude", T::Top),
       {S::Economy, {}, {"opus"}},
       R"({"model":"sonnet","source":"step_down","strategy":"economy","tier":"mid","rejected":"opus","wouldBe":null,"reason":"step-down"})"},
      {"step up",
       turn("claude", T::Cheap),
       {S::Economy, {}, {"haiku"}},
       R"({"model":"sonnet","source":"step_down","strategy":"economy","tier":"mid","rejected":"haiku","wouldBe":null,"reason":"step-up"})"},
      {"step past two",
       turn("claude", T::Top),
       {S::Economy, {}, {"opus", "sonnet"}},
       R"({"model":"haiku","source":"step_down","strategy":"economy","tier":"cheap","rejected":"opus","wouldBe":null,"reason":"step-down"})"},
      {"all latched",
       turn("claude", T::Mid),
       {S::EconomyAlloy, {}, {"opus", "sonnet", "haiku"}},
       R"({"model":null,"source":"step_down","strategy":"economy-alloy","tier":null,"rejected":"sonnet","wouldBe":null,"reason":"all-latched"})"},
      {"codex pref",
       turn("codex", T::Cheap),
       {S::Smart, prefs, {}},
       R"({"model":"gpt-5.5-mini","source":"pref","strategy":"smart","tier":"mid","rejected":null,"wouldBe":null,"reason":"pref"})"},
      {"codex without pref",
       turn("codex", T::Cheap),
       {S::Economy, prefs, {}},
       R"({"model":null,"source":"cli_default","strategy":"economy","tier":null,"rejected":null,"wouldBe":null,"reason":"no-pref"})"},
      {"cursor pref that does not fit",
       turn("cursor", T::Mid),
       {S::Economy, prefs, {}},
       R"({"model":null,"source":"cli_default","strategy":"economy","tier":null,"rejected":null,"wouldBe":null,"reason":"no-pref"})"},
      {"droid",
       turn("droid", T::Top),
       {S::Economy, prefs, {}},
       R"({"model":null,"source":"cli_default","strategy":"economy","tier":null,"rejected":null,"wouldBe":null,"reason":"no-smart-model"})"},
      {"held in the background",
       with(turn("claude", T::Top),
            [](auto& r) {
              // The current model is trimmed before use. The turn would have run on opus, so the
              // reply keeps sonnet and reports opus in wouldBe, with a null tier.
              r.current_model = " sonnet ";
              r.hold = TurnHold::Background;
            }),
       {S::Economy, {}, {}},
       R"({"model":"sonnet","source":"held","strategy":"economy","tier":null,"rejected":null,"wouldBe":"opus","reason":"held-background"})"},
      {"held but the same",
       with(turn("claude", T::Top),
            [](auto& r) {
              // The current model equals the choice, so there is nothing to hold back and the
              // ordinary alias reply stands, tier included.
              r.current_model = "opus";
              r.hold = TurnHold::Background;
            }),
       {S::Economy, {}, {}},
       R"({"model":"opus","source":"alias","strategy":"economy","tier":"top","rejected":null,"wouldBe":null,"reason":"alias"})"},
      {"held over no model",
       with(turn("claude", T::Top),
            [](auto& r) {
              // Max chooses no model, yet the hold still names the current one; wouldBe is null
              // because there was no choice to report.
              r.current_model = "sonnet";
              r.hold = TurnHold::Background;
            }),
       {S::Max, {}, {}},
       R"({"model":"sonnet","source":"held","strategy":"max","tier":null,"rejected":null,"wouldBe":null,"reason":"held-background"})"},
      {"a pin is never held",
       with(turn("claude", T::Top),
            [](auto& r) {
              // The pin differs from the current model and is used all the same, with no mention
              // of the hold in the reply.
              r.pin = "haiku";
              r.current_model = "sonnet";
              r.hold = TurnHold::Background;
            }),
       {S::Economy, {}, {}},
       R"({"model":"haiku","source":"pin","strategy":"economy","tier":null,"rejected":null,"wouldBe":null,"reason":"pin"})"},
  };
  // Comparing the serialized text also fixes the key order and the fields that must appear as
  // null.
  for (const auto& c : cases)
    EXPECT_EQ(json::to_string(decide_chat_model(c.request, c.inputs)), c.answer) << c.name;
}

}  // namespace
}  // namespace qb::agents

#include "commands/areas.h"
#include "core/command/table.h"
#include "db/migrate.h"
#include "db/pool_registry.h"
#include "support/command_call.h"
#include "support/log_capture.h"
#include "support/pool_sql.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::agents {
namespace {

// Covers what the command adds to the decision: decoding the request, reading the rejected models
// from the state, writing the trace and refusing bad fields.
TEST(ChatModelCommand, DecodesTheRequestAndRefusesAnOrigin) {
  rt::Runtime rt{2};
  cmd::CommandTable table;
  commands::register_agents_commands(table);
  auto shell = std::make_shared<test::TestShell>();
  auto state = std::make_shared<AgentState>();
  ASSERT_TRUE(shell->managed.put<AgentState>(state));
  // Rejections are kept by agent. With opus listed, a claude turn at tier top has to step down.
  state->rejected_models->by_agent["claude"] = {"opus", "gpt-x"};
  // The request is spliced in as raw JSON, so a test can send unknown values or leave out a field.
  auto call = [&](std::string request) {
    return test::call_command(table, shell, "chat_model_for_turn",
                              R"({"request":)" + request + "}");
  };
  // No stored project: the strategy reads as max, so forceSmart makes it smart.
  test::LogCapture log;
  // Max becomes smart through forceSmart, top stands for opus, opus is rejected, and the turn
  // steps down to sonnet at tier mid.
  auto a = call(
      R"({"projectId":"p","agentId":"claude","tier":"top","forceSmart":true,"origin":"send-back"})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(
      a.json,
      R"({"model":"sonnet","source":"step_down","strategy":"smart","tier":"mid","rejected":"opus","wouldBe":null,"reason":"step-down"})");
  // One trace record of the choice, its keys sorted, the kind in its trace form.
  const std::string traced = log.text();
  EXPECT_EQ(test::LogCapture::count(traced, R"("subtype":"chat-model-choice")"), 1u) << traced;
  // The trace holds both tiers: `tier` is the one asked for, top, and `effective_tier` the one
  // used, mid. The pattern stops after the subtype, so later fields are not fixed.
  EXPECT_EQ(
      test::LogCapture::count(
          traced,
          R"({"decision":"step-down","detail":{"agent":"claude","effective_tier":"mid","model":"sonnet","origin":"send-back","reason":"step-down","rejected":"opus","strategy":"smart","tier":"top","would_be":null},"project_id":"p","subtype":"chat-model-choice",)"),
      1u)
      << traced;
  auto bad = call(R"({"projectId":"p","agentId":"claude","origin":"router"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json,
            R"("quillbark:chat-model-origin: the origin router is not one of chat, send-back")");
  // An unknown tier, an unknown hold and a missing projectId are refused rather than defaulted.
  // Only the failure is checked, not its text.
  EXPECT_FALSE(call(R"({"projectId":"p","agentId":"claude","tier":"huge","origin":"chat"})").ok);
  EXPECT_FALSE(
      call(R"({"projectId":"p","agentId":"claude","hold":"foreground","origin":"chat"})").ok);
  EXPECT_FALSE(call(R"({"agentId":"claude","origin":"chat"})").ok);
}

// The command reads the same tier preferences a role turn runs on: the
// account's map under the project's.
TEST(ChatModelCommand, TheStoredTierPreferencesChooseTheModel) {
  // Declared first so that the directory is removed last, after the pool and its holders have
  // gone.
  test::TempDir dir;
  const auto path = dir / "quillbark.db";
  // The tables must exist before the inserts below, so the migration runs before the pool is
  // opened.
  ASSERT_TRUE(db::migrate_database(path));
  rt::Runtime rt{2};
  db::PoolHandle pool{db::PoolOptions{.path = path, .max_connections = 2}};
  auto registry = std::make_shared<db::PoolRegistry>();
  // The command finds the database through the registry in the shell's managed state, under this
  // key.
  registry->install(db::kAppDbKey, pool);
  auto shell = std::make_shared<test::TestShell>();
  ASSERT_TRUE(shell->managed.put(registry));
  ASSERT_TRUE(shell->managed.put<AgentState>(std::make_shared<AgentState>()));
  test::pool_exec(pool, "INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/tmp/x')");
  // The account's map has mid and top, while the project's map below has mid alone. The two
  // overlap in one tier, which lets the calls tell a merge by tier from a replacement of the whole
  // map.
  test::pool_exec(
      pool,
      R"(INSERT INTO tweaks (key, value) VALUES ('modelTierPrefs', '{"codex":{"mid":"gpt-5.4","top":"gpt-5.5"}}'))");
  test::pool_exec(
      pool,
      R"(INSERT INTO project_state (project_id, model_tier_prefs_json) VALUES ('p1', '{"codex":{"mid":"gpt-5.5-mini"}}'))");
  cmd::CommandTable table;
  commands::register_agents_commands(table);
  // forceSmart is sent each time, so the strategy is smart and a preference can be used.
  auto call = [&](std::string_view tier) {
    return test::call_command(
        table, shell, "chat_model_for_turn",
        R"({"request":{"projectId":"p1","agentId":"codex","tier":")" + std::string(tier) +
            R"(","forceSmart":true,"origin":"chat"}})");
  };
  // Cheap is raised to mid under smart. Both maps have a mid, and the project's gpt-5.5-mini wins
  // over the account's gpt-5.4.
  auto cheap = call("cheap");
  ASSERT_TRUE(cheap.ok) << cheap.json;
  EXPECT_EQ(
      cheap.json,
      R"({"model":"gpt-5.5-mini","source":"pref","strategy":"smart","tier":"mid","rejected":null,"wouldBe":null,"reason":"pref"})");
  // The project's map has no top, so the account's gpt-5.5 shows through.
  auto top = call("top");
  ASSERT_TRUE(top.ok) << top.json;
  EXPECT_EQ(
      top.json,
      R"({"model":"gpt-5.5","source":"pref","strategy":"smart","tier":"top","rejected":null,"wouldBe":null,"reason":"pref"})");
}

}  // namespace
}  // namespace qb::agents
