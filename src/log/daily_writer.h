#pragma once
// The write queue and the writer thread that owns the daily file.

#include "util/error.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qb::log {

struct QueuedLine {
  std::string text;      // format_event: line breaks not yet escaped
  std::int64_t day = 0;  // UTC day of the event, see utc_day
};

// Bounded and lossy: a push never waits, and a full queue drops the new line.
// Lines taken by the writer count against the capacity until they are written.
class LineQueue {
 public:
  LineQueue(std::size_t capacity, bool paused);

  bool try_push(QueuedLine&& line) noexcept;
  // Writer side: waits for lines and moves them into `batch`; false once the
  // queue is closed and drained.
  bool take(std::vector<QueuedLine>& batch);
  // Writer side: the lines of the last batch are written.
  void done(std::size_t count);
  // Refuses further lines; the writer drains what is queued, then ends.
  void close();
  // Lets a writer that was started paused take lines.
  void resume();

  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<QueuedLine> pending_;
  std::size_t in_flight_ = 0;
  const std::size_t capacity_;
  bool closed_ = false;
  bool paused_;
  std::atomic<std::uint64_t> dropped_{0};
};

// One thread appends queued lines to "quillbark.log.<UTC date>" in the logs
// folder, each redacted and then kept on one line, and moves to the next day's
// file with the first line of a later UTC date. Write and roll errors stay
// here: a failed roll keeps the old file and is retried with the next batch.
class DailyFileWriter {
 public:
  // Opens (or creates) the file of `day` for appending; fails when it cannot.
  static Result<std::unique_ptr<DailyFileWriter>> start(std::filesystem::path dir, std::int64_t day,
                                                        std::shared_ptr<LineQueue> queue);
  // Drains the queue, then stops the thread and closes the file.
  ~DailyFileWriter();
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

 private:
  DailyFileWriter(std::filesystem::path dir, std::int64_t day, int fd,
                  std::shared_ptr<LineQueue> queue);
  void run();
  void flush_buffer();
  void roll_to(std::int64_t day);

  std::filesystem::path dir_;
  std::int64_t day_;
  int fd_;
  std::shared_ptr<LineQueue> queue_;
  std::string buffer_;
  std::thread thread_;
};

}  // namespace qb::log
