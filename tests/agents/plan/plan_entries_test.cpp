/*
 * Checks how apply_plan_entry_prefixes splits the text of a plan entry into a phase, a title and
 * trailing tags. The tests build one item, send it through as a list of one, and compare the
 * fields that come back. Text that does not fully match a prefix form has to stay whole, and
 * fields the text does not mention have to survive.
 */
#include "agents/plan/plan_entries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::agents {
namespace {

using events::PlanItem;
using events::PlanItemStatus;

PlanItem entry(std::string text, PlanItemStatus status = PlanItemStatus::Pending) {
  PlanItem item;
  item.text = std::move(text);
  item.status = status;
  return item;
}

PlanItem apply_one(PlanItem item) {
  return apply_plan_entry_prefixes({std::move(item)}).front();
}

TEST(PlanEntries, BracketAndNumberedPrefixesGiveThePhase) {
  struct Case {
    std::string text;
    std::optional<std::string> phase;
    std::string title;
    std::optional<std::string> role;
  };
  // A bracket prefix needs a name inside and a title after it. A numbered one needs digits, then a
  // phase name closed by a colon, then the title; the separator after the digits may be absent.
  // "Phase 1: Create window" has no second colon, so nothing is split off.
  const std::vector<Case> cases = {
      {"[Setup] Open a window (role: coder)", "Setup", "Open a window", "coder"},
      {"[ Audio ]  Add music", "Audio", "Add music", std::nullopt},
      {"Phase 2: Audio: Add music", "Audio", "Add music", std::nullopt},
      {"PHASE  3 - Polish: Tune the jump (role: tester)", "Polish", "Tune the jump", "tester"},
      {"phase 4 Ship: Zip the build", "Ship", "Zip the build", std::nullopt},
      // Not prefixes: the text stays whole.
      {"Phase 1: Create window", std::nullopt, "Phase 1: Create window", std::nullopt},
      {"[] Empty phase", std::nullopt, "[] Empty phase", std::nullopt},
      {"[Setup]", std::nullopt, "[Setup]", std::nullopt},
      {"Phases 1: A: B", std::nullopt, "Phases 1: A: B", std::nullopt},
      {"Phase one: A: B", std::nullopt, "Phase one: A: B", std::nullopt},
  };
  for (const auto& c : cases) {
    // Running is not the default status, so this also shows that the status is carried over.
    auto item = apply_one(entry(c.text, PlanItemStatus::Running));
    EXPECT_EQ(item.phase, c.phase) << c.text;
    EXPECT_EQ(item.text, c.title) << c.text;
    EXPECT_EQ(item.role, c.role) << c.text;
    EXPECT_EQ(item.status, PlanItemStatus::Running) << c.text;
  }
}

TEST(PlanEntries, TagsWithoutAPrefixReplaceOnlyTheFieldsTheyName) {
  auto tagged = apply_one(entry("Draw the hero (role: designer) (key: art)"));
  EXPECT_EQ(tagged.text, "Draw the hero");
  EXPECT_EQ(tagged.role, "designer");
  EXPECT_EQ(tagged.phase_key, "art");
  EXPECT_EQ(tagged.phase, std::nullopt);

  // Parentheses that are not a known tag stay in the text, and the comparison covers the whole
  // item.
  PlanItem plain = entry("Just a task (with a note)");
  plain.detail = "kept";
  EXPECT_EQ(apply_one(plain), plain);
}

}  // namespace
}  // namespace qb::agents
