// The role outputs a turn hands on: both budgets counted in characters, the
// truncation notice, take and peek resolving keys alike with their shared
// refusal, and the provider-error check.

#include "agents/orchestration/role_outputs.h"
#include "agents/orchestration/output_api_error.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace qb::agents {
namespace {

// Must match the logged line word for word, since the tests count its occurrences.
constexpr std::string_view kAmbiguousLine =
    "dispatcher: handoff artifact lookup could not identify which turn it is downstream of";

std::string artifact_text(const std::optional<RoleArtifact>& a) {
  return a ? a->text : std::string("<none>");
}

// Each store keeps two copies: the prompt copy, which peek returns, and the archived copy with its
// larger budget. The 4001st character is missing from the first without any notice in the text,
// and is still present in the second.
TEST(RoleOutputs, BothCopiesAreCutByCharactersWithinTheirBudgets) {
  test::LogCapture logs;
  RoleOutputStores stores;
  const RoleId coder = RoleId::coder();
  // 4000 two-byte characters fit the prompt budget; one more does not.
  std::string exact;
  for (int i = 0; i < 4000; ++i) exact += "é";
  store_role_output(stores, "p1", coder, "c1", exact, {});
  EXPECT_EQ(peek_role_output(stores, "p1", coder, "c1")->text, exact);
  store_role_output(stores, "p1", coder, "c2", exact + "ü", {});
  EXPECT_EQ(peek_role_output(stores, "p1", coder, "c2")->text, exact);
  EXPECT_EQ(archived_role_output(stores, "p1", coder, "c2")->text, exact + "ü");
  // Two outputs were stored but one warning is expected, because exactly 4000 characters are
  // within the budget.
  EXPECT_EQ(logs.count(std::string("handoff artifact: role output clipped to the PROMPT budget")),
            1u);
}

TEST(RoleOutputs, AnOversizedOutputIsCutBackToALineWithANotice) {
  // 70000 characters, the 64000th in the middle of a line that starts at 63000.
  std::string lined(63000 - 1, 'a');
  lined += '\n';
  lined += std::string(7000, 'b');
  // The cut falls at 64000, inside the run of b, so it moves back to the line feed. That leaves
  // 62999 characters, and the line feed counts as dropped: 70000 - 62999 = 7001.
  const std::string cut = persisted_output_copy(lined);
  const std::string notice =
      "\n\n[TRUNCATED BY QUILLBARK: 7001 characters of this section were dropped at the "
      "64000-character persistence budget. The complete turn was streamed to the session log "
      "under %LOCALAPPDATA%\\Quillbark\\logs\\sessions\\ and is not lost.]\n";
  EXPECT_EQ(cut, std::string(62999, 'a') + notice);

  std::string flat;
  for (int i = 0; i < 70000; ++i) flat += "ß";
  // With no line feed to go back to, the cut stays at 64000 characters, which are 128000 bytes
  // here because each one takes two. The notice reports 70000 - 64000 = 6000.
  EXPECT_EQ(persisted_output_copy(flat),
            flat.substr(0, 64000 * 2) +
                "\n\n[TRUNCATED BY QUILLBARK: 6000 characters of this section were dropped at the "
                "64000-character persistence budget. The complete turn was streamed to the session "
                "log under %LOCALAPPDATA%\\Quillbark\\logs\\sessions\\ and is not lost.]\n");
  EXPECT_EQ(persisted_output_copy(std::string(64000, 'x')), std::string(64000, 'x'));

  test::LogCapture logs;
  RoleOutputStores stores;
  store_role_output(stores, "p1", RoleId::reviewer(), std::nullopt, lined, {});
  EXPECT_EQ(archived_role_output(stores, "p1", RoleId::reviewer(), std::nullopt)->text, cut);
  EXPECT_EQ(logs.count(std::string("persisted artifact: role output exceeded the PERSISTENCE budget")),
            1u);
}

TEST(RoleOutputs, TakeAndPeekResolveTheKeyAlike) {
  const RoleId coder = RoleId::coder();
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> stored;  // the coder's cards
    std::optional<std::string> asked;
    std::string want;
    std::size_t warnings;
  };
  // An exact card is tried first. An output stored without a card answers a question about any
  // card, but one stored for B does not answer for A. When no card is asked for, a single stored
  // output is returned, while two give nothing and a warning, since choosing one would be a guess.
  const std::vector<Case> cases = {
      {"the exact card", {"A", "B"}, "A", "out A", 0},
      {"another card of two", {"A", "B"}, "C", "<none>", 0},
      {"no card among two", {"A", "B"}, std::nullopt, "<none>", 1},
      {"a cardless one for a card", {std::nullopt}, "A", "out -", 0},
      {"one for another card", {"B"}, "A", "<none>", 0},
      {"one, asked without a card", {"B"}, std::nullopt, "out B", 0},
      {"none stored", {}, "A", "<none>", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    RoleOutputStores stores;
    for (const auto& card : c.stored)
      store_role_output(stores, "p1", coder, card, "out " + card.value_or("-"), {});
    // The tester's output for A lies beside the coder's, so the "none stored" case also shows that
    // a lookup does not cross over to another role.
    store_role_output(stores, "p1", RoleId::tester(), "A", "tester A", {});
    // A peek changes nothing: the take after it finds the same.
    EXPECT_EQ(artifact_text(peek_role_output(stores, "p1", coder, c.asked)), c.want);
    EXPECT_EQ(artifact_text(take_role_output(stores, "p1", coder, c.asked)), c.want);
    const bool took = c.want != "<none>";
    EXPECT_EQ(artifact_text(peek_role_output(stores, "p1", coder, c.asked)),
              took ? "<none>" : c.want);
    EXPECT_EQ(artifact_text(take_role_output(stores, "p9", coder, c.asked)), "<none>");
    // The ambiguous case is looked up three times in p1, by peek, take and peek, and each lookup
    // warns. The take in p9 finds no candidates and adds no warning.
    EXPECT_EQ(logs.count(std::string(kAmbiguousLine)), 3 * c.warnings);
  }
  // A refused take leaves what it could not choose between.
  RoleOutputStores stores;
  store_role_output(stores, "p1", coder, "B", "kept", {});
  EXPECT_FALSE(take_role_output(stores, "p1", coder, "A"));
  EXPECT_EQ(artifact_text(take_role_output(stores, "p1", coder, "B")), "kept");
}

TEST(RoleOutputs, OnlyAProviderErrorOrRefusalReadsAsOne) {
  // For refusals the characters around the word decide: blanks or a tab may stand between the
  // closing quote and the colon, but a quoted key with no colon, or a letter joined to the front
  // of the word, does not count.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"  API Error: 529 overloaded", true},
      {"\n\n  api error 500", true},
      {"Working on it\nStill going\n  API Error: 529 overloaded", false},
      {R"({"type":"error","api_refusal_category" : "cyber"})", true},
      {"{\"api_refusal_category\"\t:1}", true},
      {"api_refusal_category: cyber", false},  // at the very start, no quotes
      {"note api_refusal_category: cyber", false},
      {R"({"stop_reason": "model_refusal_no_fallback"})", true},
      {"Reason: api_refusal_explanation", true},
      {"Reason:xapi_refusal_explanation", false},
      {R"("api_refusal_category")", false},
      {"Done. The API error earlier is gone.", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(output_reports_api_error(text), want) << text;
}

}  // namespace
}  // namespace qb::agents
