// What a finished turn's text and records say: verdict lines with how each
// was obtained, the hop verdict over its facts, the final marker list, the
// recent-changes text, the provenance rows and the written entries.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "agents/turn/teardown_phases.h"
#include "agents/turn/teardown_provenance.h"
#include "agents/turn/teardown_verdicts.h"

namespace qb::agents::turn {
namespace {

using events::HopVerdict;
using events::StopReason;
using P = VerdictProvenance;

// One row of the table below: `text` and `seat` go into `read_seat_verdict`, and the remaining
// fields are what must come back.
struct VerdictCase {
  std::string text;
  VerdictSeat seat;
  // Expected in upper case whatever case the text used. A malformed line keeps the text that
  // failed to match, such as "APPROVE.", and the token is empty where nothing usable followed the
  // marker.
  std::string token;
  P provenance;
  // Not the opposite of `negative`: CANNOT_RUN, FLAG and every malformed or absent verdict in the
  // table are neither, so a caller must not take "not negative" for a pass.
  bool passes;
  bool negative;
};

// The seats read the rest of the line differently. For the reviewer all of it is the token, so
// "APPROVE - looks good" is malformed; the tester takes the first word, so "FAIL - flaky on CI" is
// an explicit FAIL, while "pass." keeps its dot and is malformed. A later tester line with nothing
// after the marker still displaces an earlier PASS. The designer differs there: "3px" holds no
// word to read, so an earlier BLOCK stands, and alone it gives an empty, malformed token.
TEST(TeardownVerdicts, EachLineGivesItsTokenAndHowItWasObtained) {
  const std::vector<VerdictCase> cases = {
      {"Looks good.\nquillbark_verdict: approve", VerdictSeat::Reviewer, "APPROVE", P::Explicit,
       true, false},
      {"quillbark_verdict: APPROVE.", VerdictSeat::Reviewer, "APPROVE.", P::MalformedSentinel,
       false, false},
      {"quillbark_verdict: APPROVE\r\nmore\nquillbark_verdict: REQUEST_CHANGES",
       VerdictSeat::Reviewer, "REQUEST_CHANGES", P::Explicit, false, true},
      {"  QUILLBARK_VERDICT:   request_changes_trivial  ", VerdictSeat::Reviewer,
       "REQUEST_CHANGES_TRIVIAL", P::Explicit, false, true},
      {"All done, no verdict.", VerdictSeat::Reviewer, "", P::AbsentSentinel, false, false},
      {"QUILLBARK_TEST_VERDICT: FAIL - flaky on CI", VerdictSeat::Tester, "FAIL", P::Explicit,
       false, true},
      {"quillbark_test_verdict: fail", VerdictSeat::Tester, "FAIL", P::Explicit, false, true},
      {"quillbark_test_verdict: CANNOT_RUN no browser", VerdictSeat::Tester, "CANNOT_RUN",
       P::Explicit, false, false},
      // Read as passes before; a verdict that was never given is not one.
      {"quillbark_test_verdict: FAILED", VerdictSeat::Tester, "FAILED", P::MalformedSentinel, false,
       false},
      {"quillbark_test_verdict:", VerdictSeat::Tester, "", P::MalformedSentinel, false, false},
      {"quillbark_test_verdict: FAIL\nquillbark_test_verdict: PASS", VerdictSeat::Tester, "PASS",
       P::Explicit, true, false},
      {"see quillbark_test_verdict: FAIL", VerdictSeat::Tester, "", P::AbsentSentinel, false,
       false},
      {" \n\t ", VerdictSeat::Tester, "", P::EmptyOutput, false, false},
      {"   Quillbark_UI_Verdict:   flag (spacing)", VerdictSeat::Designer, "FLAG", P::Explicit,
       false, false},
      {"quillbark_ui_verdict: BLOCKER", VerdictSeat::Designer, "BLOCKER", P::MalformedSentinel,
       false, false},
      {"quillbark_ui_verdict: 3px", VerdictSeat::Designer, "", P::MalformedSentinel, false, false},
      {"quillbark_ui_verdict: BLOCK\nquillbark_ui_verdict: 3px", VerdictSeat::Designer, "BLOCK",
       P::Explicit, false, true},
      {"quillbark_ui_verdict: pass", VerdictSeat::Designer, "PASS", P::Explicit, true, false},
      // Near misses of an approval or a pass are no verdict.
      {"quillbark_verdict: APPROVE_WITH_NITS", VerdictSeat::Reviewer, "APPROVE_WITH_NITS",
       P::MalformedSentinel, false, false},
      {"quillbark_verdict: APPROVE - looks good", VerdictSeat::Reviewer, "APPROVE - LOOKS GOOD",
       P::MalformedSentinel, false, false},
      {"quillbark_verdict: approve!", VerdictSeat::Reviewer, "APPROVE!", P::MalformedSentinel,
       false, false},
      {"quillbark_verdict:APPROVE\u00a0", VerdictSeat::Reviewer, "APPROVE", P::Explicit, true,
       false},
      {"quillbark_test_verdict: PASSED", VerdictSeat::Tester, "PASSED", P::MalformedSentinel, false,
       false},
      {"quillbark_test_verdict: pass.", VerdictSeat::Tester, "PASS.", P::MalformedSentinel, false,
       false},
      {"quillbark_test_verdict: PASS all 12 green", VerdictSeat::Tester, "PASS", P::Explicit, true,
       false},
      {"quillbark_test_verdict:\u00a0FAIL\u00a0- flaky", VerdictSeat::Tester, "FAIL", P::Explicit,
       false, true},
      // The last line wins also over an earlier explicit pass.
      {"quillbark_verdict: APPROVE\nquillbark_verdict: maybe later", VerdictSeat::Reviewer,
       "MAYBE LATER", P::MalformedSentinel, false, false},
      {"quillbark_test_verdict: PASS\nquillbark_test_verdict:", VerdictSeat::Tester, "",
       P::MalformedSentinel, false, false},
      // Quoted or inline, the marker does not open the line; fenced, it does.
      {"`quillbark_verdict: APPROVE`", VerdictSeat::Reviewer, "", P::AbsentSentinel, false, false},
      {"> quillbark_test_verdict: PASS", VerdictSeat::Tester, "", P::AbsentSentinel, false, false},
      {"```\nquillbark_verdict: APPROVE\n```", VerdictSeat::Reviewer, "APPROVE", P::Explicit, true,
       false},
  };
  for (const auto& c : cases) {
    // The rows share one set of assertions, so the trace is what tells which input failed.
    SCOPED_TRACE(c.text);
    const SeatVerdict v = read_seat_verdict(c.text, c.seat);
    EXPECT_EQ(v.token, c.token);
    // Compared by name so that a failure shows the provenance in words.
    EXPECT_EQ(provenance_name(v.provenance), provenance_name(c.provenance));
    EXPECT_EQ(v.passes(), c.passes);
    EXPECT_EQ(v.negative(), c.negative);
  }
}

// The last two values of each input decide whether the turn counts as finished: the flag must be
// true and the number must be zero. Role and text are then checked as well.
TEST(TeardownVerdicts, OnlyAFinishedTurnOfAVerdictRoleIsRead) {
  const std::string text = "Checked it.\nquillbark_test_verdict: FAIL";
  // Unfinished (an open gate, or no result): nothing read.
  EXPECT_FALSE(read_turn_verdicts({text, "tester", true, 1}).test);
  EXPECT_FALSE(read_turn_verdicts({text, "tester", false, 0}).test);
  // Empty text leaves the verdict unset here, whereas `read_seat_verdict` by itself reports blank
  // text as `EmptyOutput`.
  EXPECT_FALSE(read_turn_verdicts({"", "tester", true, 0}).test);
  // The text holds a valid tester line, but a coder has no verdict seat, so the role alone is
  // enough to leave it unread.
  EXPECT_FALSE(read_turn_verdicts({text, "coder", true, 0}).test);
  const auto read = read_turn_verdicts({text, "tester", true, 0});
  ASSERT_TRUE(read.test);
  EXPECT_EQ(read.test->display(), "Fail");
  EXPECT_FALSE(read.review);
  const auto ui = read_turn_verdicts(
      {"Header is off \u2014 by far\nquillbark_ui_verdict: BLOCK", "designer", true, 0});
  // The reason comes from the prose above the BLOCK line, not from the verdict line itself. The
  // dash and the spaces around it turn into a comma and one space.
  ASSERT_TRUE(ui.ui_block_reason);
  EXPECT_EQ(*ui.ui_block_reason, "Header is off, by far");
}

// Both readers name their result in lower case. The goal reader folds every unusable input into
// "skipped", while the phase reader also says in `anomaly` what was wrong.
TEST(TeardownVerdicts, GoalAndPhaseLinesReadTheTailWithTheirFindings) {
  const auto failed = read_goal_line(
      "Summary\nquillbark_goal_verdict: FAIL\n\n- no menu\n-  no sound \nThat is all.\n- not this",
      kGoalSentinel);
  EXPECT_EQ(failed.verdict, "fail");
  // Blank lines between the verdict and the list are passed over and each item is trimmed. The
  // first line that is not an item ends the list, so "- not this" after "That is all." is not a
  // finding.
  EXPECT_EQ(failed.unmet, (std::vector<std::string>{"no menu", "no sound"}));
  // The 2100 characters after the verdict push it out of the tail that is searched, so even a
  // well-formed pass is not found.
  const std::string early = "quillbark_goal_verdict: pass\n" + std::string(2100, 'x');
  EXPECT_EQ(read_goal_line(early, kGoalSentinel).verdict, "skipped");
  EXPECT_EQ(read_goal_line("quillbark_goal_verdict: maybe", kGoalSentinel).verdict, "skipped");

  const auto phase = read_phase_line("Ran the suite.\nAll green.\nquillbark_phase_verdict: pass");
  EXPECT_EQ(phase.verdict, "pass");
  // The evidence is the text above the verdict line, with its inner line break kept and the one
  // before the marker dropped.
  EXPECT_EQ(phase.evidence_summary, "Ran the suite.\nAll green.");
  EXPECT_EQ(read_phase_line("nothing here").anomaly, "no_sentinel");
  EXPECT_EQ(read_phase_line("quillbark_phase_verdict: soon").anomaly, "unknown_token");
  EXPECT_EQ(read_phase_line("  ").anomaly, "empty_output");
}

// 600 a's and then 400 b's put the cut exactly at the change of letter, so being off by one either
// way would show.
TEST(TeardownVerdicts, TheProvenanceTailKeepsTheLastFourHundredCharacters) {
  const std::string text = std::string(600, 'a') + std::string(400, 'b');
  EXPECT_EQ(provenance_output_tail(text), std::string(400, 'b'));
  EXPECT_EQ(provenance_output_tail(""), "");
}

// The neutral starting point for the hop tests: seven facts and the terminal are not applicable,
// and dispatch is clear. The values are given by position, so they must follow the order of the
// members in `HopFacts`.
HopFacts all_out_of_scope() {
  const auto na = FactState::not_applicable("here");
  return {na,
          na,
          na,
          na,
          na,
          na,
          na,
          {.kind = TerminalFact::Kind::NotApplicable,
           .reason = "here",
           .outcome = {},
           .required_action = {}},
          {.kind = DispatchFact::Kind::Clear, .token = {}, .reason = {}}};
}

// Each case starts again from the neutral facts and sets two that compete, or one alone, so the
// expected reason shows which ranks higher.
TEST(TeardownHopVerdict, UncheckedEvidenceOutranksFailuresAndActionOutranksAll) {
  using K = StopReason::Kind;
  EXPECT_EQ(hop_verdict(all_out_of_scope()).kind, HopVerdict::Kind::Continue);

  HopFacts f = all_out_of_scope();
  f.belt = FactState::failed();
  f.card_gate = FactState::unchecked();
  // The failed belt is also present, yet the reason names the card gate, since a check that could
  // not be made outranks one that failed.
  EXPECT_EQ(hop_verdict(f).reason, StopReason::evidence_unchecked(events::EvidenceField::CardGate));

  f = all_out_of_scope();
  f.work_product_present = FactState::failed();
  f.unlanded_dependency = FactState::failed();
  // Both facts failed. The unlanded dependency is reported ahead of the missing work product, and
  // the next case shows a negative card verdict doing the same.
  EXPECT_EQ(hop_verdict(f).reason.kind, K::UnlandedDependency);

  f = all_out_of_scope();
  f.own_card_verdict = FactState::failed();
  f.work_product_present = FactState::failed();
  EXPECT_EQ(hop_verdict(f).reason.kind, K::NegativeVerdict);

  f = all_out_of_scope();
  // The belt stays unchecked through both terminal checks below, so each of them also proves that
  // the terminal outranks unchecked evidence.
  f.belt = FactState::unchecked();
  f.terminal = {.kind = TerminalFact::Kind::Read,
                .reason = {},
                .outcome = events::ResultSubtype::Kind::RequiresAction,
                .required_action = events::RequiredAction{.action = "sign in",
                                                          .target = "claude",
                                                          .resolver = {},
                                                          .vendor_text = {},
                                                          .advice = "run login"}};
  EXPECT_EQ(hop_verdict(f).kind, HopVerdict::Kind::RequiresAction);
  // Without its payload the required action cannot be passed on. The verdict becomes a stop with
  // its own reason and does not fall back to the unchecked belt.
  f.terminal.required_action.reset();
  EXPECT_EQ(hop_verdict(f).reason.kind, K::RequiredActionPayloadLost);

  f = all_out_of_scope();
  f.terminal.kind = TerminalFact::Kind::Unreadable;
  // An unreadable terminal has a reason of its own, unlike the other facts, which report
  // `evidence_unchecked` with the field's name.
  EXPECT_EQ(hop_verdict(f).reason.kind, K::OutcomeUnreadable);

  f = all_out_of_scope();
  f.dispatch = {.kind = DispatchFact::Kind::Unchecked, .token = {}, .reason = {}};
  EXPECT_EQ(hop_verdict(f).reason,
            StopReason::evidence_unchecked(events::EvidenceField::DispatchDisposition));
}

// Only a card's last outcome counts: "a" was kept first but dispatched later, so it stays claimed.
// "b" waits on the cap, "f" was kept without a token and "g" has no outcome, and none of these is
// a refusal. That leaves "c" and "d", kept with refusing tokens, and "e", which was dropped.
TEST(TeardownHopVerdict, TheRollbackReturnsClaimsWhoseLastOutcomeRefused) {
  using O = PassOutcome;
  const std::vector<O> pass = {
      {O::Kind::Kept, "card-not-ready", "a"},
      {O::Kind::Dispatched, {}, "a"},
      {O::Kind::Kept, "cap", "b"},
      {O::Kind::Kept, "verify-subject-absent", "c"},
      {O::Kind::Kept, "odd-code", "d"},
      {O::Kind::Dropped, {}, "e"},
      {O::Kind::Kept, {}, "f"},
  };
  EXPECT_EQ(refused_dispatch_cards({"a", "b", "c", "d", "e", "f", "g"}, pass),
            (std::vector<std::string>{"c", "d", "e"}));
  // A token outside the known set maps to a value of its own, and the rollback above treats it as
  // a refusal, as "d" shows.
  EXPECT_EQ(hold_token_of("odd-code"), events::HoldToken::Unrecognised);
  // The cap has its own wording because the queue moves again once a lane frees up. The other two
  // calls, one of them without a token, share the parked text.
  EXPECT_EQ(queue_hold_notice_text("cap"),
            "Every queued step is waiting for a free lane. Open the board.");
  EXPECT_EQ(queue_hold_notice_text("Card-Not-Ready"),
            "Every queued step is parked and nothing is running. Open the board.");
  EXPECT_EQ(queue_hold_notice_text(std::nullopt),
            "Every queued step is parked and nothing is running. Open the board.");
}

// "c1" is named as deferred, so its completion moves ahead of "c2" although the text gives it
// second. It appears in both texts but is listed once.
TEST(TeardownMarkers, DeferredCompletionsComeFirstAndALostMarkerTripsTheWire) {
  const auto gathered =
      gather_teardown_markers("quillbark_task: c2 doing\nquillbark_task: c1 done",
                              "quillbark_task: c1 done\nquillbark_task: c3 done", {"c1"});
  EXPECT_EQ(gathered.markers,
            (std::vector<markers::TaskMarker>{{"c1", "done"}, {"c2", "doing"}, {"c3", "done"}}));
  // The tripwire is for text that mentions the marker when none could be read, so it stays empty
  // here.
  EXPECT_FALSE(gathered.tripwire_excerpt);

  // The marker's name stands in mid-sentence, which makes it a mention and not a marker line.
  const std::string text =
      std::string(100, 'a') + "We wrote QUILLBARK_TASK for it" + std::string(300, 'b');
  const auto lost = gather_teardown_markers(text, "", {});
  EXPECT_TRUE(lost.markers.empty());
  ASSERT_TRUE(lost.tripwire_excerpt);
  // The name begins at 109, after 100 a's and the nine characters of "We wrote ". The excerpt
  // starts 80 before it, at 29, and runs for 240 of the 430 characters.
  EXPECT_EQ(*lost.tripwire_excerpt, text.substr(29, 240));
}

TEST(TeardownMarkers, OnlyParkingStopsAndRequiredActionsGiveAParkReason) {
  using K = StopReason::Kind;
  EXPECT_FALSE(hop_park_reason(HopVerdict::go_on()));
  // These three kinds do stop the hop but give no park reason, so an empty result does not mean
  // that the hop goes on.
  for (auto kind : {K::NegativeVerdict, K::CardNotReady, K::UnlandedDependency})
    EXPECT_FALSE(hop_park_reason(HopVerdict::stop(StopReason::of(kind))));
  EXPECT_EQ(hop_park_reason(HopVerdict::stop(StopReason::of(K::NoWorkProduct))),
            "Hop stopped: the turn produced no usable work product");
  // The two sides of the quoting limit: 300 characters are quoted whole, while 301 are cut to 300
  // and followed by "...".
  for (const std::size_t n : {300u, 301u}) {
    HopVerdict v{
        HopVerdict::Kind::RequiresAction,
        {},
        {.action = "a",
         .target = "t",
         .resolver = {},
         .vendor_text = {.kind = events::VendorText::Kind::Verbatim, .text = std::string(n, 'x')},
         .advice = "Sign in again."}};
    const std::string quoted = std::string(300, 'x') + (n > 300 ? "..." : "");
    EXPECT_EQ(hop_park_reason(v), "Hop requires action: The provider said: \"" + quoted +
                                      "\" Quillbark: Sign in again.");
  }
}

// The rows run from the newest to the oldest, and a row's place gives its age. The turn without
// files and the one that is not JSON print nothing but still count, so the other two appear as 1
// and 3 turns earlier.
TEST(TeardownCommit, RecentChangesListsEachTurnAndEscapesWhatWouldBreakALine) {
  std::string thirty = R"({"card_id":null,"files":[)";
  for (int i = 0; i < 30; ++i)
    thirty +=
        std::string(i ? "," : "") + R"({"path":"f)" + std::to_string(i) + R"(.txt","status":"A"})";
  thirty += "]}";
  const std::string text = recent_changes_text(
      {R"({"files":[]})", thirty, "not json",
       R"({"files":[{"path":"line\nfeed.txt","status":"A"},{"path":""},{"path":"back\\slash"}]})"});
  std::string expected = "\n1 turn(s) earlier:\n";
  // Of the 30 files, 25 are listed and the remaining five are only counted.
  for (int i = 0; i < 25; ++i) expected += "- f" + std::to_string(i) + ".txt (A)\n";
  expected += "- (+5 more)\n";
  // The entry with an empty path is not listed but is counted as "+1 more", and a missing status
  // is shown as "?". The line feed is written as an escape, so a path cannot start a line of its
  // own in the list.
  expected += "\n3 turn(s) earlier:\n- line\\nfeed.txt (A)\n- back\\\\slash (?)\n- (+1 more)\n";
  EXPECT_EQ(text, expected);
  // ASCII controls become a short escape or two hex digits, and U+0080 to U+009F and the two
  // Unicode line separators take the braced form. A backslash is doubled, so an escape can be told
  // from the same characters in a name, while U+00A0 and other printable text stay. The invalid
  // sequences include an overlong form, a surrogate and a code point above U+10FFFF, each escaped
  // byte by byte. The string starting with a zero byte needs its explicit length, or it would be
  // empty.
  const std::vector<std::pair<std::string, std::string>> escapes = {
      {"a\tb\x7f\r\xc2\x85\xe2\x80\xa8z", "a\\tb\\x7F\\r\\u{0085}\\u{2028}z"},
      {std::string("\0\x01\x1b\x1f", 4), "\\x00\\x01\\x1B\\x1F"},
      {"\xe2\x80\xa9\xc2\x9f\xc2\xa0\\", "\\u{2029}\\u{009F}\xc2\xa0\\\\"},
      // Bytes that are not UTF-8: each shown as its escape, the text around kept.
      {"bad\xff\xc3(\xe2\x80", "bad\\xFF\\xC3(\\xE2\\x80"},
      {"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80", "\\xC0\\xAF\\xED\\xA0\\x80\\xF4\\x90\\x80\\x80"},
      {"caf\xc3\xa9 \xf0\x9f\x8e\xae", "caf\xc3\xa9 \xf0\x9f\x8e\xae"},
  };
  for (const auto& [raw, want] : escapes) EXPECT_EQ(escape_listed_text(raw), want) << raw;
  // A row whose path git gave as bytes that are not UTF-8 still lists its turn.
  EXPECT_EQ(recent_changes_text({"{\"files\":[{\"path\":\"x\xff\\u2028.txt\",\"status\":\"A\"}]}"}),
            "\nLatest turn:\n- x\\xFF\\u{2028}.txt (A)\n");
}

// Backslashes count as separators, leading "./" parts are dropped and extra slashes at the end of
// the folder are ignored. The folder itself gives no path, and neither does a relative path that
// climbs out through "..".
TEST(TeardownCommit, TouchedPathsAreMadeRelativeOnlyInsideTheFolder) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/work/game/src/a.ts", "src/a.ts"},
      {"\\work\\game\\src\\b.ts", "src/b.ts"},
      {"/work/game/", std::nullopt},
      {"././src/c.ts", "src/c.ts"},
      {"src/../../x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"C:/game/a.ts", std::nullopt},
      // Letter case counts: another folder.
      {"/work/Game/src/a.ts", std::nullopt},
  };
  for (const auto& [path, want] : cases)
    EXPECT_EQ(relativize_touched_path(path, "/work/game//"), want) << path;
  // The set holds relative paths, so the absolute one is made relative before the lookup, which is
  // also case-sensitive.
  EXPECT_TRUE(touched_path_in_set("/work/game/a", "/work/game", {"a"}));
  EXPECT_FALSE(touched_path_in_set("/work/game/A", "/work/game", {"a"}));
}

// Counts go just over or exactly to each limit, because a cut list of paths must also say that it
// was cut.
TEST(TeardownCommit, ProvenanceRowsKeepTheirLimits) {
  TurnProvenance record{.head_before = std::string(500, 'h'),
                        .head_after = std::nullopt,
                        .root = " /w ",
                        .cards = {},
                        .outcome = "committed",
                        .touched = {}};
  for (int i = 0; i < 60; ++i) record.cards.push_back("c" + std::to_string(i));
  for (int i = 0; i < 250; ++i) record.touched.push_back("p" + std::to_string(i));
  auto payload = turn_provenance_payload(record);
  EXPECT_EQ(payload.at("cards").as_array().size(), 50u);
  EXPECT_EQ(payload.at("touched").as_array().size(), 200u);
  EXPECT_TRUE(payload.at("touched_truncated").as_bool());
  // An over-long head is shortened to 300 characters, unlike an over-long path, which is left out.
  EXPECT_EQ(payload.at("head_before").as_string().size(), 300u);
  EXPECT_TRUE(payload.at("head_after").is_null());
  EXPECT_EQ(payload.at("root").as_string(), "/w");

  // Three paths are far below the count limit. The 400-character one is dropped whole, and that
  // alone sets the truncated flag.
  record.touched = {std::string(400, 'x'), "a", "b"};
  payload = turn_provenance_payload(record);
  EXPECT_EQ(boost::json::serialize(payload.at("touched")), R"(["a","b"])");
  EXPECT_TRUE(payload.at("touched_truncated").as_bool());

  PartialCommit partial{.role = "coder", .cards = record.cards, .stranded = {}};
  // Exactly 200 stranded paths fit without the flag, and the 201st sets it. The 60 cards are cut
  // to 20 here, not 50, and that cut does not touch `stranded_truncated`.
  for (int i = 0; i < 200; ++i) partial.stranded.push_back("s" + std::to_string(i));
  auto row = partial_commit_payload(partial);
  EXPECT_EQ(row.at("cards").as_array().size(), 20u);
  EXPECT_FALSE(row.at("stranded_truncated").as_bool());
  partial.stranded.push_back("one more");
  row = partial_commit_payload(partial);
  EXPECT_EQ(row.at("stranded").as_array().size(), 200u);
  EXPECT_TRUE(row.at("stranded_truncated").as_bool());
  // Pins the order of the keys too, as a Boost.JSON object is written in the order its keys were
  // inserted.
  EXPECT_TRUE(boost::json::serialize(row).starts_with(R"({"arm":"partial-commit","cards":)"));
}

TEST(TeardownEntries, SummaryAndRoleLogTextsAreWrittenAsTheOtherRolesReadThem) {
  EXPECT_EQ(
      summary_entry("c1", "Draw", "T", "a.txt", "(no verdict this turn)", "none"),
      "## Card c1 - Draw - complete T\n\n**Changed:** a.txt\n**Verified:** (no verdict this turn)\n"
      "**Carried-forward gotcha:** none\n\n");
  // A repeated file is listed once, at its first place.
  EXPECT_EQ(files_line({"a", "b", "a"}), "a, b");
  EXPECT_EQ(files_line({}), "(no file edits this turn)");
  // A gotcha line with nothing after the marker is passed over. The first one with text wins, cut
  // from 250 to 200 characters, and the later "2" is ignored.
  EXPECT_EQ(turn_gotcha("quillbark_gotcha:   \nquillbark_gotcha: " + std::string(250, 'g') +
                        "\nquillbark_gotcha: 2"),
            std::string(200, 'g'));
  EXPECT_EQ(turn_gotcha("nothing"), "none");
  // Dots, slashes, backslashes and spaces are removed, not replaced. A label made only of them
  // comes back empty, so callers have to expect that.
  EXPECT_EQ(sanitized_role_label("./my role\\"), "myrole");
  EXPECT_EQ(sanitized_role_label("../.."), "");

  TurnVerdicts verdicts;
  EXPECT_EQ(verdict_line(verdicts), "(no verdict this turn)");
  verdicts.test = read_seat_verdict("quillbark_test_verdict: FAIL", VerdictSeat::Tester);
  EXPECT_EQ(verdict_line(verdicts), "Tester: Fail");
  verdicts.review = read_seat_verdict("done", VerdictSeat::Reviewer);
  // The tester's FAIL is still set, but the review takes the line even though it holds no verdict.
  // The line then says how the verdict came to be missing.
  EXPECT_EQ(verdict_line(verdicts), "Reviewer: none (absentSentinel)");

  // An impact of only spaces counts as none, so the expected entry has no Impact line at all.
  markers::DecisionMarker decision{
      .summary = "S", .detail = "D", .impact = "  ", .refs = {}, .detail_ref = {}};
  EXPECT_EQ(
      role_log_entry("coder", "T", "a", "k", "o", decision),
      "## coder - turn T\n\n**Summary:** S\n**Decision:** D\n**Did:** a\n**Key decisions:** k\n"
      "**Open questions:** o\n\n");
  decision.impact = "big";
  // The search includes the start of the Did line, which fixes the place of Impact directly before
  // it.
  EXPECT_NE(role_log_entry("coder", "T", "a", "k", "o", decision).find("**Impact:** big\n**Did:**"),
            std::string::npos);
}

}  // namespace
}  // namespace qb::agents::turn
