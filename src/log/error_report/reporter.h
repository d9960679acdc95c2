#pragma once
// The error-report sender: error events become reports, info and warn events
// are kept as breadcrumbs (the newest 100) attached to later reports. Reports
// are scrubbed and posted to the reporting service as envelopes from a thread
// of their own; the logging caller only queues.

#include "log/error_report/dsn.h"
#include "log/error_report/report.h"
#include "log/format.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace qb::log::error_report {

inline constexpr std::size_t kMaxBreadcrumbs = 100;
// Reports waiting to be sent; beyond this new ones are dropped.
inline constexpr std::size_t kMaxPendingReports = 100;

// "quillbark@<version>", formatted once per process.
const std::string& release_name();

// The envelope the service receives for one report (header, item header, event).
std::string build_envelope(const ErrorReport& report);

class ErrorReporter {
 public:
  struct Options {
    Dsn dsn;
    std::chrono::milliseconds shutdown_timeout{2000};
  };

  static std::shared_ptr<ErrorReporter> start(Options options);
  ~ErrorReporter();
  ErrorReporter(const ErrorReporter&) = delete;
  ErrorReporter& operator=(const ErrorReporter&) = delete;

  // Called on the logging thread for an event that passed the filter.
  void capture(const Record& record) noexcept;

  // Sends what is queued until the shutdown limit passes, then stops. Later
  // captures are ignored.
  void shutdown();

  std::uint64_t sent_count() const;

 private:
  explicit ErrorReporter(Options options);
  void run();
  bool send(const ErrorReport& report);

  const Options options_;
  const std::string auth_header_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Breadcrumb> breadcrumbs_;
  std::deque<ErrorReport> pending_;
  std::mt19937_64 ids_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  std::uint64_t sent_ = 0;
  std::thread thread_;
};

}  // namespace qb::log::error_report
