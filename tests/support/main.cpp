#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // The program ignores SIGPIPE process-wide; tests run under the same rule.
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
