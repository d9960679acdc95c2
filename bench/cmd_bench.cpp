// Dispatch, argument decoding and reply encoding of one command call through
// the command table, for a synchronous command (answered on the calling
// thread) and a task command (spawned on the runtime, reply awaited), beside
// the same work written by hand: the two members read from the parsed
// arguments, the function called, its reply serialised with Boost.JSON (and,
// for the task, spawned on a strand of the same runtime).
//   cmd_bench [--check] [--rounds N]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "bench_report.h"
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
  std::atomic<std::size_t> bytes{0};

  void wait_for(std::size_t expected) {
    for (std::size_t seen = replies.load(std::memory_order_acquire); seen < expected;
         seen = replies.load(std::memory_order_acquire))
      replies.wait(seen);
  }

 private:
  void done(std::size_t n) {
    bytes.fetch_add(n, std::memory_order_relaxed);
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

// The hand-written call: members read and checked, the reply serialised.
std::string bare_call(const boost::json::value& args) {
  const auto& object = args.as_object();
  const auto* id = object.if_contains("projectId");
  const auto* count = object.if_contains("count");
  if (!id || !id->is_string() || !count || !count->is_int64()) return "{\"error\":1}";
  Echo echo{std::string(id->get_string()), count->get_int64()};
  boost::json::object reply;
  reply["projectId"] = echo.project_id;
  reply["count"] = echo.count;
  return boost::json::serialize(reply);
}

qb::rt::Task<void> bare_task(const boost::json::value* args, std::shared_ptr<CountingSink> sink) {
  sink->resolve(bare_call(*args));
  co_return;
}

}  // namespace

int main(int argc, char** argv) {
  qb::bench::Bench bench(argc, argv, "Command calls through the table beside hand-written calls.");
  Fixture f;
  const boost::json::value bare_args = boost::json::parse(R"({"projectId":"p-1","count":3})");
  auto sink = std::make_shared<CountingSink>();
  std::size_t expected = 0;

  auto sync = qb::bench::paired_rounds(
      bench.rounds(),
      [&] {
        return 1e9 * qb::bench::seconds_per_call(
                         [&] { f.table.dispatch(f.make("shell_agent_capabilities", sink)); });
      },
      [&] {
        return 1e9 * qb::bench::seconds_per_call([&] { sink->resolve(bare_call(bare_args)); });
      });
  bench.ratio("a synchronous command call", "ns", sync, qb::bench::Goal::at_most(1.5),
              {"command table", "by hand"});

  expected = sink->replies.load();
  auto task = qb::bench::paired_rounds(
      bench.rounds(),
      [&] {
        return 1e9 * qb::bench::seconds_per_call([&] {
                 f.table.dispatch(f.make("workspace_playtest_sessions_read", sink));
                 sink->wait_for(++expected);
               });
      },
      [&] {
        return 1e9 * qb::bench::seconds_per_call([&] {
                 boost::asio::co_spawn(f.runtime.new_strand(), bare_task(&bare_args, sink),
                                       boost::asio::detached);
                 sink->wait_for(++expected);
               });
      });
  bench.ratio("a task command call, its reply awaited", "ns", task, qb::bench::Goal::at_most(1.5),
              {"command table", "spawned by hand"});
  return bench.finish();
}
