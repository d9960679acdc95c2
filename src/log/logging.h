#pragma once
// Setting up the process-wide logging pipeline: the level filter, the daily
// file written by its own thread and, with consent and an address, the error
// reporter. Start-up calls init_logging once and keeps the guards to the end.

#include "log/filter.h"
#include "log/format.h"
#include "util/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qb::log {

namespace error_report {
class ErrorReporter;
}
class DailyFileWriter;
class LineQueue;

inline constexpr std::string_view kLogTarget = "quillbark_lib::log";

inline constexpr std::size_t kQueueCapacity = 128'000;

using Clock = std::function<TimePoint()>;

// Owns the writer thread. Dropping it uninstalls the pipeline, writes every
// queued line and stops the writer.
class WriterGuard {
 public:
  WriterGuard(std::shared_ptr<LineQueue> queue, std::unique_ptr<DailyFileWriter> writer);
  WriterGuard(WriterGuard&&) noexcept;
  WriterGuard& operator=(WriterGuard&&) = delete;
  ~WriterGuard();

  // Lets a writer started paused run (tests stall the writer this way).
  void resume();
  // Lines refused because the queue was full.
  std::uint64_t dropped_lines() const noexcept;

 private:
  std::shared_ptr<LineQueue> queue_;
  std::unique_ptr<DailyFileWriter> writer_;
};

// Owns the error reporter. Dropping it sends pending reports (for a short
// while at most) and stops the sender.
class ReporterGuard {
 public:
  explicit ReporterGuard(std::shared_ptr<error_report::ErrorReporter> reporter);
  ReporterGuard(ReporterGuard&&) noexcept = default;
  ReporterGuard& operator=(ReporterGuard&&) = delete;
  ~ReporterGuard();

 private:
  std::shared_ptr<error_report::ErrorReporter> reporter_;
};

struct LogGuards {
  WriterGuard writer;
  std::optional<ReporterGuard> reporter;
};

struct PipelineOptions {
  std::filesystem::path logs_dir;
  LevelFilter filter = LevelFilter::default_filter();
  Clock clock;  // empty: the system clock
  std::size_t queue_capacity = kQueueCapacity;
  bool start_writer_paused = false;
  bool consent = false;
  std::optional<std::string> dsn;
};

// Reads the filter from QUILLBARK_LOG and installs
// the pipeline. Errors: the logs folder's error text, "create log dir: ..."
// or the failure to open the first daily file.
Result<LogGuards> init_logging(std::filesystem::path logs_dir, bool consent,
                               std::optional<std::string> dsn);

// The same with everything given; fails when a pipeline is installed already.
Result<LogGuards> init_logging_with(PipelineOptions options);

}  // namespace qb::log
