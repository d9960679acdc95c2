#pragma once
// The order in which the pipeline's locks are taken, lowest rank first:
//
//   engine ticket (taken once per call and passed down, never taken twice)
//   -> the project's snapshot transition lock (held across awaits)
//   -> one short lock: the live pipeline map OR the run-record table
//      (never both at once, never across an await)
//
// The writer-reservation lock (pipeline/writer_reservations.h) is taken
// before the live map's lock, never while it is held.
//
// Debug builds check the short locks: taking one while the other is held on
// the same thread is a programming error.

#include <cassert>
#include <cstdint>

namespace qb::pipeline {

enum class LockRank : std::uint8_t {
  EngineTicket = 1,
  TransitionLock = 2,
  LiveMap = 3,
  RunRecords = 3,
};

// Marks one short (rank 3) lock held on this thread for its scope.
class ShortLockScope {
 public:
  ShortLockScope() {
#ifndef NDEBUG
    assert(depth() == 0 && "a short pipeline lock taken while another is held");
#endif
    ++depth();
  }
  ~ShortLockScope() { --depth(); }
  ShortLockScope(const ShortLockScope&) = delete;
  ShortLockScope& operator=(const ShortLockScope&) = delete;

 private:
  static int& depth() {
    thread_local int held = 0;
    return held;
  }
};

}  // namespace qb::pipeline
