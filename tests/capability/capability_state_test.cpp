/*
 * Checks the primitives behind a session's identity: the bearer table in CapabilityState, fresh
 * UUID texts, growing use stamps and exact secret comparison. Each case builds its own values and
 * needs no database or host. uuid_v4_text judges the shape of bearers and of plain UUIDs alike.
 */
#include "capability/capability_state.h"

#include <gtest/gtest.h>

#include <set>

namespace qb::capability {
namespace {

// Lower-case hexadecimal in groups 8-4-4-4-12, version 4, RFC variant.
bool uuid_v4_text(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, where
  // 8, 9, a and b are the digits whose top two bits are 10.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

TEST(CapabilityState, SessionBearersAreMintedOnceKeepTheirFirstProjectAndAreRevoked) {
  CapabilityState state;
  const std::string first = state.mint_session_bearer("s1", std::nullopt);
  EXPECT_TRUE(uuid_v4_text(first)) << first;
  EXPECT_EQ(state.mint_session_bearer("s1", "p1"), first) << "a second call reuses the bearer";
  EXPECT_EQ(state.mint_session_bearer("s1", "p2"), first);
  // The first call named no project, so p1 from the second fills the gap and p2 from the third is
  // ignored.
  const auto bound = state.bearers.with([](BearerTable& t) { return t.at("s1"); });
  EXPECT_EQ(bound.project_id, "p1") << "a live session never moves to another project";
  EXPECT_FALSE(bound.client);
  EXPECT_FALSE(bound.project_path);

  const std::string other = state.mint_session_bearer("s2", "p1");
  EXPECT_NE(other, first);
  state.revoke_session_bearer("s1");
  // Revoking an unknown session must leave the table alone; the one entry counted next is s2.
  state.revoke_session_bearer("never-minted");
  EXPECT_EQ(state.bearers.with([](BearerTable& t) { return t.size(); }), 1u);
  EXPECT_NE(state.mint_session_bearer("s1", std::nullopt), first) << "revoked means gone";
}

TEST(CapabilityState, UuidsAreFreshVersionFourTextsAndStampsOnlyGrow) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_uuid_v4();
    EXPECT_TRUE(uuid_v4_text(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  // Taken in its own statement, since two calls inside one assertion could be evaluated in either
  // order.
  const auto a = next_use_stamp();
  EXPECT_LT(a, next_use_stamp());
}

TEST(CapabilityState, ConstantTimeComparisonIsAnExactComparison) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "Abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(constant_time_equal("abc", ""));
}

}  // namespace
}  // namespace qb::capability
