/*
 * Checks how a project's ledger decisions become its decisions.md file, first through the export
 * command and then through the background scheduler. The fixture points project p1 at a temporary
 * folder, tests insert ledger rows with chosen times, and the exported file is compared as text.
 * The export takes its folder from the project's stored path, so a test that wants another
 * location has to change that row and not just the argument. The scheduler test passes its root
 * folders directly and waits for files to appear.
 */
#include "board/ledger/decisions_md.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ledger_command_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace qb::ledger {
namespace {

namespace fs = std::filesystem;
using test_support::Answer;

// Binary mode keeps line ends as written. A file that cannot be opened gives an empty string, so a
// missing export shows up as a failed comparison.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DecisionsMdTest : public test_support::LedgerCommandFixture {
 protected:
  // The base set-up must run first, because it creates the tables and the p1 row that this update
  // points at root_. The state folder inside root_ is not created, so the export has to make it.
  void SetUp() override {
    LedgerCommandFixture::SetUp();
    fs::create_directories(root_);
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s, c.prepare("UPDATE projects SET path = ?1 WHERE id = 'p1'"));
      TRY(s.bind(1, root_.string()));
      return s.run();
    }));
  }
  // The time is given by the caller, not the clock, so tests control both the day headings and the
  // order of rows.
  void decision(const std::string& actor, const std::string& at, const std::string& payload,
                const std::string& project = "p1") {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("INSERT INTO planning_ledger (id, project_id, event_type, actor, "
                                 "recorded_at, payload_json) VALUES (lower(hex(randomblob(16))), "
                                 "?1, 'decision', ?2, ?3, ?4)"));
      TRY(s.bind(1, project));
      TRY(s.bind(2, actor));
      TRY(s.bind(3, at));
      TRY(s.bind(4, payload));
      return s.run();
    }));
  }
  Answer export_now(const fs::path& supplied) {
    return call("export_decisions_md",
                fmt::format(R"({{"projectId":"p1","projectPath":"{}"}})", supplied.string()));
  }

  fs::path root_ = dir_ / "game";
  fs::path file_ = root_ / ".quillbark" / "decisions.md";
};

TEST_F(DecisionsMdTest, TheFileGroupsTheSelectedRowsByDayOldestFirst) {
  Answer empty = export_now(root_);
  ASSERT_TRUE(empty.ok) << empty.json;
  // The reply is the path of the written file as a JSON string. With no rows the file still gets
  // its title line.
  EXPECT_EQ(empty.json, fmt::format(R"("{}")", file_.string()));
  EXPECT_EQ(file_text(file_), "# Decisions\n");

  // An empty summary does not count, so the text member is used. The rows below by ask-dedup and
  // fix-routing are left out, a payload that is not JSON is written as it stands, and detail wins
  // over text.
  decision("lead", "2024-03-01 09:00:00", R"({"summary":"","text":"from text"})");
  decision("ask-dedup", "2024-03-01 09:30:00", R"({"detail":"machine"})");
  decision("reviewer", "2024-03-01 10:00:00", R"({"verdict":"approve"})");
  decision("fix-routing", "2024-03-02 08:00:00", R"({"detail":"machine"})");
  decision("coder", "2024-03-02 09:00:00", "not json");
  decision("tester", "2024-03-02 10:00:00", R"({"detail":"two\nlines","text":"no"})");
  decision("lead", "2024-03-03 10:00:00", R"({"detail":"elsewhere"})", "p2");
  ASSERT_TRUE(export_now(root_).ok);
  EXPECT_EQ(file_text(file_),
            "# Decisions\n"
            "\n## 2024-03-01\n\n"
            "- lead: from text\n"
            "- reviewer: approve\n"
            "\n## 2024-03-02\n\n"
            "- coder: not json\n"
            "- tester: two\nlines\n");
}

TEST_F(DecisionsMdTest, OnlyTheNewest200RowsAreWritten) {
  // Row i is stamped i seconds after 10:00:00, so row 250 falls at 10:04:10. Keeping the newest
  // 200 of 250 leaves rows 51 to 250, still written oldest first.
  for (int i = 1; i <= 250; ++i)
    decision("lead", fmt::format("2024-03-01 10:{:02}:{:02}", i / 60, i % 60),
             fmt::format(R"({{"detail":"row {}"}})", i));
  ASSERT_TRUE(export_now(root_).ok);
  const std::string text = file_text(file_);
  EXPECT_TRUE(text.starts_with("# Decisions\n\n## 2024-03-01\n\n- lead: row 51\n")) << text;
  EXPECT_TRUE(text.ends_with("- lead: row 250\n"));
  EXPECT_EQ(test::LogCapture::count(text, "- lead: "), 200u);
}

TEST_F(DecisionsMdTest, TheCallersPathNeverChoosesTheFolder) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  test::LogCapture log;
  Answer a = export_now(elsewhere);
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_TRUE(fs::exists(file_));
  EXPECT_FALSE(fs::exists(elsewhere / ".quillbark"));
  ASSERT_TRUE(export_now(root_).ok);
  const std::string text = log.text();
  // Two exports ran, but only the one whose path differed from the stored one may log this line.
  EXPECT_EQ(test::LogCapture::count(text, "the caller-supplied project_path was IGNORED"), 1u);
  EXPECT_NE(text.find(elsewhere.string()), std::string::npos);

  Answer ghost = call("export_decisions_md", R"({"projectId":"ghost","projectPath":"/x"})");
  EXPECT_EQ(ghost.json, R"("project not found: ghost")");
  registry_->pools.clear();
  EXPECT_EQ(export_now(root_).json, R"("quillbark.db connection not initialized")");
}

TEST_F(DecisionsMdTest, ALinkedStateFolderRefusesAndNothingOutsideIsWritten) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  // The state folder is now a link to a directory outside the project. Following it would put the
  // file there, so the export must refuse.
  fs::create_symlink(outside, root_ / ".quillbark");
  Answer a = export_now(root_);
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.json.starts_with(R"("create .quillbark dir: )")) << a.json;
  EXPECT_TRUE(fs::is_empty(outside));

  // This removes the link itself, not the directory it points to. The second half then moves the
  // link from the folder to the file.
  fs::remove(root_ / ".quillbark");
  fs::create_directories(root_ / ".quillbark");
  // The link's target does not exist yet, so a write that followed it would create target.md and
  // leave the outside folder non-empty.
  fs::create_symlink(outside / "target.md", file_);
  Answer b = export_now(root_);
  EXPECT_TRUE(b.json.starts_with(R"("write decisions.md: )")) << b.json;
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(DecisionsMdTest, RequestsDuringARunGiveOneMoreRunWithTheLatestRoot) {
  db::PoolHandle tight{db::PoolOptions{.path = path_, .max_connections = 1}};
  std::vector<fs::path> roots;
  for (int i = 0; i < 4; ++i) roots.push_back(dir_ / fmt::format("root{}", i));
  // The pool has one connection and the test holds it, so the first run cannot finish its database
  // work while the other requests arrive.
  auto held = tight.acquire_blocking();
  ASSERT_TRUE(held);
  schedule_decisions_md_regeneration(tight, "p1", roots[0]);
  // These three requests fold into one follow-up run that keeps only the last root, which is why
  // roots 1 and 2 never get a file.
  for (int i = 1; i < 4; ++i) schedule_decisions_md_regeneration(tight, "p1", roots[i]);
  *held = db::Lease();
  // The file under roots[3] comes from the second run, so once it exists the first run is over and
  // the checks below need no waiting.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(roots[3] / ".quillbark/decisions.md"); }));
  EXPECT_TRUE(fs::exists(roots[0] / ".quillbark/decisions.md"));
  EXPECT_FALSE(fs::exists(roots[1]));
  EXPECT_FALSE(fs::exists(roots[2]));

  // The run ended: a later request starts a run of its own.
  const fs::path later = dir_ / "later";
  // The request is repeated on each poll, so the check does not depend on the exact moment the
  // earlier run ends.
  ASSERT_TRUE(test::eventually([&] {
    schedule_decisions_md_regeneration(tight, "p1", later);
    return fs::exists(later / ".quillbark/decisions.md");
  }));
}

}  // namespace
}  // namespace qb::ledger
