// The page's commands are held until the application's pool is registered:
// through the real setup step and command table, a command sent after the
// data gate opened but before the pool was there gets its real answer, or
// start-up's own error when the pool could not be registered.

#include "app/startup/command_hold.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdlib>
#include <future>
#include <thread>

#include "app/command_bridge/window_command_bridge.h"
#include "app/setup/setup.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"
#include "util/rt/runtime.h"

namespace qb::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for the window's thread: jobs run one at a time, in order.
class WindowThread {
 public:
  WindowThread() : thread_([this] { io_.run(); }) {}
  ~WindowThread() {
    work_.reset();
    thread_.join();
  }
  void post(std::function<void()> job) { boost::asio::post(io_, std::move(job)); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
};

// The page's side of one call: its first answer.
class PageSide final : public shell::PageCall {
 public:
  explicit PageSide(std::string name) : name_(std::move(name)) {}
  std::string_view command() const noexcept override { return name_; }
  std::string_view args_json() const noexcept override { return "{}"; }
  void resolve(std::string value_json) override { finish("ok: " + value_json); }
  void reject(std::string message) override { finish("error: " + message); }
  void reject_coded(std::string message, std::string, std::string) override {
    finish("error: " + message);
  }
  void send_channel(std::uint64_t, std::string) override {}

  std::future<std::string> answer() { return promise_.get_future(); }

 private:
  void finish(std::string text) {
    if (!answered_.exchange(true)) promise_.set_value(std::move(text));
  }
  std::string name_;
  std::atomic<bool> answered_{false};
  std::promise<std::string> promise_;
};

// Opens once, also when the test fails before it would.
struct Latch {
  std::promise<void> promise;
  std::shared_future<void> opened = promise.get_future().share();
  bool set = false;
  void open() {
    if (!std::exchange(set, true)) promise.set_value();
  }
  ~Latch() { open(); }
};

TEST(CommandHold, ACommandSentBeforeThePoolIsRegisteredGetsTheAnswerOfTheRegisteredPool) {
  struct Case {
    const char* name;
    bool registers;
    std::string answer;
  };
  const Case cases[] = {
      {"the pool is registered", true, "ok: []"},
      {"the pool cannot be registered", false,
       "error: the data folder could not be read: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    test::ScopedEnv local("QUILLBARK_LOCAL_DATA_OVERRIDE", (tmp / "local").string());
    fs::create_directories(tmp / "data");
    // Start-up stalls between the open data gate and the pool's registration,
    // as a slow machine does while the migrations run.
    auto reached = std::make_shared<std::promise<void>>();
    auto stall = std::make_shared<Latch>();
    std::atomic<int> resolved{0};
    auto resolve = [&, reached, stall]() -> Result<fs::path> {
      if (resolved++ == 0) {
        reached->set_value();
        stall->opened.wait();
      }
      if (!c.registers)
        return std::unexpected(
            Error(ErrorKind::Unavailable, "the data folder could not be read: Permission denied"));
      return tmp / "data/quillbark.db";
    };
    WindowThread window;
    {
      rt::Runtime rt(2);
      auto state = std::make_shared<ManagedState>();
      setup::register_managed_state(*state);
      state->seal();
      auto table = std::make_shared<cmd::CommandTable>();
      cmd::register_all_commands(*table);
      auto hold =
          CommandHold::make(command_bridge::make_command_handler(table, state),
                            [&window](std::function<void()> job) { window.post(std::move(job)); });
      setup::SetupOptions options{
          .local_data_dir = [&]() -> Result<fs::path> { return tmp / "local/Quillbark"; },
          .resolve_db_path = resolve,
          .run_dir = [&]() -> Result<fs::path> { return tmp / "local/Quillbark/run"; },
          .data_ready = {},
          .pools_opened = [hold](Result<void> opened) { hold->open(std::move(opened)); },
      };
      auto running = setup::setup_app(setup::AppHandle{state, [] {}}, options);
      reached->get_future().wait();

      auto call = std::make_shared<PageSide>("projects_list_extended");
      auto answer = call->answer();
      const shell::CommandHandler handler = hold->handler();
      window.post([handler, call] { handler(call); });
      stall->open();
      ASSERT_EQ(answer.wait_for(test::scaled(10s)), std::future_status::ready);
      EXPECT_EQ(answer.get(), c.answer);

      // Once open, a later call goes straight through.
      auto later = std::make_shared<PageSide>("projects_list_extended");
      auto later_answer = later->answer();
      window.post([handler, later] { handler(later); });
      ASSERT_EQ(later_answer.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(later_answer.get(),
                c.registers ? "ok: []" : "error: quillbark.db connection not initialized");
      if (running.instance_channel) running.instance_channel->close();
      rt.stop_and_join();
    }
  }
}

}  // namespace
}  // namespace qb::app
