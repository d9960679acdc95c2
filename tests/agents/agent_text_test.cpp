// The agents' small text helpers and the settings store reads.

#include "agents/agent_text.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>

#include "support/temp_dir.h"

namespace qb::agents {
namespace {

// Matching ignores case and finds the phrase anywhere in the text. A reached usage limit is
// deliberately expected not to count.
TEST(AgentText, CapacityFailureTextNamesExhaustionOrRateLimits) {
  EXPECT_TRUE(is_capacity_failure_text("Hit the Rate Limit, retry later"));
  EXPECT_TRUE(is_capacity_failure_text("status RESOURCE_EXHAUSTED"));
  EXPECT_TRUE(is_capacity_failure_text("429 Too Many Requests"));
  EXPECT_TRUE(is_capacity_failure_text("You have exhausted your capacity on this model"));
  EXPECT_FALSE(is_capacity_failure_text("usage limit reached"));
  EXPECT_FALSE(is_capacity_failure_text(""));
}

// A complete colour sequence goes as a whole, and a cut one goes up to the end of the text. An
// escape character without a bracket loses only itself, so the b after it stays.
TEST(AgentText, TerminalEscapesAreStripped) {
  EXPECT_EQ(strip_terminal_escapes("\x1b[31mred\x1b[0m"), "red");
  EXPECT_EQ(strip_terminal_escapes("end\x1b"), "end");
  // The literal is split because a hex escape takes in every hex digit that follows, and b and c
  // are hex digits.
  EXPECT_EQ(strip_terminal_escapes("a\x1b"
                                   "bc"),
            "abc");
  EXPECT_EQ(strip_terminal_escapes("cut \x1b[12;3"), "cut ");
  EXPECT_EQ(strip_terminal_escapes("plain ✓"), "plain ✓");
}

// With true, case, slash direction, the long-path prefix, outer blanks and trailing slashes stop
// mattering. With false, case and backslashes are kept, and only outer blanks and the trailing
// slash go. A lone slash is never trimmed away to nothing.
TEST(AgentText, PathCompareKeyMakesSpellingsOfOneFolderEqual) {
  const std::string key = path_compare_key(R"(C:\Users\Ann\Game)", true);
  for (const char* spelling : {"c:/users/ann/game", R"(\\?\C:\Users\Ann\Game\)",
                               " C:/USERS/ANN/GAME/ ", "C:/Users/Ann/Game//"})
    EXPECT_EQ(path_compare_key(spelling, true), key) << spelling;
  EXPECT_EQ(path_compare_key("/", true), "/");
  EXPECT_EQ(path_compare_key("/Ünï/", true), "/ünï");
  EXPECT_EQ(path_compare_key(" /Home/Ann/ ", false), "/Home/Ann");
  EXPECT_EQ(path_compare_key(R"(a\b)", false), R"(a\b)");
}

// A missing file opens as an empty store, not as an error. A key holding null is present and
// differs from an absent key, while a file whose top level is an array is refused.
TEST(AgentText, SettingsStoreReadsKeysAndNothingForAbsentOnes) {
  qb::test::TempDir dir;
  auto missing = open_app_store(dir / "quillbark.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(app_store_get(**missing, "agentAuth.transport").has_value());

  std::ofstream(dir / "quillbark.json") << R"({"agentAuth.transport":{"gemini":"acp"},"x":null})";
  auto store = open_app_store(dir / "quillbark.json");
  ASSERT_TRUE(store);
  auto transport = app_store_get(**store, "agentAuth.transport");
  ASSERT_TRUE(transport.has_value());
  EXPECT_EQ(boost::json::serialize(*transport), R"({"gemini":"acp"})");
  ASSERT_TRUE(app_store_get(**store, "x").has_value());
  EXPECT_TRUE(app_store_get(**store, "x")->is_null());
  EXPECT_FALSE(app_store_get(**store, "never.written").has_value());

  std::ofstream(dir / "bad.json") << "[1,2]";
  EXPECT_FALSE(open_app_store(dir / "bad.json"));
}

}  // namespace
}  // namespace qb::agents
