// quillbark-invoke --data-dir DIR NAME ['JSON']
//
// Runs one command of the command table without a window and prints its one
// reply (JSON) on standard output; channel messages and events go to standard
// error, one line each ("channel N: JSON", "event NAME: JSON").
// Exit codes: 0 success reply, 1 error reply, 2 unknown command or bad usage.
// DIR stands in for the per-user data folders, so nothing outside it is touched
// by the program's own files; quillbark.db is created and migrated there.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/owned_pool/owned_pool.h"
#include "app/owned_pool/startup_pool.h"
#include "app/setup/setup.h"
#include "core/command/table.h"
#include "core/events/emit.h"
#include "core/managed_state.h"
#include "db/pool_registry.h"
#include "util/env/env.h"
#include "util/json/parse.h"
#include "util/json/write.h"
#include "util/rt/runtime.h"

namespace {

struct Outcome {
  bool ok = false;
  std::string json;
};

class PromiseSink final : public qb::cmd::ReplySink {
 public:
  std::future<Outcome> future() { return promise_.get_future(); }
  void resolve(std::string json) override { promise_.set_value({true, std::move(json)}); }
  void reject(std::string json) override { promise_.set_value({false, std::move(json)}); }

 private:
  std::promise<Outcome> promise_;
};

class StderrChannel final : public qb::cmd::ChannelSink {
 public:
  explicit StderrChannel(std::uint64_t id) : id_(id) {}
  void send(std::string json) override {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fprintf(stderr, "channel %llu: %s\n", static_cast<unsigned long long>(id_), json.c_str());
  }

 private:
  std::uint64_t id_;
};

// The window's place: every event the command sends, in order.
class StderrEvents final : public qb::events::EventSink {
 public:
  void deliver_event(std::string event, qb::json::Checked payload) override {
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "event %s: %s\n", event.c_str(), payload.text().c_str());
  }

 private:
  std::mutex mutex_;
};

class CliShell final : public qb::cmd::Shell {
 public:
  explicit CliShell(std::shared_ptr<qb::ManagedState> state) : state_(std::move(state)) {}
  const qb::ManagedState& state() const override { return *state_; }
  std::shared_ptr<qb::cmd::ChannelSink> channel(std::uint64_t id) override {
    return std::make_shared<StderrChannel>(id);
  }

 private:
  std::shared_ptr<qb::ManagedState> state_;
};

int usage(std::string_view why) {
  std::fprintf(stderr,
               "quillbark-invoke: %.*s\nusage: quillbark-invoke --data-dir DIR NAME ['JSON']\n",
               static_cast<int>(why.size()), why.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir;
  std::string name;
  std::string args_text = "{}";
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--data-dir") {
      if (++i >= argc) return usage("--data-dir needs a folder");
      data_dir = argv[i];
    } else if (a.starts_with("--data-dir=")) {
      data_dir = std::string(a.substr(11));
    } else if (positional == 0) {
      name = std::string(a);
      ++positional;
    } else if (positional == 1) {
      args_text = std::string(a);
      ++positional;
    } else {
      return usage("too many arguments");
    }
  }
  if (data_dir.empty()) return usage("--data-dir is required");
  if (name.empty()) return usage("the command name is missing");

  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(data_dir, ec);
  if (!ec) std::filesystem::create_directories(dir, ec);
  if (ec) return usage("cannot use the data folder " + data_dir + ": " + ec.message());
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  ::setenv("QUILLBARK_LOCAL_DATA_OVERRIDE", dir.c_str(), 1);
  // With the data folders in place and before any thread starts: from here on
  // the program reads its variables from this snapshot only.
  qb::env::init();

  auto doc = qb::json::parse_document(args_text);
  if (!doc) return usage("the arguments are not valid JSON: " + doc.error().message());

  qb::rt::Runtime runtime(qb::rt::Runtime::Options{.io_threads = 2});
  // The same managed state as the program, with quillbark.db opened (and
  // migrated) in DIR as the program's start-up pool, so that commands reach
  // the database as they do in the window.
  auto state = std::make_shared<qb::ManagedState>();
  qb::setup::register_managed_state(*state);
  state->seal();
  if (auto registry = state->get<qb::db::PoolRegistry>()) {
    auto opened = qb::rt::block_on(
        qb::owned_pool::open_startup_pool(registry, qb::owned_pool::resolve_db_path));
    if (!opened)
      std::fprintf(stderr, "quillbark-invoke: quillbark.db is not available: %s\n",
                   opened.error().message().c_str());
  }
  auto events = std::make_shared<StderrEvents>();
  qb::events::attach_sink(events);
  qb::cmd::CommandTable table;
  qb::setup::register_commands(table);

  auto sink = std::make_shared<PromiseSink>();
  auto future = sink->future();
  qb::cmd::Invocation inv{
      qb::cmd::Message{name, std::move(*doc), std::make_shared<CliShell>(state)},
      qb::cmd::Reply(sink, name),
      {}};
  if (!table.dispatch(std::move(inv))) {
    std::string out;
    qb::json::append_string(out, "Command " + name + " not found");
    std::printf("%s\n", out.c_str());
    return 2;
  }
  Outcome outcome = future.get();
  std::printf("%s\n", outcome.json.c_str());
  std::fflush(stdout);
  runtime.stop_and_join();
  qb::events::detach_sink(events.get());
  return outcome.ok ? 0 : 1;
}
