#pragma once

#include <chrono>
#include <thread>

#include "support/time_scale.h"

namespace qb::test {

// Polls `predicate` until it holds or `limit` (scaled for the build) passes;
// true when it held.
template <class P>
bool eventually(P predicate, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return predicate();
}

}  // namespace qb::test
