/*
 * Runs the state digest commands through the command table and checks the rows, the Markdown
 * mirror in the project folder and the events. A section set by the user is stored as a pinned
 * row, and the mirror is then rebuilt from the rows. A proposal is kept apart until it is applied:
 * its eligible sections go to the rows, the mirror is written, and only then is the proposal
 * cleared and the update event sent. If the mirror cannot be written, the rows stay changed and
 * the command reports an error.
 */
#include "board/digest/digest_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "board/course_fixture.h"
#include "board/digest/digest_pending.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "support/command_call.h"
#include "util/json/parse.h"

namespace qb::state_digest {
namespace {

namespace fs = std::filesystem;

// Sends commands by name with JSON arguments, so the tests see the same replies as a caller of the
// table.
class DigestCommands : public course::test_support::CourseFixture {
 protected:
  // The registry has to be in the shell's managed state before a command is called. Registration
  // problems are checked here, so they show up at once and not as odd replies later.
  void SetUp() override {
    CourseFixture::SetUp();
    ASSERT_TRUE(shell_->managed.put(registry_));
    commands::register_state_digest_commands(table_);
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }

  test::Answer call(const std::string& name, const std::string& args) {
    return test::call_command(table_, shell_, name, args);
  }
  // For commands that return no value: success is the JSON text null.
  void ok(const std::string& name, const std::string& args) {
    test::Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.json;
    EXPECT_EQ(a.json, "null") << name;
  }
  // An error reply is a JSON string, so it is decoded before it is compared; a reply of another
  // shape is returned raw to keep it visible in the failure.
  std::string error_of(const std::string& name, const std::string& args) {
    test::Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << name << ": " << a.json;
    return json::from_value<std::string>(json::parse(a.json).value()).value_or(a.json);
  }
  // The body goes through the JSON writer because it may hold quotes or line breaks, while the key
  // is pasted in and must need no escaping. Failures come back marked with "error: ", so comparing
  // with null shows the reason.
  std::string set(const std::string& key, const std::string& body) {
    std::string args = R"({"projectId":"p1","sectionKey":")" + key + R"(","bodyMd":)";
    json::Writer(args).string(body);
    args += "}";
    test::Answer a = call("state_digest_set_section", args);
    return a.ok ? a.json : "error: " + a.json;
  }
  std::vector<DigestRow> rows() {
    test::Answer a = call("state_digest_list", R"({"projectId":"p1"})");
    EXPECT_TRUE(a.ok) << a.json;
    return json::from_value<std::vector<DigestRow>>(json::parse(a.json).value()).value();
  }
  std::string mirror() {
    std::ifstream in(root("p1") / ".quillbark" / "state-digest.md");
    if (!in) return "<none>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Stores the proposal directly, not through a command. The text is not validated at this point,
  // which lets a later test put in malformed ones.
  void propose(const std::string& diff) {
    ASSERT_TRUE(agents::set_pending_internal(pool_, "p1", diff));
  }

  test::TestShell* shell() { return shell_.get(); }
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
  cmd::CommandTable table_;
};

TEST_F(DigestCommands, TheUsersSectionIsStoredAsGivenPinnedAndMirroredInSectionOrder) {
  EXPECT_EQ(set("current_focus", " Jumping \n"), "null");
  EXPECT_EQ(set("stack", "Phaser"), "null");
  // Current Focus was written first but comes second, so the mirror follows the section order and
  // not the order of writing. The body is trimmed here, while the row below still holds " Jumping
  // \n".
  EXPECT_EQ(mirror(), "## Stack\nPhaser\n\n## Current Focus\nJumping\n");
  auto listed = rows();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].section_key, "stack");
  EXPECT_EQ(listed[1].body_md, " Jumping \n");
  EXPECT_TRUE(listed[1].human_pinned);
  EXPECT_EQ(listed[1].source_ledger_id, std::nullopt);
  const std::string first_id = listed[0].id;

  // An empty body stays a pinned row and leaves the mirror.
  EXPECT_EQ(set("stack", ""), "null");
  EXPECT_EQ(mirror(), "## Current Focus\nJumping\n");
  listed = rows();
  // Writing a section again updates its row in place, so the id stays the same.
  EXPECT_EQ(listed[0].id, first_id);
  EXPECT_EQ(listed[0].body_md, "");

  // The list as the front end reads it.
  test::Answer raw = call("state_digest_list", R"({"projectId":"p2"})");
  EXPECT_EQ(raw.json, "[]");
  // Unpinning changes only the flag; the body must still be the untrimmed text in the reply below.
  ok("state_digest_set_pin", R"({"projectId":"p1","sectionKey":"current_focus","pinned":false})");
  raw = call("state_digest_list", R"({"projectId":"p1"})");
  EXPECT_NE(raw.json.find(R"("section_key":"current_focus","body_md":" Jumping \n",)"
                          R"("source_ledger_id":null,"human_pinned":false,"updated_at":")"),
            std::string::npos)
      << raw.json;
}

TEST_F(DigestCommands, RefusedWritesChangeNothing) {
  EXPECT_EQ(set("seeded_creds", "demo / demo"), "null");
  const std::string before = mirror();
  // The same section accepted "demo / demo" a moment ago, so it is the text that is refused here
  // and not the section.
  EXPECT_EQ(error_of("state_digest_set_section",
                     R"({"projectId":"p1","sectionKey":"seeded_creds","bodyMd":"API_TOKEN: x"})"),
            kSecretRefusedText);
  // An unknown section key is turned down by the table's CHECK constraint, which is why the
  // message carries the database's wording after the prefix.
  const std::string unknown = error_of(
      "state_digest_set_section", R"({"projectId":"p1","sectionKey":"lore","bodyMd":"x"})");
  EXPECT_TRUE(unknown.starts_with("upsert state_digest: ")) << unknown;
  EXPECT_NE(unknown.find("CHECK"), std::string::npos) << unknown;
  auto listed = rows();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].body_md, "demo / demo");
  EXPECT_EQ(mirror(), before);

  // Pinning a section with no row writes only the mirror.
  ok("state_digest_set_pin", R"({"projectId":"p1","sectionKey":"stack","pinned":true})");
  // The count is still 1, so the pin command did not create a row for stack.
  EXPECT_EQ(rows().size(), 1u);
}

// The database stays the source of truth: the row is written, the reply says
// the mirror was not, and nothing is written through the link.
TEST_F(DigestCommands, AMirrorThatCannotBeWrittenIsReportedAndTheRowsStay) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  // With the mirror's folder replaced by a link, writing the mirror fails while the database keeps
  // working.
  fs::create_directory_symlink(outside, root("p1") / ".quillbark");
  const std::string set_error = error_of(
      "state_digest_set_section", R"({"projectId":"p1","sectionKey":"stack","bodyMd":"Phaser"})");
  EXPECT_TRUE(set_error.starts_with("state-digest saved to DB but mirror write failed: "))
      << set_error;
  EXPECT_EQ(rows().size(), 1u);
  // The mirror fails again, but the unpin has reached the row. The proposal below depends on that,
  // since a pinned section would not be overwritten.
  const std::string pin_error =
      error_of("state_digest_set_pin", R"({"projectId":"p1","sectionKey":"stack","pinned":false})");
  EXPECT_TRUE(pin_error.starts_with("pin saved to DB but mirror write failed: ")) << pin_error;

  propose(R"({"version":1,"sections":[{"section_key":"stack","previous_body_md":"",)"
          R"("proposed_body_md":"Phaser 3","source_ledger_ids":[],"status":"proposed"}]})");
  const std::string apply_error = error_of("state_digest_apply_graduate", R"({"projectId":"p1"})");
  EXPECT_TRUE(apply_error.starts_with("graduate applied to DB but mirror write failed: "))
      << apply_error;
  // The row already holds the new body, yet the proposal is still pending and no event was sent,
  // because both of those steps come after the mirror. The proposal can therefore be applied
  // again.
  EXPECT_EQ(rows().at(0).body_md, "Phaser 3");
  EXPECT_NE(call("state_digest_pending_get", R"({"projectId":"p1"})").json, "null");
  EXPECT_EQ(sink_->count("state-digest-updated"), 0u);
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(DigestCommands, ApplyingWritesOnlyTheStillEligibleSectionsAndClearsTheProposalLast) {
  // Applying with nothing pending is an error, while clearing with nothing pending succeeds.
  EXPECT_EQ(error_of("state_digest_apply_graduate", R"({"projectId":"p1"})"), kNothingPendingText);
  ok("state_digest_pending_clear", R"({"projectId":"p1"})");

  // This pins key_decisions, so the proposal for it below must lose even though its status is
  // proposed.
  EXPECT_EQ(set("key_decisions", "mine"), "null");
  // ids is pasted in as a JSON array. The member extra is unknown to the reader and must not make
  // the proposal malformed.
  auto section = [](const std::string& key, const std::string& body, const std::string& ids,
                    const std::string& status) {
    return R"({"section_key":")" + key + R"(","previous_body_md":"","proposed_body_md":")" +
           body + R"(","source_ledger_ids":)" + ids + R"(,"status":")" + status +
           R"(","extra":1})";
  };
  // Of the five sections only stack and built_wired are written. current_focus was already marked
  // as skipped, key_decisions is pinned by now, and open_questions holds text that looks like a
  // secret. The version number 9 is accepted as well.
  propose(R"({"version":9,"sections":[)" + section("stack", "Phaser", R"(["l1","l2"])", "proposed") +
          "," + section("built_wired", "- menu", "[]", "proposed") + "," +
          section("current_focus", "skipped", "[]", "skipped_pinned") + "," +
          section("key_decisions", "theirs", "[]", "proposed") + "," +
          section("open_questions", "GITHUB_TOKEN=abc", "[]", "proposed") + "]}");
  test::Answer pending = call("state_digest_pending_get", R"({"projectId":"p1"})");
  // The proposal is returned as text inside the reply, so its quotes are escaped.
  EXPECT_TRUE(pending.json.starts_with(R"({"project_id":"p1","pending_diff_json":"{\"version\":9)"))
      << pending.json;

  ok("state_digest_apply_graduate", R"({"projectId":"p1"})");
  auto listed = rows();
  // Two applied sections plus the user's own make three rows.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].section_key, "stack");
  // Only the first of l1 and l2 is kept as the source; an empty list, as for built_wired, leaves
  // the source unset.
  EXPECT_EQ(listed[0].source_ledger_id, "l1");
  EXPECT_FALSE(listed[0].human_pinned);
  EXPECT_EQ(listed[1].section_key, "built_wired");
  EXPECT_EQ(listed[1].source_ledger_id, std::nullopt);
  EXPECT_EQ(listed[2].body_md, "mine");
  EXPECT_TRUE(listed[2].human_pinned);
  EXPECT_EQ(mirror(), "## Stack\nPhaser\n\n## Built & Wired\n- menu\n\n## Key Decisions / Invariants\nmine\n");
  EXPECT_EQ(call("state_digest_pending_get", R"({"projectId":"p1"})").json, "null");
  EXPECT_EQ(sink_->count("state-digest-updated"), 1u);

  // A proposal that cannot be read changes nothing.
  for (const std::string bad : {R"({"sections":[]})",
                                R"({"version":1,"sections":[{"section_key":"stack"}]})"}) {
    propose(bad);
    const std::string e = error_of("state_digest_apply_graduate", R"({"projectId":"p1"})");
    // The two texts lack different fields, one the version and the other members of its section,
    // so the comparison stops before the field name.
    EXPECT_TRUE(e.starts_with("malformed pending_diff_json: missing field `")) << e;
    // A proposal that cannot be read stays pending; a failed apply does not clear it.
    EXPECT_NE(call("state_digest_pending_get", R"({"projectId":"p1"})").json, "null");
  }
  EXPECT_EQ(rows().size(), 3u);
  // The one event is from the successful apply above; the malformed proposals added none.
  EXPECT_EQ(sink_->count("state-digest-updated"), 1u);
}

}  // namespace
}  // namespace qb::state_digest
