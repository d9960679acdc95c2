#include "log/daily_writer.h"

#include "log/format.h"
#include "util/redact/redact.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace qb::log {

namespace {

constexpr std::size_t kFlushAt = 64 * 1024;

int open_daily(const std::filesystem::path& dir, std::int64_t day) {
  const std::filesystem::path path = dir / daily_file_name(day);
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

LineQueue::LineQueue(std::size_t capacity, bool paused) : capacity_(capacity), paused_(paused) {}

bool LineQueue::try_push(QueuedLine&& line) noexcept {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || pending_.size() + in_flight_ >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    try {
      pending_.push_back(std::move(line));
    } catch (...) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // The writer only sleeps on an empty queue, so one wake per batch is enough.
    wake = pending_.size() == 1;
  }
  if (wake) ready_.notify_one();
  return true;
}

bool LineQueue::take(std::vector<QueuedLine>& batch) {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return (!paused_ && !pending_.empty()) || closed_; });
  if (pending_.empty()) return false;
  batch.swap(pending_);
  in_flight_ += batch.size();
  return true;
}

void LineQueue::done(std::size_t count) {
  std::lock_guard lock(mutex_);
  in_flight_ -= count;
}

void LineQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    paused_ = false;
  }
  ready_.notify_all();
}

void LineQueue::resume() {
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
  }
  ready_.notify_all();
}

Result<std::unique_ptr<DailyFileWriter>> DailyFileWriter::start(std::filesystem::path dir,
                                                                std::int64_t day,
                                                                std::shared_ptr<LineQueue> queue) {
  const int fd = open_daily(dir, day);
  if (fd < 0) {
    return fail(ErrorKind::Io,
                "open log file: " + std::error_code(errno, std::generic_category()).message());
  }
  return std::unique_ptr<DailyFileWriter>(
      new DailyFileWriter(std::move(dir), day, fd, std::move(queue)));
}

DailyFileWriter::DailyFileWriter(std::filesystem::path dir, std::int64_t day, int fd,
                                 std::shared_ptr<LineQueue> queue)
    : dir_(std::move(dir)), day_(day), fd_(fd), queue_(std::move(queue)) {
  buffer_.reserve(kFlushAt * 2);
  thread_ = std::thread([this] { run(); });
}

DailyFileWriter::~DailyFileWriter() {
  queue_->close();
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

void DailyFileWriter::run() {
  std::vector<QueuedLine> batch;
  while (queue_->take(batch)) {
    for (QueuedLine& line : batch) {
      if (line.day > day_) {
        flush_buffer();
        roll_to(line.day);
      }
      // Redacted before the line breaks are escaped: a break is white space
      // to the redactor ("Bearer" and its token), an escape is not.
      append_one_line(buffer_, redact::redact_secrets(line.text));
      if (buffer_.size() >= kFlushAt) flush_buffer();
    }
    flush_buffer();
    queue_->done(batch.size());
    batch.clear();
  }
}

void DailyFileWriter::flush_buffer() {
  std::size_t written = 0;
  while (written < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + written, buffer_.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the lines are lost; the callers never hear of it
    written += static_cast<std::size_t>(n);
  }
  buffer_.clear();
}

void DailyFileWriter::roll_to(std::int64_t day) {
  const int fd = open_daily(dir_, day);
  if (fd < 0) return;
  ::close(fd_);
  fd_ = fd;
  day_ = day;
}

}  // namespace qb::log
