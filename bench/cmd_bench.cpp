// Dispatch, argument decoding and reply encoding of one command call, for a
// trivial task command (spawned on the runtime, reply awaited) and a
// synchronous one (answered on the calling thread).

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/command/table.h"
#include "util/json/record.h"

namespace {

struct Echo {
  std::string project_id;
  std::int64_t count = 0;
};
QB_JSON_RECORD(Echo, field("projectId", &Echo::project_id), field("count", &Echo::count))

class CountingSink final : public qb::cmd::ReplySink {
 public:
  void resolve(std::string json) override { done(json.size()); }
  void reject(std::string json) override { done(json.size()); }
  std::atomic<std::size_t> replies{0};

 private:
  void done(std::size_t n) {
    benchmark::DoNotOptimize(n);
    replies.fetch_add(1, std::memory_order_release);
    replies.notify_one();
  }
};

class EmptyShell final : public qb::cmd::Shell {
 public:
  qb::ManagedState managed;
  const qb::ManagedState& state() const override { return managed; }
  std::shared_ptr<qb::cmd::ChannelSink> channel(std::uint64_t) override { return nullptr; }
};

struct Fixture {
  qb::rt::Runtime runtime{4};
  std::shared_ptr<EmptyShell> shell = std::make_shared<EmptyShell>();
  qb::cmd::CommandTable table;
  qb::json::Document args = qb::json::parse_document(R"({"projectId":"p-1","count":3})").value();

  Fixture() {
    // A late catalogue entry and an early one, so the lookup is not flattered.
    table.implement("workspace_playtest_sessions_read", {"projectId", "count"},
                    [](std::string id, std::int64_t n) -> qb::rt::Task<qb::Result<Echo>> {
                      co_return Echo{std::move(id), n};
                    });
    table.implement("shell_agent_capabilities", {"projectId", "count"},
                    [](std::string id, std::int64_t n) -> qb::Result<Echo> {
                      return Echo{std::move(id), n};
                    });
  }

  qb::cmd::Invocation make(const char* name, std::shared_ptr<CountingSink> sink) {
    return qb::cmd::Invocation{qb::cmd::Message{name, args, shell}, qb::cmd::Reply(sink, name), {}};
  }
};

void BM_TaskCommandCall(benchmark::State& state) {
  Fixture f;
  auto sink = std::make_shared<CountingSink>();
  std::size_t expected = 0;
  for (auto _ : state) {
    f.table.dispatch(f.make("workspace_playtest_sessions_read", sink));
    ++expected;
    for (std::size_t seen = sink->replies.load(std::memory_order_acquire); seen < expected;
         seen = sink->replies.load(std::memory_order_acquire))
      sink->replies.wait(seen);
  }
}
BENCHMARK(BM_TaskCommandCall);

// Many calls in flight: dispatch cost plus the task's work, without waiting
// for each reply's thread hand-over.
void BM_TaskCommandThroughput(benchmark::State& state) {
  Fixture f;
  auto sink = std::make_shared<CountingSink>();
  constexpr std::size_t kBatch = 1000;
  std::size_t expected = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i)
      f.table.dispatch(f.make("workspace_playtest_sessions_read", sink));
    expected += kBatch;
    for (std::size_t seen = sink->replies.load(std::memory_order_acquire); seen < expected;
         seen = sink->replies.load(std::memory_order_acquire))
      sink->replies.wait(seen);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_TaskCommandThroughput);

void BM_SyncCommandCall(benchmark::State& state) {
  Fixture f;
  auto sink = std::make_shared<CountingSink>();
  for (auto _ : state) f.table.dispatch(f.make("shell_agent_capabilities", sink));
}
BENCHMARK(BM_SyncCommandCall);

}  // namespace
