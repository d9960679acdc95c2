#include "agents/guard/in_project.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "agents/guard/path_resolution.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;

class InProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project_ / "src" / "main");
    fs::create_directories(dir_ / "home" / "x");
    root_ = normalize_path_lexically(fs::canonical(project_));
  }
  std::string project() const { return project_.string(); }

  test::TempDir dir_;
  fs::path home_ = dir_ / "home" / "u";
  fs::path project_ = home_ / "game";
  fs::path root_;
  test::ScopedEnv home_env_{"HOME", home_.string()};
  test::ScopedEnv myvar_env_{"MYVAR", "/tmp"};
};

TEST_F(InProjectTest, RequestsStayInsideOnlyWhenEveryWordDoes) {
  struct Case {
    std::string tool;
    std::string input;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"Bash", R"({"command":"cd ../x && ls"})", false},
      {"Bash", R"({"command":"cd src && ls ../.."})", false},
      {"Bash", R"({"command":"cd src && ls"})", true},
      {"Bash", R"({"command":"cd 'src/main' && ls"})", true},
      {"Bash", R"({"command":"ls src/main"})", true},
      {"Bash", R"({"command":"ls /etc"})", false},
      {"Bash", R"({"command":"ls etc"})", true},
      {"Bash", R"({"command":"type C:\\x"})", false},
      {"Bash", R"({"command":"dir %USERPROFILE%\\x"})", false},
      {"Bash", R"({"command":"dir %MYVAR%\\x"})", false},
      {"Bash", R"({"command":"echo $MYVAR"})", true},
      {"Bash", R"({"command":"cat ~/notes"})", false},
      {"Bash", R"({"command":"cat ~/game/src/a.c"})", true},
      {"Bash", R"({"command":"touch in.txt"})", true},
      {"Bash", R"({"command":"echo hi > \"../out.txt\""})", false},
      {"Bash", R"({"cmd":"ls"})", false},
      {"Write", R"({"notebook_path":"src/a.ipynb"})", false},
      {"Write", R"({"file_path":"src/a.c"})", true},
      {"Write", R"({"file_path":"$MYVAR/a"})", false},
      {"Write", R"({"file_path":"$HOME/game/a"})", true},
      {"Edit", R"({"file_path":"../game2/a"})", false},
      {"Read", R"({})", false},
      {"Read", R"({"file_path":"src/a.c"})", true},
      {"Grep", R"({"pattern":"../..","path":"src"})", true},
      {"Grep", R"({"pattern":"x","path":"../.."})", false},
      {"Glob", R"({"pattern":"**/*.c"})", true},
  };
  for (const Case& c : cases) {
    const auto input = boost::json::parse(c.input);
    const bool read = c.tool == "Read" || c.tool == "Grep" || c.tool == "Glob";
    const bool got = read ? read_request_stays_in_project(c.tool, input, project())
                          : tool_target_paths(c.tool, input, project());
    EXPECT_EQ(got, c.inside) << c.tool << " " << c.input;
  }
  const auto input = boost::json::parse(R"({"file_path":"a"})");
  EXPECT_FALSE(tool_target_paths("Write", input, ""));
  EXPECT_FALSE(tool_target_paths("Write", input, (project_ / "gone").string()));
  EXPECT_FALSE(read_request_stays_in_project("Read", boost::json::parse("[]"), project()));
  EXPECT_FALSE(tool_target_paths("WebFetch", input, project()));
}

TEST_F(InProjectTest, CdTargetsAndVariableRoots) {
  EXPECT_EQ(cd_target("cd src"), "src");
  EXPECT_EQ(cd_target("  cd \"my dir\"  "), "my dir");
  EXPECT_EQ(cd_target("cd a b"), std::nullopt);
  EXPECT_EQ(cd_target("cd"), std::nullopt);
  EXPECT_EQ(cd_target("cd ''"), std::nullopt);
  EXPECT_EQ(cd_target("cdx src"), std::nullopt);
  EXPECT_TRUE(has_unresolvable_variable_root("%MYVAR%\\x"));
  EXPECT_TRUE(has_unresolvable_variable_root("$NOPE/x"));
  EXPECT_FALSE(has_unresolvable_variable_root("$HOME/x"));
  EXPECT_FALSE(has_unresolvable_variable_root("$MYVAR"));
  EXPECT_EQ(expand_token_strictly("~/x"), (home_ / "x").string());
  EXPECT_EQ(expand_token_strictly("$MYVAR/x"), std::nullopt);
  EXPECT_EQ(expand_token_strictly("https://a/$HOME"), std::nullopt);
}

TEST_F(InProjectTest, ShellNotesNameTheFirstOutsidePath) {
  using K = events::OutsideNoteKind;
  const std::string outside = (fs::canonical(home_) / "out.txt").string();
  struct Case {
    std::string command;
    std::optional<OutsideNote> note;
  };
  const std::vector<Case> cases = {
      {"echo hi > ../out.txt", OutsideNote{outside, K::Command}},
      {"echo hi >../out.txt", OutsideNote{outside, K::Command}},
      {"make 2>&1", std::nullopt},
      {"make > /dev/null", std::nullopt},
      {"dir /s /b", std::nullopt},
      {"ls src/main", std::nullopt},
      {"cat $(pwd)/x", OutsideNote{"$(pwd)/x (could not be resolved)", K::Unresolved}},
      {"python -c \"open('C:/Users/other/x')\"",
       OutsideNote{"C:/Users/other/x (could not be resolved)", K::Unresolved}},
      {"python3 -c \"open('config/app.json')\"", std::nullopt},
      {"node -e \"require('fs').readFileSync('../out.txt')\"", OutsideNote{outside, K::Command}},
      {"bash -c 'cat ../out.txt'", OutsideNote{outside, K::Command}},
      {"cmd /c cmd /c cmd /c cmd /c dir",
       OutsideNote{"cmd /c dir (could not be resolved)", K::Unresolved}},
      {"cmd /c cmd /c cmd /c dir", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shell_outside_note(c.command, project(), root_, 0), c.note) << c.command;
  EXPECT_EQ(literal_outside_note("x = '~/notes'", project(), root_),
            (OutsideNote{(fs::canonical(home_) / "notes").string(), K::Command}));
}

TEST(InProjectText, ClipsAndPicksTexts) {
  EXPECT_EQ(clip_text_400(std::string(401, 'a')), std::string(400, 'a'));
  EXPECT_EQ(clip_text_400("  é  "), "é");
  const auto items =
      json_text_items(boost::json::parse(R"(["a", 1, " ", " b ", "c", "d"])"), 3);
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(json_text_items(boost::json::parse(R"([")" + std::string(300, 'z') + R"("])"), 3),
            (std::vector<std::string>{std::string(200, 'z')}));
  EXPECT_EQ(json_text_field(boost::json::parse(R"({"k":"  v "})"), "k"), "v");
  EXPECT_EQ(json_text_field(boost::json::parse(R"({"k":"  "})"), "k"), std::nullopt);
  EXPECT_EQ(json_text_field(boost::json::parse(R"({"k":1})"), "k"), std::nullopt);
  EXPECT_EQ(strip_prefix_ignore_ascii_case("Bearer abc", "bearer "), "abc");
  EXPECT_EQ(strip_prefix_ignore_ascii_case("ab", "abc"), std::nullopt);
  EXPECT_EQ(strip_prefix_ignore_ascii_case("a\xC3\xA9", "a\xC3"), std::nullopt);
}

}  // namespace
}  // namespace qb::agents
