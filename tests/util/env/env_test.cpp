#include "util/env/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qb::env {
namespace {

bool listed(const std::string& entry) {
  const auto all = entries();
  return std::ranges::find(all, entry) != all.end();
}

int times_named(std::string_view name) {
  const auto all = entries();
  return static_cast<int>(std::ranges::count_if(all, [&](const std::string& e) {
    return std::string_view(e).substr(0, e.find('=')) == name;
  }));
}

// The tests' main took the snapshot before this ran: what the process changes
// afterwards is not seen, what an override sets is.
TEST(Env, ALiveChangeAfterStartUpIsNotSeenAnOverrideIs) {
  ASSERT_EQ(std::getenv("QB_ENV_TEST_LATE"), nullptr);
  ::setenv("QB_ENV_TEST_LATE", "live", 1);
  EXPECT_EQ(get("QB_ENV_TEST_LATE"), std::nullopt);
  EXPECT_EQ(times_named("QB_ENV_TEST_LATE"), 0);
  {
    ScopedOverride late("QB_ENV_TEST_LATE", "overridden");
    EXPECT_EQ(get("QB_ENV_TEST_LATE"), "overridden");
    EXPECT_TRUE(listed("QB_ENV_TEST_LATE=overridden"));
  }
  EXPECT_EQ(get("QB_ENV_TEST_LATE"), std::nullopt);

  // A variable the process started with keeps its start-up value.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", "/changed-after-start-up", 1);
  EXPECT_EQ(get("PATH"), path);
  EXPECT_TRUE(listed("PATH=" + path));
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("QB_ENV_TEST_LATE");
}

TEST(Env, OverridesSetRemoveAndNestAndRestoreInReverse) {
  const auto path = get("PATH");
  ASSERT_TRUE(path);
  {
    ScopedOverride removed("PATH", std::nullopt);
    EXPECT_EQ(get("PATH"), std::nullopt);
    EXPECT_EQ(times_named("PATH"), 0);
    {
      ScopedOverride set("PATH", "");
      EXPECT_EQ(get("PATH"), "");
      EXPECT_TRUE(listed("PATH="));
      {
        ScopedOverride again("PATH", "/inner");
        EXPECT_EQ(get("PATH"), "/inner");
        EXPECT_EQ(times_named("PATH"), 1);
      }
      EXPECT_EQ(get("PATH"), "");
    }
    EXPECT_EQ(get("PATH"), std::nullopt);
  }
  EXPECT_EQ(get("PATH"), path);
  EXPECT_TRUE(listed("PATH=" + *path));
  // A replaced variable keeps its place; a new one comes last.
  const auto before = entries();
  ScopedOverride changed("PATH", "/replaced");
  ScopedOverride added("QB_ENV_TEST_ADDED", "1");
  const auto after = entries();
  ASSERT_EQ(after.size(), before.size() + 1);
  const auto at = std::ranges::find(before, "PATH=" + *path) - before.begin();
  EXPECT_EQ(after[at], "PATH=/replaced");
  EXPECT_EQ(after.back(), "QB_ENV_TEST_ADDED=1");
}

// Readers on other threads while a test overrides: no torn values (run under
// ThreadSanitizer this is also the data-race check).
TEST(Env, ReadersOnOtherThreadsSeeOneValueOrTheOther) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto value = get("QB_ENV_TEST_SHARED");
        if (value && *value != "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" && *value != "b")
          ++torn;
        (void)entries();
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    ScopedOverride o("QB_ENV_TEST_SHARED",
                     i % 2 ? "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" : "b");
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace qb::env
