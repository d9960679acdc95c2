/*
 * Pins down the decision record without touching the disk: its exact text, the order and limits of
 * its checks, the effects that belong to a kind and tool, the strict reader, the builder and the
 * file names. Small builders supply valid records, and the refusal tests change a little at a time
 * so that the cause of each refusal is clear. Text from the serializer is also fed back to the
 * reader, which ties the two together.
 */
#include "workspace/decisions/decision_record.h"

#include <gtest/gtest.h>

#include <functional>

namespace qb::workspace {
namespace {

// The plainest valid single record: no effects and no optional members. The refusal cases start
// from it, so it must stay valid or they would fail for the wrong reason.
Decision not_now() {
  Decision d;
  d.id = "d_0123456789ab";
  d.at = "2025-03-04T05:06:07Z";
  d.kind = "not-now";
  d.tool = "art";
  d.item = "hero";
  d.round = 1;
  d.via = "item-page";
  d.safety_mode = "careful";
  return d;
}

// The notes stand in numeric order; as text, 10 would sort before 2. The exact text below shows
// that they are written in the order given.
Decision code_send_back() {
  Decision d = not_now();
  d.kind = "send-back";
  d.tool = "code";
  d.item = "a__01-02-PLAN";
  d.round = 3;
  d.notes = std::vector<std::string>{"2", "10"};
  d.effects = {{"code-send-back", "send"}};
  return d;
}

// Item names are distinct because a batch may not name one item twice. The size is left open so
// that tests can step over both limits.
BatchDecision art_batch(std::size_t n) {
  BatchDecision b;
  b.id = "d_00000000beef";
  b.at = "2025-03-04T05:06:07Z";
  b.kind = "approve-batch";
  b.tool = "art";
  b.via = "list";
  b.safety_mode = "balanced";
  b.effects = {{"art-approve", "T"}};
  for (std::size_t i = 0; i < n; ++i) b.items.push_back({"item" + std::to_string(i), 1, {}});
  return b;
}

// The parentheses matter: with braces this would be a string of two characters instead of forty.
const std::string kCommit40(40, 'a');

TEST(DecisionRecord, TextIsExactAndNamesTheFile) {
  // Comparing the whole text fixes the member order, the two-space indent and the final newline.
  // Optional members that are not set are left out and not written as null, while an empty effects
  // list is still written.
  EXPECT_EQ(decision_json_text(not_now()),
            "{\n"
            "  \"schema\": \"quillbark.decision/1\",\n"
            "  \"id\": \"d_0123456789ab\",\n"
            "  \"at\": \"2025-03-04T05:06:07Z\",\n"
            "  \"kind\": \"not-now\",\n"
            "  \"tool\": \"art\",\n"
            "  \"item\": \"hero\",\n"
            "  \"round\": 1,\n"
            "  \"via\": \"item-page\",\n"
            "  \"safetyMode\": \"careful\",\n"
            "  \"effects\": []\n"
            "}\n");
  EXPECT_EQ(decision_file_name("d_0123456789ab", "2025-03-04T05:06:07Z").value(),
            "20250304T050607Z-d_0123456789ab.json");
  // When notes are present they stand between round and via.
  EXPECT_EQ(decision_json_text(code_send_back()),
            "{\n"
            "  \"schema\": \"quillbark.decision/1\",\n"
            "  \"id\": \"d_0123456789ab\",\n"
            "  \"at\": \"2025-03-04T05:06:07Z\",\n"
            "  \"kind\": \"send-back\",\n"
            "  \"tool\": \"code\",\n"
            "  \"item\": \"a__01-02-PLAN\",\n"
            "  \"round\": 3,\n"
            "  \"notes\": [\n"
            "    \"2\",\n"
            "    \"10\"\n"
            "  ],\n"
            "  \"via\": \"item-page\",\n"
            "  \"safetyMode\": \"careful\",\n"
            "  \"effects\": [\n"
            "    {\n"
            "      \"type\": \"code-send-back\",\n"
            "      \"class\": \"send\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // A batch carries its own schema tag and has an items list in place of item and round. The
  // undone decision's id comes last.
  auto b = art_batch(2);
  b.kind = "undo";
  b.effects.clear();
  b.undoes = "d_00000000cafe";
  EXPECT_EQ(batch_decision_json_text(b),
            "{\n"
            "  \"schema\": \"quillbark.decision/2\",\n"
            "  \"id\": \"d_00000000beef\",\n"
            "  \"at\": \"2025-03-04T05:06:07Z\",\n"
            "  \"kind\": \"undo\",\n"
            "  \"tool\": \"art\",\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"item\": \"item0\",\n"
            "      \"round\": 1\n"
            "    },\n"
            "    {\n"
            "      \"item\": \"item1\",\n"
            "      \"round\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"via\": \"list\",\n"
            "  \"safetyMode\": \"balanced\",\n"
            "  \"effects\": [],\n"
            "  \"undoes\": \"d_00000000cafe\"\n"
            "}\n");
}

TEST(DecisionRecord, SingleChecksRefuseInOrder) {
  // Each case changes a fresh valid record and names the one code expected. The checks run in a
  // fixed order, which decides the code when a change breaks several rules: a wrong kind, for
  // instance, is reported before anything that depends on the kind.
  struct Case {
    const char* what;
    std::function<void(Decision&)> change;
    const char* code;
  };
  const std::vector<Case> cases{
      {"schema", [](Decision& d) { d.schema = "quillbark.decision/2"; }, "invalid-kind"},
      {"capital id", [](Decision& d) { d.id = "d_0123456789AB"; }, "invalid-id"},
      {"fraction", [](Decision& d) { d.at = "2025-03-04T05:06:07.5Z"; }, "invalid-at"},
      {"offset", [](Decision& d) { d.at = "2025-03-04T05:06:07+00"; }, "invalid-at"},
      {"no such day", [](Decision& d) { d.at = "2025-02-30T05:06:07Z"; }, "invalid-at"},
      {"kind", [](Decision& d) { d.kind = "approve-batch"; }, "invalid-kind"},
      {"tool", [](Decision& d) { d.tool = "playtest"; }, "invalid-tool"},
      {"item", [](Decision& d) { d.item = "../x"; }, "invalid-item"},
      {"round 0", [](Decision& d) { d.round = 0; }, "invalid-round"},
      {"round high", [](Decision& d) { d.round = 1000000000; }, "invalid-round"},
      {"via", [](Decision& d) { d.via = "list"; }, "invalid-via"},
      {"not-now away", [](Decision& d) { d.via = "away"; }, "invalid-via"},
      {"reopen not away", [](Decision& d) { d.kind = "reopen"; }, "invalid-via"},
      {"safety", [](Decision& d) { d.safety_mode = "reckless"; }, "invalid-safety-mode"},
      {"choice on not-now", [](Decision& d) { d.choice = "v1"; }, "invalid-choice"},
      {"notes on not-now", [](Decision& d) { d.notes = std::vector<std::string>{"1"}; },
       "invalid-notes"},
      {"commits on art", [](Decision& d) { d.reviewed_commits = std::vector{kCommit40}; },
       "invalid-reviewed-commits"},
      {"undoes on not-now", [](Decision& d) { d.undoes = "d_00000000cafe"; }, "invalid-undoes"},
      {"undo of itself",
       [](Decision& d) {
         // The kind must become undo first. On not-now the member is refused anyway, and the case
         // would say nothing about a decision that undoes itself.
         d.kind = "undo";
         d.undoes = d.id;
       },
       "invalid-undoes"},
      {"effects", [](Decision& d) { d.effects = {{"art-approve", "T"}}; }, "invalid-effects"},
      {"used on not-now", [](Decision& d) { d.used = Used{"tripo", 45, "about"}; },
       "invalid-used"},
  };
  for (const auto& c : cases) {
    Decision d = not_now();
    c.change(d);
    // The validator returns the refusal, or nothing when the record is valid, so a true value here
    // means failure.
    auto refusal = validate_decision_record(d);
    ASSERT_TRUE(refusal) << c.what;
    EXPECT_EQ(refusal->reason, c.code) << c.what;
    // The sentence must be the one that belongs to the code, so a caller can rely on either.
    EXPECT_EQ(refusal->sentence, decision_refusal(c.code).sentence) << c.what;
  }
  EXPECT_FALSE(validate_decision_record(not_now()));
  EXPECT_FALSE(validate_decision_record(code_send_back()));
}

TEST(DecisionRecord, ChoicesNotesAndCommitsHaveTheirForms) {
  struct Case {
    std::string value;
    bool ok;
  };
  // The form is a small v and one to nine digits, the first of them not zero. Nine digits pass in
  // v123456789 and ten fail.
  for (const auto& c : std::vector<Case>{{"v1", true}, {"v9", true}, {"v123456789", true},
                                         {"v", false}, {"v0", false}, {"v01", false},
                                         {"V1", false}, {"v1234567890", false}}) {
    Decision d = not_now();
    d.kind = "choose";
    d.effects = {{"art-approve", "T"}};
    d.choice = c.value;
    EXPECT_EQ(!validate_decision_record(d), c.ok) << c.value;
  }
  // Note numbers follow the same digit rule without the letter: 123456789 passes, while 07 and a
  // tenth digit fail.
  for (const auto& c : std::vector<Case>{{"0", false}, {"07", false}, {"1234567890", false},
                                         {"1a", false}, {"123456789", true}}) {
    Decision d = code_send_back();
    d.notes = std::vector<std::string>{c.value};
    EXPECT_EQ(!validate_decision_record(d), c.ok) << c.value;
  }
  Decision d = code_send_back();
  // Each note is fine alone; the repetition is refused.
  d.notes = std::vector<std::string>{"4", "4"};
  EXPECT_EQ(validate_decision_record(d)->reason, "invalid-notes");
  d.notes->clear();
  // Exactly 200 notes pass, and the 201st makes the same list invalid.
  for (int i = 1; i <= 200; ++i) d.notes->push_back(std::to_string(i));
  EXPECT_FALSE(validate_decision_record(d));
  d.notes->push_back("201");
  EXPECT_EQ(validate_decision_record(d)->reason, "invalid-notes");

  // A commit is written in small letters with 40 or 64 characters. One character less or more than
  // 40, or capitals, is refused.
  for (const auto& c : std::vector<Case>{{std::string(39, 'a'), false},
                                         {std::string(41, 'a'), false},
                                         {std::string(40, 'A'), false},
                                         {std::string(40, 'f'), true},
                                         {std::string(64, '0'), true}}) {
    Decision a = not_now();
    a.kind = "approve";
    a.tool = "code";
    a.reviewed_commits = std::vector{c.value};
    EXPECT_EQ(!validate_decision_record(a), c.ok) << c.value.size();
  }
  Decision a = not_now();
  a.kind = "approve";
  a.tool = "code";
  // The list is required when code is approved: leaving it out is refused just like a malformed
  // one.
  EXPECT_EQ(validate_decision_record(a)->reason, "invalid-reviewed-commits");
}

TEST(DecisionRecord, EffectsForDecisionJudgesTheToolFirst) {
  struct Case {
    const char* kind;
    const char* tool;
    std::vector<EffectDecl> effects;
    // A null pointer marks a pair that is allowed, in which case the effects are compared instead.
    const char* refusal;
  };
  // In the last row both words are unknown and the tool is the one reported. A known kind that the
  // code tool does not offer gets its own code, so it can be told apart from a misspelled one.
  const std::vector<Case> cases{
      {"approve", "art", {{"art-approve", "T"}}, nullptr},
      {"choose", "art", {{"art-approve", "T"}}, nullptr},
      {"go-back", "art", {{"art-approve", "T"}}, nullptr},
      {"send-back", "art", {{"art-request", "T"}}, nullptr},
      {"send-back", "code", {{"code-send-back", "send"}}, nullptr},
      {"approve", "code", {}, nullptr},
      {"not-now", "code", {}, nullptr},
      {"undo", "art", {}, nullptr},
      {"reopen", "art", {}, nullptr},
      {"choose", "code", {}, "no-set-choice"},
      {"go-back", "code", {}, "not-runnable"},
      {"reopen", "code", {}, "not-runnable"},
      {"bogus", "art", {}, "invalid-kind"},
      {"bogus", "sound", {}, "invalid-tool"},
  };
  for (const auto& c : cases) {
    auto got = effects_for_decision(c.kind, c.tool);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(got) << c.kind << " " << c.tool;
      EXPECT_EQ(*got, c.effects) << c.kind << " " << c.tool;
    } else {
      ASSERT_FALSE(got) << c.kind << " " << c.tool;
      EXPECT_EQ(got.error().reason, c.refusal) << c.kind << " " << c.tool;
    }
  }
  EXPECT_EQ(effects_for_decision("reopen", "code").error().sentence,
            "Reopen for review works for 2D Art items only.");
}

TEST(DecisionRecord, BatchChecksAndTheirCaps) {
  // A batch holds 2 to 100 items, so 101 and 1 are refused. The lower limit itself passes further
  // down, where the code batch is cut to two.
  EXPECT_FALSE(validate_batch_decision_record(art_batch(100)));
  EXPECT_EQ(validate_batch_decision_record(art_batch(101))->reason, "invalid-batch-items");
  EXPECT_EQ(validate_batch_decision_record(art_batch(1))->reason, "invalid-batch-items");
  auto twice = art_batch(3);
  // Renames item2 to item0, so the count is still fine and only the duplicate is left to refuse.
  twice.items[2].item = "item0";
  EXPECT_EQ(validate_batch_decision_record(twice)->reason, "invalid-batch-items");

  auto code = art_batch(100);
  code.tool = "code";
  code.effects.clear();
  // The item count is at its limit but allowed. What fails is the total size: 100 items with 50
  // commits of 64 characters make 320000 characters before any quotes or names.
  for (auto& it : code.items) it.reviewed_commits = std::vector<std::string>(50, std::string(64, 'c'));
  EXPECT_EQ(validate_batch_decision_record(code)->reason, "batch-too-large");
  code.items.resize(2);
  // Two items bring the commits down to 6400 characters, which fits. The same commit fifty times
  // in one item is accepted, so commits are not checked for repeats here.
  EXPECT_FALSE(validate_batch_decision_record(code));
  // One item without its commits is enough to refuse the whole batch.
  code.items[1].reviewed_commits.reset();
  EXPECT_EQ(validate_batch_decision_record(code)->reason, "invalid-reviewed-commits");

  auto schema = art_batch(2);
  // The tag of a single record on a batch gives invalid-schema, whereas the single validator
  // reports a wrong tag as invalid-kind.
  schema.schema = "quillbark.decision/1";
  EXPECT_EQ(validate_batch_decision_record(schema)->reason, "invalid-schema");
}

TEST(DecisionRecord, ReaderIsStrict) {
  const std::string good = decision_json_text(not_now());
  // Changes the first match in a copy of the good text. The searched text must occur, since
  // replacing at a position that was not found throws.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* what;
    std::string text;
    const char* code;
  };
  // Two rows need a closer look. 4294967297 is 2 to the power 32 plus 1, so cutting it to 32 bits
  // would turn it into the valid round 1. Changing not-now to approve leaves correct JSON, but an
  // art approval without its effect, so the reader must run the record checks as well. A foreign
  // tag is reported as unsupported, a missing one as unreadable.
  const std::vector<Case> cases{
      {"null member", replace("\"effects\": []", "\"effects\": [],\n  \"choice\": null"),
       "unreadable"},
      {"unknown member", replace("\"effects\": []", "\"effects\": [],\n  \"extra\": 1"),
       "unreadable"},
      {"member twice", replace("\"round\": 1", "\"round\": 1,\n  \"round\": 1"), "unreadable"},
      {"round as text", replace("\"round\": 1", "\"round\": \"1\""), "unreadable"},
      {"round past 32 bits", replace("\"round\": 1", "\"round\": 4294967297"), "unreadable"},
      {"bad record", replace("not-now", "approve"), "unreadable"},
      {"other tag", replace("quillbark.decision/1", "quillbark.decision/9"),
       "unsupported-schema"},
      {"no tag", replace("\"schema\": \"quillbark.decision/1\",", ""), "unreadable"},
      {"not json", "{", "unreadable"},
      {"over the cap", good + std::string(kDecisionTextCap + 1 - good.size(), ' '), "too-large"},
  };
  for (const auto& c : cases) {
    auto read = read_decision_text(c.text);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error(), c.code) << c.what;
  }
  // White space after the record is allowed, so padding can bring the text to exactly the cap,
  // which still passes. One more byte was refused above.
  const auto at_cap = good + std::string(kDecisionTextCap - good.size(), ' ');
  ASSERT_EQ(at_cap.size(), kDecisionTextCap);
  EXPECT_EQ(read_decision_text(at_cap).value(), DecisionFile{not_now()});
  // A UTF-8 byte order mark at the start is skipped.
  EXPECT_EQ(read_decision_text("\xEF\xBB\xBF" + good).value(), DecisionFile{not_now()});

  auto batch = art_batch(3);
  EXPECT_EQ(read_decision_text(batch_decision_json_text(batch)).value(), DecisionFile{batch});
  auto nested_null = batch_decision_json_text(batch);
  // The length 10 covers "round": 1 in the first item. Null has to be refused inside items as well
  // as at the top level.
  nested_null.replace(nested_null.find("\"round\": 1"), 10, "\"round\": null");
  EXPECT_EQ(read_decision_text(nested_null).error(), "unreadable");
  // This batch is valid, yet the reader for single records turns it away by its tag.
  EXPECT_EQ(read_single_decision_text(batch_decision_json_text(batch)).error(),
            "unsupported-schema");
}

TEST(DecisionRecord, BuildAddsIdTimeAndTheSpendFigure) {
  // The values hold what the caller decides. The id, the time and the spend figure are left for
  // the builder to fill in.
  DecisionValues v;
  v.kind = "send-back";
  v.tool = "art";
  v.item = "ship";
  v.round = 2;
  v.notes = std::vector<std::string>{"1"};
  v.via = "review";
  v.safety_mode = "balanced";
  v.effects = {{"art-request", "T"}};
  v.glb_model = true;
  auto built = build_decision_record(v);
  ASSERT_TRUE(built);
  EXPECT_TRUE(check_decision_id(built->id));
  EXPECT_TRUE(parse_decision_time(built->at));
  // The figure follows from the flag: 40 credits when it is true and 45 when it is false.
  EXPECT_EQ(built->used, (Used{"tripo", 40, "about"}));
  v.glb_model = false;
  EXPECT_EQ(build_decision_record(v)->used->credits, 45U);
  // The flag is still set to false here, and for the code tool even that is refused. It has to be
  // reset, not just false, before the build succeeds.
  v.tool = "code";
  v.effects = {{"code-send-back", "send"}};
  EXPECT_EQ(build_decision_record(v).error().reason, "invalid-used");
  v.glb_model.reset();
  EXPECT_TRUE(build_decision_record(v));
  EXPECT_NE(new_decision_id(), new_decision_id());
}

TEST(DecisionRecord, FileNamesAreExact) {
  EXPECT_TRUE(parse_decision_file_name("20250304T050607Z-d_0123456789ab.json"));
  // The rows differ from a good name by a capital extension, 13 and 11 digits in the id, an
  // underscore for the hyphen, month 13, and a leading dot with an extra ending. The stamp must be
  // a real date, not just the right number of digits.
  for (const char* bad : {"20250304T050607Z-d_0123456789ab.JSON",
                          "20250304T050607Z-d_0123456789abc.json",
                          "20250304T050607Z-d_0123456789a.json",
                          "20250304T050607Z_d_0123456789ab.json",
                          "20251304T050607Z-d_0123456789ab.json",
                          ".20250304T050607Z-d_0123456789ab.json.part-00"}) {
    EXPECT_FALSE(parse_decision_file_name(bad)) << bad;
  }
  // A blank in place of the T is refused, so a name cannot be built from a loosely written time.
  EXPECT_EQ(decision_file_name("d_0123456789ab", "2025-03-04 05:06:07Z").error().reason,
            "invalid-at");
  // The 999 milliseconds are dropped and not rounded up, so the second stays 07.
  EXPECT_EQ(rfc3339_text(1741064767999), "2025-03-04T05:06:07Z");
}

TEST(DecisionRecord, BatchEntriesCarryTheirPlace) {
  auto b = art_batch(2);
  // A batch gives one entry for each item, all under the batch's id. The index counts from zero,
  // so the second of two items has index 1 and count 2.
  auto entries = decision_entries(DecisionFile{b});
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[1].record.item, "item1");
  EXPECT_EQ(entries[1].record.id, b.id);
  EXPECT_EQ(entries[1].index, 1U);
  EXPECT_EQ(entries[1].count, 2U);
  // A single decision has no index, which lets a caller tell it from the first item of a batch.
  EXPECT_EQ(decision_entries(DecisionFile{not_now()})[0].index, std::nullopt);
}

}  // namespace
}  // namespace qb::workspace
