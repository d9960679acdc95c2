/*
 * These tests follow the choice of agent and model for a turn, from the stored inputs to the final
 * checks. Tier prefs, the quality tier and the preferred model are read from a migrated database,
 * with fallbacks when the data is malformed or the pool is absent. choose_turn_agent_and_model
 * then weighs pins, prefs, the board card's tier and the alloy hint, using a probe that tells
 * which agent programs are installed. The last tests compare a pinned model with the Codex cache
 * at a fixed time and check the latch that remembers rejected models.
 */
#include "agents/models/turn_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/migrate.h"
#include "db/pool_registry.h"
#include "support/log_capture.h"
#include "support/pool_sql.h"
#include "support/temp_dir.h"
#include "util/env/env.h"
#include "util/rt/runtime.h"

namespace qb::agents {
namespace {

using std::chrono::system_clock;

// The merge works tier by tier, not agent by agent: the project replaces codex "mid" with gpt-c,
// while codex "top" and the claude entry survive from the account.
TEST(TierPrefs, TheProjectsModelWinsPerAgentAndTierAndAMalformedMapIsEmpty) {
  auto account =
      parse_tier_prefs(R"({"codex":{"top":"gpt-a","mid":"gpt-b"},"claude":{"cheap":"haiku"}})");
  auto project = parse_tier_prefs(R"({"codex":{"mid":"gpt-c"}})");
  TierPrefs merged = merge_tier_prefs(account, project);
  EXPECT_EQ(merged["codex"], (std::map<std::string, std::string, std::less<>>{{"top", "gpt-a"},
                                                               {"mid", "gpt-c"}}));
  EXPECT_EQ(merged["claude"], (std::map<std::string, std::string, std::less<>>{{"cheap", "haiku"}}));
  // Two results are accepted for bad input: an empty map, or an agent entry with no tiers in it.
  // The second allows for the last text, where the agent's value is a string instead of an object.
  for (std::string_view bad : {"", "null", "[]", "{bad", R"({"codex":"gpt-a"})"})
    EXPECT_TRUE(parse_tier_prefs(bad).empty() || parse_tier_prefs(bad).begin()->second.empty())
        << bad;
}

// Member order matters here: path_ is built from dir_ and pool_ from path_, so the directory has
// to come first. Destruction runs the other way, which drops the fixture's pool handle before the
// runtime and the directory go.
class TierPrefsRead : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(path_));
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(state_->put(registry_));
    // Only the projects row is created here. A test that needs a project_state row has to insert
    // it.
    test::pool_exec(pool_, "INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/tmp/x')");
  }
  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 2}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
};

TEST_F(TierPrefsRead, AccountAndProjectMapsMergeAndAMalformedColumnLogsNothing) {
  test::pool_exec(
      pool_,
      R"(INSERT INTO tweaks (key, value) VALUES ('modelTierPrefs', '{"codex":{"top":"gpt-a","mid":"gpt-b"}}'))");
  test::pool_exec(
      pool_,
      R"(INSERT INTO project_state (project_id, model_tier_prefs_json) VALUES ('p1', '{"codex":{"mid":"gpt-c"}}'))");
  TierPrefs prefs = rt::block_on(fetch_tier_prefs_for_turn(state_, "p1"));
  EXPECT_EQ(prefs["codex"]["top"], "gpt-a");
  EXPECT_EQ(prefs["codex"]["mid"], "gpt-c");

  // With the project's map unreadable, "mid" falls back from gpt-c to the account's gpt-b, and the
  // bad column is not logged as a failed read.
  test::pool_exec(pool_, "UPDATE project_state SET model_tier_prefs_json = '{bad'");
  {
    test::LogCapture logs;
    prefs = rt::block_on(fetch_tier_prefs_for_turn(state_, "p1"));
    EXPECT_EQ(prefs["codex"]["mid"], "gpt-b");
    EXPECT_EQ(logs.text().find("fetch_tier_prefs_for_turn"), std::string::npos);
  }
  test::LogCapture logs;
  // A state without a pool registry makes the read itself fail. That is logged, and the turn goes
  // on with empty prefs.
  auto bare = std::make_shared<ManagedState>();
  EXPECT_TRUE(rt::block_on(fetch_tier_prefs_for_turn(bare, "p1")).empty());
  EXPECT_NE(logs.text().find("fetch_tier_prefs_for_turn: read failed — defaulting to empty prefs"),
            std::string::npos);
}

// resolve_turn_quality_tier returns the tier and also stores it in the agent state, where
// effective_quality_tier finds it without a database read.
TEST_F(TierPrefsRead, TheActivePhasesValidQualityTierOverridesTheProjectsAndIsStored) {
  auto agents = std::make_shared<AgentState>();
  // A tier counts when its phase is active and its spelling is exact: "max" on the finished phase
  // is passed over, and "Max" is not recognised. A missing or invalid tier, or a board that is not
  // JSON, leaves the project's own tier, here "standard".
  struct Case {
    std::string board;
    std::string want;
  } cases[] = {
      {R"([{"state":"done","qualityTier":"max"},{"state":"active","qualityTier":"draft"}])",
       "draft"},
      {R"([{"state":"active","qualityTier":"Max"}])", "standard"},
      {R"([{"state":"active"}])", "standard"},
      {"not json", "standard"},
  };
  for (const auto& c : cases) {
    // The board text is placed between single quotes in the SQL, so a case must not contain one.
    test::pool_exec(pool_, "UPDATE projects SET course_phases_json = '" + c.board + "'");
    EXPECT_EQ(rt::block_on(resolve_turn_quality_tier(state_, agents, "p1")), c.want) << c.board;
    EXPECT_EQ(effective_quality_tier(*agents, "p1"), c.want);
  }
  test::pool_exec(pool_, "UPDATE projects SET quality_tier = 'max', course_phases_json = '[]'");
  EXPECT_EQ(rt::block_on(resolve_turn_quality_tier(state_, agents, "p1")), "max");
  // Without a pool the answer is "standard", even though the project's column now says "max".
  EXPECT_EQ(rt::block_on(resolve_turn_quality_tier(std::make_shared<ManagedState>(), agents, "p1")),
            "standard");
}

TEST_F(TierPrefsRead, ThePreferredModelReadsNullAsNone) {
  // The star unwraps the outcome of the read; what remains is the optional model, which is empty
  // for a NULL column.
  EXPECT_EQ(*rt::block_on(fetch_preferred_model(state_, "p1")), std::nullopt);
  test::pool_exec(pool_, "UPDATE projects SET preferred_model = 'claude-x-1'");
  EXPECT_EQ(*rt::block_on(fetch_preferred_model(state_, "p1")), "claude-x-1");
}

// Builds a turn with no pin, prefs or board. The card key has to match the id that board_with
// writes, or the card's tier and hint would not be found.
TurnChoiceInputs inputs(ModelStrategy strategy, std::string seat_agent = "claude") {
  TurnChoiceInputs in;
  in.seat_agent = std::move(seat_agent);
  in.seat_key = "coder";
  in.role_config = "{}";
  in.strategy = strategy;
  in.card_key = "C-1";
  return in;
}

// The argument is pasted in after a comma, so it must be one or more complete JSON members,
// without the outer braces.
std::string board_with(std::string_view card_members) {
  return std::string(R"([{"id":"p","state":"active","cards":[{"id":"C-1","role":"coder",)") +
         std::string(card_members) + "}]}]";
}

const AgentProgramProbe kNothingInstalled = [](std::string_view) { return false; };

// The strongest source is disabled at each stage so that the next one shows: the pin, then the top
// pref, then the preferred model. A model that does not suit the agent is skipped, not passed on,
// so a gemini preference on a claude seat ends with no model.
TEST(TurnChoice, APinBeatsTheTopPrefWhichBeatsThePreferredModelUnderMax) {
  TurnChoiceInputs in = inputs(ModelStrategy::Max);
  in.tier_prefs = parse_tier_prefs(R"({"claude":{"top":"claude-top-1"}})");
  in.preferred_model = "claude-pref-1";
  in.role_config = R"({"coder":{"model":"claude-pin-1"}})";
  EXPECT_EQ(choose_turn_agent_and_model(in, kNothingInstalled),
            (TurnAgentChoice{"claude", "claude-pin-1", ModelSource::SeatPin}));
  in.role_config = R"({"coder":{"model":"gemini-2"}})";  // a pin that does not suit the agent
  EXPECT_EQ(choose_turn_agent_and_model(in, kNothingInstalled),
            (TurnAgentChoice{"claude", "claude-top-1", ModelSource::TierPrefs}));
  in.tier_prefs.clear();
  EXPECT_EQ(choose_turn_agent_and_model(in, kNothingInstalled),
            (TurnAgentChoice{"claude", "claude-pref-1", ModelSource::PreferredModel}));
  in.preferred_model = "gemini-2.5-pro";
  EXPECT_EQ(choose_turn_agent_and_model(in, kNothingInstalled),
            (TurnAgentChoice{"claude", std::nullopt, ModelSource::None}));
}

// Smart and SmartAlloy raise a coder's cheap card one tier to mid, which is sonnet on claude;
// Smart does so for a reviewer too, but leaves a tester on haiku. Economy takes the tier as
// written. Tier names are matched by exact case, so "Top" yields no model and source None.
TEST(TurnChoice, UnderSmartACodersCheapCardRunsOnMidAndATestersOnCheap) {
  struct Case {
    ModelStrategy strategy;
    RoleId role;
    std::string tier;
    std::optional<std::string> want;
  } cases[] = {
      {ModelStrategy::Smart, RoleId::coder(), "cheap", "sonnet"},
      {ModelStrategy::Smart, RoleId::tester(), "cheap", "haiku"},
      {ModelStrategy::Smart, RoleId::reviewer(), "cheap", "sonnet"},
      {ModelStrategy::Economy, RoleId::coder(), "cheap", "haiku"},
      {ModelStrategy::SmartAlloy, RoleId::coder(), "cheap", "sonnet"},
      {ModelStrategy::Economy, RoleId::coder(), "top", "opus"},
      {ModelStrategy::Smart, RoleId::coder(), "Top", std::nullopt},
  };
  for (const auto& c : cases) {
    TurnChoiceInputs in = inputs(c.strategy);
    in.role = c.role;
    in.board_text = board_with(R"("modelTier":")" + c.tier + "\"");
    TurnAgentChoice got = choose_turn_agent_and_model(in, kNothingInstalled);
    EXPECT_EQ(got.model, c.want) << to_string(c.role) << " " << c.tier;
    EXPECT_EQ(got.source, c.want ? ModelSource::Strategy : ModelSource::None);
  }
  // The tier prefs' model for the raised tier, when it suits the agent.
  TurnChoiceInputs in = inputs(ModelStrategy::Smart, "codex");
  in.board_text = board_with(R"("modelTier":"cheap")");
  // Both tiers have a model here, so getting gpt-mid proves that the tier is raised before the
  // prefs are looked up.
  in.tier_prefs = parse_tier_prefs(R"({"codex":{"mid":"gpt-mid","cheap":"gpt-cheap"}})");
  EXPECT_EQ(choose_turn_agent_and_model(in, kNothingInstalled).model, "gpt-mid");
  in.tier_prefs = parse_tier_prefs(R"({"codex":{"mid":"claude-mid"}})");  // not a Codex id
  EXPECT_EQ(choose_turn_agent_and_model(in, kNothingInstalled).model, std::nullopt);
}

// The same pin is accepted or dropped depending on the seat's provider: "glm-4.7" holds under glm
// but not under kimi. Without a provider id a model is not valid for a compatible endpoint.
TEST(TurnChoice, ACompatibleEndpointTakesOnlyModelsItsProviderLists) {
  TurnChoiceInputs in = inputs(ModelStrategy::Max, "anthropic-compat");
  in.role_config = R"({"coder":{"model":"glm-4.7"}})";
  in.seat_provider_id = "glm";
  EXPECT_EQ(choose_turn_agent_and_model(in, kNothingInstalled).source, ModelSource::SeatPin);
  in.seat_provider_id = "kimi";
  EXPECT_EQ(choose_turn_agent_and_model(in, kNothingInstalled).source, ModelSource::None);
  in.seat_provider_id.reset();
  EXPECT_FALSE(model_valid_for_seat("openai-compat", std::nullopt, "grok-4.3"));
}

TEST(TurnChoice, TheAlloyHintSwitchesAFreshWritersTurnToAnInstalledAgent) {
  TurnChoiceInputs in = inputs(ModelStrategy::SmartAlloy);
  in.board_text = board_with(R"("modelTier":"top","providerHint":"copilot")");
  std::vector<std::string> asked;
  // The probe records the agents it is asked about, so the test can tell when the check for an
  // installed program was made, and for whom.
  AgentProgramProbe installed = [&](std::string_view agent) {
    asked.emplace_back(agent);
    return true;
  };
  EXPECT_EQ(choose_turn_agent_and_model(in, installed),
            (TurnAgentChoice{"copilot", std::nullopt, ModelSource::AlloyHint}));
  // Just the hinted agent is probed, and once; the seat's own agent is taken without asking.
  EXPECT_EQ(asked, std::vector<std::string>{"copilot"});
  // Not installed, resumed, a plain strategy, or an unknown hint: the seat's choice.
  EXPECT_EQ(choose_turn_agent_and_model(in, kNothingInstalled),
            (TurnAgentChoice{"claude", "opus", ModelSource::Strategy}));
  TurnChoiceInputs resumed = in;
  // A turn with a resume id keeps the seat's agent, even though the hinted one is installed.
  resumed.resume_id = "sid-1";
  EXPECT_EQ(choose_turn_agent_and_model(resumed, installed).agent_id, "claude");
  TurnChoiceInputs plain = in;
  plain.strategy = ModelStrategy::Smart;
  EXPECT_EQ(choose_turn_agent_and_model(plain, installed).agent_id, "claude");
  TurnChoiceInputs unknown = in;
  // The capital letter makes this hint unknown, since agent names are matched exactly.
  unknown.board_text = board_with(R"("providerHint":"Copilot")");
  EXPECT_EQ(choose_turn_agent_and_model(unknown, installed).agent_id, "claude");
  // The hinted agent gets its own strategy model.
  TurnChoiceInputs to_codex = in;
  to_codex.board_text = board_with(R"("modelTier":"mid","providerHint":"codex")");
  to_codex.tier_prefs = parse_tier_prefs(R"({"codex":{"mid":"gpt-5.5"}})");
  // The model comes from codex's own "mid" pref and not from the claude seat. The source is still
  // AlloyHint, because the hint decided the agent.
  EXPECT_EQ(choose_turn_agent_and_model(to_codex, installed),
            (TurnAgentChoice{"codex", "gpt-5.5", ModelSource::AlloyHint}));

  // A read-only role never moves to an agent that cannot hold it.
  in.role = RoleId::reviewer();
  // Earlier calls have filled the list, so it is cleared first. That it stays empty shows that the
  // role rules the hint out before the probe is asked.
  asked.clear();
  test::LogCapture logs;
  EXPECT_EQ(choose_turn_agent_and_model(in, installed).agent_id, "claude");
  EXPECT_TRUE(asked.empty());
  EXPECT_NE(logs.text().find("alloy hint skipped: that agent cannot hold a read-only role"),
            std::string::npos);
}

class StalePin : public ::testing::Test {
 protected:
  // The slugs argument holds complete row objects, not bare names, and an empty one writes an
  // empty model list.
  void write_cache(std::string_view fetched_at, std::string_view slugs) {
    std::ofstream(dir_ / "models_cache.json")
        << R"({"fetched_at":")" << fetched_at << R"(","etag":"e","client_version":"1","models":[)"
        << slugs << "]}";
  }
  test::TempDir dir_;
  // Points the Codex lookup at the temporary directory. As it is declared after dir_, the override
  // ends before the directory is removed.
  env::ScopedOverride home_{"CODEX_HOME", dir_.path().string()};
  system_clock::time_point now_ = std::chrono::sys_days(std::chrono::year{2026} / 12 / 19);
};

// NotListed needs a fresh cache that lacks the model. Against the fixed date of 19 December 2026,
// a stamp from 9 December is 10 days old and fresh, and 19 November is exactly 30 days and still
// fresh. A stamp that cannot be parsed counts as stale, not as unreadable.
TEST_F(StalePin, OnlyAFreshCodexCacheThatLacksTheModelRefusesIt) {
  const std::string rows = R"({"slug":"gpt-5.5","visibility":"list"})";
  struct Case {
    std::string fetched_at;
    std::string model;
    PinStatus want;
  } cases[] = {
      {"2026-12-09T00:00:00Z", "gpt-old", PinStatus::NotListed},  // 10 days
      {"2026-12-09T00:00:00Z", "gpt-5.5", PinStatus::Listed},
      {"2026-11-09T00:00:00Z", "gpt-old", PinStatus::CatalogStale},    // 40 days
      {"2026-11-19T00:00:00+00:00", "gpt-old", PinStatus::NotListed},  // exactly 30 days
      {"2027-01-01T00:00:00Z", "gpt-old", PinStatus::NotListed},       // future counts fresh
      {"yesterday", "gpt-old", PinStatus::CatalogStale},
  };
  for (const auto& c : cases) {
    write_cache(c.fetched_at, rows);
    EXPECT_EQ(stale_model_pin_status("codex", c.model, now_), c.want) << c.fetched_at;
  }
  // A cache that lists no models has the same status as a missing file, so an empty list is not
  // taken as proof that the pin is gone.
  write_cache("2026-12-09T00:00:00Z", "");
  EXPECT_EQ(stale_model_pin_status("codex", "gpt-old", now_), PinStatus::CatalogUnreadable);
  std::filesystem::remove(dir_ / "models_cache.json");
  EXPECT_EQ(stale_model_pin_status("codex", "gpt-old", now_), PinStatus::CatalogUnreadable);
  // The two agents without a Codex cache get different statuses: cursor is NotChecked, while
  // claude has NoCatalog.
  EXPECT_EQ(stale_model_pin_status("cursor", "composer-1", now_), PinStatus::NotChecked);
  EXPECT_EQ(stale_model_pin_status("claude", "opus", now_), PinStatus::NoCatalog);
  EXPECT_EQ(stale_pin_refusal("gpt-old", "codex", "coder:main"),
            "The model \"gpt-old\" pinned for agent \"codex\" (seat \"coder:main\") is no longer "
            "reported by the installed CLI's own catalog. Pick a current model for this seat.");
}

// A latch covers one pair of agent and model: the same model stays usable on another agent, and so
// do other models on the same agent.
TEST(RejectedModelLatch, HoldsWhatWasLatchedPerAgent) {
  AgentState state;
  latch_rejected_model(state, "codex", "gpt-x");
  EXPECT_TRUE(rejected_model_latched(state, "codex", "gpt-x"));
  EXPECT_FALSE(rejected_model_latched(state, "claude", "gpt-x"));
  EXPECT_FALSE(rejected_model_latched(state, "codex", "gpt-y"));
}

}  // namespace
}  // namespace qb::agents
