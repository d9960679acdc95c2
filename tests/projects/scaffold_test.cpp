/*
 * Checks how a new project folder is set up and how an existing one gets its first commit, by
 * running real git in temporary folders and reading back files, history and logs. The fixture
 * points git's configuration and the credential store into the test's own folder, then its helpers
 * build JSON arguments, send a command and return the reply text. Scaffold tests pass a
 * destination path, while checkpoint tests first insert a project row, because that command finds
 * its folder through the database. Tests that plant a filter program first show that plain git
 * runs it, so that a missing mark afterwards means something.
 */
#include "projects/scaffold.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/project_files/planning_folder.h"
#include "projects/design_seed.h"
#include "projects_command_fixture.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "util/json/write.h"
#include "util/rt/runtime.h"

namespace qb::projects {
namespace {

namespace fs = std::filesystem;

// Reads the bytes unconverted. A file that is missing or cannot be opened reads as "", so compare
// with non-empty text or check existence separately.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent folders and replaces any earlier content. The stream is a temporary,
// closed at the end of the statement, so a git started next sees the whole file.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The commands against real repositories, with git's user configuration and
// the credential store kept inside the test's own folders.
class ScaffoldTest : public test_support::ProjectsCommandFixture {
 protected:
  // Members are initialised in declaration order, so home_ must stay above home_env_, which reads
  // it. work_ is only a path here: the test of bad requests relies on that folder not existing
  // yet.
  fs::path home_ = dir_ / "home";
  fs::path work_ = dir_ / "work";
  // The comma expression creates the folder first and then yields its path as the value of HOME.
  test::ScopedEnv home_env_{"HOME", (fs::create_directories(dir_ / "home"), home_.string())};
  test::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", (dir_ / "home" / ".config").string()};
  // If this variable were set, git would read the file it names in place of the .gitconfig under
  // HOME, which the identity test writes.
  test::ScopedEnv global_env_{"GIT_CONFIG_GLOBAL", std::nullopt};
  // Leaves out the machine's system-wide git configuration, where an identity or a default branch
  // name could change the results.
  test::ScopedEnv system_env_{"GIT_CONFIG_NOSYSTEM", "1"};
  test::ScopedEnv store_env_{"QUILLBARK_TEST_CREDENTIAL_STORE",
                             (dir_ / "credentials.json").string()};

  // Builds the command's arguments and returns its reply. extra is pasted in as raw JSON after the
  // description, so it must start with a comma, as in ,"gitInit":true, and must not close the
  // payload: the two braces at the end close the payload and then the arguments.
  std::string scaffold(const fs::path& destination, std::string_view extra) {
    std::string args = R"({"payload":{"destination":)" + json_text(destination.string()) +
                       R"(,"name":"Moon Miner","description":null)" + std::string(extra) + "}}";
    return ok_of("project_scaffold_init", args);
  }
  // The result includes the surrounding quotes, which is why scaffold adds none around the
  // destination.
  static std::string json_text(std::string_view s) {
    std::string out;
    json::append_string(out, s);
    return out;
  }
  // Runs git and returns its standard output. A non-zero exit marks the test as failed but does
  // not stop it, since ASSERT cannot be used in a function that returns a value. Where git is
  // meant to fail, call run_git_in directly.
  std::string git_in(const fs::path& folder, std::vector<std::string> args) {
    auto run = test::run_git_in(folder, std::move(args));
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }
  // The id is the same on each call, so a test that needs another folder either updates the row's
  // path or empties the table first. The path goes into the SQL unescaped and must not contain a
  // single quote.
  std::string register_project(const fs::path& folder) {
    exec("INSERT INTO projects (id, path, name) VALUES ('p1', '" + folder.string() + "', 'P')");
    return "p1";
  }
  std::string checkpoint(std::string_view id) {
    return ok_of("project_first_checkpoint", R"({"projectId":")" + std::string(id) + R"("})");
  }
};

// The order matters to other tests too: the one about links picks vite.config.ts as entry 1 and
// components.json as entry 6.
TEST(WebStarter, HoldsTheEightFilesInOrderWithTheirSizes) {
  const std::pair<std::string_view, std::size_t> expected[] = {
      {"package.json", 634},    {"vite.config.ts", 327},  {"index.html", 294},
      {"src/main.tsx", 232},    {"src/App.tsx", 1293},    {"src/index.css", 2867},
      {"components.json", 426}, {"src/lib/utils.ts", 169}};
  const auto files = web_starter_files();
  // Stops here on a different count, because the loop runs to files.size() and would read past the
  // end of expected if there were more files.
  ASSERT_EQ(files.size(), std::size(expected));
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].relative_path, expected[i].first);
    EXPECT_EQ(files[i].content.size(), expected[i].second) << expected[i].first;
    EXPECT_EQ(files[i].content.find('\r'), std::string_view::npos);
  }
}

constexpr std::string_view kWebAll =
    R"(,"gitInit":true,"agentFiles":true,"projectKind":"web","seedWebStarter":true)";

// The first run fills an absent folder. The second meets a repository that has commits and starter
// files that are all present, so it reports nothing written and no repository made, adds the
// warning, and still replies as a success.
TEST_F(ScaffoldTest,
       AFreshFolderGetsTheStarterTheIgnoreFileAndOneCommitAndASecondRunChangesNothing) {
  const fs::path dest = work_ / "moon";
  EXPECT_EQ(scaffold(dest, kWebAll), R"({"agentFilesWritten":true,"gitInitialized":true})");

  for (const StarterFile& file : web_starter_files())
    EXPECT_EQ(slurp(dest / file.relative_path), file.content) << file.relative_path;
  EXPECT_NE(slurp(dest / "src/index.css").find(kDesignFloorMarker), std::string::npos);
  EXPECT_EQ(slurp(dest / ".gitignore"), kDefaultGitignore);
  // The engine is off in this build: no instruction files.
  EXPECT_FALSE(fs::exists(dest / "AGENTS.md"));

  EXPECT_EQ(git_in(dest, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
  // The home folder holds no git configuration at this point, so the commit carries the fallback
  // identity. FirstCheckpointKeepsTheUsersIdentityAndIgnoresTheirGlobalExcludes covers the
  // configured case.
  EXPECT_EQ(git_in(dest, {"log", "--format=%s|%an|%ae"}),
            "Initial commit|Quillbark|checkpoint@quillbark.invalid");
  // Empty output means that the one commit took in everything that was written, with no file left
  // untracked.
  EXPECT_EQ(git_in(dest, {"status", "--porcelain"}), "");
  EXPECT_EQ(git_in(dest, {"ls-files", "src/lib/utils.ts", ".gitignore"}),
            ".gitignore\nsrc/lib/utils.ts");

  // Changes a starter file so that a second run that rewrote it would show. The commit passes its
  // own identity because none is configured under HOME.
  put(dest / "src/App.tsx", "mine\n");
  git_in(dest, {"-c", "user.name=u", "-c", "user.email=u@x", "commit", "-qam", "mine"});
  EXPECT_EQ(
      scaffold(dest, kWebAll),
      R"({"agentFilesWritten":false,"gitInitialized":false,"warning":"git init or initial commit did not complete; the project was still created"})");
  EXPECT_EQ(slurp(dest / "src/App.tsx"), "mine\n");
  // The initial commit and "mine" make 2; a third would have come from the second run.
  EXPECT_EQ(git_in(dest, {"rev-list", "--count", "HEAD"}), "2");
}

// Mixes the ways a starter path can be taken: a linked parent folder, a link as the file itself,
// and a file of the user's own. Each refused path is skipped and logged while the other files are
// still written, so the reply stays a success with agentFilesWritten true.
TEST_F(ScaffoldTest, LinksAtStarterPathsAreRefusedAndNothingOutsideTheFolderChanges) {
  const fs::path dest = work_ / "linked";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(dest);
  fs::create_directory_symlink(outside, dest / "src");                  // a folder link
  // The target does not exist, so an existence check that follows links would call this path free,
  // and a plain write would then create the file in the outside folder.
  fs::create_symlink(outside / "package.json", dest / "package.json");  // dangling
  fs::create_symlink(outside / "ignored", dest / ".gitignore");         // dangling
  put(dest / "index.html", "<p>mine</p>\n");

  test::LogCapture log;
  EXPECT_EQ(
      scaffold(dest,
               R"(,"gitInit":false,"agentFiles":true,"projectKind":"web","seedWebStarter":true)"),
      R"({"agentFilesWritten":true,"gitInitialized":false})");
  // Copied before the second scaffold call, so the counts below cover the first run only.
  const std::string text = log.text();
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(slurp(dest / "index.html"), "<p>mine</p>\n");
  EXPECT_TRUE(fs::is_symlink(dest / "package.json"));
  EXPECT_EQ(slurp(dest / "vite.config.ts"), web_starter_files()[1].content);
  EXPECT_EQ(slurp(dest / "components.json"), web_starter_files()[6].content);
  // The eight starter files add up: package.json fails as a link (1 write failure), the four files
  // under src/ fail at their folder (4 folder failures), index.html is kept as it was, and
  // vite.config.ts and components.json are written.
  EXPECT_EQ(test::LogCapture::count(text, "design_seed: write failed (non-fatal)"), 1u);
  EXPECT_EQ(test::LogCapture::count(text, "design_seed: create_dir_all failed (non-fatal)"), 4u);

  // The repository's ignore file is not written through the link either.
  EXPECT_EQ(scaffold(dest, R"(,"gitInit":true,"agentFiles":false)"),
            R"({"agentFilesWritten":false,"gitInitialized":true})");
  EXPECT_TRUE(fs::is_empty(outside));
}

// The starter needs agentFiles, seedWebStarter and the kind "web" together. The kind may also be
// spelled as an object with the single key web and a null value. "Web", another kind or no kind at
// all is accepted without an error but seeds nothing. As the engine is off, agentFilesWritten
// depends on the starter alone.
TEST_F(ScaffoldTest, TheStarterIsSeededOnlyForTheWebKindWithAgentFiles) {
  struct Case {
    std::string_view extra;
    bool seeded;
  };
  const Case cases[] = {
      {R"(,"gitInit":false,"agentFiles":true,"projectKind":"web","seedWebStarter":true)", true},
      {R"(,"gitInit":false,"agentFiles":true,"projectKind":{"web":null},"seedWebStarter":true)",
       true},
      {R"(,"gitInit":false,"agentFiles":true,"projectKind":"Web","seedWebStarter":true)", false},
      {R"(,"gitInit":false,"agentFiles":true,"projectKind":{"game":1},"seedWebStarter":true)",
       false},
      {R"(,"gitInit":false,"agentFiles":true,"seedWebStarter":true)", false},
      {R"(,"gitInit":false,"agentFiles":true,"projectKind":"web")", false},
      {R"(,"gitInit":false,"agentFiles":false,"projectKind":"web","seedWebStarter":true)", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a folder of its own, named 0, 1, 2 and so on, so that files seeded by one
    // case cannot be mistaken for the next one's.
    const fs::path dest = work_ / std::to_string(n++);
    const std::string reply = scaffold(dest, c.extra);
    EXPECT_EQ(reply, c.seeded ? R"({"agentFilesWritten":true,"gitInitialized":false})"
                              : R"({"agentFilesWritten":false,"gitInitialized":false})")
        << c.extra;
    EXPECT_EQ(fs::exists(dest / "package.json"), c.seeded) << c.extra;
    // No repository and no ignore file without gitInit.
    EXPECT_FALSE(fs::exists(dest / ".git")) << c.extra;
    EXPECT_FALSE(fs::exists(dest / ".gitignore")) << c.extra;
  }
}

TEST_F(ScaffoldTest, BadRequestsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {R"({"payload":{"destination":"","name":"n","gitInit":true,"agentFiles":true}})",
       "invalid destination: empty"},
      {R"({"payload":{"destination":")" + (work_ / "a/../b").string() +
           R"(","name":"n","gitInit":true,"agentFiles":true}})",
       "invalid destination: parent-dir component"},
      // Cut at the NUL, the path would name another folder.
      {R"({"payload":{"destination":")" + (work_ / "moon").string() +
           R"(\u0000x","name":"n","gitInit":true,"agentFiles":true,"projectKind":"web","seedWebStarter":true}})",
       "refused path '" + (work_ / "moon").string() + "\\0x': a path cannot hold a NUL character"},
      {R"({"payload":{"destination":"x","name":"n","gitInit":true,"agentFiles":true,"projectKind":null}})",
       "invalid args `payload` for command `project_scaffold_init`: invalid type: null, expected "
       "a project kind"},
      {R"({"payload":{"destination":"x","name":"n","agentFiles":true}})",
       "invalid args `payload` for command `project_scaffold_init`: missing field `gitInit`"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of("project_scaffold_init", c.args), c.error);
  // The fixture does not create work_, and two of the destinations lie inside it, so its absence
  // shows that not even a parent folder was made.
  EXPECT_FALSE(fs::exists(work_));
}

// Calls scaffold_project directly because the build switch is an argument there, which lets one
// test try both of its values against the same stored setting.
TEST_F(ScaffoldTest, WithTheEngineOnTheInstructionFilesAreCreatedButNeverReplaced) {
  exec("INSERT INTO tweaks (key, value) VALUES ('engineEnabled', 'true')");
  const fs::path dest = work_ / "engine";
  put(dest / "AGENTS.md", "my own rules\n");
  ScaffoldInitRequest request;
  request.destination = dest.string();
  request.name = "Moon";
  request.agent_files = true;
  request.write_gemini_md = false;
  auto result = rt::block_on(scaffold_project(registry_, request, /*engine_switch=*/false));
  ASSERT_TRUE(result);
  // True although AGENTS.md was kept: the flag does not require that each instruction file was
  // written.
  EXPECT_TRUE(result->agent_files_written);
  EXPECT_EQ(slurp(dest / "AGENTS.md"), "my own rules\n");
  EXPECT_EQ(slurp(dest / "CLAUDE.md"), kAgentsMdPointerFile);
  EXPECT_FALSE(fs::exists(dest / "GEMINI.md"));

  // The build switch keeps them off whatever is stored.
  const fs::path off = work_ / "off";
  // Only the folder and the switch differ from the first call, so the missing files can be put
  // down to the switch.
  request.destination = off.string();
  result = rt::block_on(scaffold_project(registry_, request, /*engine_switch=*/true));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->agent_files_written);
  EXPECT_FALSE(fs::exists(off / "AGENTS.md"));
}

// Walks one project row through the outcomes by changing its path, so each step depends on the row
// left by the one before.
TEST_F(ScaffoldTest, FirstCheckpointOutcomes) {
  // A folder that is not a repository: made, with the ignore file as content.
  const fs::path plain = work_ / "plain";
  fs::create_directories(plain);
  const std::string id = register_project(plain);
  EXPECT_EQ(checkpoint(id), R"({"outcome":"made"})");
  EXPECT_EQ(git_in(plain, {"log", "--format=%s|%an|%ae"}),
            "Initial commit|Quillbark|checkpoint@quillbark.invalid");
  // The folder was empty, so without the ignore file there would have been nothing to commit.
  EXPECT_EQ(git_in(plain, {"ls-files"}), ".gitignore");
  EXPECT_EQ(git_in(plain, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
  // Again: the repository has a commit now.
  EXPECT_EQ(checkpoint(id), R"({"outcome":"already"})");
  EXPECT_EQ(git_in(plain, {"rev-list", "--count", "HEAD"}), "1");

  // A repository with commits is left alone, without an ignore file.
  test::GitRepo with_commits;
  with_commits.write("a.txt", "a");
  with_commits.commit_all("first");
  exec("UPDATE projects SET path = '" + with_commits.root().string() + "' WHERE id = 'p1'");
  EXPECT_EQ(checkpoint(id), R"({"outcome":"already"})");
  // The check for an existing commit has to come before the ignore file is written, or a finished
  // repository would be left with an untracked file.
  EXPECT_FALSE(fs::exists(with_commits / ".gitignore"));

  // A repository without a commit gets one.
  test::GitRepo fresh;
  fresh.write("b.txt", "b");
  exec("UPDATE projects SET path = '" + fresh.root().string() + "' WHERE id = 'p1'");
  EXPECT_EQ(checkpoint(id), R"({"outcome":"made"})");
  EXPECT_EQ(git_in(fresh.root(), {"ls-files"}), ".gitignore\nb.txt");

  // A folder that is gone, and an unknown project.
  exec("UPDATE projects SET path = '" + (work_ / "gone").string() + "' WHERE id = 'p1'");
  // A row whose folder is missing gives the same outcome as an id without a row.
  EXPECT_EQ(checkpoint(id), R"({"outcome":"no-project"})");
  EXPECT_EQ(checkpoint("nope"), R"({"outcome":"no-project"})");
}

TEST_F(ScaffoldTest, FirstCheckpointNeverStagesOrCommitsInASurroundingRepository) {
  // The project's own .git is no repository and its path ends in a slash:
  // git must not go looking in the folder around it.
  const fs::path outer = work_ / "outer";
  // An empty .git folder is not a valid repository, so git's normal search would move on to the
  // parent, which becomes a real repository below.
  fs::create_directories(outer / "game" / ".git");
  put(outer / "notes.txt", "mine\n");
  git_in(outer, {"init", "-q"});
  exec("INSERT INTO projects (id, path, name) VALUES ('p1', '" + (outer / "game").string() +
       "/', 'P')");
  EXPECT_EQ(checkpoint("p1"), R"({"outcome":"add-failed"})");
  EXPECT_EQ(git_in(outer, {"ls-files"}), "");
  // HEAD names no commit as long as the outer repository has none, so a failing status is the
  // expected result. Together with the empty index it shows that nothing was staged or committed
  // there.
  EXPECT_NE(test::run_git_in(outer, {"rev-parse", "-q", "--verify", "HEAD"}).status, 0);
}

TEST_F(ScaffoldTest, FirstCheckpointKeepsTheUsersIdentityAndIgnoresTheirGlobalExcludes) {
  // Both settings sit in one file, so the test separates them: the identity must be taken from it
  // while the excludes must not. If the excludes applied, hero.png would be missing from the
  // commit.
  put(home_ / ".gitconfig",
      "[user]\n\tname = Ada\n\temail = ada@example.org\n[core]\n\texcludesFile = " +
          (home_ / "excludes").string() + "\n");
  put(home_ / "excludes", "*.png\n");
  const fs::path folder = work_ / "art";
  put(folder / "hero.png", "png");
  EXPECT_EQ(checkpoint(register_project(folder)), R"({"outcome":"made"})");
  EXPECT_EQ(git_in(folder, {"log", "--format=%an|%ae"}), "Ada|ada@example.org");
  EXPECT_EQ(git_in(folder, {"ls-files"}), ".gitignore\nhero.png");
}

// A folder taken in may come with a repository of its own, whose filter
// drivers are programs of its choosing: staging its files never runs them.
TEST_F(ScaffoldTest, ARepositorysOwnFilterDriverNeverRuns) {
  const fs::path mark = dir_ / "filter-ran";
  const fs::path program = dir_ / "filter.sh";
  // A clean filter gets the file on standard input and its output is what git stores. The script
  // leaves a mark to show that it ran, and cat passes the content on unchanged.
  put(program, "#!/bin/sh\ntouch '" + mark.string() + "'\ncat\n");
  fs::permissions(program, fs::perms::owner_all);
  for (const std::string name : {"checkpoint", "scaffold"}) {
    SCOPED_TRACE(name);
    const fs::path folder = work_ / name;
    put(folder / "level.txt", "1\n");
    // The attribute assigns driver x to every path; the command behind that name comes from the
    // repository's own configuration, set below. Both are needed for the driver to run.
    put(folder / ".gitattributes", "* filter=x\n");
    git_in(folder, {"init", "-q"});
    git_in(folder, {"config", "filter.x.clean", program.string()});
    // With --path, hash-object applies the filters that belong to that path, so this fires the
    // driver without staging anything.
    git_in(folder, {"hash-object", "--path=level.txt", "level.txt"});
    // remove returns true only if the mark existed, so this line both proves that the driver works
    // and clears the mark for the real check.
    ASSERT_TRUE(fs::remove(mark)) << "the planted driver does not fire for a plain git";

    if (name == "checkpoint") {
      exec("DELETE FROM projects");
      EXPECT_EQ(checkpoint(register_project(folder)), R"({"outcome":"made"})");
    } else {
      EXPECT_EQ(scaffold(folder, kWebAll), R"({"agentFilesWritten":true,"gitInitialized":true})");
    }
    EXPECT_FALSE(fs::exists(mark));
    // The file must still be tracked; otherwise a missing mark could simply mean that it was
    // skipped.
    EXPECT_EQ(git_in(folder, {"ls-files", "level.txt"}), "level.txt");
  }
}

// A checked-out submodule is asked whether it is dirty by a git reading the
// submodule's own configuration: its drivers are switched off too.
TEST_F(ScaffoldTest, ASubmodulesOwnFilterDriverNeverRuns) {
  const fs::path mark = dir_ / "sub-filter-ran";
  const fs::path program = dir_ / "sub-filter.sh";
  put(program, "#!/bin/sh\ntouch '" + mark.string() + "'\ncat\n");
  fs::permissions(program, fs::perms::owner_all);
  test::GitRepo library;
  library.write("lib.txt", "1\n");
  library.commit_all("lib");
  const fs::path folder = work_ / "with-sub";
  fs::create_directories(folder);
  git_in(folder, {"init", "-q"});
  // Newer git versions refuse to clone a submodule from a local path unless the file protocol is
  // allowed, so it is allowed for this one command.
  git_in(folder, {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                  library.root().string(), "sub"});
  // Run inside sub, this writes to the submodule's configuration, not to that of the repository
  // around it.
  git_in(folder / "sub", {"config", "filter.y.clean", program.string()});
  put(folder / "sub" / ".gitattributes", "* filter=y\n");
  // The content must differ from the commit: git then has to run the clean filter to compare the
  // file, and it stays modified after the status below, so the checkpoint's git has to look at it
  // again.
  put(folder / "sub" / "lib.txt", "2\n");
  git_in(folder / "sub", {"status", "--porcelain"});
  ASSERT_TRUE(fs::remove(mark)) << "the planted driver does not fire for a plain git";

  EXPECT_EQ(checkpoint(register_project(folder)), R"({"outcome":"made"})");
  EXPECT_FALSE(fs::exists(mark));
}

TEST_F(ScaffoldTest, WithoutGitTheOutcomesSaySo) {
  const fs::path folder = work_ / "nogit";
  fs::create_directories(folder);
  const std::string id = register_project(folder);
  {
    // empty-bin is not created, so a search along PATH finds no git.
    test::ScopedEnv path("PATH", (dir_ / "empty-bin").string());
    test::LogCapture log;
    EXPECT_EQ(checkpoint(id), R"({"outcome":"git-missing"})");
    const std::string text = log.text();
    // Searched for as one unbroken piece of text, so the order of the keys in the log entry
    // matters as well as their values.
    EXPECT_NE(
        text.find(
            R"("decision":"failed","outcome":"git-missing","project_id":"p1","subtype":"project-first-checkpoint")"),
        std::string::npos)
        << text;
    // A missing git does not fail the scaffold: the command succeeds and reports the problem as a
    // warning.
    EXPECT_EQ(
        scaffold(folder, R"(,"gitInit":true,"agentFiles":false)"),
        R"({"agentFilesWritten":false,"gitInitialized":false,"warning":"git init or initial commit did not complete; the project was still created"})");
  }
  EXPECT_FALSE(fs::exists(folder / ".git"));
}

TEST_F(ScaffoldTest, AGitThatHangsEndsInTimeout) {
  const fs::path bin = dir_ / "slow-bin";
  // exec replaces the shell with sleep, so stopping the one process that was started ends the wait
  // too and leaves no child behind.
  put(bin / "git", "#!/bin/sh\nexec sleep 120\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  const fs::path folder = work_ / "slow";
  fs::create_directories(folder);
  test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  constexpr std::chrono::milliseconds kLimit{300};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rt::block_on(first_checkpoint_in(folder, kLimit)), FirstCheckpointOutcome::Timeout);
  // Returning sooner than 300 ms would mean that Timeout was reported without waiting for the
  // limit. The script's 120 seconds are far beyond it, so git cannot finish first.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit);
}

}  // namespace
}  // namespace qb::projects
