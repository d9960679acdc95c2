#pragma once

#include <chrono>

namespace qb::test {

// Sanitizer builds run everything several times slower. A test's time limit
// goes through scaled() so that it still bounds the code, not the
// instrumentation; the factor is the build's (1 in a plain build).
inline constexpr int kTimeScale = QB_TEST_TIME_SCALE;

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> limit) {
  return limit * kTimeScale;
}

}  // namespace qb::test
