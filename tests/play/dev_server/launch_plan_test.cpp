/*
 * Checks the decisions taken before a dev server starts: which package manager and folder govern a
 * project, which command runs, its fingerprint and whether packages are installed. Each test lays
 * out files in a temp folder and asks the planning functions about them; nothing is launched. Most
 * layouts use a workspace "ws" with the project in "ws/game", so that the project's own files can
 * be set against those of the root.
 */
#include "play/dev_server/launch_plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qb::play::launch_plan_tests {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces the content of an existing file, so a second call
// with text counts as an edit.
void touch(const fs::path& file, const std::string& text = "") {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(LaunchPlan, TheLockFilesNameTheManagerAndTheFolderThatGovernsThePackages) {
  struct Case {
    std::vector<std::string> project_files;
    std::vector<std::string> root_files;
    bool with_root;
    std::string root_text;  // the workspace root as given, relative to the temp folder
    PackageManager manager;
    bool root_governs;
  };
  // Among locks in one folder pnpm wins over yarn and yarn over npm, and npm is the choice when
  // there is none. The project's own lock is looked at before the root's, even if the root's
  // manager would rank higher.
  const std::vector<Case> cases = {
      {{"pnpm-lock.yaml", "yarn.lock"}, {}, false, "", PackageManager::Pnpm, false},
      {{"yarn.lock", "package-lock.json"}, {}, false, "", PackageManager::Yarn, false},
      {{"package-lock.json"}, {}, false, "", PackageManager::Npm, false},
      {{}, {}, false, "", PackageManager::Npm, false},
      // A member with a lock of its own is its own package root.
      {{"package-lock.json"}, {"yarn.lock"}, true, "ws", PackageManager::Npm, false},
      {{}, {"yarn.lock"}, true, "ws", PackageManager::Yarn, true},
      // A root reached through ".." is never used.
      {{}, {"yarn.lock"}, true, "ws/game/..", PackageManager::Npm, false},
      // Nor one the project is not inside.
      {{}, {"yarn.lock"}, true, "elsewhere", PackageManager::Npm, false},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path root = dir / "ws";
    const fs::path project = root / "game";
    fs::create_directories(project);
    fs::create_directories(dir / "elsewhere");
    for (const auto& f : c.project_files) touch(project / f);
    for (const auto& f : c.root_files) {
      touch(root / f);
      // The same lock goes into "elsewhere", so that row can fail to use it only because the
      // project lies outside, not because the lock is missing.
      touch(dir / "elsewhere" / f);
    }
    const std::optional<fs::path> ws =
        c.with_root ? std::optional<fs::path>(dir / c.root_text) : std::nullopt;
    SCOPED_TRACE(c.root_text + " " + std::to_string(c.project_files.size()));
    EXPECT_EQ(project_package_manager(project, ws), c.manager);
    EXPECT_EQ(same_folder(package_root(project, ws), root), c.root_governs);
    EXPECT_EQ(install_display(install_plan(project, ws)),
              std::string(program_name(c.manager)) + " install");
  }
}

TEST(LaunchPlan, TheGenericCommandComesFromThePackageScripts) {
  struct Case {
    // No value means no package.json is written at all, unlike a file with broken content.
    std::optional<std::string> package_json;
    // Holds the whole display when a command is found, but only a fragment of the message when
    // there is an error.
    std::string display_or_error;
  };
  // A dev script that is blank or not a string is passed over for start instead of being an error.
  const std::vector<Case> cases = {
      {R"({"scripts":{"dev":"vite","start":"node s.js"}})", "npm run dev"},
      {R"({"scripts":{"dev":"   ","start":"node s.js"}})", "npm run start"},
      {R"({"scripts":{"dev":3,"start":"node s.js"}})", "npm run start"},
      {R"({"name":"x"})", "has neither a `scripts.dev` nor a `scripts.start` entry; nothing to run "
                          "for the preview dev server"},
      {R"({"scripts":)", "is not valid JSON: "},
      {std::nullopt, "(no package.json to derive a dev script)"},
  };
  for (const Case& c : cases) {
    test::TempDir project;
    if (c.package_json) touch(project / "package.json", *c.package_json);
    auto spec = launch_spec("generic", PackageManager::Npm, project.path());
    SCOPED_TRACE(c.package_json.value_or("(none)"));
    if (spec) {
      EXPECT_EQ(spec->display(), c.display_or_error);
      EXPECT_EQ(spec->cwd, project.path());
    } else {
      // The message has two openings: one for a file that cannot be read, and one, with the path
      // straight after the adapter's name, for content that is no use.
      EXPECT_TRUE(spec.error().message().starts_with("GenericNpmAdapter: " +
                                                      (project / "package.json").string() + " ") ||
                  spec.error().message().starts_with("GenericNpmAdapter: cannot read " +
                                                      (project / "package.json").string()))
          << spec.error().message();
      EXPECT_NE(spec.error().message().find(c.display_or_error), std::string::npos)
          << spec.error().message();
    }
  }
}

TEST(LaunchPlan, TheFingerprintFollowsTheCommandAndWhichLockFilesExist) {
  test::TempDir dir;
  const fs::path root = dir / "ws";
  const fs::path project = root / "game";
  fs::create_directories(project);
  // Gives "" when nothing resolves, which fails the length check on the first fingerprint.
  const auto fp = [&](std::string_view framework) {
    auto command = resolve_dev_command(project, framework, root);
    EXPECT_TRUE(command && *command);
    return command && *command ? (*command)->fingerprint : std::string();
  };
  const std::string bare = fp("next");
  EXPECT_EQ(bare.size(), 16u);
  EXPECT_EQ(bare.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The framework is not part of it: next and vite run the same command.
  EXPECT_EQ(fp("vite"), bare);
  touch(root / "yarn.lock");
  // The new lock at the root switches the manager, so the command itself changes from npm to yarn.
  const std::string with_root_lock = fp("next");
  EXPECT_NE(with_root_lock, bare);
  EXPECT_EQ((*resolve_dev_command(project, "next", root))->display, "yarn run dev");
  // Editing a lock file does not change it; adding one does.
  touch(root / "yarn.lock", "changed");
  EXPECT_EQ(fp("next"), with_root_lock);
  touch(project / "package-lock.json");
  // The project's own lock now governs and brings npm back, and the fingerprint moves again.
  EXPECT_NE(fp("next"), with_root_lock);

  // There are two layers of result: these names succeed but hold no command, while an unknown name
  // is an error.
  for (std::string_view none : {"static", "not_previewable"}) {
    auto command = resolve_dev_command(project, none, std::nullopt);
    ASSERT_TRUE(command);
    EXPECT_FALSE(*command);
  }
  auto unknown = resolve_dev_command(project, "astro-x", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Unsupported framework: astro-x");
}

TEST(LaunchPlan, LastLinesKeepsTheLastTwelve) {
  std::string text;
  for (int i = 1; i <= 100; ++i) text += "line " + std::to_string(i) + "\n";
  std::string expected;
  // Twelve lines ending at 100 start at 89. The final line feed neither counts as a line nor
  // appears in the result.
  for (int i = 89; i <= 100; ++i) expected += (i > 89 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(last_lines(text), expected);
  EXPECT_EQ(last_lines("a\nb"), "a\nb");
  EXPECT_EQ(last_lines(""), "");
}

TEST(LaunchPlan, NodeModulesCountInTheProjectOrItsPackageRoot) {
  test::TempDir dir;
  const fs::path root = dir / "ws";
  const fs::path project = root / "game";
  fs::create_directories(project);
  EXPECT_FALSE(node_modules_present(project, root));
  fs::create_directories(root / "node_modules");
  EXPECT_TRUE(node_modules_present(project, root));
  // Without a workspace root only the project's own folder is searched, so the packages at the
  // root no longer count.
  EXPECT_FALSE(node_modules_present(project, std::nullopt));
  // A trailing separator names the same folder; letter case does not.
  EXPECT_TRUE(same_folder(project, fs::path(project.string() + "/")));
  EXPECT_FALSE(same_folder(project, root / "Game"));
}

}  // namespace
}  // namespace qb::play::launch_plan_tests
