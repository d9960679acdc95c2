/*
 * Runs one child through run_bounded_child and sorts the outcome into a finished run or one of
 * four failure kinds. A child that ran and exited with a nonzero code still counts as finished, so
 * callers must check exit_code themselves. The two text functions turn a failure or an exit code
 * into words for the user and the log.
 */
#include "gsd/router/capped_run.h"

#include <fmt/format.h>

#include "gsd/kit/child_run.h"
#include "util/process/line_reader.h"

namespace qb::gsd {

std::expected<CappedRun, CappedRunFailure> run_capped_child(
    process::Command command, std::uint32_t limit_seconds, std::uint64_t cap,
    std::shared_ptr<rt::CancelToken> cancel) {
  const ChildLimits limits{
      .limit_seconds = limit_seconds,
      .out = {.bytes = static_cast<std::size_t>(cap), .overflow = process::Overflow::Refuse},
      .err = {.bytes = kStderrKeepBytes, .overflow = process::Overflow::KeepTail},
      .cancel = std::move(cancel),
      .read_to_end = true,
  };
  // The process layer's refusals of a command and of an over-cap answer share
  // one kind: a command with no program is told apart here.
  if (command.program.empty())
    return std::unexpected(
        CappedRunFailure{.kind = CappedRunFailure::Kind::Start, .text = "no program was given"});
  auto run = run_bounded_child(std::move(command), limits);
  if (run)
    return CappedRun{
        .exit_code = run->status.code,
        .out = process::repair_utf8(run->out),
        .err = process::repair_utf8(run->err),
    };
  const Error& error = run.error();
  // OverCap carries the caller's cap so that the message can name it. Error kinds without a case
  // of their own become Start, with the error's context preferred over its message when there is
  // one.
  switch (error.kind()) {
    case ErrorKind::Timeout:
      return std::unexpected(CappedRunFailure{.kind = CappedRunFailure::Kind::TimedOut});
    case ErrorKind::Cancelled:
      return std::unexpected(CappedRunFailure{.kind = CappedRunFailure::Kind::Cancelled});
    case ErrorKind::InvalidInput:
      return std::unexpected(CappedRunFailure{.kind = CappedRunFailure::Kind::OverCap, .cap = cap});
    case ErrorKind::Internal:
      return std::unexpected(
          CappedRunFailure{.kind = CappedRunFailure::Kind::Start, .text = error.message()});
    default:
      return std::unexpected(CappedRunFailure{
          .kind = CappedRunFailure::Kind::Start,
          .text = error.context().empty() ? error.message() : error.context(),
      });
  }
}

std::string run_failure_text(const CappedRunFailure& failure) {
  switch (failure.kind) {
    case CappedRunFailure::Kind::Start:
      return "GSD could not be started: " + failure.text;
    case CappedRunFailure::Kind::TimedOut:
      return "GSD did not answer in time and was stopped";
    case CappedRunFailure::Kind::Cancelled:
      return "the GSD check was cancelled";
    case CappedRunFailure::Kind::OverCap:
      return fmt::format(
          "GSD answered with more than {} bytes, which Quillbark refuses to cut short",
          failure.cap);
  }
  return "GSD could not be started";
}

// The wording goes into messages and log lines: exit code 0 reads "Some(0)".
std::string status_text(const std::optional<int>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

}  // namespace qb::gsd
