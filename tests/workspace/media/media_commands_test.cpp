/*
 * Calls the workspace media commands by name with JSON arguments and compares the JSON that comes
 * back, so argument parsing, project lookup and error shape are tested together with the work
 * itself. The fixture migrates a database, adds project p1 at a temporary folder and hands the
 * pool to the commands through the shell's managed state. Unless a test plants something else, p9
 * stands for a project the database does not know. Some tests also count log lines or look into
 * the media grants, which the answers do not show.
 */
#include "workspace/media/media_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "commands/areas.h"
#include "core/command/table.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "support/command_call.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/hashed_copy.h"
#include "util/json/parse.h"
#include "util/rt/runtime.h"
#include "platform/open_dialog.h"
#include "workspace/media/media_grants.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

void media_cmd_put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The media commands bound as the program binds them, over a migrated
// database holding project p1 at a temporary folder.
class MediaCommandsTest : public ::testing::Test {
 protected:
  // The order is needed: the migration creates the projects table that the insert fills, and the
  // pool has to be in the shell before a command looks for its project. The last check stops the
  // test at once if registering the commands left a problem in the table.
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(db_path_));
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) {
      return c.exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '" +
                    project_.path().string() + "')");
    }));
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(shell_->managed.put(registry_));
    commands::register_workspace_commands(table_);
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }
  test::Answer call(const std::string& name, const std::string& args) {
    return test::call_command(table_, shell_, name, args);
  }

  test::TempDir dir_;
  test::TempDir project_;
  // Derived from dir_ and used by pool_, so it has to stand between them. The pool object is built
  // before SetUp migrates the file; its first query comes only afterwards.
  fs::path db_path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
  cmd::CommandTable table_;
};

TEST_F(MediaCommandsTest, AMediaPathIsAllowedForExactlyThatFileOrRefusedWithItsReason) {
  test::LogCapture logs;
  media_cmd_put(project_ / "art/hero.png", "png");
  // Grants are kept under the resolved path, the same one the command returns, so the test must
  // resolve it too before it asks.
  const std::string final_path = fs::canonical(project_ / "art/hero.png").string();
  // The grants are not part of the fixture, but the file lies in a fresh temporary folder, so
  // nothing can have allowed it yet.
  EXPECT_FALSE(media_grants().has(final_path));
  // The second round shows that allowing a file again is no error and gives the same answer.
  for (int round = 0; round < 2; ++round) {
    auto a = call("workspace_media_path", R"({"projectId":"p1","rel":"art/hero.png"})");
    ASSERT_TRUE(a.ok) << a.json;
    auto v = json::parse(a.json);
    ASSERT_TRUE(v);
    EXPECT_EQ(a.json, R"({"path":")" + final_path + R"(","kind":"image","bytes":3})");
  }
  EXPECT_TRUE(media_grants().open_granted(final_path));

  // A project that is not known gives the same answer as a file that does not exist, so the caller
  // has a single missing case to handle.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"projectId":"p1","rel":"art/none.png"})",
       R"({"reason":"missing","sentence":"art/none.png does not exist."})"},
      {R"({"projectId":"p9","rel":"art/hero.png"})",
       R"({"reason":"missing","sentence":"art/hero.png does not exist."})"},
      {R"({"projectId":"p1","rel":"docs/.env.png"})",
       R"({"reason":"denied-name","sentence":"docs/.env.png may hold a credential, so Quillbark does not open it."})"},
  };
  for (const auto& [args, error] : refused) {
    auto a = call("workspace_media_path", args);
    EXPECT_FALSE(a.ok) << args;
    EXPECT_EQ(a.json, error) << args;
  }
  // The path is put together by hand because fs::canonical throws for a file that does not exist.
  EXPECT_FALSE(media_grants().has(fs::canonical(project_.path()).string() + "/art/none.png"));
  const std::string text = logs.text();
  // Two rounds were allowed and three calls refused, so each call leaves exactly one line.
  EXPECT_EQ(test::LogCapture::count(text, "workspace-media-allowed"), 2u);
  EXPECT_EQ(test::LogCapture::count(text, "workspace-media-refused"), 3u);
}

TEST_F(MediaCommandsTest, PeaksWrittenThroughTheTableAreReadBackForTheTake) {
  media_cmd_put(project_ / "sfx/hit.wav", "RIFF-take");
  // Peaks are filed under the digest of the audio, not under its path. The reader works the key
  // out from the file and returns it even when there are no peaks yet, so the caller can write
  // them under it.
  const std::string key = sha256_hex("RIFF-take");
  auto miss = call("workspace_peaks_read", R"({"projectId":"p1","rel":"sfx/hit.wav"})");
  ASSERT_TRUE(miss.ok) << miss.json;
  EXPECT_EQ(miss.json, R"({"sha256":")" + key + R"(","peaks":null})");

  std::string pairs = "[";
  // Exactly kPeakPairs pairs are needed for a valid set. Both numbers are exact in binary (-1/2
  // and 1/4), so they come back as the same text and the whole answer can be compared as a string.
  for (std::size_t i = 0; i < kPeakPairs; ++i) pairs += std::string(i ? "," : "") + "[-0.5,0.25]";
  pairs += "]";
  auto written = call("workspace_peaks_write",
                      R"({"projectId":"p1","sha256":")" + key + R"(","peaks":)" + pairs + "}");
  ASSERT_TRUE(written.ok) << written.json;
  EXPECT_EQ(written.json, "null");
  auto hit = call("workspace_peaks_read", R"({"projectId":"p1","rel":"sfx/hit.wav"})");
  ASSERT_TRUE(hit.ok) << hit.json;
  EXPECT_EQ(hit.json, R"({"sha256":")" + key + R"(","peaks":)" + pairs + "}");

  // One pair has the right shape but the wrong count, so the command itself refuses it with its
  // own reason.
  auto bad = call("workspace_peaks_write",
                  R"({"projectId":"p1","sha256":")" + key + R"(","peaks":[[0,0]]})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json,
            R"({"reason":"invalid-peaks","sentence":"The waveform data is not valid, so it was not saved."})");
  // Three numbers do not form a pair. The call fails while its arguments are read, before the
  // check on the count, and so must not carry the reason invalid-peaks.
  auto triple = call("workspace_peaks_write",
                     R"({"projectId":"p1","sha256":")" + key + R"(","peaks":[[0,0,0]]})");
  EXPECT_FALSE(triple.ok);
  EXPECT_EQ(triple.json.find("invalid-peaks"), std::string::npos) << "an argument error: " << triple.json;
}

TEST_F(MediaCommandsTest, ThePlanReadsAnswerThroughTheTable) {
  media_cmd_put(project_ / ".planning/phases/02-start/02-01-PLAN.md", "---\nwave: 1\n---\n");
  // Phase 2 finds the folder 02-start, so the number is matched without regard to the leading
  // zero. The id is the file name up to -PLAN.md, which gives 02-01.
  auto ids = call("workspace_plan_ids_read", R"({"projectId":"p1","phase":"2"})");
  ASSERT_TRUE(ids.ok) << ids.json;
  EXPECT_EQ(ids.json, R"({"ok":true,"planIds":["02-01"],"total":1,"skipped":0})");
  // Here the call succeeds and the failure is inside the answer, as ok false with empty lists,
  // unlike the media path command, which returns an error for p9.
  auto unknown = call("workspace_plan_ids_read", R"({"projectId":"p9","phase":"2"})");
  ASSERT_TRUE(unknown.ok) << unknown.json;
  EXPECT_EQ(unknown.json, R"({"ok":false,"planIds":[],"total":0,"skipped":0})");

  // The file has 16 bytes (4 + 8 + 4), so a cap of 100 returns the text and a cap of 3 returns the
  // tooLarge mark instead of a shortened text.
  auto text = call("workspace_read_plan_artifact",
                   R"({"projectId":"p1","rel":".planning/phases/02-start/02-01-PLAN.md","capBytes":100})");
  ASSERT_TRUE(text.ok) << text.json;
  EXPECT_EQ(text.json, R"({"text":"---\nwave: 1\n---\n"})");
  auto large = call("workspace_read_plan_artifact",
                    R"({"projectId":"p1","rel":".planning/phases/02-start/02-01-PLAN.md","capBytes":3})");
  EXPECT_EQ(large.json, R"({"tooLarge":true})");
  // STATE.md was never written, yet the answer speaks of its shape and not of a missing file: the
  // path is judged before the disk is touched.
  auto shape = call("workspace_read_plan_artifact",
                    R"({"projectId":"p1","rel":".planning/STATE.md","capBytes":3})");
  EXPECT_FALSE(shape.ok);
  EXPECT_EQ(shape.json,
            R"({"reason":"shape","sentence":"Quillbark reads only plan, summary, verification and review files here."})");
}

// The dialog a user answers with one file (or none), recording what it was asked.
class PickOneDialog final : public platform::OpenDialog {
 public:
  explicit PickOneDialog(std::string path) : path_(std::move(path)) {}
  std::vector<std::string> pick(const Request& request) override {
    // Keeps a copy of the request, so the test can still check its title and filter once the
    // command has returned.
    asked = request;
    // An empty path plays the user who closes the dialog without choosing.
    if (path_.empty()) return {};
    return {path_};
  }
  Request asked;

 private:
  std::string path_;
};

TEST_F(MediaCommandsTest, ARecordingIsImportedThroughTheTableWithTheDialogAsked) {
  test::TempDir outside;
  media_cmd_put(outside / "take.webm", "webm bytes");
  auto dialog = std::make_shared<PickOneDialog>((outside / "take.webm").string());
  // Stored under the interface type, which is how the command can find it. The test keeps its own
  // pointer to the concrete class in order to read asked later.
  ASSERT_TRUE(shell_->managed.put<platform::OpenDialog>(dialog));
  auto a = call("workspace_playtest_import", R"({"projectId":"p1"})");
  ASSERT_TRUE(a.ok) << a.json;
  auto v = json::parse(a.json);
  ASSERT_TRUE(v && v->is_object());
  EXPECT_EQ(v->at("state").as_string(), "imported");
  EXPECT_TRUE(v->at("code").is_null());
  EXPECT_EQ(v->at("importId").as_string().size(), 36u);
  // The text written to the recording, webm bytes, is 10 bytes long, so the size reported is that
  // of the picked file.
  EXPECT_EQ(v->at("session").at("bytes").as_int64(), 10);
  EXPECT_EQ(dialog->asked.title, "Import a recording");
  EXPECT_EQ(dialog->asked.filter_name, "Recordings");
  EXPECT_EQ(dialog->asked.filter_extensions, (std::vector<std::string>{"mp4", "webm"}));
  // The new session has to appear in a separate read, which shows that the import was stored and
  // not merely reported.
  auto listed = call("workspace_playtest_sessions_read", R"({"projectId":"p1"})");
  EXPECT_NE(listed.json.find(std::string(v->at("session").at("id").as_string())), std::string::npos);

  auto unknown = call("workspace_playtest_import", R"({"projectId":"p9"})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.json, R"({"reason":"failed","sentence":"Quillbark could not find the project folder."})");
  // No import runs under this id. Cancelling it is not an error; the command answers false because
  // there was nothing to stop.
  auto cancel = call("workspace_playtest_import_cancel", R"({"projectId":"p1","importId":"none"})");
  ASSERT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.json, "false");
}

TEST_F(MediaCommandsTest, ThePlaytestSessionsAreListedThroughTheTable) {
  test::LogCapture logs;
  // A project that has never had a recording gives an empty list, with no folder needed
  // beforehand.
  auto empty = call("workspace_playtest_sessions_read", R"({"projectId":"p1"})");
  ASSERT_TRUE(empty.ok) << empty.json;
  EXPECT_EQ(empty.json, R"({"sessions":[],"truncated":false,"failed":[]})");
  auto unknown = call("workspace_playtest_sessions_read", R"({"projectId":"p9"})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.json, R"({"reason":"failed","sentence":"Quillbark could not find the project folder."})");
  fs::create_directories(project_ / ".quillbark/workspace/items");
  // The folders above are real and only the last one is a link, which leads to the database folder
  // outside the project. The read has to refuse it instead of listing what lies there.
  fs::create_symlink(dir_.path(), project_ / ".quillbark/workspace/items/playtest");
  auto linked = call("workspace_playtest_sessions_read", R"({"projectId":"p1"})");
  EXPECT_FALSE(linked.ok);
  EXPECT_NE(linked.json.find(R"("reason":"link")"), std::string::npos) << linked.json;
  // Of the three reads only the first returned a list; the unknown project and the link add no
  // line of this name.
  EXPECT_EQ(test::LogCapture::count(logs.text(), "workspace-playtest"), 1u) << "only a list that resolves";
}

}  // namespace
}  // namespace qb::workspace
