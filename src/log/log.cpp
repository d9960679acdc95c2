/*
 * Connects the logging calls to the daily file and the error reporter through one global pipeline.
 * init_logging_with builds the filter, queue, writer and optional reporter, then publishes them in
 * g_pipeline, and from then on write formats each allowed event, queues the line and hands the
 * record to the reporter. The returned guards own the shutdown: the writer guard takes the
 * pipeline out before it ends the writer, and the reporter guard stops the sender. Spans are kept
 * per thread and added to the events that thread writes.
 */
#include "log/log.h"
#include "util/private_dirs.h"

#include "log/daily_writer.h"
#include "log/error_report/reporter.h"
#include "log/filter.h"
#include "log/format.h"
#include "log/logging.h"
#include "util/env/env.h"
#include "util/rt/error_hook.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <span>
#include <vector>

namespace qb::log {

namespace {

// Filled in completely before it is published and not reassigned afterwards, since logging threads
// read these members without a lock. reporter is null when reporting is off.
struct Pipeline {
  LevelFilter filter;
  Clock clock;
  std::shared_ptr<LineQueue> queue;
  std::shared_ptr<error_report::ErrorReporter> reporter;

  TimePoint now() const { return clock ? clock() : std::chrono::system_clock::now(); }
};

std::atomic<const Pipeline*> g_pipeline{nullptr};

// Pipelines are never freed: a thread may still hold the pointer it loaded
// just before the pipeline was uninstalled. Only tests install more than one.
std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Allocated and never deleted, so the pipelines also outlive static destruction, when some thread
// may still be logging.
std::vector<std::unique_ptr<Pipeline>>& registry() {
  static auto* pipelines = new std::vector<std::unique_ptr<Pipeline>>();
  return *pipelines;
}

// The open spans of this thread, outermost first, already formatted.
thread_local std::vector<std::string> t_spans;

// Empty text counts as blank too, because all_of is true for an empty range.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

constexpr std::string_view kNoDsnWarning =
    "telemetry consent was granted but SENTRY_DSN is not set, so the error-reporting layer is not "
    "attached; set SENTRY_DSN to the project's reporting address (see \"Settings read from the "
    "environment\" in the README) to send error reports";

}  // namespace

bool enabled(Level level, std::string_view target) noexcept {
  const Pipeline* pipeline = g_pipeline.load(std::memory_order_acquire);
  return pipeline != nullptr && pipeline->filter.allows(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) noexcept {
  const Pipeline* pipeline = g_pipeline.load(std::memory_order_acquire);
  if (pipeline == nullptr || !pipeline->filter.allows(level, target)) return;
  try {
    // The clock is read once, so the timestamp in the line and the day that picks its file cannot
    // fall on different sides of midnight.
    const TimePoint now = pipeline->now();
    const Record record{
        now,    level, target, message, std::span<const Field>(fields.begin(), fields.size()),
        t_spans};
    pipeline->queue->try_push(QueuedLine{format_event(record), utc_day(now)});
    if (pipeline->reporter) pipeline->reporter->capture(record);
  } catch (...) {
  }
}

// If formatting or the push throws, pushed_ is not set; otherwise the destructor would remove a
// span that belongs to an outer scope. Spans must end on the thread that opened them, in reverse
// order.
Span::Span(std::string_view name, std::initializer_list<Field> fields) noexcept {
  try {
    t_spans.push_back(format_span(name, std::span<const Field>(fields.begin(), fields.size())));
    pushed_ = true;
  } catch (...) {
  }
}

Span::~Span() {
  if (pushed_ && !t_spans.empty()) t_spans.pop_back();
}

WriterGuard::WriterGuard(std::shared_ptr<LineQueue> queue, std::unique_ptr<DailyFileWriter> writer)
    : queue_(std::move(queue)), writer_(std::move(writer)) {}

// Moving leaves the source with a null queue_, so its destructor returns early and does not
// uninstall the pipeline.
WriterGuard::WriterGuard(WriterGuard&& other) noexcept = default;

WriterGuard::~WriterGuard() {
  if (!queue_) return;
  const Pipeline* current = g_pipeline.load(std::memory_order_acquire);
  // Clears the pointer only if the installed pipeline is the one with this guard's queue, so an
  // old guard cannot switch off a newer pipeline.
  if (current != nullptr && current->queue == queue_) {
    g_pipeline.compare_exchange_strong(current, nullptr, std::memory_order_acq_rel);
  }
  // Comes after the uninstall, so that new events stop arriving before the writer drains the
  // queue.
  writer_.reset();
}

void WriterGuard::resume() {
  if (queue_) queue_->resume();
}

std::uint64_t WriterGuard::dropped_lines() const noexcept {
  return queue_ ? queue_->dropped() : 0;
}

ReporterGuard::ReporterGuard(std::shared_ptr<error_report::ErrorReporter> reporter)
    : reporter_(std::move(reporter)) {}

ReporterGuard::~ReporterGuard() {
  if (reporter_) reporter_->shutdown();
}

Result<LogGuards> init_logging_with(PipelineOptions options) {
  if (auto created = create_private_dirs(options.logs_dir); !created) {
    return fail(ErrorKind::Io, "create log dir: " + created.error().message());
  }
  auto pipeline = std::make_unique<Pipeline>();
  pipeline->filter = std::move(options.filter);
  pipeline->clock = std::move(options.clock);
  pipeline->queue =
      std::make_shared<LineQueue>(options.queue_capacity, options.start_writer_paused);
  // Needs the clock set above, which picks the first file's day. A failure here returns before any
  // global state has changed.
  ASSIGN_OR_RETURN(auto writer, DailyFileWriter::start(options.logs_dir, utc_day(pipeline->now()),
                                                       pipeline->queue));

  const bool has_address = options.dsn && !blank(*options.dsn);
  // Held in a guard from the start, so the early return on a conflict below also stops the
  // reporter's thread.
  std::optional<ReporterGuard> reporter_guard;
  if (options.consent && has_address) {
    // An unusable address leaves reporting off without a word.
    if (auto dsn = error_report::parse_dsn(*options.dsn)) {
      pipeline->reporter = error_report::ErrorReporter::start({.dsn = std::move(*dsn)});
      reporter_guard.emplace(pipeline->reporter);
    }
  }

  // Kept because the unique_ptr is moved into the registry, while the queue is still needed for
  // the guard.
  const Pipeline* installed = pipeline.get();
  {
    std::lock_guard lock(registry_mutex());
    const Pipeline* expected = nullptr;
    // Succeeds only while no pipeline is installed. A second start gets Conflict until the first
    // writer guard is gone.
    if (!g_pipeline.compare_exchange_strong(expected, installed, std::memory_order_acq_rel)) {
      return fail(ErrorKind::Conflict, "logging is already initialised");
    }
    registry().push_back(std::move(pipeline));
  }
  // The hook captures nothing and looks up the pipeline on each call, so it does nothing once the
  // pipeline is uninstalled.
  rt::set_error_hook([](std::string_view target, std::string_view message) noexcept {
    if (enabled(Level::Error, target)) write(Level::Error, target, message);
  });
  LogGuards guards{WriterGuard(installed->queue, std::move(writer)), std::move(reporter_guard)};

  // Must follow the installation, since write drops events without a pipeline. The filter applies
  // here too, so "off" hides this warning.
  if (options.consent && !has_address) write(Level::Warn, kLogTarget, kNoDsnWarning);
  return guards;
}

Result<LogGuards> init_logging(std::filesystem::path logs_dir, bool consent,
                               std::optional<std::string> dsn) {
  PipelineOptions options;
  options.logs_dir = std::move(logs_dir);
  const auto filter = env::get(kFilterVariable);
  // An unset variable is passed on as null, which selects the default filter.
  options.filter = LevelFilter::from_env_value(filter ? filter->c_str() : nullptr);
  options.consent = consent;
  options.dsn = std::move(dsn);
  return init_logging_with(std::move(options));
}

}  // namespace qb::log
