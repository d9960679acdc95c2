#include <gtest/gtest.h>

#include <csignal>

#include "util/env/env.h"

int main(int argc, char** argv) {
  // As the programs do, before any thread starts; a test changes what the
  // code under test reads with env::ScopedOverride, not setenv.
  qb::env::init();
  // The program ignores SIGPIPE process-wide; tests run under the same rule.
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
