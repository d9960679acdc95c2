/*
 * Checks the parsing of meminfo text, where kB means 1024 bytes (16777216 kB is 17179869184 bytes)
 * and a missing figure is 0.
 */
#include "platform/machine_figures.h"

#include <gtest/gtest.h>

namespace qb::platform {
namespace {

TEST(MachineFigures, ReadsBothMemoryFiguresInBytes) {
  const auto figures = parse_meminfo(
      "MemTotal:       16777216 kB\nMemFree:  100 kB\nMemAvailable:    8388608 kB\n"
      "SwapTotal: 5 kB\n");
  EXPECT_EQ(figures.total_ram_bytes, 17179869184u);
  EXPECT_EQ(figures.available_ram_bytes, 8589934592u);
  // A name inside another one is not the figure.
  EXPECT_EQ(parse_meminfo("HugeMemTotal: 9 kB\n").total_ram_bytes, 0u);
  EXPECT_EQ(parse_meminfo("").available_ram_bytes, 0u);
  const auto live = read_machine_figures();
  EXPECT_GT(live.total_ram_bytes, 0u);
  // Real values differ by machine, so only relations that hold on a working system are checked.
  EXPECT_LE(live.available_ram_bytes, live.total_ram_bytes);
  EXPECT_GE(live.cpu_count, 1u);
}

}  // namespace
}  // namespace qb::platform
