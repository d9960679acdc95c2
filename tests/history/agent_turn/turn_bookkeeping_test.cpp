/*
 * Checks the small helpers that keep account of an agent turn: telling tool names apart, clipping
 * texts, comparing key sets and thinning out change notices. Most of them work on state the caller
 * owns, such as a stack, a map or a key context, so the tests build that state by hand and look at
 * it again after the call. The throttle keeps its own state per key, but takes the time as an
 * argument, so nothing here waits on a clock.
 */
#include "history/agent_turn/turn_bookkeeping.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

namespace qb::history {
namespace {

TEST(TurnBookkeeping, OwnToolNamesAndClippedTexts) {
  EXPECT_TRUE(is_own_tool_name("mcp__quillbark__art_request"));
  // After the prefix exactly one non-empty part must follow, so a bare prefix and a second double
  // underscore are both refused.
  EXPECT_FALSE(is_own_tool_name("mcp__quillbark__"));
  EXPECT_FALSE(is_own_tool_name("mcp__quillbark__a__b"));
  EXPECT_FALSE(is_own_tool_name("mcp__other__ping"));
  // The number in the array is passed over without an error, and the first name that qualifies
  // wins: ping, not x.
  EXPECT_EQ(first_own_tool_name(boost::json::parse(
                R"([1, "Bash", "mcp__quillbark__a__b", "mcp__quillbark__ping", "mcp__quillbark__x"])")
                .as_array()),
            "mcp__quillbark__ping");
  EXPECT_EQ(first_own_tool_name(boost::json::array{"Read"}), std::nullopt);

  // Each é takes two bytes in UTF-8, so the 160 characters kept are 320 bytes.
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "é";
  const auto entry = subagent_entry(
      "t1", boost::json::object{{"subagent_type", "  "}, {"description", accented}});
  EXPECT_EQ(entry.subagent_type, std::nullopt);
  ASSERT_TRUE(entry.description);
  EXPECT_EQ(entry.description->size(), 160U * 2);
  EXPECT_EQ(clip_optional_160(std::nullopt), std::nullopt);
  // An empty text counts as absent, while " v" comes back untrimmed.
  EXPECT_EQ(json_text_field(boost::json::object{{"k", ""}}, "k"), std::nullopt);
  EXPECT_EQ(json_text_field(boost::json::object{{"k", " v"}}, "k"), " v");

  std::vector<SubagentEntry> stack;
  EXPECT_EQ(set_current_subagent(stack), CurrentSubagent{});
  stack.push_back({"a", "explore", "first"});
  stack.push_back({"b", "review", std::nullopt});
  EXPECT_EQ(set_current_subagent(stack), (CurrentSubagent{"review", std::nullopt}));
}

TEST(TurnBookkeeping, KeySetsAndEntries) {
  // Starts with stop off and restrict on.
  KeyContext<std::string, int> context{{{"a", 1}, {"b", 2}}, false, true, {}};
  const std::set<std::string, std::less<>> keys{"b", "c"};
  EXPECT_TRUE(keys_intersect(keys, context.known));
  EXPECT_FALSE(allowed_by_keys(std::set<std::string, std::less<>>{"z"}, context));
  context.restrict = false;
  EXPECT_TRUE(allowed_by_keys(std::set<std::string, std::less<>>{"z"}, context));
  // b is known already, so only c is collected.
  collect_keys_outside(keys, context);
  EXPECT_EQ(context.collected, (std::set<std::string, std::less<>>{"c"}));
  context.stop = true;
  collect_keys_outside(std::set<std::string, std::less<>>{"d"}, context);
  EXPECT_EQ(context.collected.size(), 1U);

  struct Entry {
    std::string key;
  };
  GuardedMap<std::string, int> guarded;
  guarded.entries = {{"a", 1}};
  EXPECT_TRUE(all_keys_known(std::vector<Entry>{{"a"}}, guarded));
  EXPECT_FALSE(all_keys_known(std::vector<Entry>{{"a"}, {"b"}}, guarded));

  std::map<std::string, int, std::less<>> map{{"a", 1}};
  EXPECT_EQ(take_entry(map, std::string("a")), 1);
  EXPECT_EQ(take_entry(map, std::string("a")), std::nullopt);

  auto line = agent_event_json(events::Liveness{3});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, events::agent_event_to_json(events::Liveness{3}));
  EXPECT_EQ(line->find('\n'), std::string::npos);
}

TEST(TurnBookkeeping, ChangeNoticesAreThrottledPerKey) {
  ChangeThrottle throttle;
  std::vector<std::pair<std::string, std::uint64_t>> sent;
  auto sink = [&](const std::string& key, std::uint64_t n) { sent.emplace_back(key, n); };
  // The first notice opens a window of 250: 1100 and 1200 fall inside it and only leave 1250
  // pending, while 1300 is past it and goes out as number 2.
  throttle.notice_change_throttled("lane", 1000, sink);
  throttle.notice_change_throttled("lane", 1100, sink);
  throttle.notice_change_throttled("lane", 1200, sink);
  throttle.notice_change_throttled("other", 1100, sink);
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::uint64_t>>{{"lane", 1}, {"other", 1}}));
  EXPECT_EQ(throttle.pending().at("lane"), 1250);
  throttle.notice_change_throttled("lane", 1300, sink);
  EXPECT_EQ(sent.back(), (std::pair<std::string, std::uint64_t>{"lane", 2}));
  EXPECT_FALSE(throttle.pending().contains("lane"));
  EXPECT_EQ(throttle.counter("lane"), 2U);
}

}  // namespace
}  // namespace qb::history
