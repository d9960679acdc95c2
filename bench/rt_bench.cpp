// The runtime's primitives beside what a program without them would write:
// an uncontended async mutex against std::mutex in the same coroutine, and a
// run_blocking round trip against a bare post to a thread pool and back.
//   rt_bench [--check] [--rounds N]
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <mutex>

#include "bench_report.h"
#include "util/rt/async_mutex.h"
#include "util/rt/runtime.h"

namespace {

namespace asio = boost::asio;
using namespace qb;

constexpr int kOps = 20000;

// Nanoseconds per operation of a coroutine doing `kOps` of them on a strand.
template <class Loop>
double ns_per_op(rt::Runtime& runtime, Loop loop) {
  const double seconds = bench::seconds_of(
      [&] { asio::co_spawn(runtime.new_strand(), loop(), asio::use_future).get(); });
  return 1e9 * seconds / kOps;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Bench bench(argc, argv,
                     "The runtime's async mutex and run_blocking beside bare equivalents.");
  rt::Runtime runtime(2);
  asio::thread_pool pool(1);

  rt::AsyncMutex async_mutex;
  std::mutex plain_mutex;
  auto plain_locks = bench::paired_rounds(
      bench.rounds(),
      [&] {
        return ns_per_op(runtime, [&]() -> rt::Task<void> {
          for (int i = 0; i < kOps; ++i) {
            auto guard = co_await async_mutex.lock();
          }
        });
      },
      [&] {
        return ns_per_op(runtime, [&]() -> rt::Task<void> {
          for (int i = 0; i < kOps; ++i) {
            std::lock_guard guard(plain_mutex);
          }
          co_return;
        });
      });
  bench.ratio("async mutex, uncontended lock and unlock awaited", "ns", plain_locks,
              bench::Goal::at_most(4.0), {"AsyncMutex", "std::mutex"});

  auto hand_offs = bench::paired_rounds(
      bench.rounds(),
      [&] {
        return ns_per_op(runtime, [&]() -> rt::Task<void> {
          for (int i = 0; i < kOps; ++i) {
            auto job = [] { return 1; };
            auto value = co_await rt::run_blocking(std::move(job));
            if (!value) std::abort();
          }
        });
      },
      [&] {
        return ns_per_op(runtime, [&]() -> rt::Task<void> {
          for (int i = 0; i < kOps; ++i) {
            // To a pool thread, and back to this coroutine's strand.
            auto start = [&pool](auto handler) {
              asio::post(pool, [handler = std::move(handler)]() mutable {
                auto back = asio::get_associated_executor(handler);
                asio::post(back, [handler = std::move(handler)]() mutable { handler(1); });
              });
            };
            int value = co_await asio::async_initiate<decltype(asio::use_awaitable), void(int)>(
                start, asio::use_awaitable);
            (void)value;
          }
        });
      });
  bench.ratio("run_blocking round trip", "ns", hand_offs, bench::Goal::at_most(1.5),
              {"run_blocking", "bare post to a pool"});
  return bench.finish();
}
