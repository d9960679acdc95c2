#include "util/process/proc_file.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace qb::process {
namespace {

// A read that fails after the open (a folder here; a process that ended
// between the open and the read in real use) is nothing, not an exception.
TEST(ReadProcFile, ReadsAKernelFileAndAnswersNothingForAFailedOpenOrRead) {
  auto stat = read_proc_file("/proc/self/stat");
  ASSERT_TRUE(stat);
  EXPECT_TRUE(stat->starts_with(std::to_string(::getpid()) + " (")) << *stat;

  EXPECT_FALSE(read_proc_file("/proc/self"));
  EXPECT_FALSE(read_proc_file("/proc/0/stat"));
}

}  // namespace
}  // namespace qb::process
