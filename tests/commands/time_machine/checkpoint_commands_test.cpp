/*
 * Tests the checkpoint commands against real git repositories in temporary folders. The usual path
 * is: register a project, commit, make a turn checkpoint directly through the history code, change
 * the folder, then call a command by name with JSON text and compare its answer, the files and
 * git's own view. The fixture shares one database, admission and agent state with the commands, so
 * a test can hold a lease or add a busy session that a command then runs into. A project must be
 * registered before a command can find it. Two tests call the restore itself instead, to give it
 * their own git settings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "agents/agent_state.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "gsd/admission.h"
#include "gsd/admission_lease.h"
#include "history/checkpoint/background_pack.h"
#include "history/checkpoint/checkpoint_before_turn.h"
#include "history/checkpoint/records.h"
#include "history/time_machine/restore.h"
#include "support/command_call.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json/codec.h"
#include "util/json/parse.h"
#include "util/process/job.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::time_machine {
namespace {

namespace fs = std::filesystem;

// What a file of the folder is: its bytes (a link's target), mode and kind.
struct FileState {
  std::string bytes;
  // Only the nine permission bits are kept, which is enough for chmod +x to show as a difference;
  // whether the entry is a link is told by the flag below.
  unsigned mode = 0;
  bool link = false;
  // Two states are equal only when bytes, mode and link all agree, and this is what lets whole
  // folder maps be compared in one EXPECT_EQ.
  friend bool operator==(const FileState&, const FileState&) = default;
};

// Reads the folder without git's help, so that a restore is judged by what is on disk. Keys are
// paths relative to root with forward slashes. Folders get no entry of their own, so an empty
// folder left behind would not show up in a comparison.
std::map<std::string, FileState> folder_state(const fs::path& root) {
  std::map<std::string, FileState> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path rel = fs::relative(it->path(), root);
    // Only the first part of the path is looked at, so this matches the repository's own .git at
    // the top and not a folder of that name deeper down.
    if (rel.begin()->string() == ".git") {
      // Without this the walk would still go down into .git and visit each object file just to
      // skip it.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // lstat describes a link itself and not its target, and the iterator does not walk through
    // links by default. A link to an outside folder is therefore one entry, and nothing of that
    // folder is read.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISDIR(st.st_mode)) continue;
    FileState f;
    f.mode = st.st_mode & 0777;
    if (S_ISLNK(st.st_mode)) {
      f.link = true;
      // The target is taken as text and never followed, so a link that points nowhere can be
      // recorded too.
      f.bytes = fs::read_symlink(it->path()).string();
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      f.bytes = ss.str();
    }
    out[rel.generic_string()] = f;
  }
  return out;
}

// Runs the script with the folder as its working directory. The quotes allow spaces in the path
// but not a single quote. A failing script fails the test, yet the ASSERT returns from this helper
// alone and the caller goes on.
void sh(const fs::path& folder, const std::string& script) {
  const std::string command = "cd '" + folder.string() + "' && " + script;
  ASSERT_EQ(std::system(command.c_str()), 0) << script;
}

// Gives each test its own data folder, database, command table and shared states, wired together
// the way the commands expect to find them.
class CheckpointCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With SIGPIPE ignored, writing to a child process that has already closed its end gives an
    // error instead of ending the whole test program.
    process::ignore_sigpipe();
    ASSERT_TRUE(db::migrate_database(db_path_));
    // The registry, the admission and the agent state go to the shell as shared pointers, and the
    // fixture keeps its own copies. A lease taken or a session inserted by a test is thus seen by
    // the command it calls next.
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(shell_->managed.put(registry_));
    ASSERT_TRUE(shell_->managed.put(admission_));
    ASSERT_TRUE(shell_->managed.put(agents_));
    commands::register_time_machine_commands(table_);
    // The streamed part is evaluated only when the assertion fails, so front() is not reached on
    // an empty list.
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }

  // The statement uses ?1 twice, so the id serves as the project's name as well. The path need not
  // exist: one test registers a missing folder on purpose.
  void register_project(const std::string& id, const fs::path& path) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("INSERT INTO projects (id, name, path) VALUES (?1, ?1, ?2)"));
      TRY(s.bind(1, id));
      TRY(s.bind(2, path.string()));
      return s.run();
    }));
  }

  // Makes a turn checkpoint of the folder for session s1 and returns its commit. A failure is
  // recorded with its message and gives an empty string, so the test goes on and later steps see
  // no commit. Whatever finish is pending for s1 is taken and dropped here.
  std::string checkpoint(const std::string& id, const fs::path& folder) {
    auto made =
        rt::test::run_within(runtime_, checkpoint_before_turn(id, folder, "s1", "fix the jump"),
                             std::chrono::seconds(40));
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    (void)take_pending_turn_finish("s1");
    return made ? made->checkpoint_sha : std::string();
  }

  test::Answer call(const std::string& name, const std::string& args) {
    return test::call_command(table_, shell_, name, args, std::chrono::seconds(30));
  }
  // Expects the command to refuse and returns its sentence without the JSON quotes. A refusal that
  // is valid JSON but not a string comes back as its raw text, so the comparison in the test shows
  // what was really answered.
  std::string error_of(const std::string& name, const std::string& args) {
    test::Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << name << ": " << a.json;
    return json::from_value<std::string>(json::parse(a.json).value()).value_or(a.json);
  }
  // The files member of checkpoint_last, as JSON text.
  std::string last_files(const std::string& id) {
    test::Answer a = call("checkpoint_last", R"({"projectId":")" + id + R"("})");
    EXPECT_TRUE(a.ok) << a.json;
    auto v = json::parse(a.json);
    // An answer of another shape is returned whole, so that the caller's comparison fails with
    // that text in view.
    if (!v || !v->is_object()) return a.json;
    // The text made here can be compared with a literal and can also be pasted unchanged into the
    // arguments of a restore.
    return json::to_string(v->as_object().at("files"));
  }

  // Members are built from top to bottom and destroyed in reverse. The folder must come first,
  // because the override and the database path are made from it, and it must outlast the pool that
  // has the database open.
  test::TempDir data_;
  test::ScopedEnv data_override_{"QUILLBARK_LOCAL_DATA_OVERRIDE", data_.path().string()};
  fs::path db_path_ = data_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<gsd::GsdAdmission> admission_ = std::make_shared<gsd::GsdAdmission>();
  std::shared_ptr<agents::AgentState> agents_ = std::make_shared<agents::AgentState>();
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
  cmd::CommandTable table_;
};

// One row of the round trip. A null `before` leaves the repository with just a.txt holding "one\n"
// in its first commit.
struct RoundTrip {
  const char* name;
  std::function<void(const test::GitRepo&)> before;  // before the first commit
  std::function<void(const test::GitRepo&)> change;  // after the checkpoint
  // Compared as exact JSON text, so the order of the paths matters as well as their kinds.
  const char* files;                                 // what checkpoint_last lists
};

// Each row gets a new repository and project, and goes through checkpoint, change, inspection and
// restore. The folder must end as it was at the checkpoint, while HEAD, the branch and the index
// stay as they were.
TEST_F(CheckpointCommandsTest, EveryKindOfChangeComesBackByteForByteAndTheBeforeRefKeepsIt) {
  // The binary row builds its strings with an explicit length, since the literals hold zero bytes:
  // "\0\x01\xff\0" with 4 keeps all four, whereas a plain C string would stop at the first.
  const std::vector<RoundTrip> cases = {
      {"agent write", nullptr, [](const test::GitRepo& r) { r.write("a.txt", "agent text\n"); },
       R"([{"path":"a.txt","kind":"changed"}])"},
      {"sed -i", nullptr,
       [](const test::GitRepo& r) { sh(r.root(), "sh -c \"sed -i s/one/two/ a.txt\""); },
       R"([{"path":"a.txt","kind":"changed"}])"},
      {"rm", nullptr, [](const test::GitRepo& r) { sh(r.root(), "sh -c 'rm a.txt'"); },
       R"([{"path":"a.txt","kind":"deleted"}])"},
      {"untracked file", nullptr, [](const test::GitRepo& r) { r.write("new.txt", "new\n"); },
       R"([{"path":"new.txt","kind":"added"}])"},
      {"binary", [](const test::GitRepo& r) { r.write("b.bin", std::string("\0\x01\xff\0", 4)); },
       [](const test::GitRepo& r) { r.write("b.bin", std::string("\0\x02\xfe\0\0", 5)); },
       R"([{"path":"b.bin","kind":"changed"}])"},
      {"chmod +x", nullptr, [](const test::GitRepo& r) { sh(r.root(), "chmod +x a.txt"); },
       R"([{"path":"a.txt","kind":"changed"}])"},
      {"link replaced by a file",
       [](const test::GitRepo& r) { fs::create_symlink("a.txt", r / "l"); },
       [](const test::GitRepo& r) {
         // Opening a path for writing follows a link, so without this removal the text could land
         // in a.txt and "l" would still be a link.
         fs::remove(r / "l");
         r.write("l", "a file now\n");
       },
       R"([{"path":"l","kind":"changed"}])"},
      {"path with spaces", [](const test::GitRepo& r) { r.write("my dir/f g.txt", "x\n"); },
       [](const test::GitRepo& r) { r.write("my dir/f g.txt", "y\n"); },
       R"([{"path":"my dir/f g.txt","kind":"changed"}])"},
      {"crlf with autocrlf",
       [](const test::GitRepo& r) {
         // Under this setting git stores LF and writes CRLF on checkout. It is set before the
         // first commit, so that commit, checkpoint and restore all run under it, and the \r\n
         // must still come back.
         r.git({"config", "core.autocrlf", "true"});
         r.write("c.txt", "x\r\ny\r\n");
       },
       [](const test::GitRepo& r) { r.write("c.txt", "x\r\nz\r\n"); },
       R"([{"path":"c.txt","kind":"changed"}])"},
      {"folder replaced by a link to a folder outside",
       [](const test::GitRepo& r) { r.write("d/in.txt", "inside\n"); },
       [](const test::GitRepo& r) {
         // Static, so that the folder outlives this lambda: the link must still lead to a real
         // folder while the inspection and the restore run.
         static test::TempDir outside;
         fs::remove_all(r / "d");
         fs::create_symlink(outside.path(), r / "d");
       },
       R"([{"path":"d","kind":"added"},{"path":"d/in.txt","kind":"deleted"}])"},
      {"file replaced by a folder", nullptr,
       [](const test::GitRepo& r) {
         // The file has to go first, because a folder cannot be made where a file of the same name
         // stands.
         fs::remove(r / "a.txt");
         r.write("a.txt/inner.txt", "inner\n");
       },
       R"([{"path":"a.txt","kind":"deleted"},{"path":"a.txt/inner.txt","kind":"added"}])"},
  };
  // Numbers the projects rt0, rt1 and so on, since the rows share one database and the project id
  // is part of the names of the refs.
  int n = 0;
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    test::GitRepo repo;
    const std::string id = "rt" + std::to_string(n++);
    register_project(id, repo.root());
    repo.write("a.txt", "one\n");
    if (c.before) c.before(repo);
    repo.commit_all("first");
    const std::string sha = checkpoint(id, repo.root());
    const auto at_checkpoint = folder_state(repo.root());
    const std::string head = repo.git({"rev-parse", "HEAD"});
    const std::string branch = repo.git({"symbolic-ref", "HEAD"});
    // This lists mode, blob, stage and path, so a restore that staged anything, even without a new
    // path, would change the text.
    const std::string index = repo.git({"ls-files", "-s"});

    c.change(repo);
    const std::string files = last_files(id);
    EXPECT_EQ(files, c.files);
    // Sends back exactly the list just inspected, as a restore refuses one that no longer fits.
    // deleteAdded is true because rows with an added path, such as new.txt, can match the
    // checkpoint only when that path is removed.
    test::Answer restored =
        call("checkpoint_restore_last",
             R"({"projectId":")" + id + R"(","files":)" + files + R"(,"deleteAdded":true})");
    ASSERT_TRUE(restored.ok) << restored.json;
    EXPECT_EQ(folder_state(repo.root()), at_checkpoint);
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head);
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), branch);
    EXPECT_EQ(repo.git({"ls-files", "-s"}), index);
    auto outcome = json::parse(restored.json);
    ASSERT_TRUE(outcome);
    const std::string ref(outcome->as_object().at("beforeRestoreRef").as_string());
    // The number is 1 in each row, because the count belongs to the project and each row has a
    // project of its own.
    EXPECT_EQ(ref, "refs/quillbark/checkpoints/" + id + "/before-restore/1");
    // The before-restore commit differs from the checkpoint exactly by the change.
    std::string paths;
    // Turns the inspected list into lines of bare paths, the form in which git diff --name-only
    // prints them.
    const auto listed = json::parse(files);
    ASSERT_TRUE(listed && listed->is_array()) << files;
    for (const auto& f : listed->as_array()) {
      if (!paths.empty()) paths += "\n";
      paths += f.as_object().at("path").as_string().c_str();
    }
    // Without --no-renames git could join a deleted and an added path into one rename and print a
    // single name for the two.
    EXPECT_EQ(repo.git({"diff", "--no-renames", "--name-only", sha, ref}), paths);
    // After the restore nothing differs from the checkpoint any more, so a new inspection must be
    // empty.
    EXPECT_EQ(last_files(id), "[]");
  }
}

// Each row asks for a restore that something stands in the way of, and a.txt must still hold the
// later text "two\n" afterward.
TEST_F(CheckpointCommandsTest, RefusalsAnswerTheirSentenceAndTouchNothing) {
  test::GitRepo repo;
  register_project("p1", repo.root());
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  checkpoint("p1", repo.root());
  repo.write("a.txt", "two\n");
  const std::string confirmed = R"([{"path":"a.txt","kind":"changed"}])";
  const std::string args =
      R"({"projectId":"p1","seq":1,"files":)" + confirmed + R"(,"deleteAdded":false})";

  struct Case {
    const char* name;
    // Sets up the obstacle and returns it; the obstacle lasts as long as the returned value. Null
    // means that the arguments alone cause the refusal.
    std::function<std::any()> hold;
    std::string command, args, text;
  };
  // A copy of the shared pointer, so that the lambda and the release it returns own the state
  // themselves and do not reach through the fixture.
  auto agents = agents_;
  std::vector<Case> cases = {
      {"stale list", nullptr, "checkpoint_restore_at",
       R"({"projectId":"p1","seq":1,"files":[{"path":"a.txt","kind":"deleted"}],"deleteAdded":false})",
       "The files changed after you confirmed. Open the restore again to see the current list."},
      {"a stage holds the project",
       [this] {
         // std::any accepts only copyable values, so the hold is moved behind a shared pointer. It
         // is let go when the last copy of that pointer goes.
         return std::any(std::make_shared<gsd::CheckAdmissionHold>(
             *gsd::take_check_admission(admission_, "p1")));
       },
       "checkpoint_restore_at", args,
       "A task or a step is changing this project now, so Quillbark did not restore any file."},
      {"another lease holder, restore last",
       [this] {
         return std::any(
             std::make_shared<gsd::AdmissionLease>(*gsd::take_admission_lease(admission_, "p1")));
       },
       "checkpoint_restore_last",
       R"({"projectId":"p1","files":)" + confirmed + R"(,"deleteAdded":false})",
       "A task or a step is changing this project now, so Quillbark did not restore any file."},
      {"a live turn",
       [agents] {
         auto s = std::make_shared<agents::LiveSession>();
         s->project_id = "p1";
         // The session counts as a live turn here through its project id together with this flag,
         // which the command reads from the shared agent state.
         s->busy->store(true);
         agents->sessions->insert("turn", s);
         // A shared pointer to null still runs its deleter when the last copy goes, so it serves
         // as a guard that takes the session out again.
         return std::any(
             std::shared_ptr<void>(nullptr, [agents](void*) { agents->sessions->remove("turn"); }));
       },
       "checkpoint_restore_at", args,
       "An agent is working on this project now, so Quillbark did not restore any file."},
      {"checkpoint gone", nullptr, "checkpoint_restore_at",
       R"({"projectId":"p1","seq":7,"files":)" + confirmed + R"(,"deleteAdded":false})",
       "This restore point is no longer kept, because Quillbark keeps only the newest 20."},
      {"unknown project", nullptr, "checkpoint_restore_at",
       R"({"projectId":"nope","seq":1,"files":[],"deleteAdded":false})",
       "There is no project with this id."},
      {"no commit yet", nullptr, "checkpoint_restore_last",
       R"({"projectId":"p2","files":[],"deleteAdded":false})", "This folder has no git commit yet."},
      {"not a repository", nullptr, "checkpoint_restore_last",
       R"({"projectId":"p3","files":[],"deleteAdded":false})",
       "This folder is not a git repository."},
      {"folder gone", nullptr, "checkpoint_restore_last",
       R"({"projectId":"p4","files":[],"deleteAdded":false})", "The project folder does not exist."},
  };
  // The folders for the last rows: a repository without a commit, a plain folder, and a path that
  // was never created.
  test::GitRepo unborn;
  register_project("p2", unborn.root());
  test::TempDir plain;
  register_project("p3", plain.path());
  register_project("p4", data_ / "missing");
  // Started after the checkpoint, so that the decisions found in the text come from the refusals
  // below.
  test::LogCapture log("info");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives until the end of this pass, so the obstacle is there while the command runs and is
    // gone before the next row.
    std::any held = c.hold ? c.hold() : std::any();
    EXPECT_EQ(error_of(c.command, c.args), c.text);
    EXPECT_EQ(repo.read("a.txt"), "two\n");
  }
  // A restore keeps the folder's earlier state under such a ref, so finding none shows that the
  // refusals came before that step.
  EXPECT_EQ(repo.git({"for-each-ref", "refs/quillbark/checkpoints/p1/before-restore/"}), "");
  const std::string text = log.text();
  for (const char* word : {"stale", "busy", "gone"})
    EXPECT_NE(text.find(R"("decision":")" + std::string(word) + R"(")"), std::string::npos) << word;
  // The lease can be taken again, so neither the holds nor the refused commands still have it.
  EXPECT_EQ(gsd::take_admission_lease(admission_, "p1").has_value(), true);
}

// The rows agree with one more second for each 50 paths begun: 1 and 50 paths both give 16
// seconds, and 1000 paths give 19 more, which is 35. By the same count 10000 paths would give 215,
// so the last row shows the cap of 120.
TEST(RestoreGitLimit, GrowsWithTheListUpTo120SecondsAndTheTimeoutSaysIt) {
  using std::chrono::seconds;
  struct Case {
    std::size_t paths;
    seconds limit;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{1, seconds(16), "Git took longer than 16 seconds."},
                                         {50, seconds(16), "Git took longer than 16 seconds."},
                                         {1000, seconds(35), "Git took longer than 35 seconds."},
                                         {10000, seconds(120), "Git took longer than 120 seconds."}}) {
    const auto limit = restore_git_limit(kCheckpointGitLimit, c.paths);
    EXPECT_EQ(limit, c.limit) << c.paths;
    // The sentence is built from the limit handed over with the outcome, so it names the grown
    // limit and not the starting one.
    EXPECT_EQ(checkpoint_git_error_text({GitOutcome::Kind::Timeout, "", limit}), c.text);
  }
}

// A restore whose git outlives its grown limit says that limit and where the
// folder's earlier state is kept.
TEST_F(CheckpointCommandsTest, ARestoreThatTimesOutTellsItsLimitAndTheBeforeRestoreRef) {
  test::GitRepo repo;
  register_project("p1", repo.root());
  // The attribute names a filter that no setting defines yet, and git passes content through
  // unchanged in that case. The commit and the checkpoint therefore run at full speed.
  repo.write(".gitattributes", "slow.txt filter=slow\n");
  repo.write("slow.txt", "one\n");
  repo.commit_all("first");
  checkpoint("p1", repo.root());
  repo.write("slow.txt", "two\n");
  // Only the restore writes files through the smudge filter, which hangs.
  const fs::path config = data_ / "slow.gitconfig";
  std::ofstream(config) << "[filter \"slow\"]\n\tsmudge = sleep 60; cat\n";
  auto root = checkpoint_root_dir();
  ASSERT_TRUE(root);
  // The context starts from 2 seconds and one path adds one, which gives the 3 seconds in the
  // message. The filter sleeps for 60 and the test waits for 40, so it is the git limit that has
  // to end this.
  CheckpointContext ctx{.root = *root,
                        .extra_env = {{"GIT_CONFIG_GLOBAL", config.string()}},
                        .git_limit = std::chrono::seconds(2)};
  auto outcome = rt::test::run_within(
      runtime_,
      restore_to_checkpoint(std::nullopt, ctx, "p1", repo.root(),
                            {{"slow.txt", ChangeKind::Changed}}, {}, false),
      std::chrono::seconds(40));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error.message(),
            "Git took longer than 3 seconds. The folder as it was before the restore is kept "
            "under refs/quillbark/checkpoints/p1/before-restore/1.");
  // The state before the restore was committed before any file was written, so it survives even
  // though the writing was cut off.
  EXPECT_EQ(repo.git({"show", "refs/quillbark/checkpoints/p1/before-restore/1:slow.txt"}), "two");
}

// Only the newest 20 before-restore refs stay, whether their numbers are
// read from the repository's files or, with the refs packed away from the
// files, from git.
TEST_F(CheckpointCommandsTest, ARestoreKeepsTheNewest20BeforeRestoreRefs) {
  for (bool reftable : {false, true}) {
    SCOPED_TRACE(reftable ? "refs git alone can list" : "refs in files");
    test::GitRepo repo;
    const std::string id = reftable ? "k2" : "k1";
    register_project(id, repo.root());
    repo.write("a.txt", "one\n");
    const std::string head = repo.commit_all("first");
    checkpoint(id, repo.root());
    const std::string prefix = "refs/quillbark/checkpoints/" + id + "/before-restore/";
    // Plants numbers 1 to 20 directly, so that a single restore is enough to go past the limit.
    for (int seq = 1; seq <= 20; ++seq) repo.git({"update-ref", prefix + std::to_string(seq), head});
    // A folder named "reftable" tells the file reader to leave the refs to git.
    if (reftable) fs::create_directories(repo / ".git" / "reftable");
    repo.write("a.txt", "two\n");
    test::Answer restored = call("checkpoint_restore_last", R"({"projectId":")" + id +
                                                                R"(","files":[{"path":"a.txt","kind":"changed"}],"deleteAdded":false})");
    ASSERT_TRUE(restored.ok) << restored.json;
    // The new number follows the highest one present, 20, and does not fill a gap or start over.
    EXPECT_EQ(json::parse(restored.json)->as_object().at("beforeRestoreRef").as_string(),
              prefix + "21");
    std::string expected;
    // Twenty refs are expected, 2 to 21: adding number 21 pushed out number 1.
    for (int seq = 2; seq <= 21; ++seq) expected += (expected.empty() ? "" : "\n") + prefix + std::to_string(seq);
    // v:refname sorts the numbers by value. In plain text order 10 would come before 2 and the
    // lists would not match.
    EXPECT_EQ(repo.git({"for-each-ref", "--sort=v:refname", "--format=%(refname)", prefix}), expected);
    // Number 21 must hold the changed text, which tells a real snapshot from the planted refs, all
    // of which point at the first commit.
    EXPECT_EQ(repo.git({"show", prefix + "21:a.txt"}), "two");
  }
}

// A filter the repository gains while the restore takes its snapshot is
// switched off all the same when the restore writes the files.
TEST_F(CheckpointCommandsTest, ARestoreWritesFilesWithoutAFilterAddedDuringItsSnapshot) {
  test::GitRepo repo;
  register_project("p1", repo.root());
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  checkpoint("p1", repo.root());
  // The new text has another length than "one\n", so git cannot take the file for unchanged and
  // has to run the clean filter on it.
  repo.write("a.txt", "second\n");
  // This file comes into being only if the smudge filter runs, so its absence at the end is the
  // proof.
  const fs::path marker = data_ / "smudged";
  const fs::path smudge = data_ / "smudge.sh";
  std::ofstream(smudge) << "touch " << marker.string() << "\ncat\n";
  // The user's clean filter adds a smudge of the same driver to the repository.
  const fs::path script = data_ / "add-smudge.sh";
  std::ofstream(script) << "grep -q smudge .git/config || printf '[filter \"seen\"]\\n\\tsmudge = sh "
                        << smudge.string() << "\\n' >> .git/config\ncat\n";
  const fs::path config = data_ / "seen.gitconfig";
  std::ofstream(config) << "[filter \"seen\"]\n\tclean = sh " << script.string() << "\n";
  // Written after the checkpoint, so the checkpoint ran without the filter. Being inside .git, it
  // also adds no changed path to the restore's list.
  std::ofstream(repo / ".git" / "info" / "attributes") << "a.txt filter=seen\n";
  auto root = checkpoint_root_dir();
  ASSERT_TRUE(root);
  CheckpointContext ctx{.root = *root, .extra_env = {{"GIT_CONFIG_GLOBAL", config.string()}}};
  auto outcome = rt::test::run_within(
      runtime_,
      restore_to_checkpoint(std::nullopt, ctx, "p1", repo.root(),
                            {{"a.txt", ChangeKind::Changed}}, {}, false),
      std::chrono::seconds(40));
  ASSERT_TRUE(outcome) << outcome.error().error.message();
  // Makes sure that the filter really was added during the snapshot; otherwise the checks below
  // would pass without testing anything.
  ASSERT_EQ(repo.git({"config", "--local", "filter.seen.smudge"}), "sh " + smudge.string());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(folder_state(repo.root()).at("a.txt").bytes, "one\n");
}

// A file replaced by another of the same size and date differs from what the
// last checkpoint read only in its inode and change time; a repository that
// compares sizes and dates alone must not make the inspection or the next
// checkpoint take it for unchanged.
TEST_F(CheckpointCommandsTest, AFileReplacedWithItsSizeAndDateKeptIsSeen) {
  test::GitRepo repo;
  register_project("p1", repo.root());
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  repo.git({"config", "core.checkStat", "minimal"});
  // Both versions get this very date. It lies two days back because git reads a file again when
  // its date is not older than the index, and that would hide the case under test.
  const auto kept_date = fs::file_time_type::clock::now() - std::chrono::hours(48);
  repo.write("a.txt", "two\n");
  fs::last_write_time(repo / "a.txt", kept_date);
  (void)checkpoint("p1", repo.root());
  repo.write("a.new", "six\n");
  fs::last_write_time(repo / "a.new", kept_date);
  // "two\n" and "six\n" are both 4 bytes long and carry the same date, so after the rename the
  // inode and the change time are what is left to tell them apart.
  fs::rename(repo / "a.new", repo / "a.txt");
  EXPECT_EQ(last_files("p1"), R"([{"path":"a.txt","kind":"changed"}])");
  const std::string next = checkpoint("p1", repo.root());
  EXPECT_EQ(repo.git({"show", next + ":a.txt"}), "six");
}

// The inspection starts from the kept index of the turn checkpoints, which
// holds untracked files the repository's index never had; a file ignored
// since leaves the snapshot all the same, as ignored files never come back.
TEST_F(CheckpointCommandsTest, AFileIgnoredAfterTheCheckpointLeavesTheInspectedSnapshot) {
  test::GitRepo repo;
  register_project("p1", repo.root());
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  repo.write("new.txt", "untracked work\n");
  (void)checkpoint("p1", repo.root());
  // The checkpoint holds untracked files too, so new.txt is no difference yet.
  EXPECT_EQ(last_files("p1"), "[]");
  repo.write(".gitignore", "new.txt\n");
  // new.txt is still on disk but counts as deleted, because the new snapshot leaves out ignored
  // files while the checkpoint has it.
  EXPECT_EQ(last_files("p1"),
            R"([{"path":".gitignore","kind":"added"},{"path":"new.txt","kind":"deleted"}])");
}

// The inspection and the restore point start from what the turn checkpoint
// left: a clean filter of the user's own configuration that logs each file it
// reads shows that neither reads again the edited and untracked files the
// checkpoint just read, while both still hold them.
TEST_F(CheckpointCommandsTest, SnapshotsAfterACheckpointReadNoFileItRead) {
  test::GitRepo repo;
  register_project("p1", repo.root());
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  const fs::path log = data_ / "cleaned.log";
  const fs::path config = data_ / "seen.gitconfig";
  // git replaces %f with the file's path, so each file cleaned adds a line to the log. cat then
  // passes the content on, as a clean filter must.
  std::ofstream(config) << "[filter \"seen\"]\n\tclean = echo %f >> " << log.string()
                        << " && cat\n";
  std::ofstream(repo / ".git" / "info" / "attributes") << "* filter=seen\n";
  // Set in the environment of this process, because the commands below take no git settings of
  // their own.
  test::ScopedEnv global("GIT_CONFIG_GLOBAL", config.string());
  // Dates well before the checkpoint's index, so git trusts them.
  const auto old_date = fs::file_time_type::clock::now() - std::chrono::hours(48);
  repo.write("a.txt", "two\n");
  repo.write("untracked.txt", "new\n");
  for (const char* f : {"a.txt", "untracked.txt"}) fs::last_write_time(repo / f, old_date);
  const std::string made = checkpoint("p1", repo.root());
  ASSERT_EQ(repo.git({"show", made + ":untracked.txt"}), "new");
  // Drops the lines of the checkpoint's own reading. Any later read would create the file again,
  // so the last check only asks whether it exists.
  fs::remove(log);

  EXPECT_EQ(last_files("p1"), "[]");
  test::Answer point = call("project_restore_point_create", R"({"projectId":"p1"})");
  ASSERT_TRUE(point.ok) << point.json;
  const std::string tag = json::parse(point.json)->as_object().at("name").as_string().c_str();
  EXPECT_EQ(repo.git({"show", tag + ":a.txt"}), "two");
  EXPECT_EQ(repo.git({"show", tag + ":untracked.txt"}), "new");
  EXPECT_FALSE(fs::exists(log)) << "read again: " << std::ifstream(log).rdbuf();
}

TEST_F(CheckpointCommandsTest, InspectionListsNumericallyAndTellsGoneCheckpoints) {
  test::GitRepo repo;
  register_project("p1", repo.root());
  repo.write("a.txt", "one\n");
  repo.write(".gitignore", "*.log\n");
  const std::string head = repo.commit_all("first");
  // Compared as text, 3 would be the highest of these three; the answer must name 11.
  for (int seq : {3, 10, 11})
    repo.git({"update-ref", "refs/quillbark/checkpoints/p1/" + std::to_string(seq), head});
  // A higher number, but under before-restore, so it must not be taken for the newest checkpoint.
  repo.git({"update-ref", "refs/quillbark/checkpoints/p1/before-restore/99", head});
  // A rename is to be listed as one deleted and one added path.
  fs::rename(repo / "a.txt", repo / "b.txt");
  repo.write("x.log", "ignored\n");
  test::Answer last = call("checkpoint_last", R"({"projectId":"p1"})");
  ASSERT_TRUE(last.ok) << last.json;
  const std::string made_at = repo.git({"show", "-s", "--format=%cI", head});
  // firstLine is null because the planted refs point at an ordinary commit and not at one made for
  // a turn.
  EXPECT_EQ(
      last.json,
      R"({"seq":11,"madeAt":")" + made_at + R"(","firstLine":null,"checkpointSha":")" + head +
          R"(","files":[{"path":"a.txt","kind":"deleted"},{"path":"b.txt","kind":"added"}]})");
  // A number that is not there is a normal answer with its own state and not an error, unlike an
  // unknown project further down.
  EXPECT_EQ(call("checkpoint_at", R"({"projectId":"p1","seq":4})").json, R"({"state":"gone"})");
  test::Answer at = call("checkpoint_at", R"({"projectId":"p1","seq":3})");
  EXPECT_TRUE(at.json.starts_with(R"({"state":"kept","seq":3,"sha":")" + head)) << at.json;

  test::GitRepo empty;
  register_project("p2", empty.root());
  EXPECT_EQ(error_of("checkpoint_last", R"({"projectId":"p2"})"),
            "This folder has no git commit yet.");
  EXPECT_EQ(error_of("checkpoint_at", R"({"projectId":"p3","seq":1})"),
            "There is no project with this id.");
}

// The objects a restore leaves loose are packed once it has let the lease
// go, when they pass the threshold.
TEST_F(CheckpointCommandsTest, ARestorePastTheLooseThresholdPacksTheRepositoryAfterward) {
  test::GitRepo repo;
  register_project("pk", repo.root());
  // Bytes that do not compress, so that the loose objects really are past it.
  std::string noise(kPackLooseBytes + (std::size_t{1} << 20), '\0');
  // A fixed seed gives the same bytes on each run.
  std::mt19937_64 random(7);
  // The bound keeps each 8-byte copy inside the buffer; a tail shorter than 8 bytes would simply
  // stay zero.
  for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(noise.data() + i, &word, 8);
  }
  repo.write("noise.bin", noise);
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  checkpoint("pk", repo.root());
  const fs::path objects = repo / ".git" / "objects";
  // If the checkpoint's repository were below the threshold, the restore would have no reason to
  // pack and the test would prove nothing.
  ASSERT_GT(loose_object_bytes(objects), kPackLooseBytes);
  repo.write("a.txt", "two\n");
  test::Answer restored = call("checkpoint_restore_last",
                               R"({"projectId":"pk","files":[{"path":"a.txt","kind":"changed"}],)"
                               R"("deleteAdded":false})");
  ASSERT_TRUE(restored.ok) << restored.json;
  // The packing goes on after the command has answered, so the objects are counted only once it
  // has settled.
  rt::test::run_within(runtime_, background_pack_settled(repo / ".git"), std::chrono::seconds(60));
  EXPECT_EQ(loose_object_bytes(objects), 0u);
  EXPECT_EQ(repo.read("a.txt"), "one\n");
  // The loose copies are gone by now, so this checks that everything the refs reach can still be
  // found.
  EXPECT_EQ(repo.git_status({"fsck", "--connectivity-only", "--no-dangling"}).status, 0);
}

}  // namespace
}  // namespace qb::time_machine
