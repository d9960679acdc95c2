/*
 * Exercises the registry of live sessions, which keeps shared records under their ids. A record
 * owns a start permit, which goes back to the pool when its entry is removed, whoever still holds
 * the record. Lookup by id skips records whose ended event is set, though they stay listed.
 */
#include "agents/live_sessions.h"

#include <gtest/gtest.h>

namespace qb::agents {
namespace {

// A session's reader still holds its record while it reports the end; the
// permit must be free once the entry is removed, not when that reader lets go.
TEST(LiveSessionsTest, RemovingAnEntryFreesItsPermitWhileOthersStillHoldTheRecord) {
  LiveSessions sessions;
  auto permit = sessions.start_permits.try_acquire();
  ASSERT_TRUE(permit);
  auto entry = std::make_shared<LiveSession>();
  entry->permit = std::move(*permit);
  sessions.insert("s1", entry);
  EXPECT_EQ(sessions.start_permits.available(), kSessionStartPermits - 1);

  auto gone = sessions.remove("s1");
  EXPECT_EQ(gone, entry);
  EXPECT_EQ(sessions.start_permits.available(), kSessionStartPermits);
  // Dropping the last references must not give the permit back a second time, so the count stays
  // at the full number.
  entry.reset();
  gone.reset();
  EXPECT_EQ(sessions.start_permits.available(), kSessionStartPermits);
}

TEST(LiveSessionsTest, FindsALiveSessionByItsIdAndPassesOverEndedOnes) {
  LiveSessions sessions;
  auto live = std::make_shared<LiveSession>();
  live->project_path = "/games/one";
  live->shell = true;
  auto ended = std::make_shared<LiveSession>();
  ended->project_path = "/games/two";
  ended->ended->set();
  sessions.insert("s1", live);
  sessions.insert("s2", ended);

  auto found = find_session_by_folder(sessions, "s1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->key, "s1");
  EXPECT_EQ(found->project_path, "/games/one");
  EXPECT_TRUE(found->shell);
  EXPECT_TRUE(session_match_key_equals(found, "s1"));
  EXPECT_FALSE(session_match_key_equals(found, "s2"));
  EXPECT_FALSE(session_match_key_equals(found, std::nullopt));
  EXPECT_FALSE(session_match_key_equals(std::nullopt, "s1"));

  // The ended session can't be found but is still among the ids; "S1" fails because ids match with
  // their letter case.
  EXPECT_FALSE(find_session_by_folder(sessions, "s2"));
  EXPECT_FALSE(find_session_by_folder(sessions, "S1"));
  EXPECT_EQ(sessions.ids(), (std::vector<std::string>{"s1", "s2"}));
}

}  // namespace
}  // namespace qb::agents
