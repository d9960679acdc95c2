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
  entry.reset();
  gone.reset();
  EXPECT_EQ(sessions.start_permits.available(), kSessionStartPermits);
}

}  // namespace
}  // namespace qb::agents
