/*
 * Pins the exact output of three pure text functions: slugs, short hashes and the redaction of
 * secret lines. Each test runs a table of inputs against literal results, so a change in any rule
 * shows up as a changed string.
 */
#include "projects/stable_names.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::projects {
namespace {

TEST(StableNames, SlugsFollowTheirRulesExactly) {
  // A run of other characters becomes one "-", none stays at either end, and an empty result
  // becomes "x". The literals are split because a hex escape would otherwise swallow the "c" of
  // "code".
  const std::pair<std::string, const char*> cases[] = {
      {"Core Loop (version 2)", "core-loop-version-2"},
      {"\xc3\x9c" "n\xc3\xaf" "code", "n-code"},
      {"!!!", "x"},
      {"", "x"},
      {"a-b", "a-b"},
      {"--a--", "a"},
      {std::string(40, 'q'), "qqqqqqqqqqqqqqqqqqqqqqqq"},
      // The 24th character is a "-": the cut ends on it and it goes.
      {"abcdefghijklmnopqrstuvw yz", "abcdefghijklmnopqrstuvw"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lane_slug(in), out) << in;
}

TEST(StableNames, TheShortHashIsTheLowHalfOfFnv1a64) {
  // Empty input leaves the FNV offset basis cbf29ce484222325, whose low half is 84222325.
  const std::pair<const char*, const char*> cases[] = {
      {"", "84222325"},
      {"a", "8601ec8c"},
      {"foobar", "f73967e8"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(short_fnv_hash(in), out) << in;
  EXPECT_EQ(short_fnv_hash("Core Loop"), short_fnv_hash(std::string("Core ") + "Loop"));
}

TEST(StableNames, SecretLinesAreRedactedByTheirKey) {
  // A key matches by containing a secret word, so "monkey" is caught through "key". CRLF becomes
  // LF and the final line break is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"Authorization: Bearer abc.def", "Authorization: [redacted]"},
      {"api_key=sk-123", "api_key= [redacted]"},
      {"see: https://example.com/x", "see: https://example.com/x"},
      {"note: keep going", "note: keep going"},
      {"monkey: 1", "monkey: [redacted]"},
      {"PASSWORD = hunter2", "PASSWORD = [redacted]"},
      // The first separator decides the key, whichever of the two it is.
      {"url=https://x?token=1", "url=https://x?token=1"},
      {"no separator token here", "no separator token here"},
      {"a: 1\r\nsecret: 2\r\n", "a: 1\nsecret: [redacted]"},
      {"x\n\ntoken=1\n", "x\n\ntoken= [redacted]"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_secret_lines(in), out) << in;
}

}  // namespace
}  // namespace qb::projects
