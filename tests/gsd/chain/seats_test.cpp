/*
 * Covers the rules for which agent may fill each stage seat, the capability tables behind them,
 * and the commands that read and save seats. The validation tests work on plain JSON text. The
 * command tests send calls through a registered command table and then query the database
 * directly, so a reply and what was stored are checked apart. Stored text is compared in one
 * canonical form: sorted keys, sorted reviewers and no reviewer key when there are none.
 */
#include "gsd/chain/seats.h"

#include <gtest/gtest.h>

#include "commands/areas.h"
#include "core/command/table.h"
#include "gsd/capabilities.h"
#include "gsd/chain/registry.h"
#include "gsd_chain_fixture.h"
#include "support/command_call.h"
#include "util/json/parse.h"

namespace qb::gsd {
namespace {

// Keys are in alphabetical order, not in stage order, because this is compared with the serialised
// form byte for byte.
constexpr std::string_view kDefault =
    R"({"code-review":"claude","discuss":"claude","execute":"claude","plan":"claude","research":"claude","ui-spec":"claude","verify":"claude"})";

// Builds seats text in stage order, so it differs from the canonical form and a save has to
// normalise it. The word null as an agent gives a JSON null, and lanes is pasted in as raw JSON so
// that malformed values can be tested.
std::string seats_json(std::string_view discuss, std::string_view research, std::string_view plan,
                       std::string_view ui, std::string_view execute, std::string_view review,
                       std::string_view verify, std::string_view lanes = {}) {
  std::string out = "{";
  const auto add = [&](std::string_view key, std::string_view v) {
    out += fmt::format("\"{}\":{},", key, v == "null" ? "null" : fmt::format("\"{}\"", v));
  };
  add("discuss", discuss);
  add("research", research);
  add("plan", plan);
  add("ui-spec", ui);
  add("execute", execute);
  add("code-review", review);
  add("verify", verify);
  // With no argument the key is left out. Passing the text null writes a real null, which
  // validation refuses as not being a list.
  if (!lanes.empty()) out += fmt::format("\"codeReviewLanes\":{},", lanes);
  // Turns the last comma into the closing brace. This works because every add ends with a comma,
  // as does the reviewer part.
  out.back() = '}';
  return out;
}

TEST(StageSeatsValidation, RefusalsInSeatOrder) {
  struct Case {
    std::string text, want;
  };
  // Each row shows which fault wins. Given zzz and then aaa, the error names aaa, so unknown keys
  // are reported in sorted order. A cursor plan seat is refused just because discuss is null; the
  // accepted set below has the same plan seat with discuss filled.
  const std::vector<Case> cases{
      {"{", ""},
      {"[]", "the seats must be one JSON object"},
      {R"({"zzz":1,"aaa":2})", "'aaa' is not a seat"},
      {R"({"discuss":"claude"})", "the seat 'research' is missing"},
      {seats_json("claude", "claude", "claude", "claude", "claude", "claude", "null"),
       "seat 'verify': this seat needs an agent"},
      {R"({"discuss":1,"research":null,"plan":"claude","ui-spec":null,"execute":"claude","code-review":null,"verify":"claude"})",
       "seat 'discuss': the agent must be a text value"},
      {seats_json("claude", "claude", "codex", "claude", "claude", "claude", "claude"),
       "seat 'plan': In this beta, Codex makes images only. Choose Claude Code for chats and "
       "seats."},
      {seats_json("claude", "gemini", "claude", "claude", "claude", "claude", "claude"),
       "seat 'research': gemini is not supported by GSD (GSD retired its Gemini runtime)"},
      {seats_json("claude", "droid", "claude", "claude", "claude", "claude", "claude"),
       "seat 'research': droid is not supported by GSD"},
      {seats_json("cursor", "claude", "claude", "claude", "claude", "claude", "claude"),
       "seat 'discuss': this stage needs a CLI that can ask questions"},
      {seats_json("null", "claude", "cursor", "claude", "claude", "claude", "claude"),
       "seat 'plan': this stage needs a CLI that can ask questions, because the Discuss seat is "
       "empty"},
      {seats_json("claude", "claude", "claude", "claude", "claude", "null", "claude",
                  R"(["cursor"])"),
       "seat 'code-review': extra reviewers need an agent on this seat"},
      {seats_json("claude", "claude", "claude", "claude", "claude", "claude", "claude", "null"),
       "seat 'code-review': the extra reviewers must be a list"},
      {seats_json("claude", "claude", "claude", "claude", "claude", "claude", "claude",
                  R"(["cursor","claude"])"),
       "seat 'code-review': claude already leads this review, so it cannot also be an extra "
       "reviewer"},
      {seats_json("claude", "claude", "claude", "claude", "claude", "claude", "claude",
                  R"(["copilot"])"),
       "seat 'code-review': copilot cannot be an extra reviewer (GSD has no reviewer lane for it "
       "in Quillbark)"},
      {seats_json("claude", "claude", "claude", "claude", "claude", "copilot", "claude",
                  R"(["cursor","cursor"])"),
       "seat 'code-review': cursor is listed twice as an extra reviewer"},
  };
  for (const Case& c : cases) {
    auto got = validate_seats(c.text);
    ASSERT_FALSE(got) << c.text;
    // Only the fixed start of the message is pinned for this row; the rest of the text may change
    // without failing the test.
    if (c.want.empty())
      EXPECT_TRUE(got.error().starts_with("the seats are not valid JSON: ")) << got.error();
    else
      EXPECT_EQ(got.error(), c.want) << c.text;
  }
  // Sits close to several refusals: research may be null, plan may be cursor because discuss has
  // claude, and claude may be an extra reviewer because copilot leads the review.
  auto ok = validate_seats(seats_json("claude", "null", "cursor", "copilot", "cursor", "copilot",
                                      "claude", R"(["cursor","claude"])"));
  ASSERT_TRUE(ok) << ok.error();
  // The reviewers went in as cursor, claude and come out sorted, so two saves of the same group
  // give the same text.
  EXPECT_EQ(ok->code_review_lanes, (std::vector<std::string>{"claude", "cursor"}));
  EXPECT_EQ(
      to_json(*ok),
      R"({"code-review":"copilot","codeReviewLanes":["claude","cursor"],"discuss":"claude","execute":"cursor","plan":"cursor","research":null,"ui-spec":"copilot","verify":"claude"})");
  EXPECT_EQ(to_json(default_seats()), kDefault);
}

TEST(ShellCapabilitiesTable, ExactIdsAndTheKitRuntimeOfAnInstall) {
  // The capitalised id is a different key: lookups do not fold case, and an unmatched id gets an
  // empty entry instead of an error.
  EXPECT_FALSE(shell_capabilities("Claude").shell_parity);
  EXPECT_TRUE(shell_capabilities("Claude").effort_levels.empty());
  EXPECT_EQ(shell_capabilities("codex").effort_levels.front(), "minimal");
  EXPECT_TRUE(shell_capabilities("codex").model_aliases.empty());
  // The capability entry lists no aliases for this id while the separate lookup gives one, so
  // callers cannot use the two interchangeably.
  EXPECT_EQ(model_aliases_for("codex"), (std::vector<std::string>{"gpt-5.5"}));
  EXPECT_EQ(
      json::to_string(shell_capabilities("cursor")),
      R"({"shellParity":true,"effortLevels":[],"planOnly":true,"approvalCard":false,"nonInteractive":true,"modelAliases":[],"liveModelSwitch":false})");
  // One complete record, one without folder and version, and one complete record for an agent the
  // seats refuse. That last one still gives no runtime, so a good install record is not enough.
  const std::vector<KitInstallRecord> installs{{"claude", "/k/claude", "1.19.0", 0},
                                               {"cursor", std::nullopt, std::nullopt, 3},
                                               {"gemini", "/k/gemini", "1.19.0", 0}};
  EXPECT_EQ(kit_runtime_for_agent(installs, "claude"), (KitRuntime{"claude", "/k/claude"}));
  EXPECT_EQ(kit_runtime_for_agent(installs, "cursor"), std::nullopt);
  EXPECT_EQ(kit_runtime_for_agent(installs, "gemini"), std::nullopt);
}

// Puts a command table and a test shell on top of the chain fixture, so the tests go through
// argument parsing and managed state as a real call does.
class SeatCommandsTest : public test_support::ChainFixture {
 protected:
  // The base set-up has to come first, since the database and store handed to the shell are the
  // fixture's. A failed assertion here stops the test body from running, so a registration problem
  // shows up as itself and not as a failed call.
  void SetUp() override {
    ChainFixture::SetUp();
    ASSERT_TRUE(shell_->managed.put(db_));
    ASSERT_TRUE(shell_->managed.put(make_registry(store_)));
    commands::register_gsd_commands(table_);
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }
  qb::test::Answer call(const std::string& name, std::string_view args) {
    return qb::test::call_command(table_, shell_, name, args);
  }
  // Seats travel as JSON text inside a JSON string, so one layer is removed before comparing. A
  // reply that is not a string, such as null, is returned unchanged.
  std::string text_of(const qb::test::Answer& a) {
    auto v = json::parse(a.json);
    return v && v->is_string() ? std::string(v->get_string()) : a.json;
  }
  // Bypasses the commands to see what is really in the table. It tells a missing row (no row) from
  // a row with an empty column (NULL), and returns a database error as text so that the comparison
  // fails with the cause visible.
  std::string stored() {
    auto v = pool_.run_sync([](db::Connection& c) -> Result<std::string> {
      ASSIGN_OR_RETURN(auto s, c.prepare("SELECT coalesce(default_stage_seats_json, 'NULL') FROM "
                                         "user_preferences WHERE user_id = '_local'"));
      ASSIGN_OR_RETURN(bool row, s.step());
      return row ? s.column_text(0) : std::string("no row");
    });
    return v ? *v : v.error().message();
  }
  std::shared_ptr<qb::test::TestShell> shell_ = std::make_shared<qb::test::TestShell>();
  cmd::CommandTable table_;
};

TEST_F(SeatCommandsTest, NothingStoredReadsTheDefaultsAndWritesNothing) {
  qb::test::Answer read = call("account_stage_seats_read", "{}");
  ASSERT_TRUE(read.ok) << read.json;
  EXPECT_EQ(text_of(read), kDefault);
  // The two reads differ on purpose: the account read fills in the defaults, while this one
  // reports that nothing was chosen.
  EXPECT_EQ(call("user_default_stage_seats_read", "{}").json, "null");
  // Checked after both reads, so neither of them may create the preferences row as a side effect.
  EXPECT_EQ(stored(), "no row");
}

TEST_F(SeatCommandsTest, LegacyProjectSeatsSeedTheStoredSetOnce) {
  // Puts seats straight into the project row, with an opening time, while the user has no stored
  // set of their own.
  exec("UPDATE projects SET stage_seats_json = '" +
       seats_json("claude", "null", "claude", "null", "cursor", "null", "claude") +
       "', last_opened_at = 5 WHERE id = 'p2'");
  qb::test::Answer read = call("account_stage_seats_read", "{}");
  ASSERT_TRUE(read.ok) << read.json;
  const std::string seeded =
      R"({"code-review":null,"discuss":"claude","execute":"cursor","plan":"claude","research":null,"ui-spec":null,"verify":"claude"})";
  EXPECT_EQ(text_of(read), seeded);
  // The read itself wrote the seats to the user's preferences, in canonical key order and with the
  // empty seats kept as null.
  EXPECT_EQ(stored(), seeded);
}

TEST_F(SeatCommandsTest, SavesValidateAndTheImageOnlyAgentIsTakenOutOfStoredSeats) {
  qb::test::Answer refused =
      call("account_stage_seats_save", R"({"seatsJson":"{\"discuss\":\"claude\"}"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(text_of(refused), "the seat 'research' is missing");
  // Invalid seats are refused before the project is looked up.
  qb::test::Answer both = call("project_set_stage_seats", R"({"projectId":"nope","seatsJson":"[]"})");
  EXPECT_EQ(text_of(both), "the seats must be one JSON object");
  // The project is checked after the seats, so valid seats are needed to reach this error. The
  // doubled braces are literal braces to the formatter, and json::to_string quotes and escapes the
  // seats text.
  qb::test::Answer unknown =
      call("project_set_stage_seats", fmt::format(R"({{"projectId":"nope","seatsJson":{}}})",
                                                  json::to_string(std::string(kDefault))));
  EXPECT_EQ(text_of(unknown), "That project was not found.");

  const std::string cursor_lanes = seats_json("claude", "claude", "claude", "claude", "claude",
                                              "copilot", "claude", R"(["cursor","claude"])");
  qb::test::Answer saved =
      call("project_set_stage_seats",
           fmt::format(R"({{"projectId":"p1","seatsJson":{}}})", json::to_string(cursor_lanes)));
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(saved.json, "null");
  // Saving for a project also sets the user's default seats, with the reviewers sorted. It creates
  // the row that the UPDATE statements below change; without it they would match nothing.
  EXPECT_EQ(stored(), to_json(*validate_seats(cursor_lanes)));

  // A stored set with Codex (from an older build) is read with Claude instead, for good.
  exec(
      R"(UPDATE user_preferences SET default_stage_seats_json = '{"code-review":"claude","codeReviewLanes":["codex","cursor"],"discuss":"claude","execute":"claude","plan":"codex","research":"claude","ui-spec":"claude","verify":"claude"}')");
  qb::test::Answer read = call("account_stage_seats_read", "{}");
  ASSERT_TRUE(read.ok) << read.json;
  // The plan seat is replaced by claude, but the codex reviewer is removed and not replaced:
  // claude already leads this review and could not be listed twice.
  const std::string fixed =
      R"({"code-review":"claude","codeReviewLanes":["cursor"],"discuss":"claude","execute":"claude","plan":"claude","research":"claude","ui-spec":"claude","verify":"claude"})";
  EXPECT_EQ(text_of(read), fixed);
  // The corrected text was written back by the read, so the replacement is done once and not on
  // each load.
  EXPECT_EQ(stored(), fixed);
  EXPECT_EQ(text_of(call("user_default_stage_seats_read", "{}")), fixed);

  exec(R"(UPDATE user_preferences SET default_stage_seats_json = '{"discuss":"gemini"}')");
  // Other agents that cannot be used are not swapped; the read fails with the validation text
  // behind a prefix. The seats after discuss are missing too, yet the agent error comes first,
  // because seats are checked one by one in stage order.
  EXPECT_EQ(text_of(call("account_stage_seats_read", "{}")),
            "the saved seats cannot be used: seat 'discuss': gemini is not supported by GSD (GSD "
            "retired its Gemini runtime)");
}

}  // namespace
}  // namespace qb::gsd
