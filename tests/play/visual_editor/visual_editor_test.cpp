#include "play/visual_editor/visual_editor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "commands/areas.h"
#include "core/command/table.h"
#include "support/channel_shell.h"
#include "support/command_call.h"
#include "support/temp_dir.h"
#include "util/json/codec.h"
#include "util/rt/runtime.h"

namespace qb::play::visual_editor_tests {
namespace {

namespace fs = std::filesystem;

TEST(VisualEditLine, EachEditChangesOnlyWhatItNames) {
  struct Case {
    std::string line;
    EditFields edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"(<h1 className="title">Hello</h1>)", {.text = "Bye"}, R"(<h1 className="title">Bye</h1>)"},
      {"<p>Say <b>hi</b> now</p>", {.text = "New"}, "<p>New</p>"},
      // No "<" after the first ">": the text stays, the colour still applies.
      {R"(<img style={{ color: "red" }} />)", {.text = "x", .color = "blue"},
       R"(<img style={{ color: "blue" }} />)"},
      {R"(<p style={{ color: "red", backgroundColor: 'white' }}>t</p>)",
       {.color = "#000", .background_color = "#fff"},
       R"(<p style={{ color: "#000", backgroundColor: '#fff' }}>t</p>)"},
      {R"(<font color="red">t</font>)", {.color = "green"}, R"(<font color="green">t</font>)"},
      {R"(<p style={{ color:"red" }}>t</p>)", {.color = "green"}, R"(<p style={{ color:"red" }}>t</p>)"},
      {R"(<p style={{ color : "red" }}>t</p>)", {.color = "green"}, R"(<p style={{ color : "red" }}>t</p>)"},
      // "color" is not found inside "backgroundColor".
      {R"(<p style={{ backgroundColor: "red" }}>t</p>)", {.color = "green"},
       R"(<p style={{ backgroundColor: "red" }}>t</p>)"},
      // A quote that never closes passes to the next pattern.
      {R"(a color="x" b color: "y)", {.color = "z"}, R"(a color="z" b color: "y)"},
  };
  for (const Case& c : cases) EXPECT_EQ(edit_line(c.line, c.edit), c.expected) << c.line;
}

class VisualEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    commands::register_visual_editor_commands(table_);
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }
  test::Answer apply(const std::string& path, std::uint32_t line, const std::string& edit) {
    return test::call_command(table_, shell_, "visual_editor_apply",
                              R"({"payload":{"project_path":")" + project_.path().string() +
                                  R"(","path":")" + path + R"(","line":)" + std::to_string(line) +
                                  R"(,"edit":)" + edit + "}}");
  }
  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((project_ / rel).parent_path());
    std::ofstream(project_ / rel, std::ios::binary) << text;
  }
  std::string read(const fs::path& rel) {
    std::ifstream in(project_ / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  test::TempDir project_;
  test::TempDir outside_;
  rt::Runtime runtime_{2};
  std::shared_ptr<test::ChannelShell> shell_ = std::make_shared<test::ChannelShell>();
  cmd::CommandTable table_;
};

TEST_F(VisualEditorTest, TheLineIsEditedInPlaceAndEveryLineKeepsItsEnd) {
  struct Case {
    std::string before;
    std::uint32_t line;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"<a>x</a>\n<b>y</b>\n", 2, "<a>x</a>\n<b>N</b>\n"},
      {"<a>x</a>\n<b>y</b>", 2, "<a>x</a>\n<b>N</b>"},
      {"<a>x</a>\r\n<b>y</b>\r\n", 1, "<a>N</a>\r\n<b>y</b>\r\n"},
      {"<a>x</a>\r\n<b>y</b>\n", 0, "<a>N</a>\r\n<b>y</b>\n"},
  };
  for (const Case& c : cases) {
    write("src/App.tsx", c.before);
    const test::Answer a = apply("src/App.tsx", c.line, R"({"text":"N"})");
    EXPECT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, "null");
    EXPECT_EQ(read("src/App.tsx"), c.after) << c.before;
  }
  // An empty edit writes the file back as it was.
  write("src/App.tsx", "<a>x</a>\r\n");
  EXPECT_TRUE(apply("src/App.tsx", 1, "{}").ok);
  EXPECT_EQ(read("src/App.tsx"), "<a>x</a>\r\n");
}

TEST_F(VisualEditorTest, FilesOutsideTheProjectAndLinesPastTheEndAreRefused) {
  write("src/App.tsx", "<a>x</a>\n<b>y</b>\n");
  write("empty.txt", "");
  std::ofstream(outside_ / "secret.tsx") << "<a>s</a>\n";
  fs::create_symlink(outside_ / "secret.tsx", project_ / "link.tsx");
  const std::string root = fs::canonical(project_.path()).string();
  const std::string outside_file = fs::canonical(outside_ / "secret.tsx").string();
  struct Case {
    std::string path;
    std::uint32_t line;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"src/App.tsx", 3, "line 3 out of range (file has 2 lines)"},
      {"empty.txt", 1, "line 1 out of range (file has 0 lines)"},
      {"../" + outside_.path().filename().string() + "/secret.tsx", 1,
       "path escapes project root: " + outside_file + " not under " + root},
      {"link.tsx", 1, "path escapes project root: " + outside_file + " not under " + root},
      {outside_file, 1, "path escapes project root: " + outside_file + " not under " + root},
      {"missing.tsx", 1, "path canonicalize failed: No such file or directory"},
      {"src", 1, "read " + root + "/src: Is a directory"},
  };
  for (const Case& c : cases) {
    const test::Answer a = apply(c.path, c.line, R"({"text":"N"})");
    EXPECT_FALSE(a.ok) << c.path;
    EXPECT_EQ(a.json, json::to_string(c.text)) << c.path;
  }
  EXPECT_EQ(read("src/App.tsx"), "<a>x</a>\n<b>y</b>\n");
  std::ifstream secret(outside_ / "secret.tsx");
  std::string line;
  std::getline(secret, line);
  EXPECT_EQ(line, "<a>s</a>");

  write("bin.dat", std::string("\xff\xfe\n", 3));
  const test::Answer binary = apply("bin.dat", 1, R"({"text":"N"})");
  EXPECT_FALSE(binary.ok);
  EXPECT_NE(binary.json.find("read " + root + "/bin.dat: "), std::string::npos) << binary.json;
}

}  // namespace
}  // namespace qb::play::visual_editor_tests
