/*
 * Checks how a Node is found and judged, from a single probe up to the gsd_node_check command.
 * Small shell scripts stand in for Node and print a chosen text, which the probe sorts into found,
 * too old or missing. The command tests share a fixture with a private home and a login shell
 * whose PATH they set, and compare the JSON that comes back. The last one uses real releases.
 */
#include "gsd/kit/node.h"

#include <gtest/gtest.h>

#include "commands/areas.h"
#include "core/command/table.h"
#include "kit_env.h"
#include "support/command_call.h"
#include "util/rt/runtime.h"

namespace qb::gsd {
namespace {

namespace fs = std::filesystem;

// A stand-in Node that prints `output` to --version and exits with `code`.
fs::path fake_node(const fs::path& folder, std::string_view output, int code = 0) {
  fs::path node = folder / "node";
  // The output lands inside a single-quoted printf format: callers pass a backslash and an n, and
  // printf makes the newline. A quote or a percent sign in it would change the script.
  test::write_file(node, fmt::format("#!/bin/sh\nprintf '{}'\nexit {}\n", output, code), true);
  return node;
}

// Folds the variant into one string so that a table row can hold the whole expected result.
std::string describe(const NodeLookup& lookup) {
  if (const auto* found = std::get_if<node_lookup::Found>(&lookup))
    return "found " + found->version + " " + found->path.string();
  if (const auto* old = std::get_if<node_lookup::TooOld>(&lookup)) return "too old " + old->version;
  return "missing";
}

TEST(GsdNodeProbe, ClassifiesWhatTheCandidatePrints) {
  rt::Runtime runtime(2);
  qb::test::TempDir dir;
  // The first line that is not blank decides. Blank lines before v24.1.0 are skipped, but after
  // "node: bad option" the same version is not considered. 23.11.1 is too old and 24.0.0 is
  // enough, and a non-zero exit code gives missing even when the version is good.
  const struct {
    std::string output;
    int code;
    std::string expected;
  } cases[] = {
      {"v24.0.0\\n", 0, "found 24.0.0"},
      {"v23.11.1\\n", 0, "too old 23.11.1"},
      {"\\n  \\nv24.1.0\\n", 0, "found 24.1.0"},
      {"node: bad option\\nv24.1.0\\n", 0, "missing"},
      {"v24.0.0\\n", 1, "missing"},
      {"", 0, "missing"},
      {"24.17.0-nightly+abc\\n", 0, "found 24.17.0-nightly+abc"},
  };
  for (const auto& c : cases) {
    fs::path node = fake_node(dir.path(), c.output, c.code);
    std::string got = describe(probe_node(node, std::nullopt));
    // The table cannot know the temporary folder, so the path is added here for the rows that
    // expect a find.
    if (c.expected.starts_with("found "))
      EXPECT_EQ(got, c.expected + " " + node.string()) << c.output;
    else
      EXPECT_EQ(got, c.expected) << c.output;
  }
  EXPECT_EQ(describe(probe_node(dir / "absent", std::nullopt)), "missing");
}

TEST(GsdNodeProbe, FindsProgramsInFolderOrder) {
  qb::test::TempDir dir;
  test::write_file(dir / "b/node", "");
  test::write_file(dir / "c/node", "");
  // A folder called node does not count as the program, so the search goes on past a and the
  // missing folder to b, which is listed before c. The files are empty and not executable, which
  // this search accepts.
  fs::create_directories(dir / "a/node");
  const std::vector<fs::path> folders{dir / "a", dir / "missing", dir / "b", dir / "c"};
  EXPECT_EQ(find_program_in_folders(folders, "node"), dir / "b/node");
  EXPECT_EQ(find_program_in_folders(folders, "npm"), std::nullopt);
  const std::string_view names[] = {"node.exe", "node"};
  EXPECT_EQ(find_in_folder(dir / "c", names), dir / "c/node");
}

class GsdNodeCheck : public ::testing::Test {
 protected:
  GsdNodeCheck() { cmd::register_all_commands(table); }
  std::string check() { return qb::test::call_command(table, shell, "gsd_node_check", "{}").json; }

  // Must stay before env: members are built in this order, and KitEnv starts a runtime of its own
  // only when none is installed.
  rt::Runtime runtime{1, 4};
  test::KitEnv env;
  cmd::CommandTable table;
  std::shared_ptr<qb::test::TestShell> shell = std::make_shared<qb::test::TestShell>();
};

TEST_F(GsdNodeCheck, TheManagedNodeComesFirstThenTheFreshPath) {
  fake_node(env.root() / "v23", "v23.11.1\\n");
  fake_node(env.root() / "v24", "v24.0.0\\n");
  // Keeps a Node on the machine's own PATH from being picked up through this process.
  qb::test::ScopedEnv path("PATH", "/nonexistent");

  env.set_login_path((env.root() / "none").string());
  EXPECT_EQ(check(), R"({"status":"missing","version":null})");

  // v24 is on this PATH too, but the first node found is the answer; the search does not go on to
  // a newer one.
  env.set_login_path((env.root() / "v23").string() + ":" + (env.root() / "v24").string());
  EXPECT_EQ(check(), R"({"status":"too_old","version":"23.11.1"})");
  env.set_login_path((env.root() / "v24").string());
  EXPECT_EQ(check(), R"({"status":"ok","version":"24.0.0"})");

  // A managed Node that is too old is the answer, whatever the PATH holds.
  fake_node(env.managed_node_dir() / "bin", "v22.3.0\\n");
  EXPECT_EQ(check(), R"({"status":"too_old","version":"22.3.0"})");
  // The probe runs with the managed folder first on its PATH.
  auto lookup = find_kit_node();
  EXPECT_EQ(describe(lookup), "too old 22.3.0");
}

TEST_F(GsdNodeCheck, RealNodeReleases) {
  // Either macro returns from the test when its release is not installed, so the rest runs only
  // with both.
  QB_REQUIRE_TEST_NODE(node24, "node24");
  QB_REQUIRE_TEST_NODE(node22, "node22");
  qb::test::ScopedEnv path("PATH", "/nonexistent");
  env.set_login_path(node24.parent_path().string());
  EXPECT_EQ(check(), R"({"status":"ok","version":"24.17.0"})");

  // The machine's own Node (20 here) is too old for the kit.
  if (auto system = platform::find_executable("node", "/usr/bin:/usr/local/bin")) {
    // The expected version comes from what this Node itself prints, so the check does not depend
    // on which old release the machine has.
    auto version =
        run_with_timeout(process::Command{.program = system->string(), .args = {"--version"}}, 15);
    ASSERT_TRUE(version);
    auto parsed = parse_node_version(version->stdout_tail);
    ASSERT_TRUE(parsed);
    if (parsed->major < 24) {
      env.set_login_path(system->parent_path().string());
      EXPECT_EQ(check(), R"({"status":"too_old","version":")" + parsed->text() + R"("})");
    }
  }

  fs::create_directories(env.managed_node_dir() / "bin");
  // A link to the release is enough here; the managed folder does not need a copy.
  fs::create_symlink(node22, env.managed_node_dir() / "bin/node");
  env.set_login_path(node24.parent_path().string());
  EXPECT_EQ(check(), R"({"status":"too_old","version":"22.24.0"})");
}

}  // namespace
}  // namespace qb::gsd
