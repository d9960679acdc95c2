/*
 * Lends out a bounded number of connections to one database as leases that give themselves back
 * when destroyed. A take gets an idle connection or reserves an empty slot, which
 * Lease::connection opens later on a blocking thread; at the ceiling it queues a Waiter, and
 * give_back serves the queue in order. The idle list, queue and slot count live in PoolState under
 * its mutex, which also decides races between a hand-over and a timeout. Closing refuses new
 * takes, wakes the queue and waits for the lent slots to come back.
 */
#include "db/pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "log/log.h"

namespace qb::db {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

struct PooledConnection {
  Connection conn;  // not open yet for a freshly reserved slot
  Clock::time_point created{};
  Clock::time_point released{};
};

using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One queued take. The flags and the slot are guarded by the pool's mutex. Whoever sets `done`
// also removes the waiter from the queue, so a taker that gives up with `done` still false must
// remove itself.
struct Waiter {
  bool done = false;
  std::unique_ptr<PooledConnection> slot;  // set when handed a slot
  bool closed = false;                     // set when the pool closed meanwhile
  std::condition_variable cv;              // blocking takers
  std::shared_ptr<WakeChannel> channel;    // async takers
};

// Each lease holds a shared_ptr to this, so it outlives the handles while connections are lent.
// make_lease relies on shared_from_this, so it must be created through a shared_ptr.
struct PoolState : std::enable_shared_from_this<PoolState> {
  explicit PoolState(PoolOptions opts) : options(std::move(opts)) {
    if (!options.now) options.now = [] { return Clock::now(); };
    // With a ceiling of 0 no slot could ever be reserved and each take would run into its timeout.
    if (options.max_connections == 0) options.max_connections = 1;
  }

  PoolOptions options;
  mutable std::mutex mutex;
  std::condition_variable all_returned;
  std::deque<std::unique_ptr<PooledConnection>> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
  // Changed only under the mutex, and lowered for each slot that is dropped; a missed decrement
  // would leave close_blocking waiting forever.
  std::uint32_t size = 0;  // idle + taken + reserved slots
  bool closed = false;

  bool expired(const PooledConnection& c, Clock::time_point now) const {
    // An unopened slot has no age yet: Lease::connection sets `created` when it opens the file.
    if (!c.conn.is_open()) return false;
    return now - c.created >= options.max_lifetime;
  }
  bool idle_too_long(const PooledConnection& c, Clock::time_point now) const {
    return now - c.released >= options.idle_timeout;
  }

  // Under the lock: drops idle connections past a limit. They are closed by
  // the caller after the lock is released.
  void sweep_locked(Clock::time_point now,
                    std::vector<std::unique_ptr<PooledConnection>>& retired) {
    for (auto it = idle.begin(); it != idle.end();) {
      if (expired(**it, now) || idle_too_long(**it, now)) {
        retired.push_back(std::move(*it));
        it = idle.erase(it);
        --size;
      } else {
        ++it;
      }
    }
  }

  // Under the lock: a connection or a fresh slot for a taker, or null when
  // the pool is at its ceiling.
  std::unique_ptr<PooledConnection> try_take_locked(
      std::vector<std::unique_ptr<PooledConnection>>& retired) {
    const auto now = options.now();
    sweep_locked(now, retired);
    if (!idle.empty()) {
      // give_back appends at the end, so the front is the connection that has been idle longest.
      auto c = std::move(idle.front());
      idle.pop_front();
      return c;
    }
    if (size < options.max_connections) {
      // Counted before the file is opened, which happens later without the lock; otherwise takers
      // arriving meanwhile could pass the ceiling.
      ++size;
      auto c = std::make_unique<PooledConnection>();
      c->created = now;
      return c;
    }
    return nullptr;
  }

  // Under the lock: hands a connection (or a fresh slot) to the first waiter.
  void hand_to_waiter_locked(std::unique_ptr<PooledConnection> c) {
    // The caller must have checked that the queue isn't empty.
    auto waiter = std::move(waiters.front());
    waiters.pop_front();
    waiter->slot = std::move(c);
    waiter->done = true;
    wake(*waiter);
  }

  static void wake(Waiter& waiter) {
    if (waiter.channel)
      waiter.channel->try_send(boost::system::error_code{});
    else
      waiter.cv.notify_one();
  }

  void give_back(std::unique_ptr<PooledConnection> c) {
    std::unique_ptr<PooledConnection> to_close;
    {
      std::lock_guard lock(mutex);
      const auto now = options.now();
      // A slot that was never opened, or whose opening failed, comes back here as not usable and
      // is dropped.
      const bool usable = c->conn.is_open() && !closed && !expired(*c, now);
      if (!usable) {
        to_close = std::move(c);
        --size;
        // Dropping a slot makes room, so the first waiter gets a fresh one instead of waiting on.
        // With a ceiling of 1, size goes from 1 to 0 and back to 1.
        if (!closed && !waiters.empty() && size < options.max_connections) {
          ++size;
          auto fresh = std::make_unique<PooledConnection>();
          fresh->created = now;
          hand_to_waiter_locked(std::move(fresh));
        }
      } else if (!waiters.empty()) {
        // The slot passes straight from one taker to the next, so size stays the same.
        hand_to_waiter_locked(std::move(c));
      } else {
        c->released = now;
        idle.push_back(std::move(c));
      }
      // Wakes close_blocking, which waits for this count to reach zero.
      if (size == 0) all_returned.notify_all();
    }
    // Closing outside the lock: it may write the last checkpoint.
    to_close.reset();
  }

  Error timeout_error() const {
    return Error(ErrorKind::Timeout, std::string(kPoolTimeoutText), options.path.string());
  }
  Error closed_error() const {
    return Error(ErrorKind::Unavailable, std::string(kPoolClosedText), options.path.string());
  }

  Lease make_lease(std::unique_ptr<PooledConnection> c) {
    return Lease(shared_from_this(), std::move(c));
  }

  // After a queued take was served.
  void report_if_slow(Clock::time_point queued) const {
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - queued);
    if (waited > options.slow_acquire_threshold) {
      QB_WARN(log::kDbPoolAcquireTarget, "a database connection was slow to acquire",
              {"waited_ms", waited.count()},
              {"slow_acquire_threshold_ms", options.slow_acquire_threshold.count()});
    }
  }
};

}  // namespace detail

Lease::Lease(std::shared_ptr<detail::PoolState> pool,
             std::unique_ptr<detail::PooledConnection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Lease::Lease() noexcept = default;
// Leaves both pointers of the source null, so its destructor gives nothing back.
Lease::Lease(Lease&& other) noexcept = default;

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Given back before being overwritten; otherwise the connection would be destroyed without
    // leaving the pool's count.
    if (pool_ && conn_) pool_->give_back(std::move(conn_));
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Lease::~Lease() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
}

Result<Connection*> Lease::connection() {
  if (!conn_) return fail(ErrorKind::Internal, "the connection was already given back");
  // The first call on a fresh slot opens the file, and later calls return the same connection.
  // After a failure the slot stays unopened, so another call tries again.
  if (!conn_->conn.is_open()) {
    assert(!rt::in_io_thread() && "database connections are opened on blocking threads");
    auto opened = Connection::open_app(pool_->options.path, pool_->options.connection);
    if (!opened) return std::unexpected(std::move(opened).error());
    conn_->conn = std::move(*opened);
    // Lifetime runs from the opening, not from the reservation.
    conn_->created = pool_->options.now();
  }
  // Valid while a lease holds the slot; moving the lease doesn't move the connection.
  return &conn_->conn;
}

PoolHandle::PoolHandle(PoolOptions options)
    : state_(std::make_shared<detail::PoolState>(std::move(options))) {}

rt::Task<Result<Lease>> PoolHandle::acquire_from(PoolHandle pool) {
  using namespace asio::experimental::awaitable_operators;
  auto state = std::move(pool.state_);
  auto executor = co_await asio::this_coro::executor;
  // Declared outside the lock's scope, so swept connections are closed only once the mutex is
  // free.
  std::vector<std::unique_ptr<detail::PooledConnection>> retired;
  std::shared_ptr<detail::Waiter> waiter;
  std::uint32_t size_when_queued = 0;
  const auto queued = Clock::now();
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) co_return std::unexpected(state->closed_error());
    // A newcomer takes directly only when nobody is queued; otherwise it would overtake earlier
    // waiters.
    if (state->waiters.empty()) {
      if (auto c = state->try_take_locked(retired)) co_return state->make_lease(std::move(c));
    } else {
      state->sweep_locked(state->options.now(), retired);
    }
    waiter = std::make_shared<detail::Waiter>();
    // Room for one message, so a wake sent before the receive below has started is kept.
    waiter->channel = std::make_shared<detail::WakeChannel>(executor, 1);
    state->waiters.push_back(waiter);
    size_when_queued = state->size;
  }
  retired.clear();

  QB_DEBUG(log::kDbPoolAcquireTarget, "waiting for a database connection",
           {"pool_size", size_when_queued});
  asio::steady_timer timer(executor, state->options.acquire_timeout);
  // Whichever finishes first cancels the other. The result is ignored, because only `done`, read
  // under the lock, tells what happened.
  co_await (waiter->channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));

  std::unique_lock lock(state->mutex);
  // Tested before giving up: the timer can fire just as a slot is handed over, and that slot would
  // otherwise be lost to the pool.
  if (waiter->done) {
    if (waiter->closed) co_return std::unexpected(state->closed_error());
    auto slot = std::move(waiter->slot);
    lock.unlock();
    state->report_if_slow(queued);
    co_return state->make_lease(std::move(slot));
  }
  // If it stayed queued, a later give_back would hand a slot to a taker that has left.
  std::erase(state->waiters, waiter);
  QB_DEBUG(log::kDbPoolAcquireTarget, "gave up waiting for a database connection",
           {"timeout_ms", state->options.acquire_timeout.count()});
  co_return std::unexpected(state->timeout_error());
}

Result<Lease> PoolHandle::acquire_blocking() const {
  assert(!rt::in_io_thread() && "acquire_blocking on an io thread would stall the runtime");
  std::vector<std::unique_ptr<detail::PooledConnection>> retired;
  std::unique_lock lock(state_->mutex);
  if (state_->closed) return std::unexpected(state_->closed_error());
  if (state_->waiters.empty()) {
    if (auto c = state_->try_take_locked(retired)) {
      lock.unlock();
      return state_->make_lease(std::move(c));
    }
  } else {
    state_->sweep_locked(state_->options.now(), retired);
  }
  auto waiter = std::make_shared<detail::Waiter>();
  state_->waiters.push_back(waiter);
  const auto queued = Clock::now();
  // Releases the mutex while waiting, so give_back can run; the predicate filters out spurious
  // wake-ups.
  const bool handed =
      waiter->cv.wait_for(lock, state_->options.acquire_timeout, [&] { return waiter->done; });
  if (!handed) {
    std::erase(state_->waiters, waiter);
    return std::unexpected(state_->timeout_error());
  }
  if (waiter->closed) return std::unexpected(state_->closed_error());
  auto slot = std::move(waiter->slot);
  lock.unlock();
  state_->report_if_slow(queued);
  return state_->make_lease(std::move(slot));
}

std::size_t PoolHandle::retire_idle() const {
  assert(!rt::in_io_thread() && "closing connections on an io thread would stall the runtime");
  std::vector<std::unique_ptr<detail::PooledConnection>> retired;
  {
    std::lock_guard lock(state_->mutex);
    state_->sweep_locked(state_->options.now(), retired);
  }
  // The connections are closed as `retired` goes out of scope, after the lock has been released.
  return retired.size();
}

std::uint32_t PoolHandle::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->size;
}

std::size_t PoolHandle::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

std::size_t PoolHandle::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

const PoolOptions& PoolHandle::options() const {
  // Needs no lock, since the options don't change after PoolState's constructor.
  return state_->options;
}

bool PoolHandle::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

void PoolHandle::close_blocking() const {
  std::deque<std::unique_ptr<detail::PooledConnection>> idle;
  std::unique_lock lock(state_->mutex);
  // From here on takes are refused, and give_back drops returned connections instead of keeping
  // them.
  state_->closed = true;
  for (auto& waiter : state_->waiters) {
    waiter->done = true;
    waiter->closed = true;
    detail::PoolState::wake(*waiter);
  }
  state_->waiters.clear();
  idle.swap(state_->idle);
  // Only idle slots leave the count here. With 3 slots of which 2 are idle, size becomes 1 and the
  // wait below lasts until that lease is back.
  state_->size -= static_cast<std::uint32_t>(idle.size());
  lock.unlock();
  idle.clear();
  lock.lock();
  // There is no timeout, so a caller that still holds a lease itself would wait forever.
  state_->all_returned.wait(lock, [&] { return state_->size == 0; });
}

rt::Task<void> PoolHandle::close_of(PoolHandle pool) {
  // The job owns a handle, which keeps the state alive, and the wait happens on a blocking thread.
  auto job = [handle = std::move(pool)] { handle.close_blocking(); };
  auto done = co_await rt::run_blocking(std::move(job));
  (void)done;
}

}  // namespace qb::db
