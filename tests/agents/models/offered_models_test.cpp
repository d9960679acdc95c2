/*
 * These tests check the list of models offered for an agent: a built-in curated floor, extra
 * models discovered in the Codex CLI's cache file, and a verdict on the pinned model. The fixture
 * gives the code a temporary home directory and a fixed clock, then writes cache files whose age
 * is measured from that clock. A readable cache feeds discovery at whatever age, but it can call a
 * pin stale just while it is fresh. Later tests check the command's JSON, the numeric catalogue
 * status and the timestamp parser that freshness rests on.
 */
#include "agents/models/offered_models.h"

#include <gtest/gtest.h>

#include <fstream>

#include "commands/areas.h"
#include "core/command/table.h"
#include "support/command_call.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json/json.h"
#include "util/rt/runtime.h"

namespace qb::agents {
namespace {

using std::chrono::hours;

class OfferedModelsTest : public ::testing::Test {
 protected:
  // Cache stamps are written relative to this moment.
  const std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

  // The home directory and the clock are passed as callbacks. Both capture copies, so the returned
  // value does not refer back to the fixture.
  OfferedModelsEnv env() const {
    return {.home = [p = home_.path()]() -> Result<std::filesystem::path> { return p; },
            .now = [n = now_] { return n; }};
  }

  // Formats the UTC time that lies the given span before now_. A negative span gives a future
  // time: hours(-5) is five hours after now_.
  std::string stamp(std::chrono::seconds ago) const {
    const std::time_t t = std::chrono::system_clock::to_time_t(now_ - ago);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
  }

  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next read. Calling this again replaces the old file, and creating a directory that already
  // exists is harmless.
  void cache(std::string_view text) {
    std::filesystem::create_directories(home_ / ".codex");
    std::ofstream(home_ / ".codex" / "models_cache.json") << text;
  }
  // Both arguments are pasted in as they are: rows must be a complete JSON value, and fetched_at
  // must need no escaping. It may be text that is no date, which some tests use on purpose.
  void cache_rows(std::string fetched_at, std::string rows) {
    cache(R"({"fetched_at":")" + fetched_at + R"(","etag":"W/\"e1\"","client_version":"0.9",)" +
          R"("models":)" + rows + "}");
  }

  // A failed lookup is recorded as a test failure, and an empty payload is returned in its place
  // so that the caller does not read a missing value.
  OfferedModelsPayload offered(std::string_view agent, std::optional<std::string> pin) const {
    auto r = offered_models_for(agent, pin, env());
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(OfferedModelsPayload{});
  }

  test::TempDir home_;
  // Clears CODEX_HOME while a test runs. A value set on the developer's machine would otherwise
  // send the lookup away from the ".codex" directory under the temporary home.
  test::ScopedEnv no_codex_home_{"CODEX_HOME", std::nullopt};
};

// Without a catalog a pin can be neither confirmed nor refuted, so the verdict is "not-checkable"
// with a reason, and no id is listed as stale. Without a pin there is no verdict, and for cursor
// no default note either.
TEST_F(OfferedModelsTest, AgentsWithoutACatalogAnswerFromTheFloorAlone) {
  auto claude = offered("claude", "opus");
  EXPECT_EQ(json::to_string(claude.curated),
            R"([{"id":"opus","label":"opus","curated":true,"supportedInApi":null},)"
            R"({"id":"sonnet","label":"sonnet","curated":true,"supportedInApi":null},)"
            R"({"id":"haiku","label":"haiku","curated":true,"supportedInApi":null},)"
            R"({"id":"fable","label":"fable","curated":true,"supportedInApi":null}])");
  EXPECT_TRUE(claude.discovered.empty());
  EXPECT_EQ(claude.coverage.mode, "not-applicable");
  ASSERT_TRUE(claude.pinned_verdict);
  EXPECT_EQ(claude.pinned_verdict->verdict, "not-checkable");
  EXPECT_EQ(claude.pinned_verdict->reason,
            "this agent has no machine-readable catalog surface, so absence of a catalog is not "
            "evidence that a pin has rotted");
  EXPECT_TRUE(claude.stale_ids.empty());
  EXPECT_FALSE(claude.cursor_default_note);

  EXPECT_FALSE(offered("cursor", std::nullopt).pinned_verdict);
  EXPECT_FALSE(offered("cursor", std::nullopt).cursor_default_note);
  // The empty config means that no file is written, so that case has to come first: later rounds
  // leave their file behind. A number in place of the model id is unreadable, and so is the last
  // file, whose id alone takes 1048576 bytes.
  struct Case {
    std::string config;
    std::string note;
  } cursor_cases[] = {
      {"", "unreadable"},
      {R"({"model":{"modelId":"composer-2.5-fast"}})", "matches-reported-default"},
      {R"({"model":{"modelId":"composer-3"}})", "differs-from-reported-default"},
      {R"({"model":{"modelId":7}})", "unreadable"},
      {R"({"model":{"modelId":")" + std::string(1048576, 'x') + R"("}})", "unreadable"},
  };
  for (const auto& c : cursor_cases) {
    if (!c.config.empty()) {
      std::filesystem::create_directories(home_ / ".cursor");
      std::ofstream(home_ / ".cursor" / "cli-config.json") << c.config;
    }
    auto cursor = offered("cursor", "composer-2.5-fast");
    EXPECT_EQ(cursor.pinned_verdict->reason,
              "a single reported default is not a catalog, so a mismatch with it is not evidence "
              "of availability");
    // The message is cut to 60 characters because the last config is over a million characters
    // long.
    EXPECT_EQ(cursor.cursor_default_note->note, c.note) << c.config.substr(0, 60);
  }

  // Agent ids are matched by exact case, so "Codex" is an error although "codex" is known.
  EXPECT_EQ(offered_models_for("Codex", std::nullopt, env()).error().message(),
            "unknown agent id: Codex");
}

TEST_F(OfferedModelsTest, TheCodexCacheFeedsDiscoveryAndTheVerdictOnlyWhileFresh) {
  // The rows cover one outcome apiece. The first is rejected as hidden, "o4" for its shape, and
  // the second "gpt-5.5" because the curated floor already has it. "gpt-6" has an empty display
  // name, so its label falls back to the slug. "gpt-6-mini" has the text "yes" where a boolean is
  // expected, so its API support becomes null.
  const std::string rows =
      R"([{"slug":"gpt-5.5","visibility":"hide"},{"slug":"o4","visibility":"list"},)"
      R"({"slug":"gpt-5.5","visibility":"list"},)"
      R"({"slug":"gpt-6","visibility":"list","display_name":"","supported_in_api":true},)"
      R"({"slug":"gpt-6-mini","visibility":"list","display_name":"Mini","supported_in_api":"yes"}])";
  // An age of exactly 30 days is still fresh, 31 days is not, and a stamp five hours in the future
  // counts as fresh. The rejected and discovered lists come out the same at all three ages.
  struct Case {
    std::chrono::seconds age;
    const char* verdict;
    bool stale_listed;
  } cases[] = {
      {std::chrono::seconds(hours(24 * 30)), "fresh", false},
      {std::chrono::seconds(hours(-5)), "fresh", false},
      {std::chrono::seconds(hours(24 * 31)), "not-checkable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    cache_rows(stamp(c.age), rows);
    auto codex = offered("codex", "gpt-5.5");
    EXPECT_EQ(codex.pinned_verdict->verdict, c.verdict);
    EXPECT_TRUE(codex.stale_ids.empty());
    EXPECT_EQ(codex.source, (home_ / ".codex" / "models_cache.json").string());
    EXPECT_EQ(codex.etag, "W/\"e1\"");
    EXPECT_EQ(codex.fetched_at, stamp(c.age));
    EXPECT_EQ(json::to_string(codex.rejected),
              R"([{"slug":"gpt-5.5","reason":"visibility is \"hide\", not \"list\": the CLI hides )"
              R"(this id from its own picker"},{"slug":"o4","reason":"not a well-formed model id )"
              R"(for agent \"codex\": it fails the shipped prefix and safe-charset shape gate, so )"
              R"(it can never reach a --model argv element"},{"slug":"gpt-5.5","reason":"already )"
              R"(in the curated floor for this agent, so it is not an addition"}])");
    EXPECT_EQ(json::to_string(codex.discovered),
              R"([{"id":"gpt-6","label":"gpt-6","curated":false,"supportedInApi":true},)"
              R"({"id":"gpt-6-mini","label":"Mini","curated":false,"supportedInApi":null}])");
    EXPECT_FALSE(codex.note);
  }
  // This reads the cache left by the last round of the loop, the one that is 31 days old.
  EXPECT_EQ(offered("codex", "gpt-5.5").pinned_verdict->reason,
            "the model cache is older than the freshness bound, or its fetched-at could not be "
            "read, so it is not used to reject a pin that may have become valid since it was "
            "written");

  // A fresh cache without the curated id: stale, and the id is named.
  cache_rows(stamp(hours(1)), R"([{"slug":"gpt-6","visibility":"list"}])");
  auto stale = offered("codex", "gpt-5.5");
  EXPECT_EQ(stale.pinned_verdict->verdict, "stale");
  EXPECT_EQ(stale.pinned_verdict->reason, std::nullopt);
  EXPECT_EQ(stale.stale_ids, (std::vector<std::string>{"gpt-5.5"}));
  // A row the CLI hides from its picker still lists the id: the pin is fresh.
  cache_rows(stamp(hours(1)), R"([{"slug":"gpt-5.5","visibility":"hide"}])");
  auto hidden = offered("codex", "gpt-5.5");
  EXPECT_EQ(hidden.pinned_verdict->verdict, "fresh");
  EXPECT_TRUE(hidden.stale_ids.empty());
  ASSERT_EQ(hidden.rejected.size(), 1U);
  EXPECT_TRUE(hidden.discovered.empty());
  // A stamp that cannot be parsed has no known age, so it is handled like an old cache: the pin is
  // not judged, even though the file lists that very id.
  cache_rows("yesterday", R"([{"slug":"gpt-6","visibility":"list"}])");
  EXPECT_EQ(offered("codex", "gpt-6").pinned_verdict->verdict, "not-checkable");
  EXPECT_EQ(offered("codex", "gpt-6").discovered.size(), 1U)
      << "an old cache still feeds discovery";

  // CODEX_HOME moves the cache.
  test::TempDir codex_home;
  test::ScopedEnv moved("CODEX_HOME", codex_home.path().string());
  auto elsewhere = offered("codex", std::nullopt);
  // A find result of 0 means that the note starts with this text. What follows the colon is the
  // reason for the failed read, which is not compared.
  EXPECT_EQ(elsewhere.note.value_or("").find("No model cache was readable at " +
                                             (codex_home / "models_cache.json").string() + ": "),
            0U);
  EXPECT_TRUE(elsewhere.note->ends_with(". Run the codex CLI once and reopen this picker."));
}

// One bad field or row makes the whole cache unusable: nothing is rejected, no source is given,
// and the note carries the error. Rows are numbered from zero, so the fifth case, whose first row
// is good, blames row 1. An empty model list is an error as well, not an empty catalog.
TEST_F(OfferedModelsTest, MalformedCachesAreReportedInTheNote) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"etag":"e","client_version":"v","models":[]})",
       R"(codex model cache has no string "fetched_at")"},
      {R"({"fetched_at":"t","etag":1,"client_version":"v","models":[]})",
       R"(codex model cache has no string "etag")"},
      {R"({"fetched_at":"t","etag":"e","models":[]})",
       R"(codex model cache has no string "client_version")"},
      {R"({"fetched_at":"t","etag":"e","client_version":"v","models":{}})",
       R"(codex model cache has no "models" array)"},
      {R"({"fetched_at":"t","etag":"e","client_version":"v","models":[{"slug":"a","visibility":"list"},{"slug":""}]})",
       R"(codex model cache row 1 has no non-empty string "slug")"},
      {R"({"fetched_at":"t","etag":"e","client_version":"v","models":[{"slug":"a"}]})",
       R"(codex model cache row 0 ("a") has no string "visibility")"},
      {R"({"fetched_at":"t","etag":"e","client_version":"v","models":[]})",
       "codex model cache extracted ZERO models. An empty extraction is a broken reader, not an "
       "empty catalog: the CLI does not ship a catalog with no models in it, so this is a parse "
       "failure and is reported as one rather than as agreement."},
  };
  const std::string path = (home_ / ".codex" / "models_cache.json").string();
  for (const auto& c : cases) {
    cache(c.text);
    auto codex = offered("codex", "gpt-5.5");
    EXPECT_EQ(codex.note, "The model cache at " + path + " could not be read: " + c.error);
    // An unreadable cache has its own reason text, distinct from the one for an outdated cache. In
    // both cases the pin is not called stale.
    EXPECT_EQ(codex.pinned_verdict->reason,
              "the model cache could not be resolved, read or parsed, so a missing or broken "
              "cache is not evidence that a pin has rotted");
    EXPECT_FALSE(codex.source);
    EXPECT_TRUE(codex.rejected.empty());
  }
  cache("{not json");
  EXPECT_TRUE(offered("codex", std::nullopt)
                  .note->starts_with("The model cache at " + path +
                                     " could not be read: codex model cache is not valid JSON: "));
}

TEST_F(OfferedModelsTest, TheCommandAnswersTheWholeRecord) {
  rt::Runtime rt{2};
  cmd::CommandTable table;
  commands::register_agents_commands(table);
  auto shell = std::make_shared<test::TestShell>();
  // The command call has no argument for the fixture's environment, so the home directory is set
  // through this variable.
  test::ScopedEnv home("QUILLBARK_HOME_OVERRIDE", home_.path().string());
  auto droid = test::call_command(table, shell, "agent_offered_models", R"({"agentId":"droid"})");
  ASSERT_TRUE(droid.ok) << droid.json;
  // The start and the end of the record are compared separately, which leaves the rest of the
  // coverage reason free to change.
  EXPECT_TRUE(droid.json.starts_with(
      R"({"agentId":"droid","curated":[],"discovered":[],"rejected":[],"source":null,"etag":null,)"
      R"("fetchedAt":null,"coverage":{"mode":"not-applicable","reason":"Droid proxies)"))
      << droid.json;
  EXPECT_TRUE(droid.json.ends_with(
      R"("note":null,"staleIds":[],"pinnedVerdict":null,"cursorDefaultNote":null})"));
  auto bad = test::call_command(table, shell, "agent_offered_models", R"({"agentId":"gpt"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json, R"("unknown agent id: gpt")");
}

// The table ties each code to a situation: 0 for an unknown engine, 1 for an agent without a
// catalog, 2 for no readable cache, 3 for a cache that is too old or has no usable date, and 5 for
// a fresh cache that lists the model.
TEST_F(OfferedModelsTest, TheCachedCatalogueGivesEachStatusCode) {
  const std::string listed = R"([{"slug":"gpt-6","visibility":"list"}])";
  struct Case {
    const char* engine;
    std::optional<std::string> fetched_at;  // none: no cache file
    int status;                              // of the model "gpt-6"
  } cases[] = {
      {"nobody", stamp(hours(1)), 0},       {"claude", stamp(hours(1)), 1},
      {"codex", std::nullopt, 2},           {"codex", stamp(hours(24 * 31)), 3},
      {"codex", "yesterday", 3},            {"codex", stamp(hours(1)), 5},
  };
  for (const auto& c : cases) {
    // Removing the file first keeps one case's cache from reaching the next, which the case
    // without a cache file depends on. Removing a file that is not there is no error.
    std::filesystem::remove(home_ / ".codex" / "models_cache.json");
    if (c.fetched_at) cache_rows(*c.fetched_at, listed);
    EXPECT_EQ(model_catalogue_status("gpt-6", cached_model_catalogue(c.engine, env())), c.status)
        << c.engine << " " << c.fetched_at.value_or("no file");
  }
  // The last case left a fresh cache that lists just "gpt-6", so another id gives 6, for a model
  // missing from a fresh catalogue.
  EXPECT_EQ(model_catalogue_status("gpt-6-mini", cached_model_catalogue("codex", env())), 6);
  cache("{not json");
  EXPECT_EQ(model_catalogue_status("gpt-6", cached_model_catalogue("codex", env())), 2);
}

// The offset is subtracted to reach UTC: 01:00 at +01:00 is second 0, and 00:00 at -00:30 is 30
// minutes later, or 1800. Fractions of a second are dropped. A stamp without "Z" or an offset is
// refused, as is month 13.
TEST(Rfc3339, StampsAndOffsets) {
  EXPECT_EQ(parse_rfc3339_seconds("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_rfc3339_seconds("1970-01-01T01:00:00.123+01:00"), 0);
  EXPECT_EQ(parse_rfc3339_seconds("1970-01-01T00:00:00-00:30"), 1800);
  EXPECT_FALSE(parse_rfc3339_seconds("1970-01-01T00:00:00"));
  EXPECT_FALSE(parse_rfc3339_seconds("1970-13-01T00:00:00Z"));
  EXPECT_FALSE(parse_rfc3339_seconds("yesterday"));
}

}  // namespace
}  // namespace qb::agents
