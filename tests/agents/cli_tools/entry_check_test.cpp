/*
 * Two kinds of check are made here on the config of agent programs. The table tests hand parsed
 * JSON straight to scan_entry_value and check_entry_shape and compare the complaint, word for
 * word, with the expected one. The Fingerprints fixture works on real files instead: it writes a
 * config below a temporary home, takes config_fingerprint, rewrites the file and compares the two
 * results. Edits that should not count must leave the fingerprint equal, and edits that should
 * count must change it.
 */
#include "agents/cli_tools/entry_check.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "agents/cli_tools/block.h"
#include "agents/cli_tools/fingerprint.h"
#include "support/temp_dir.h"

namespace qb::cli_tools {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// An absent finding becomes "none", so a table row can hold a plain string for either result.
// bj::parse throws on malformed JSON, so a mistyped row fails the test and does not pass as
// "none".
std::string finding(std::string_view name, std::string_view json_text) {
  return scan_entry_value(name, bj::parse(json_text)).value_or("none");
}

// The rows sit in pairs on both sides of a rule. After the prefix "sk-", eight characters are
// reported and seven are not; 26 plain letters pass, but the same letters followed by a digit are
// reported. A colon counts as a port after a host and before digits, so "/a:1" in a path and
// "localhost:abc" both pass. Array elements are reported under the name of the array, object
// members under their own key, and a suspicious key is reported without being repeated in the
// message.
TEST(CredentialScan, NamesTheFirstCredentialOrPrivateEndpointItFinds) {
  struct Case {
    std::string name, json, expected;
  };
  // The unquoted 23-digit row is a JSON number, not a string, and passes despite its length.
  const std::vector<Case> cases{
      {"command", R"("/opt/quillbark/quillbark-mcp")", "none"},
      {"args", R"(["--connect"])", "none"},
      {"x", "null", "none"},
      {"x", "true", "none"},
      {"x", "12345678901234567890123", "none"},
      {"token", R"("sk-12345678")", "the value of token looks like a token"},
      {"token", R"("sk-1234567")", "none"},
      {"token", R"("ghp_abcdefgh")", "the value of token looks like a token"},
      {"token", R"("  xoxb-abcdefgh  ")", "the value of token looks like a token"},
      {"t", R"("abcdefghijklmnopqrstuvwxyz")", "none"},
      {"t", R"("abcdefghijklmnopqrstuvwxyz1")", "the value of t looks like a token"},
      {"url", R"("https://user@example.com/x")", "the value of url holds url credentials"},
      {"url", R"("https://example.com:8443/x")", "the value of url holds a port"},
      {"url", R"("http://[::1]:8080/x")", "the value of url holds a port"},
      {"url", R"("https://example.com/a:1")", "none"},
      {"h", R"("Authorization: BeArEr x")", "the value of h holds a bearer"},
      {"h", R"("localhost:abc")", "none"},
      {"h", R"("see localhost:3000")", "the value of h holds a port"},
      {"h", R"("0.0.0.0:1")", "the value of h holds a port"},
      {"args", R"(["--connect", "ghp_abcdefgh1"])", "the value of args looks like a token"},
      {"env", R"({"MY_BEARER": "x"})", "a key inside env looks like a secret"},
      {"env", R"({"inner": "sk_live_abcdefgh"})", "the value of inner looks like a token"},
  };
  for (const auto& c : cases) EXPECT_EQ(finding(c.name, c.json), c.expected) << c.json;
}

// What is allowed depends on the program: "trust" is accepted for Gemini and is an unexpected key
// for Claude. An empty env passes while one with a member is refused, and "Headers" is caught in
// spite of its capital letter. The values of allowed keys are scanned too, as the Copilot row with
// a URL in args shows.
TEST(EntryShape, AllowsOnlyTheKeysEachProgramWritesAndNothingSecret) {
  struct Case {
    AgentCli cli;
    std::string json, expected;
  };
  // A fragment without braces, so that each row can append its own keys before closing the object.
  // The Copilot row that needs other args spells out its whole entry, because appending would
  // repeat the key.
  const std::string base = R"("command":"/x/quillbark-mcp","args":["--connect"])";
  const std::vector<Case> cases{
      {AgentCli::Claude, "{" + base + R"(,"type":"stdio","env":{}})", "none"},
      {AgentCli::Claude, "{" + base + R"(,"env":{"A":"1"}})", "the entry holds an env value"},
      {AgentCli::Claude, "{" + base + R"(,"Headers":{}})", "the entry holds a headers key"},
      {AgentCli::Claude, "{" + base + R"(,"trust":true})",
       "the entry holds an unexpected key trust"},
      {AgentCli::Gemini, "{" + base + R"(,"trust":true,"description":"Quillbark project tools"})",
       "none"},
      {AgentCli::Codex, "{" + base + R"(,"default_tools_approval_mode":"approve"})", "none"},
      {AgentCli::Copilot, "{" + base + R"(,"tools":["*"],"type":"local"})", "none"},
      {AgentCli::Copilot, R"({"command":"/x/quillbark-mcp","args":["--connect","https://a:b@h"]})",
       "the value of args holds url credentials"},
      {AgentCli::Gemini, R"("quillbark-mcp")", "the entry is not an object"},
      {AgentCli::Cursor, "{" + base + "}", "Cursor has no Quillbark entry"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_entry_shape(c.cli, bj::parse(c.json)).value_or("none"), c.expected) << c.json;
  }
}

class Fingerprints : public ::testing::Test {
 protected:
  // Both home fields point at the temporary directory, the same root that put writes under, so the
  // relative paths in the tests are paths below the home.
  void SetUp() override {
    context_.home_dir = dir_.path();
    context_.home_override = dir_.path();
  }
  // Replaces the whole file, creating its folders first. The stream is a temporary that closes at
  // the end of the statement, so the text is on disk before a following print reads it.
  void put(const fs::path& rel, std::string_view text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary | std::ios::trunc) << text;
  }
  // Gives the fingerprint or the error message as one string, which lets the tests compare both
  // with the same macros.
  std::string print(AgentCli cli) {
    auto fp = config_fingerprint(cli, context_);
    return fp ? *fp : fp.error().message();
  }
  test::TempDir dir_;
  CliToolsContext context_;
};

TEST_F(Fingerprints, IgnoreFormattingKeyOrderNumberFormsAndOurOwnEntry) {
  const fs::path gemini = ".gemini/settings.json";
  put(gemini, R"({"a":1,"mcpServers":{"other":{"command":"x","args":["1"],"timeout":1.0}}})");
  const std::string first = print(AgentCli::Gemini);
  // Shows that first is a fingerprint and not an error text, which print would return in the same
  // way; the comparisons below rest on it.
  EXPECT_EQ(first.size(), 64u);
  // The first text changes the spacing, the key order and the number forms (1.0 for 1 and 1 for
  // 1.0); the second adds our own server beside the other one.
  const std::vector<std::string> same{
      "{\n  \"mcpServers\": {\"other\": {\"timeout\": 1, \"args\": [\"1\"], \"command\": "
      "\"x\"}},\n  \"a\": 1.0\n}",
      R"({"a":1,"mcpServers":{"other":{"command":"x","args":["1"],"timeout":1},"quillbark":{"command":"q"}}})",
  };
  for (const auto& text : same) {
    put(gemini, text);
    EXPECT_EQ(print(AgentCli::Gemini), first) << text;
  }
  // The counterpart to 1 and 1.0 being equal: a number with another value must still change the
  // result.
  put(gemini, R"({"a":1,"mcpServers":{"other":{"command":"x","args":["1"],"timeout":1.5}}})");
  EXPECT_NE(print(AgentCli::Gemini), first);
  // The only server gone or ours alone: the servers key drops out.
  put(gemini, R"({"a":1})");
  const std::string bare = print(AgentCli::Gemini);
  put(gemini, R"({"a":1,"mcpServers":{"quillbark":{"command":"q"}}})");
  EXPECT_EQ(print(AgentCli::Gemini), bare);
  // From here on print returns error texts: an array where an object belongs, then text that does
  // not parse.
  put(gemini, R"({"mcpServers":[]})");
  EXPECT_EQ(print(AgentCli::Gemini), "mcpServers is not an object");
  put(gemini, "{oops");
  EXPECT_EQ(print(AgentCli::Gemini), "malformed JSON");

  // Claude: only mcpServers counts.
  put(".claude.json", R"({"numStartups":1,"mcpServers":{"o":{"command":"x"}}})");
  const std::string claude = print(AgentCli::Claude);
  put(".claude.json", R"({"numStartups":2,"tips":{},"mcpServers":{"o":{"command":"x"}}})");
  EXPECT_EQ(print(AgentCli::Claude), claude);

  // Codex: an empty args list is the same as none.
  put(".codex/config.toml", "[mcp_servers.o]\ncommand = \"x\"\nargs = []\n");
  const std::string codex = print(AgentCli::Codex);
  // Differs from the text above in three ways at once: a comment, no args line, and our own server
  // table.
  put(".codex/config.toml",
      "# mine\n[mcp_servers.o]\ncommand = \"x\"\n\n[mcp_servers.quillbark]\ncommand = \"q\"\n");
  EXPECT_EQ(print(AgentCli::Codex), codex);
  put(".codex/config.toml", "[mcp_servers\n");
  EXPECT_EQ(print(AgentCli::Codex), "malformed TOML");
}

// Copilot's fingerprint also depends on its instructions file. The server config stays the same
// throughout, so a change in the result can come from the instructions alone.
TEST_F(Fingerprints, CopilotsIgnoreTheManagedBlockAndLineEndsOfItsInstructions) {
  put(".copilot/mcp-config.json", R"({"mcpServers":{}})");
  put(".copilot/copilot-instructions.md", "Be brief.\nUse tabs.\n");
  const std::string first = print(AgentCli::Copilot);
  // An assertion that stops the test, since the comparison after it would prove nothing if the
  // block had not been written.
  ASSERT_TRUE(write_instruction_block(dir_ / ".copilot" / "copilot-instructions.md"));
  EXPECT_EQ(print(AgentCli::Copilot), first);
  // put overwrites the file, so the managed block is gone again and the line ends are the sole
  // difference from the first text.
  put(".copilot/copilot-instructions.md", "Be brief.\r\nUse tabs.\r\n");
  EXPECT_EQ(print(AgentCli::Copilot), first);
  put(".copilot/copilot-instructions.md", "Be brief.\nUse spaces.\n");
  EXPECT_NE(print(AgentCli::Copilot), first);
  put(".copilot/copilot-instructions.md", std::string(kBlockEnd));
  EXPECT_EQ(print(AgentCli::Copilot), "the managed block has an end marker and no start marker");
  // Nothing was written for Cursor here, so this gives the error for an absent config file.
  EXPECT_EQ(print(AgentCli::Cursor), "no config file");
}

}  // namespace
}  // namespace qb::cli_tools
