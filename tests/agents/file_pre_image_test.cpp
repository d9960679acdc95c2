/*
 * Calls the agent_read_file_pre_image command on a small folder tree and compares each answer with
 * the exact text read or the exact refusal. The tree is built first and holds files and links on
 * both sides of the project root, so the refusals rest on real path resolution.
 */
#include "agents/file_pre_image.h"

#include <gtest/gtest.h>

#include <fstream>

#include "commands/areas.h"
#include "core/command/table.h"
#include "support/command_call.h"
#include "support/temp_dir.h"
#include "util/json/json.h"
#include "util/rt/runtime.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;

TEST(FilePreImage, ReadsOnlyInsideTheProjectRoot) {
  test::TempDir dir;
  const fs::path root = dir / "game";
  fs::create_directories(root / "src");
  // Its name starts with the root's name, so a check that compared plain string prefixes would
  // take its files for files of the project.
  fs::create_directories(dir / "game-other");
  std::ofstream(root / "src" / "main.js") << "let a = 1;\n";
  // The byte 0xff never occurs in UTF-8.
  std::ofstream(root / "bad.txt") << std::string("\xff\xfe", 2);
  std::ofstream(dir / "secret.txt") << "no";
  std::ofstream(dir / "game-other" / "x.txt") << "no";
  // The three links leave the root in different ways: to a file outside, to nothing, and to the
  // parent folder, so that out/secret.txt leads to the same secret.txt.
  fs::create_symlink(dir / "secret.txt", root / "link.txt");
  fs::create_symlink(dir / "gone.txt", root / "dangling.txt");
  fs::create_symlink(dir.path(), root / "out");

  rt::Runtime rt{2};
  cmd::CommandTable table;
  commands::register_agents_commands(table);
  auto shell = std::make_shared<test::TestShell>();
  // A relative path with ".." is refused even where it would end inside the root, while an
  // absolute one that comes back to main.js is read.
  struct Case {
    std::string path;
    std::string root;
    bool ok;
    std::string answer;
  } cases[] = {
      {"src/main.js", root.string(), true, "let a = 1;\n"},
      {(root / "src" / "main.js").string(), root.string(), true, "let a = 1;\n"},
      {(root / "src" / ".." / "src" / "main.js").string(), root.string(), true, "let a = 1;\n"},
      {"src/../src/main.js", root.string(), false, "path escapes project root"},
      {(dir / "secret.txt").string(), root.string(), false, "path escapes project root"},
      {(dir / "game-other" / "x.txt").string(), root.string(), false, "path escapes project root"},
      {"link.txt", root.string(), false, "path escapes project root"},
      {"out/secret.txt", root.string(), false, "path escapes project root"},
      {"dangling.txt", root.string(), false, "could not resolve target path"},
      {"x", (root / "src" / "main.js").string(), false, "project root is not a directory"},
      {"x", (dir / "nowhere").string(), false, "project root does not exist"},
      {"new/deeper/file.txt", root.string(), false, "target parent directory does not exist"},
      {"src/new.txt", root.string(), false, "No such file or directory (os error 2)"},
      {"bad.txt", root.string(), false, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = test::call_command(
        table, shell, "agent_read_file_pre_image",
        json::to_string(json::Object{{"path", c.path}, {"projectRoot", c.root}}));
    EXPECT_EQ(a.ok, c.ok);
    // Text and refusal both arrive as a JSON string, so one comparison serves both.
    EXPECT_EQ(a.json, json::to_string(c.answer));
  }
}

}  // namespace
}  // namespace qb::agents
