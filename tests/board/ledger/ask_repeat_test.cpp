// The repeat-ledger rows, the reset writer on a pool and inside a
// transaction, and the board-reorder texts.

#include "board/ledger/ask_repeat.h"

#include <gtest/gtest.h>

#include "board/course_fixture.h"
#include "util/json/parse.h"

namespace qb::ledger {
namespace {

// Only the reset kind gets the "cleared" summary. An unknown kind is passed through unchanged and
// worded like a match, with its count.
TEST(AskRepeatPayload, SummariesByKindWithTheTitleCut) {
  // The cut counts characters, not bytes: 199 letters plus é make 200 characters in 201 bytes. The
  // z is the 201st character, so it and the 48 letters after it are dropped from both the title
  // member and the summary.
  const std::string long_title = std::string(199, 'a') + "éz" + std::string(48, 'b');
  const std::string cut = std::string(199, 'a') + "é";
  struct Case {
    std::string_view kind;
    std::string title;
    std::uint32_t count;
    std::string want;
  };
  const Case cases[] = {
      {kAskRepeatReset, "Combat", 0,
       R"({"askRepeatKind":"ask_repeat_reset","askRepeatPhaseId":"ph1","askRepeatPhaseTitle":"Combat","askRepeatEpochCount":0,"summary":"Repeat count cleared for \"Combat\"."})"},
      {kAskRepeatMatch, "Combat", 3,
       R"({"askRepeatKind":"ask_repeat_match","askRepeatPhaseId":"ph1","askRepeatPhaseTitle":"Combat","askRepeatEpochCount":3,"summary":"Repeat ask matched \"Combat\" (3 so far)."})"},
      {"something_else", "Combat", 7,
       R"({"askRepeatKind":"something_else","askRepeatPhaseId":"ph1","askRepeatPhaseTitle":"Combat","askRepeatEpochCount":7,"summary":"Repeat ask matched \"Combat\" (7 so far)."})"},
      {kAskRepeatReset, long_title, 0,
       R"({"askRepeatKind":"ask_repeat_reset","askRepeatPhaseId":"ph1","askRepeatPhaseTitle":")" +
           cut + R"(","askRepeatEpochCount":0,"summary":"Repeat count cleared for \")" + cut +
           R"(\"."})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ask_repeat_payload("ph1", c.title, c.kind, c.count), c.want) << c.kind;
}

class AskRepeatResetTest : public course::test_support::CourseFixture {
 protected:
  // Returns the whole ledger as text, one line per row in insertion order. The row id and time are
  // left out because they differ from run to run, so the result can be compared as a plain string.
  std::string rows() {
    return pool_
        .run_sync([](db::Connection& c) -> Result<std::string> {
          ASSIGN_OR_RETURN(auto s, c.prepare("SELECT project_id || '|' || event_type || '|' || "
                                             "actor || '|' || payload_json FROM planning_ledger "
                                             "ORDER BY rowid"));
          std::string out;
          while (true) {
            ASSIGN_OR_RETURN(bool row, s.step());
            if (!row) break;
            out += s.column_text(0) + "\n";
          }
          return out;
        })
        .value();
  }
};

TEST_F(AskRepeatResetTest, WritesTheResetRowOnAPoolAndCommitsOrRollsBackWithTheMove) {
  const AskRepeatResetRequest request{"ph1", "Combat", "user"};
  ASSERT_TRUE(run(record_ask_repeat_reset(pool_, "p1", request)));
  // The actor is fixed as ask-dedup. The request's earner, "user", appears in neither the actor
  // column nor the payload.
  const std::string row =
      "p1|decision|ask-dedup|" + ask_repeat_payload("ph1", "Combat", kAskRepeatReset, 0) + "\n";
  EXPECT_EQ(rows(), row);

  auto rolled_back = pool_.run_sync([&](db::Connection& c) -> Result<void> {
    // The writer given a connection must join the caller's transaction and not commit by itself.
    // The transaction is dropped without a commit here, so the row it wrote has to vanish.
    ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(c));
    TRY(record_ask_repeat_reset(c, "p1", request));
    return {};  // the transaction is dropped unfinished
  });
  // The closure has to succeed; otherwise the unchanged ledger could come from a failed insert and
  // not from the rollback.
  ASSERT_TRUE(rolled_back);
  EXPECT_EQ(rows(), row);

  // A project that does not exist is reported as an error to the caller, and no row is stored for
  // it.
  auto missing = run(record_ask_repeat_reset(pool_, "no-such-project", request));
  EXPECT_FALSE(missing);
  EXPECT_EQ(rows(), row);
}

TEST(AskRepeatResetRequestDecoding, AllThreeMembersAreRequired) {
  // The extra member x is ignored, so callers may send more than the three members that are
  // needed.
  auto ok = json::from_value<AskRepeatResetRequest>(
      json::parse(R"({"phaseId":"a","phaseTitle":"b","earnedBy":"c","x":1})").value());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->earned_by, "c");
  auto missing = json::from_value<AskRepeatResetRequest>(
      json::parse(R"({"phaseId":"a","phaseTitle":"b"})").value());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `earnedBy`"), std::string::npos)
      << missing.error().message();
  // Neither an array nor a bare number decodes as the request; for the number, the message must
  // also name the struct that was expected.
  auto wrong = json::from_value<AskRepeatResetRequest>(json::parse("[1]").value());
  ASSERT_FALSE(wrong);
  auto not_object = json::from_value<AskRepeatResetRequest>(json::parse("3").value());
  ASSERT_FALSE(not_object);
  EXPECT_NE(not_object.error().message().find("struct AskRepeatResetRequest"), std::string::npos)
      << not_object.error().message();
}

TEST(BoardReorderTexts, PhaseNamesRefusalsAndSmallReaders) {
  // The deduced return type is a value, so the object is taken out before the temporary parse
  // result is destroyed.
  auto object = [](std::string_view text) { return json::parse(text).value().as_object(); };
  // A usable name is returned with its spaces untouched. Trimming only decides whether it counts
  // as blank, and a blank, absent or non-string name falls back to "this phase".
  EXPECT_EQ(phase_display_name(object(R"({"name":"  Combat "})")), "  Combat ");
  EXPECT_EQ(phase_display_name(object(R"({"name":"   "})")), "this phase");
  EXPECT_EQ(phase_display_name(object(R"({"title":"x"})")), "this phase");
  EXPECT_EQ(phase_display_name(object(R"({"name":3})")), "this phase");

  auto depends = move_refusal_depends("Boss", "this phase");
  EXPECT_EQ(
      depends.text,
      "Cannot move \"Boss\" ahead of \"this phase\". It depends on that work finishing first.");
  // Callers can tell the refusals apart by number without reading the text: 0 for a dependency, 2
  // for work already started.
  EXPECT_EQ(depends.kind, 0);
  auto started = move_refusal_started("Combat");
  EXPECT_EQ(started.text, "Cannot move \"Combat\". Work that has already started keeps its place.");
  EXPECT_EQ(started.kind, 2);

  const auto card = object(R"({"a":"x","n":1,"z":null,"milestoneId":""})");
  EXPECT_EQ(json_string_field(card, "a"), "x");
  // A number, a null and an absent member all read as no value, so the caller needs a single
  // check.
  EXPECT_EQ(json_string_field(card, "n"), std::nullopt);
  EXPECT_EQ(json_string_field(card, "z"), std::nullopt);
  EXPECT_EQ(json_string_field(card, "q"), std::nullopt);
  // An empty milestoneId counts as having no milestone, although it is a string.
  EXPECT_EQ(milestone_id_of(card), std::nullopt);
  EXPECT_EQ(milestone_id_of(object(R"({"milestoneId":"m1"})")), "m1");
}

}  // namespace
}  // namespace qb::ledger
