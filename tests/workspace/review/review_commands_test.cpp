/*
 * Runs the workspace review commands through the command table, from JSON arguments to JSON reply,
 * against a real database and project folder. The fixture stores one project, p1, and the commands
 * find its folder by that id. Most tests add a note, take its fingerprint from the reply and hand
 * it to the next command, as the front end would. Where no command here makes the step they need,
 * they call the storage functions directly on the same folder. Replies are compared as whole
 * strings, so reasons and sentences are fixed too.
 */
#include "workspace/review/review_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "commands/areas.h"
#include "core/command/table.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "support/command_call.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"
#include "workspace/review/note_writes.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

constexpr const char* kArtSourceJson =
    R"("source":{"kind":"art-asset","ref":"hero","path":"art/hero.png"})";

// The workspace commands bound as the program binds them, over a migrated
// database holding project p1 at a temporary folder.
class ReviewCommandsTest : public ::testing::Test {
 protected:
  // The order matters: the tables must exist before the project row goes in, and the pool must be
  // in the registry and the registry in the shell before a command can look the project up.
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(db_path_));
    const std::string sql = "INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '" +
                            project_.path().string() + "')";
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) { return c.exec(sql); }));
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(shell_->managed.put(registry_));
    commands::register_workspace_commands(table_);
    // A problem noted while registering stops the test here, before a command is called on a
    // faulty table.
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }

  test::Answer call(const std::string& name, const std::string& args) {
    return test::call_command(table_, shell_, name, args);
  }
  // Returns the error JSON. EXPECT is used so that a call that wrongly succeeds still hands back
  // its reply for the comparison.
  std::string refusal(const std::string& name, const std::string& args) {
    test::Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << a.json;
    return a.json;
  }
  // The place argument is a raw piece of JSON that must end with a comma, because the text key
  // follows directly. Passing just "x":0.5, gives a half position. The text is not escaped, so it
  // must not hold quotes or backslashes.
  std::string add_args(std::string_view text, std::string_view place = R"("x":0.5,"y":0.5,)") {
    return std::string(R"({"projectId":"p1","tool":"art","fileId":"hero",)") + kArtSourceJson +
           R"(,"note":{"target":"round:1",)" + std::string(place) + R"("text":")" +
           std::string(text) + R"("}})";
  }
  // The fingerprint of note `id` as the last reply showed it.
  static std::string fingerprint_in(const std::string& reply, std::string_view id) {
    auto v = json::parse(reply);
    for (const auto& n : v->as_object().at("notes").as_array()) {
      if (n.as_object().at("id").as_string() == id) {
        return std::string(n.as_object().at("fingerprint").as_string());
      }
    }
    // An unknown id gives an empty string, which matches no fingerprint, so the next command would
    // be refused.
    return {};
  }

  test::TempDir dir_;
  test::TempDir project_;
  // Members are built in the order they are declared: db_path_ needs dir_, and pool_ needs
  // db_path_. Moving them apart would use a member before it exists.
  fs::path db_path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
  cmd::CommandTable table_;
};

TEST_F(ReviewCommandsTest, TheItemReadAnswersAbsentOkAndUnreadable) {
  const std::string read = R"({"projectId":"p1","tool":"art","fileId":"hero"})";
  test::Answer absent = call("workspace_item_read", read);
  ASSERT_TRUE(absent.ok) << absent.json;
  EXPECT_EQ(absent.json, R"({"state":"absent","reviewFilesIgnored":null})");

  test::Answer added = call("workspace_note_add", add_args("left"));
  ASSERT_TRUE(added.ok) << added.json;
  test::Answer ok = call("workspace_item_read", read);
  ASSERT_TRUE(ok.ok);
  // The item inside the read reply must equal the add reply character for character, so the front
  // end can treat both alike. The last field is null because this project is not a git repository.
  EXPECT_EQ(ok.json, R"({"state":"ok","item":)" + added.json + R"(,"reviewFilesIgnored":null})");

  std::ofstream(project_ / ".quillbark/workspace/items/art/hero.json") << "{";
  test::Answer unreadable = call("workspace_item_read", read);
  EXPECT_EQ(
      unreadable.json,
      R"({"state":"unreadable","reason":"unreadable","sentence":"The review file of this )"
      R"(item could not be read, so Quillbark does not change it.","reviewFilesIgnored":null})");
}

TEST_F(ReviewCommandsTest, GitTellsWhetherTheReviewFilesAreIgnored) {
  const std::string read = R"({"projectId":"p1","tool":"code","fileId":"a__b"})";
  // From here on the project is a repository, so git can give an answer. The item itself stays
  // absent throughout.
  test::GitRepo repo(project_.path());
  std::ofstream(project_ / ".gitignore") << ".quillbark/\n";
  EXPECT_EQ(call("workspace_item_read", read).json,
            R"({"state":"absent","reviewFilesIgnored":true})");
  std::ofstream(project_ / ".gitignore") << "build/\n";
  EXPECT_EQ(call("workspace_item_read", read).json,
            R"({"state":"absent","reviewFilesIgnored":false})");
  test::TempDir empty;
  // With PATH pointing at an empty folder, git cannot be found. The read must still succeed and
  // report null, as it cannot know whether the files are ignored.
  test::ScopedEnv no_git("PATH", empty.path().string());
  EXPECT_EQ(call("workspace_item_read", read).json,
            R"({"state":"absent","reviewFilesIgnored":null})");
}

TEST_F(ReviewCommandsTest, RefusalsRejectWithReasonAndSentence) {
  struct Case {
    const char* command;
    std::string args;
    std::string reply;
  };
  const std::string invalid_tool =
      R"({"reason":"invalid-tool","sentence":"Review notes can be kept for 2D Art and Code items only."})";
  // Has the length of a fingerprint but belongs to no note, so the remove and status cases get as
  // far as looking for the note.
  const std::string fp(64, 'a');
  // Some rows show which check comes first. The two status rows both name a note that does not
  // exist: "done" gets as far as "changed", while "working" is refused for the step itself. The
  // row with "aux" uses a reserved Windows device name.
  const Case cases[] = {
      {"workspace_item_read", R"({"projectId":"p1","tool":"Art","fileId":"hero"})", invalid_tool},
      {"workspace_item_read", R"({"projectId":"p1","tool":"","fileId":"hero"})", invalid_tool},
      {"workspace_item_read", R"({"projectId":"nope","tool":"art","fileId":"hero"})",
       R"({"reason":"failed","sentence":"Quillbark could not find the project folder."})"},
      {"workspace_item_read", R"({"projectId":"p1","tool":"art","fileId":"aux"})",
       R"({"reason":"invalid-id","sentence":"This item has a name that cannot be a file name, so its notes cannot be saved."})"},
      {"workspace_note_add", add_args(""),
       R"({"reason":"invalid-note","sentence":"A note must hold 1 to 500 characters."})"},
      {"workspace_note_add", add_args("a", R"("x":0.5,)"),
       R"({"reason":"invalid-note","sentence":"A note position needs both a left and a top value, or neither."})"},
      {"workspace_note_remove",
       R"({"projectId":"p1","tool":"art","fileId":"hero","noteId":"1","expected":")" + fp + R"("})",
       R"({"reason":"changed","sentence":"This note changed since you opened the item, so it was not removed."})"},
      {"workspace_note_status",
       R"({"projectId":"p1","tool":"playtest","fileId":"hero","noteId":"1","fingerprint":")" + fp +
           R"(","status":"done"})",
       R"({"reason":"changed","sentence":"This note changed since you opened the item, so its status was not changed."})"},
      {"workspace_note_status",
       R"({"projectId":"p1","tool":"art","fileId":"hero","noteId":"1","fingerprint":")" + fp +
           R"(","status":"working"})",
       R"({"reason":"invalid-note","sentence":"This change of note status is not allowed."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(refusal(c.command, c.args), c.reply);
  }
  // A source with a key it does not know fails argument decoding.
  test::Answer extra = call(
      "workspace_note_add",
      R"({"projectId":"p1","tool":"art","fileId":"hero","source":{"kind":"art-asset","ref":"h","path":"p","x":1},"note":{"target":"round:1","text":"a"}})");
  // A decoding failure is not a review refusal, so its reply has no reason field for the front end
  // to read.
  EXPECT_FALSE(extra.ok);
  EXPECT_EQ(extra.json.find("reason"), std::string::npos) << extra.json;
  // None of the refused calls, nor the reads among them, may leave a workspace folder in the
  // project.
  EXPECT_FALSE(fs::exists(project_ / ".quillbark"));
}

TEST_F(ReviewCommandsTest, StatusMovesOnlyASentNoteToDoneOnce) {
  test::Answer added = call("workspace_note_add", add_args("left"));
  ASSERT_TRUE(added.ok) << added.json;
  const std::string fp_new = fingerprint_in(added.json, "1");
  auto status_args = [](const std::string& fp, const char* status) {
    return R"({"projectId":"p1","tool":"art","fileId":"hero","noteId":"1","fingerprint":")" + fp +
           R"(","status":")" + status + R"("})";
  };
  // The fingerprint is right here, so the refusal is about the status: a new note has to be sent
  // before it can be done.
  EXPECT_EQ(refusal("workspace_note_status", status_args(fp_new, "done")),
            R"({"reason":"not-sent","sentence":"Only a sent note can be marked done."})");

  // The status command does not offer the step from new to sent, so the test makes it through the
  // storage function and takes the new fingerprint from the result.
  auto sent = apply_note_status_changes(project_.path(), ReviewTool::Art, "hero",
                                        {{"1", fp_new, "new", "sent"}});
  ASSERT_TRUE(sent);
  const std::string fp_sent = sent->moved[0].fingerprint;
  // The storage function allows sent to working, but the command does not: it accepts no target
  // other than done here.
  EXPECT_EQ(refusal("workspace_note_status", status_args(fp_sent, "working")),
            R"({"reason":"invalid-note","sentence":"This change of note status is not allowed."})");
  test::Answer done = call("workspace_note_status", status_args(fp_sent, "done"));
  ASSERT_TRUE(done.ok) << done.json;
  EXPECT_NE(done.json.find(R"("status":"done")"), std::string::npos);
  // Marking the note done changed its fingerprint, so repeating the same request is out of date
  // and cannot apply twice.
  EXPECT_EQ(
      refusal("workspace_note_status", status_args(fp_sent, "done")),
      R"({"reason":"changed","sentence":"This note changed since you opened the item, so its status was not changed."})");
  // With the current fingerprint the request is no longer out of date, and the step from done to
  // done is refused instead.
  EXPECT_EQ(refusal("workspace_note_status", status_args(fingerprint_in(done.json, "1"), "done")),
            R"({"reason":"invalid-note","sentence":"This change of note status is not allowed."})");
  // A done note is as protected from removal as a sent one. The fingerprint is current, so the
  // status is what refuses it.
  EXPECT_EQ(
      refusal("workspace_note_remove",
              R"({"projectId":"p1","tool":"art","fileId":"hero","noteId":"1","expected":")" +
                  fingerprint_in(done.json, "1") + R"("})"),
      R"({"reason":"not-new","sentence":"Only a note that is not sent yet can be removed."})");
}

// Two refused calls come first and two answered ones after them. The read of x finds no item, but
// absent is still an answer and is recorded. Each of the two traces names the tool and the
// project, hence the count of 2 at the end.
TEST_F(ReviewCommandsTest, TracesAreRecordedForAnswersAndNotForRefusals) {
  test::LogCapture log;
  EXPECT_FALSE(call("workspace_note_add", add_args("")).ok);
  EXPECT_FALSE(call("workspace_item_read", R"({"projectId":"p1","tool":"Art","fileId":"x"})").ok);
  EXPECT_TRUE(call("workspace_note_add", add_args("left")).ok);
  EXPECT_TRUE(call("workspace_item_read", R"({"projectId":"p1","tool":"art","fileId":"x"})").ok);
  const std::string text = log.text();
  EXPECT_EQ(test::LogCapture::count(text, R"("subtype":"workspace-note-added")"), 1U) << text;
  EXPECT_EQ(test::LogCapture::count(text, R"("subtype":"workspace-item-read")"), 1U) << text;
  EXPECT_EQ(test::LogCapture::count(text, R"("decision":"art","project_id":"p1")"), 2U) << text;
}

TEST_F(ReviewCommandsTest, AHundredAddsAtOnceGiveNotesOneToAHundred) {
  // Each call gets its own sink, and all hundred are dispatched before the first wait, so they can
  // be under way together.
  std::vector<std::shared_ptr<test::OneReplySink>> sinks;
  for (int i = 0; i < 100; ++i) {
    auto doc = json::parse_document(add_args("note " + std::to_string(i)));
    ASSERT_TRUE(doc);
    auto sink = std::make_shared<test::OneReplySink>();
    ASSERT_TRUE(
        table_.dispatch(cmd::Invocation{cmd::Message{"workspace_note_add", std::move(*doc), shell_},
                                        cmd::Reply(sink, "workspace_note_add"),
                                        {}}));
    sinks.push_back(std::move(sink));
  }
  for (auto& sink : sinks) {
    // The wait has a limit, so a reply that does not come fails the test instead of hanging it.
    auto answer = sink->wait(std::chrono::seconds(60));
    ASSERT_TRUE(answer);
    // A store add gives up with a conflict when the file changes under it twice. All hundred
    // succeeding therefore shows that the commands do not get in each other's way.
    EXPECT_TRUE(answer->ok) << answer->json;
  }
  auto read = read_review_item(project_.path(), ReviewTool::Art, "hero");
  ASSERT_EQ(read.kind, ReadKind::Item);
  ASSERT_EQ(read.item->notes.size(), 100U);
  // Ids run from 1 to 100 in file order, with none lost or given twice. The texts are not
  // compared, since the order in which the adds ran is not fixed.
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(read.item->notes[i].id, std::to_string(i + 1));
}

}  // namespace
}  // namespace qb::workspace
