// A log call through the pipeline beside a bare logger doing the least an
// asynchronous one can: the same line formatted with fmt on the calling
// thread, pushed into a bounded queue under a mutex, written by a thread of
// its own. Filtered out, beside one relaxed atomic load.
//   log_bench [--check] [--rounds N]
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bench_report.h"
#include "log/log.h"
#include "log/logging.h"

namespace {

namespace fs = std::filesystem;
using namespace qb;

// Measures the cost of a log call to its caller, first for lines that are written and then for
// lines below the level. main() sets up the application's pipeline and a BareLogger in one
// temporary folder and times them in paired rounds, reported as nanoseconds per call. In
// BareLogger the calling thread formats and queues a line, and writer_ takes the queue and writes
// it to the file; mutex_ guards queue_ and stop_.
constexpr int kCalls = 20000;

class BareLogger {
 public:
  explicit BareLogger(const fs::path& file) : file_(std::fopen(file.c_str(), "ab")) {
    // Started in the body, when all members exist, because run() uses them at once.
    writer_ = std::thread([this] { run(); });
  }
  ~BareLogger() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex, so the writer cannot test its condition just before the change and
      // then sleep through the notification. The join comes before fclose because the writer still
      // uses the file.
      stop_ = true;
    }
    ready_.notify_one();
    writer_.join();
    std::fclose(file_);
  }
  void info(std::string_view target, std::string_view message, std::int64_t project,
            std::string_view role, std::int64_t n) {
    const auto now =
        std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    std::string line =
        fmt::format("{:%Y-%m-%dT%H:%M:%S}Z  INFO {}: {} project_id={} role={} n={}\n", now, target,
                    message, project, role, n);
    bool was_empty = false;
    {
      std::lock_guard lock(mutex_);
      // A full queue drops the line instead of making the caller wait; the formatting has been
      // paid for by then.
      if (queue_.size() >= log::kQueueCapacity) return;
      was_empty = queue_.empty();
      queue_.push_back(std::move(line));
    }
    // Only the first line into an empty queue needs a wake-up. Later ones are found when the
    // writer checks the queue again before sleeping.
    if (was_empty) ready_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Leaves only when the queue is empty too, so lines queued before the stop are still
      // written.
      if (queue_.empty() && stop_) return;
      std::deque<std::string> batch;
      // Takes the whole queue in one swap and writes it without the lock, so callers do not wait
      // for the file.
      batch.swap(queue_);
      lock.unlock();
      for (const auto& line : batch) std::fwrite(line.data(), 1, line.size(), file_);
      lock.lock();
    }
  }
  std::FILE* file_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  bool stop_ = false;
  std::thread writer_;
};

// Stays at 1, so the test for 0 or less fails and the filtered loop pays for the load and the
// branch alone.
std::atomic<int> g_bare_level{1};

}  // namespace

int main(int argc, char** argv) {
  bench::Bench bench(argc, argv,
                     "A log call through the pipeline beside a bare asynchronous logger.");
  // mkdtemp writes the final name over the X characters, so it needs a buffer it can change.
  std::string pattern = (fs::temp_directory_path() / "qb-log-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  log::PipelineOptions options;
  options.logs_dir = dir / "logs";
  auto installed = log::init_logging_with(std::move(options));
  if (!installed) return 1;
  // Held in an optional so that reset() can end the pipeline at a chosen point.
  std::optional<log::LogGuards> guards(std::move(*installed));
  BareLogger bare(dir / "bare.log");

  std::int64_t n = 0;
  auto in_pairs = bench::paired_rounds(
      bench.rounds(),
      [&] {
        // Turns seconds for the batch into nanoseconds per call: 0.01 s for 20000 calls is 500 ns.
        return 1e9 / kCalls * bench::seconds_of([&] {
                 for (int i = 0; i < kCalls; ++i)
                   QB_INFO("quillbark::dispatcher", "turn started", {"project_id", 42},
                           {"role", "coder"}, {"n", ++n});
               });
      },
      [&] {
        return 1e9 / kCalls * bench::seconds_of([&] {
                 for (int i = 0; i < kCalls; ++i)
                   bare.info("quillbark::dispatcher", "turn started", 42, "coder", ++n);
               });
      },
      // Each round starts with both writers caught up.
      [&](int) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  bench.ratio("log call written (three fields)", "ns", in_pairs, bench::Goal::at_most(1.5),
              {"QB_INFO", "bare logger"});

  // A filtered call is so short that each side makes 2000000 of them; 0.002 s then means 1 ns
  // each.
  auto out_pairs = bench::paired_rounds(
      bench.rounds(),
      [&] {
        return 1e9 / (100 * kCalls) * bench::seconds_of([&] {
                 for (int i = 0; i < 100 * kCalls; ++i)
                   QB_DEBUG("quillbark::dispatcher", "turn started", {"project_id", 42},
                            {"role", "coder"});
               });
      },
      [&] {
        return 1e9 / (100 * kCalls) * bench::seconds_of([&] {
                 for (int i = 0; i < 100 * kCalls; ++i)
                   if (g_bare_level.load(std::memory_order_relaxed) <= 0)
                     bare.info("quillbark::dispatcher", "turn started", 42, "coder", i);
               });
      });
  bench.ratio("log call filtered out", "ns", out_pairs, bench::Goal::at_most(4.0),
              {"QB_DEBUG", "an atomic level check"});
  // The pipeline ends before its folder is deleted. bare still has its file open then, which a
  // POSIX system allows.
  guards.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return bench.finish();
}
