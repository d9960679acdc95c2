#include "lib/startup/window_step.h"

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "lib/command/areas.h"
#include "lib/command/table.h"
#include "lib/context/app_context.h"
#include "lib/managed_state.h"
#include "lib/startup/big_stack_thread.h"
#include "log/log.h"
#include "platform/fatal_record.h"
#include "platform/window/window_shell.h"
#include "util/json/parse.h"
#include "util/rt/runtime.h"

namespace qb::app {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::startup";
constexpr const char* kContextThreadName = "gen-context";

// The one reply of a page call, handed back to the page.
class PageReply final : public cmd::ReplySink {
 public:
  explicit PageReply(std::shared_ptr<shell::Invocation> call) : call_(std::move(call)) {}
  void resolve(std::string json) override { call_->resolve(std::move(json)); }
  // The page shows an error as its sentence: a JSON string is unwrapped.
  void reject(std::string json) override {
    auto value = json::parse(json);
    if (value && value->is_string()) {
      call_->reject(std::string(value->get_string()));
    } else {
      call_->reject(std::move(json));
    }
  }

 private:
  std::shared_ptr<shell::Invocation> call_;
};

class PageChannel final : public cmd::ChannelSink {
 public:
  PageChannel(std::shared_ptr<shell::Invocation> call, std::uint64_t id)
      : call_(std::move(call)), id_(id) {}
  void send(std::string json) override { call_->send_channel(id_, std::move(json)); }

 private:
  std::shared_ptr<shell::Invocation> call_;
  std::uint64_t id_;
};

class PageShell final : public cmd::Shell {
 public:
  PageShell(std::shared_ptr<const ManagedState> state, std::shared_ptr<shell::Invocation> call)
      : state_(std::move(state)), call_(std::move(call)) {}
  const ManagedState& state() const override { return *state_; }
  std::shared_ptr<cmd::ChannelSink> channel(std::uint64_t id) override {
    return std::make_shared<PageChannel>(call_, id);
  }

 private:
  std::shared_ptr<const ManagedState> state_;
  std::shared_ptr<shell::Invocation> call_;
};

shell::CommandHandler command_handler(std::shared_ptr<cmd::CommandTable> table,
                                      std::shared_ptr<const ManagedState> state) {
  return [table = std::move(table),
          state = std::move(state)](std::shared_ptr<shell::Invocation> call) {
    std::string name(call->command());
    auto args = json::parse_document(call->args_json());
    if (!args) {
      call->reject(fmt::format("The arguments of {} could not be read: {}. Nothing was done.", name,
                               args.error().message()));
      return;
    }
    cmd::Invocation invocation{
        cmd::Message{name, std::move(*args), std::make_shared<PageShell>(state, call)},
        cmd::Reply(std::make_shared<PageReply>(call), name),
        {}};
    if (!table->dispatch(std::move(invocation)))
      call->reject(fmt::format("Command {} not found", name));
  };
}

}  // namespace

int open_window_and_run() {
  // Commands and background tasks run on the shared runtime from here on.
  rt::Runtime runtime;
  auto state = std::make_shared<ManagedState>();
  state->seal();
  auto table = std::make_shared<cmd::CommandTable>();
  cmd::register_all_commands(*table);

  std::shared_ptr<const context::AppContext> context;
  auto build_context = [&context] {
    context = std::make_shared<const context::AppContext>(
        context::make_app_context(context::embedded_asset_descriptor()));
  };
  switch (run_on_thread_with_stack(kContextThreadName, kContextThreadStack, build_context)) {
    case ThreadOutcome::Finished:
      break;
    case ThreadOutcome::NotCreated:
      runtime.stop_and_join();
      return platform::stop_with_fatal_record("unable to create thread with 8MiB stack");
    case ThreadOutcome::Panicked:
      std::fprintf(stderr, "the generated context panicked during creation\n");
      std::fflush(stderr);
      runtime.stop_and_join();
      return platform::kFatalStopExitCode;
  }

  auto shell = shell::WindowShell::build(context, command_handler(table, state));
  if (!shell) {
    QB_ERROR(kTarget, "the window shell could not be built", {"error", shell.error().message()});
    runtime.stop_and_join();
    return platform::stop_with_fatal_record(
        fmt::format("error while building the application: {}", shell.error().message()));
  }
  (*shell)->run_event_loop();
  shell->reset();
  runtime.stop_and_join();
  return 0;
}

}  // namespace qb::app
