/*
 * Checks the functions that hold and release cards while a design is under way, and those that
 * record decisions and the end of runs. They turn board text into board text without a database,
 * and return it with a changed flag or the list of released ids. A hold is written on the card
 * itself as its source, phase key and, for a first design, run id; release later matches cards
 * against those members. When nothing applies, the input text comes back as it was, so a caller
 * can skip the write.
 */
#include "board/design_holds.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qb::course {
namespace {

// The same sentence is spelled out in the expected boards below, so both have to change together.
constexpr const char* kWait = "Waiting for the Designer to finish the first design.";

// One open phase "ui" holding the card c1 (up-next) and a done card.
std::string one_phase(const std::string& card_members, const std::string& phase_members = "") {
  // Both arguments are pasted into the JSON as they are: card_members follows a comma, while
  // phase_members must bring its own leading comma.
  return R"([{"cards":[{"status":"done","id":"c0"},{"id":"c1",)" + card_members +
         R"(}],"stableKey":"ui")" + phase_members + "}]";
}

// The rows cover three outcomes: a changed board, an unchanged one, and a refusal with its exact
// text.
TEST(DesignHolds, ParkingFollowsTheSourceAndTheCardsOwner) {
  struct Case {
    const char* what;
    std::string board;
    std::string card;
    std::string source;
    std::string key;
    std::optional<std::string> run;
    std::string expected;  // the board after; empty: unchanged
    std::string error;     // the whole error text, when the step refuses
  };
  const std::string up = one_phase(R"("status":"up-next")");
  // This is card c1 as a first design's hold for run r1 leaves it, and it is the starting point
  // for the rows that park a card twice.
  const std::string first_held = one_phase(
      R"("status":"blocked","blockedReason":"Waiting for the Designer to finish the first design.","blockedSource":"design-first","designPhase":"ui","designRun":"r1")");
  // Keys and run ids are trimmed, so " ui " and " r1 " are stored as ui and r1. Parking again for
  // the same run changes nothing, while a new run only swaps designRun from r1 to r2. A decision
  // park does not take over a card the first design holds, and on a free card it drops the run id
  // r9. Cards that are done, or blocked without a source, are left alone. Bad arguments are
  // errors, but a card that does not exist is just no change.
  const Case cases[] = {
      {"an up-next card is held for the run", up, "c1", "design-first", " ui ", " r1 ",
       R"([{"cards":[{"status":"done","id":"c0"},{"status":"blocked","blockedReason":"Waiting for the Designer to finish the first design.","blockedSource":"design-first","designPhase":"ui","designRun":"r1","id":"c1"}],"stableKey":"ui"}])",
       ""},
      {"the same hold again", first_held, "c1", "design-first", "ui", "r1", "", ""},
      {"a new run of the same phase", first_held, "c1", "design-first", "ui", "r2",
       R"([{"cards":[{"status":"done","id":"c0"},{"status":"blocked","blockedReason":"Waiting for the Designer to finish the first design.","blockedSource":"design-first","designPhase":"ui","designRun":"r2","id":"c1"}],"stableKey":"ui"}])",
       ""},
      {"a decision park of a card the first design holds", first_held, "c1", "design-decision",
       "ui", std::nullopt, "", ""},
      {"a decision park ignores a run id", up, "c1", "design-decision", "ui", "r9",
       R"([{"cards":[{"status":"done","id":"c0"},{"status":"blocked","blockedReason":"Waiting for the Designer to finish the first design.","blockedSource":"design-decision","designPhase":"ui","id":"c1"}],"stableKey":"ui"}])",
       ""},
      {"a done card", up, "c0", "design-first", "ui", "r1", "", ""},
      {"a card blocked without a source", one_phase(R"("status":"blocked","blockedReason":"x")"),
       "c1", "design-first", "ui", "r1", "", ""},
      {"no such card", up, "c9", "design-first", "ui", "r1", "", ""},
      {"no run id for the first design", up, "c1", "design-first", "ui", std::nullopt, "",
       "park_card_design_hold: a design-first park needs a run id"},
      {"a blank run id", up, "c1", "design-first", "ui", "  ", "",
       "park_card_design_hold: a design-first park needs a run id"},
      {"a blank phase key", up, "c1", "design-decision", " ", std::nullopt, "",
       "park_card_design_hold: empty phase key"},
      {"an unknown source", up, "c1", "verdict", "ui", std::nullopt, "",
       "park_card_design_hold: unknown source verdict"},
  };
  for (const Case& c : cases) {
    // The run id is passed as a view into the row's own string, which stays alive for the whole
    // call.
    auto step =
        park_card_design_hold(c.board, c.card, kWait, c.source, c.key,
                              c.run ? std::optional<std::string_view>(*c.run) : std::nullopt);
    if (!c.error.empty()) {
      ASSERT_FALSE(step) << c.what;
      EXPECT_EQ(step.error().message(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(step) << c.what << ": " << step.error().message();
    // The flag and the text must agree: an empty expected board stands for "not changed", and the
    // text must then equal the input exactly.
    EXPECT_EQ(step->second, !c.expected.empty()) << c.what;
    EXPECT_EQ(step->first, c.expected.empty() ? c.board : c.expected) << c.what;
  }
  // Only the prefix is compared, since the rest of the message comes from the parser.
  auto broken = park_card_design_hold("{", "c1", kWait, "design-first", "ui", "r1");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(
      broken.error().message().starts_with("park_card_design_hold: phases_json parse failed: "))
      << broken.error().message();
}

TEST(DesignHolds, AnAutomaticDecisionIsWrittenOncePerPhaseKey) {
  struct Case {
    const char* what;
    std::string board;
    std::string key;
    std::string choice;
    bool changed;
    std::string error;
  };
  // All cards of old are done, so ui is the first open phase although it stands second.
  const std::string open =
      R"([{"cards":[{"status":"done"}],"stableKey":"old"},{"cards":[{"status":"up-next"}],"stableKey":"ui"}])";
  // A decision is written only if the key names the first open phase, so old is ignored. A blank
  // name gives a phase no key, and an empty key does not match it. An existing decision blocks a
  // new one only if its phaseKey is still the phase's key: ui does, was does not. Choices that are
  // not skips are refused.
  const Case cases[] = {
      {"the first open phase", open, " ui ", "skipped-autonomous", true, ""},
      {"another key", open, "old", "skipped-never-ask", false, ""},
      {"a phase without any key", R"([{"cards":[{"status":"up-next"}],"name":" "}])", "",
       "skipped-autonomous", false, ""},
      {"a decision for this key exists",
       R"([{"cards":[{"status":"up-next"}],"designDecision":{"choice":"build","phaseKey":"ui"},"stableKey":"ui"}])",
       "ui", "skipped-autonomous", false, ""},
      {"a decision for an old key does not count",
       R"([{"cards":[{"status":"up-next"}],"designDecision":{"choice":"build","phaseKey":"was"},"stableKey":"ui"}])",
       "ui", "skipped-never-ask", true, ""},
      {"a choice that is no skip", open, "ui", "build", false,
       "record_auto_decision: build is not a skip"},
  };
  for (const Case& c : cases) {
    // The time is passed in by the caller, which keeps the result predictable.
    auto step = record_auto_decision(c.board, c.key, c.choice, "2026-01-02T03:04:05Z");
    if (!c.error.empty()) {
      ASSERT_FALSE(step) << c.what;
      EXPECT_EQ(step.error().message(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(step) << c.what;
    EXPECT_EQ(step->second, c.changed) << c.what;
    if (!c.changed) {
      EXPECT_EQ(step->first, c.board) << c.what;
      continue;
    }
    auto phases = parse_course_cards(step->first);
    ASSERT_TRUE(phases);
    // In the rows that change the board, the open phase is the last one, so back() is the phase
    // that got the decision.
    auto decision = read_design_decision(phases->back());
    ASSERT_TRUE(decision) << step->first;
    // The stored phaseKey is the trimmed ui, even where the caller passed " ui ".
    EXPECT_EQ(*decision, (DesignDecision{c.choice, "2026-01-02T03:04:05Z", "ui"})) << c.what;
    EXPECT_EQ(active_phase_key(step->first), "ui");
  }
}

TEST(DesignHolds, TheFirstRecordedEndOfARunWins) {
  const std::string board =
      R"([{"cards":[{"status":"blocked"}],"designFirst":{"attempt":2,"runId":"r1","startedAt":"s"},"stableKey":"ui"}])";
  // The phase is found by the trimmed run id. State, outcome and end time are added after the
  // members already there, so attempt and startedAt survive.
  auto ended = record_design_first_end(board, " r1 ", "completed", "2026-01-01T00:00:00Z");
  ASSERT_TRUE(ended);
  ASSERT_TRUE(ended->second);
  EXPECT_EQ(
      ended->first,
      R"([{"cards":[{"status":"blocked"}],"designFirst":{"attempt":2,"runId":"r1","startedAt":"s","state":"finished","outcome":"completed","endedAt":"2026-01-01T00:00:00Z"},"stableKey":"ui"}])");
  auto phases = parse_course_cards(ended->first);
  ASSERT_TRUE(phases);
  // The parsed reference keeps the run id, state, outcome and attempt, and leaves out both times.
  EXPECT_EQ(parse_run_ref(&phases->front().other.at("designFirst")),
            (RunRef{"r1", "finished", "completed", 2}));
  EXPECT_EQ(find_design_first_phase(*phases, "r1"), 0u);

  // A run that has already ended and a run nobody knows are both a quiet no-op. The second call
  // uses another outcome and time, so an overwrite of the first end would show in the text.
  for (const auto& [text, run] : {std::pair{ended->first, "r1"}, std::pair{board, "r9"}}) {
    auto again = record_design_first_end(text, run, "interrupted", "later");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->second) << run;
    EXPECT_EQ(again->first, text);
  }
  // Only the outcome is wrong here: the same board and run id are accepted above with completed.
  auto bad = record_design_first_end(board, "r1", "done", "t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "record_design_first_end: done is not an outcome");
  // A null pointer and a runId that is not a string both mean there is no run reference.
  EXPECT_EQ(parse_run_ref(nullptr), std::nullopt);
  boost::json::value not_a_run = boost::json::object{{"runId", 5}};
  EXPECT_EQ(parse_run_ref(&not_a_run), std::nullopt);
}

TEST(DesignHolds, ReleasesOnlyTheCardsOfTheirSourceAndScope) {
  // A null run leaves designRun out altogether, which is a different case from the blank one given
  // to card f.
  auto held = [](const char* id, const char* source, const char* phase, const char* run) {
    std::string card = std::string(R"({"id":")") + id +
                       R"(","status":"blocked","blockedReason":"w","blockedSource":")" + source +
                       R"(","designPhase":")" + phase + "\"";
    if (run) card += std::string(R"(,"designRun":")") + run + "\"";
    return card + "}";
  };
  // a and b differ only in their run, c has the phase and run of a but another source, d belongs
  // to another phase, and e and f lack a usable run id.
  const std::string board =
      "[{\"cards\":[" + held("a", "design-first", "ui", "r1") + "," +
      held("b", "design-first", "ui", "r2") + "," + held("c", "design-decision", "ui", "r1") + "," +
      held("d", "design-decision", "menu", nullptr) + "," +
      held("e", "design-first", "ui", nullptr) + "," + held("f", "design-first", "ui", " ") + "]}]";
  struct Case {
    const char* what;
    std::string source;
    DesignScope scope;
    std::vector<std::string> released;
  };
  // For design-first the source, phase and run must all match, so ui with r1 frees a but not b,
  // and a scope without a run frees nothing, not even e. For design-decision the run is ignored: c
  // is freed without one being named, and d is freed by r1 although it has none. A blank phase key
  // matches no card.
  const Case cases[] = {
      {"one run", "design-first", trimmed_text_pair(" ui ", " r1 "), {"a"}},
      {"a first-design scope without a run",
       "design-first",
       trimmed_text_pair("ui", std::nullopt),
       {}},
      {"a decision, whatever the run",
       "design-decision",
       trimmed_text_pair("ui", std::nullopt),
       {"c"}},
      {"another phase key", "design-decision", trimmed_text_pair("menu", "r1"), {"d"}},
      {"an empty phase key", "design-decision", trimmed_text_pair(" ", std::nullopt), {}},
      {"another source", "seat-refused", trimmed_text_pair("ui", "r1"), {}},
  };
  for (const Case& c : cases) {
    auto released = release_design_cards(board, c.source, c.scope);
    ASSERT_TRUE(released) << c.what;
    EXPECT_EQ(released->second, c.released) << c.what;
    if (c.released.empty()) {
      EXPECT_EQ(released->first, board) << c.what;
      continue;
    }
    auto phases = parse_course_cards(released->first);
    ASSERT_TRUE(phases);
    // Each scope here frees at most one card, so looking at the first id is enough.
    const CourseCard* card = find_card(*phases, c.released.front());
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->status, "up-next") << c.what;
    // Release has to take all four hold members off the card and not just set its status back.
    for (const char* gone : {"blockedSource", "blockedReason", "designPhase", "designRun"})
      EXPECT_FALSE(card->other.contains(gone)) << c.what << " " << gone;
  }
  // The held-card list skips a card whose run is missing or blank.
  EXPECT_EQ(design_first_held_cards(board),
            (std::vector<DesignFirstHeldCard>{{"a", "ui", "r1"}, {"b", "ui", "r2"}}));
  // Text that is not a list of phases, or not JSON at all, gives an empty list instead of an
  // error.
  EXPECT_TRUE(design_first_held_cards("{}").empty());
  EXPECT_TRUE(design_first_held_cards("not json").empty());
  auto value = boost::json::parse(board);
  auto cards = phase_cards_array(value.as_array().front());
  // Both the card id and the source must match, so c is not held by design-first.
  EXPECT_TRUE(card_held_by(cards, "c", "design-decision"));
  EXPECT_FALSE(card_held_by(cards, "c", "design-first"));
}

TEST(DesignHolds, ReadersToleratePoorMembers) {
  auto phases = parse_course_cards(
      R"([{"cards":[],"stableKey":" ","id":7,"name":" Menu ","title":"T"},{"cards":[],"title":" T2 "},{"cards":[]}])");
  ASSERT_TRUE(phases);
  // The blank stableKey and the numeric id are passed over, so the trimmed name becomes the key,
  // ahead of the title T.
  EXPECT_EQ(phase_key_of((*phases)[0]), "Menu");
  EXPECT_EQ(phase_title_of((*phases)[0]), "Menu");
  // With no name, the title serves as the key, trimmed from " T2 " to T2.
  EXPECT_EQ(phase_key_of((*phases)[1]), "T2");
  EXPECT_EQ(phase_title_of((*phases)[2]), std::nullopt);
  EXPECT_EQ(active_phase_key("nope"), std::nullopt);
  // A phase whose cards are all done is not active, even though it has a key.
  EXPECT_EQ(active_phase_key(R"([{"cards":[{"status":"done"}],"stableKey":"k"}])"), std::nullopt);
  const boost::json::value card = boost::json::parse(R"({"a":"  x ","b":" ","c":3})");
  EXPECT_EQ(json_string_field(card, "a"), "x");
  // json_string_field treats blank text and values that are not strings as missing, while
  // card_text_of below returns the blank as it is.
  EXPECT_EQ(json_string_field(card, "b"), std::nullopt);
  EXPECT_EQ(json_string_field(card, "c"), std::nullopt);
  EXPECT_EQ(card_text_of(card, "b"), " ");
  EXPECT_EQ(boost::json::serialize(design_decision_value("build", "t", "ui")),
            R"({"choice":"build","at":"t","phaseKey":"ui"})");
}

}  // namespace
}  // namespace qb::course
