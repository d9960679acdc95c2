#pragma once
// A child run with a time limit, a cap on its standard output and a cancel
// flag: the kit's answers are used whole or refused, never cut short.
//
//   auto run = run_capped_child(std::move(command), 180, 16777216, cancel);
//   if (!run) return run_failure_text(run.error());
//
// The kit's bounded child run (run_bounded_child): it blocks the calling
// thread (never call it from an io thread; a runtime must be installed), and
// on over-cap, cancel and time-out everything the child started is killed
// before the call returns, as is whatever it left behind once it has ended.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "util/process/child.h"
#include "util/rt/cancel_token.h"

namespace qb::gsd {

struct CappedRun {
  std::optional<int> exit_code;
  std::string out;  // invalid UTF-8 replaced
  std::string err;  // its last 4,096 bytes, invalid UTF-8 replaced
};

struct CappedRunFailure {
  enum class Kind : std::uint8_t { Start, TimedOut, Cancelled, OverCap };
  Kind kind = Kind::Start;
  std::string text{};   // Start: the system's error text
  std::uint64_t cap{};  // OverCap
  bool operator==(const CappedRunFailure&) const = default;
};

// Standard error keeps its last 4,096 bytes and does not count against the cap.
inline constexpr std::size_t kStderrKeepBytes = 4096;

std::expected<CappedRun, CappedRunFailure> run_capped_child(
    process::Command command, std::uint32_t limit_seconds, std::uint64_t cap,
    std::shared_ptr<rt::CancelToken> cancel);

// The sentence the user sees for a failed run.
std::string run_failure_text(const CappedRunFailure& failure);

// "Some(3)", or "None" when a signal ended the child.
std::string status_text(const std::optional<int>& code);

}  // namespace qb::gsd
