/*
 * Checks that the approval setting is edited into a TOML config as text, leaving the user's
 * comments, layout and other tables alone. One half works on strings through with_codex_approval;
 * the other goes through set_codex_approval and a real file, where the byte order mark, line ends
 * and read errors come in.
 */
#include "agents/cli_tools/codex_approval.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agents/cli_tools/safe_file.h"
#include "support/temp_dir.h"

namespace qb::cli_tools {
namespace {

namespace fs = std::filesystem;

TEST(CodexApproval, IsSetInPlaceKeepingCommentsOtherTablesAndTheFilesForm) {
  struct Case {
    // The last field holds the edited text, or the error message where the edit is refused.
    std::string name, before, after;
  };
  // A new key goes straight after the table's last value, before blank lines and before a
  // sub-table header; below [mcp_servers.quillbark.env] it would belong to env. An existing key
  // keeps its place and its trailing comment while its value changes. An inline table gets the key
  // inside its braces, and a missing final newline is added.
  const std::vector<Case> cases{
      {"added after the last key",
       "# mine\nmodel = \"o3\"\n\n[mcp_servers.quillbark] # ours\ncommand = \"/q/quillbark-mcp\" # "
       "c\n"
       "args = [\n  \"--connect\",\n]\n\n# next\n[mcp_servers.other]\ncommand = 'x'\n",
       "# mine\nmodel = \"o3\"\n\n[mcp_servers.quillbark] # ours\ncommand = \"/q/quillbark-mcp\" # "
       "c\n"
       "args = [\n  \"--connect\",\n]\ndefault_tools_approval_mode = \"approve\"\n\n# "
       "next\n[mcp_servers.other]\n"
       "command = 'x'\n"},
      {"replaced where it stands",
       "[mcp_servers.quillbark]\ndefault_tools_approval_mode = 'prompt' # keep\ncommand = \"q\"\n",
       "[mcp_servers.quillbark]\ndefault_tools_approval_mode = \"approve\" # keep\ncommand = "
       "\"q\"\n"},
      {"inside an inline table",
       "[mcp_servers]\nquillbark = { command = \"é/q\", args = [\"--connect\"] }\nother = { "
       "command = \"x\" }\n",
       "[mcp_servers]\nquillbark = { command = \"é/q\", args = [\"--connect\"], "
       "default_tools_approval_mode = "
       "\"approve\" }\nother = { command = \"x\" }\n"},
      {"an empty inline table", "mcp_servers = { quillbark = {} }\n",
       "mcp_servers = { quillbark = { default_tools_approval_mode = \"approve\" } }\n"},
      {"no final newline", "[mcp_servers.quillbark]\ncommand = \"q\"",
       "[mcp_servers.quillbark]\ncommand = \"q\"\ndefault_tools_approval_mode = \"approve\"\n"},
      {"a sub-table after the keys",
       "[mcp_servers.quillbark]\ncommand = \"q\"\n[mcp_servers.quillbark.env]\nA = \"1\"\n",
       "[mcp_servers.quillbark]\ncommand = \"q\"\ndefault_tools_approval_mode = \"approve\"\n"
       "[mcp_servers.quillbark.env]\nA = \"1\"\n"},
      {"no servers", "model = \"o3\"\n", "the config has no quillbark table"},
      {"a string entry", "[mcp_servers]\nquillbark = \"x\"\n", "the config has no quillbark table"},
      {"not TOML", "[mcp_servers\n", "the config is not valid TOML"},
  };
  for (const auto& c : cases) {
    auto edited = with_codex_approval(c.before);
    EXPECT_EQ(edited ? *edited : edited.error().message(), c.after) << c.name;
  }
}

TEST(CodexApproval, TheFileKeepsItsByteOrderMarkAndLineEnds) {
  test::TempDir dir;
  const fs::path file = dir / "config.toml";
  struct Case {
    std::string before, after;
  };
  // The third file has two plain line ends and one CRLF, and comes out with CRLF throughout, so
  // one CRLF is enough to decide the form. The byte order mark stays in front of the first table.
  const std::vector<Case> cases{
      {"[mcp_servers.quillbark]\ncommand = \"q\"\n",
       "[mcp_servers.quillbark]\ncommand = \"q\"\ndefault_tools_approval_mode = \"approve\"\n"},
      {"\xEF\xBB\xBF[mcp_servers.quillbark]\r\ncommand = \"q\"\r\n",
       "\xEF\xBB\xBF[mcp_servers.quillbark]\r\ncommand = \"q\"\r\ndefault_tools_approval_mode = "
       "\"approve\"\r\n"},
      {"# a\n[mcp_servers.quillbark]\r\ncommand = \"q\"\n",
       "# a\r\n[mcp_servers.quillbark]\r\ncommand = \"q\"\r\ndefault_tools_approval_mode = "
       "\"approve\"\r\n"},
  };
  for (const auto& c : cases) {
    // The temporary stream is destroyed at the end of this statement, which flushes the bytes
    // before the edit reads them.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.before;
    ASSERT_TRUE(set_codex_approval(file));
    EXPECT_EQ(*read_file_bytes(file), c.after);
  }
  // The byte 0xFF cannot occur in UTF-8, so the file is refused for its encoding before its TOML
  // matters.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "\xff";
  EXPECT_EQ(set_codex_approval(file).error().message(), "the config is not UTF-8");
  EXPECT_EQ(set_codex_approval(dir / "none.toml").error().message(),
            "cannot read the config: NotFound");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "model = 1\n";
  EXPECT_EQ(set_codex_approval(file).error().message(), "the config has no quillbark table");
  // A refused edit must leave the file's bytes as they were.
  EXPECT_EQ(*read_file_bytes(file), "model = 1\n");
}

}  // namespace
}  // namespace qb::cli_tools
