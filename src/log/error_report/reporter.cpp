/*
 * Turns logged events into error reports and posts them over HTTP from a separate thread. On the
 * logging thread, capture keeps info and warn events as a short history and queues each error
 * together with a copy of that history. The sender thread in run takes one report at a time,
 * scrubs it and passes it to send, which builds the envelope and posts it. Both sides share the
 * queue, the stop flag and the deadline under mutex_, which run releases before it sends. shutdown
 * sets the flag and the deadline, wakes the sender and waits for it.
 */
#include "log/error_report/reporter.h"

#include "log/error_report/scrub.h"
#include "version.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/json.hpp>

#include <mutex>

#include "util/http/environment_proxy.h"
#include "util/json/write.h"

namespace qb::log::error_report {

namespace json = boost::json;

namespace {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warning";
    case Level::Error:
      return "error";
  }
  return "error";
}

std::string timestamp(TimePoint time) {
  std::string out;
  append_utc_timestamp(out, time);
  return out;
}

// A repeated name keeps its last value. capture adds "spans" after the fields, so the span list
// wins over a field of that name.
json::object pairs_to_object(const TextPairs& pairs) {
  json::object object;
  for (const auto& [name, value] : pairs) object[name] = value;
  return object;
}

json::value event_json(const ErrorReport& report) {
  json::object event;
  event["event_id"] = report.event_id;
  event["timestamp"] = timestamp(report.time);
  event["platform"] = "native";
  event["level"] = level_name(report.level);
  event["logger"] = report.logger;
  event["release"] = report.release;
  if (report.message) event["message"] = json::object{{"formatted", *report.message}};
  if (!report.exceptions.empty()) {
    json::array values;
    for (const ExceptionValue& exception : report.exceptions) {
      json::object item{{"type", exception.type}};
      if (exception.value) item["value"] = *exception.value;
      values.push_back(std::move(item));
    }
    event["exception"] = json::object{{"values", std::move(values)}};
  }
  if (!report.extra.empty()) event["extra"] = pairs_to_object(report.extra);
  if (!report.breadcrumbs.empty()) {
    json::array values;
    for (const Breadcrumb& crumb : report.breadcrumbs) {
      json::object item{{"timestamp", timestamp(crumb.time)},
                        {"level", level_name(crumb.level)},
                        {"category", crumb.category}};
      if (crumb.message) item["message"] = *crumb.message;
      if (!crumb.data.empty()) item["data"] = pairs_to_object(crumb.data);
      values.push_back(std::move(item));
    }
    event["breadcrumbs"] = json::object{{"values", std::move(values)}};
  }
  event["sdk"] = json::object{{"name", "quillbark"}, {"version", kProgramVersion}};
  return event;
}

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Reporting the full size tells libcurl that the data was consumed; a smaller number would fail
// the transfer. Without a write callback libcurl would print the body to standard output.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

struct AbortCheck {
  std::chrono::steady_clock::time_point* deadline;
  std::mutex* mutex;
  const bool* stopping;
};

// libcurl calls this during a transfer, and a nonzero result aborts it. The stop flag has to be
// tested as well, because the deadline keeps its epoch default, long past, until shutdown sets it.
// Since this locks the reporter's mutex, send must not be called with that mutex held.
int abort_when_late(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* check = static_cast<AbortCheck*>(data);
  std::lock_guard lock(*check->mutex);
  return (*check->stopping && std::chrono::steady_clock::now() > *check->deadline) ? 1 : 0;
}

}  // namespace

const std::string& release_name() {
  static const std::string name = fmt::format("quillbark@{}", kProgramVersion);
  return name;
}

// The event is serialised first because the item header in front of it states its size in bytes.
// That length leaves out the line feed added after the payload.
std::string build_envelope(const ErrorReport& report) {
  const std::string payload = qb::json::to_text(event_json(report));
  std::string envelope;
  {
    qb::json::Writer w(envelope);
    w.begin_object();
    w.key("event_id");
    w.string(report.event_id);
    w.end_object();
  }
  envelope += '\n';
  {
    qb::json::Writer w(envelope);
    w.begin_object();
    w.key("type");
    w.string("event");
    w.key("length");
    w.number(static_cast<std::uint64_t>(payload.size()));
    w.end_object();
  }
  envelope += '\n';
  envelope += payload;
  envelope += '\n';
  return envelope;
}

std::shared_ptr<ErrorReporter> ErrorReporter::start(Options options) {
  curl_init_once();
  std::shared_ptr<ErrorReporter> reporter(new ErrorReporter(std::move(options)));
  // The thread starts only after the constructor has finished, so run sees complete members. It
  // gets a raw pointer: a shared_ptr held by the thread would keep the reporter alive and its
  // destructor from running while the thread waits.
  reporter->thread_ = std::thread([raw = reporter.get()] { raw->run(); });
  return reporter;
}

// auth_header_ reads options_, which is already filled because it is declared first in the class.
// Swapping the two members would read an unconstructed Dsn.
ErrorReporter::ErrorReporter(Options options)
    : options_(std::move(options)),
      auth_header_(fmt::format(
          "X-Sentry-Auth: Sentry sentry_version=7, sentry_key={}, sentry_client=quillbark/{}",
          options_.dsn.public_key, kProgramVersion)),
      ids_(std::random_device{}()) {}

ErrorReporter::~ErrorReporter() {
  shutdown();
}

// The record holds views that belong to the caller, so whatever is kept is copied here. An
// exception, such as a failed allocation, loses this event but does not reach the logging code.
void ErrorReporter::capture(const Record& record) noexcept {
  if (record.level < Level::Info) return;
  try {
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    if (record.level != Level::Error) {
      Breadcrumb crumb{
          record.time, record.level, std::string(record.target), std::string(record.message), {}};
      for (const Field& field : record.fields) crumb.data.emplace_back(field.name, field.value);
      if (breadcrumbs_.size() == kMaxBreadcrumbs) breadcrumbs_.pop_front();
      breadcrumbs_.push_back(std::move(crumb));
      return;
    }
    if (pending_.size() >= kMaxPendingReports) return;
    ErrorReport report;
    // Each 64-bit draw is padded to 16 digits, so the id has 32 digits even when a draw is small.
    report.event_id = fmt::format("{:016x}{:016x}", ids_(), ids_());
    report.time = record.time;
    report.level = record.level;
    report.logger = std::string(record.target);
    report.message = std::string(record.message);
    for (const Field& field : record.fields) report.extra.emplace_back(field.name, field.value);
    if (!record.spans.empty()) {
      std::string spans;
      for (const std::string& span : record.spans) spans += span + ":";
      report.extra.emplace_back("spans", std::move(spans));
    }
    // Copied, not moved: the same breadcrumbs go out again with later reports until newer ones
    // push them out.
    report.breadcrumbs.assign(breadcrumbs_.begin(), breadcrumbs_.end());
    report.release = release_name();
    pending_.push_back(std::move(report));
    lock.unlock();
    ready_.notify_one();
  } catch (...) {
  }
}

// Only the first call sets the deadline, so the destructor's call after an explicit shutdown does
// not extend the wait. The thread id test keeps the sender thread from joining itself.
void ErrorReporter::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      deadline_ = std::chrono::steady_clock::now() + options_.shutdown_timeout;
    }
  }
  ready_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::uint64_t ErrorReporter::sent_count() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void ErrorReporter::run() {
  while (true) {
    ErrorReport report;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !pending_.empty() || stopping_; });
      // The wait ends with an empty queue only when stopping, so this is the normal exit. With
      // reports left, the loop goes on after shutdown until the deadline has passed.
      if (pending_.empty()) return;
      if (stopping_ && std::chrono::steady_clock::now() > deadline_) return;
      report = std::move(pending_.front());
      pending_.pop_front();
    }
    // Runs without the lock, so captures need not wait for the network. A report that fails to
    // send is not queued again; it is just not counted.
    if (send(scrub_error_report(std::move(report)))) {
      std::lock_guard lock(mutex_);
      ++sent_;
    }
  }
}

bool ErrorReporter::send(const ErrorReport& report) {
  const std::string body = build_envelope(report);
  const std::string url = options_.dsn.envelope_url();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, auth_header_.c_str());
  const std::string agent = release_name();
  // Holds pointers and not copies, because shutdown may set the flag and the deadline while the
  // transfer is running.
  AbortCheck check{&deadline_, &mutex_, &stopping_};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  http::use_environment_proxy(curl, url);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  // libcurl does not copy the body, so it has to live until the transfer is over. The size is set
  // explicitly, so the length is not found by searching for a zero byte.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30'000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  // The progress callback is called only when progress reporting is switched on.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_when_late);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &check);
  const CURLcode result = curl_easy_perform(curl);
  // Stays 0 when no response arrived, which the 2xx test below counts as a failure.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result == CURLE_OK && status >= 200 && status < 300;
}

}  // namespace qb::log::error_report
