/*
 * Lowers this process's soft limit on open files to 64, has it raised again, and checks that the
 * returned value and the kernel's own answer both equal the hard limit, which stays unchanged.
 */
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "util/net/open_files.h"

namespace qb::net {
namespace {

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_GT(before.rlim_max, 64u);
  const rlimit low{64, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  auto raised = raise_open_file_limit();
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(*raised, static_cast<std::uint64_t>(before.rlim_max));
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, before.rlim_max);
  EXPECT_EQ(now.rlim_max, before.rlim_max);
}

}  // namespace
}  // namespace qb::net
