#include "core/command/table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "util/json/record.h"

namespace qb::cmd {

struct Pin {
  std::string name;
  std::optional<std::uint32_t> rank;
};
QB_JSON_RECORD(Pin, field("name", &Pin::name), field("rank", &Pin::rank))

namespace {

using namespace std::chrono_literals;

struct Reply1 {
  bool ok = false;
  std::string json;
};

// Records every reply, so a test can tell that a call got exactly one.
class RecordingSink final : public ReplySink {
 public:
  void resolve(std::string json) override { add({true, std::move(json)}); }
  void reject(std::string json) override { add({false, std::move(json)}); }

  std::optional<Reply1> wait(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return !replies_.empty(); })) return std::nullopt;
    return replies_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }

 private:
  void add(Reply1 r) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(r));
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Reply1> replies_;
};

class RecordingChannel final : public ChannelSink {
 public:
  void send(std::string json) override {
    std::lock_guard lock(mutex);
    messages.push_back(std::move(json));
  }
  std::mutex mutex;
  std::vector<std::string> messages;
};

class TestShell final : public Shell {
 public:
  ManagedState managed;
  std::shared_ptr<RecordingChannel> last_channel = std::make_shared<RecordingChannel>();
  std::uint64_t last_channel_id = 0;

  const ManagedState& state() const override { return managed; }
  std::shared_ptr<ChannelSink> channel(std::uint64_t id) override {
    last_channel_id = id;
    return last_channel;
  }
};

struct Counter {
  std::atomic<int> value{0};
};

class CommandTableTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{2};
  std::shared_ptr<TestShell> shell = std::make_shared<TestShell>();
  CommandTable table;

  // Dispatches one call and waits for its single reply.
  Reply1 call(std::string name, std::string_view args, bool* handled = nullptr) {
    auto doc = json::parse_document(args);
    EXPECT_TRUE(doc) << args;
    return call_with(std::move(name), std::move(*doc), handled);
  }
  Reply1 call_with(std::string name, std::variant<json::Document, Bytes> args,
                   bool* handled = nullptr) {
    auto sink = std::make_shared<RecordingSink>();
    bool h =
        table.dispatch(Invocation{Message{name, std::move(args), shell}, Reply(sink, name), {}});
    if (handled) *handled = h;
    if (!h) {
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(sink->count(), 0u) << name << ": an unknown command leaves the answer to the shell";
      return {};
    }
    auto r = sink->wait();
    EXPECT_TRUE(r) << name << " never replied";
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sink->count(), 1u) << name << " replied more than once";
    return r.value_or(Reply1{});
  }
};

TEST_F(CommandTableTest, DecoderFailuresUseTheExactTexts) {
  table.implement(
      "ledger_list", {"projectId", "limit"},
      [](std::string project, std::optional<std::int64_t> limit) -> Result<std::string> {
        return project + ":" + (limit ? std::to_string(*limit) : "none");
      });
  table.implement("ledger_append", {"", "x"},
                  [](std::string, std::string) -> Result<void> { return {}; });
  table.implement("ledger_query_latest", {"state"},
                  [](State<Counter>) -> Result<void> { return {}; });
  table.implement("cli_tools_add", {"onProgress"}, [](Channel ch) -> Result<void> {
    ch.send(std::string("working"));
    return {};
  });

  struct Case {
    std::string_view command, args, reply;
  } cases[] = {
      {"ledger_list", R"({"limit":3})",
       "invalid args `projectId` for command `ledger_list`: command ledger_list missing required "
       "key projectId"},
      {"ledger_list", R"({"projectId":null})",
       "invalid args `projectId` for command `ledger_list`: invalid type: null, expected a "
       "string"},
      {"ledger_list", R"({"projectId":7})",
       "invalid args `projectId` for command `ledger_list`: invalid type: integer `7`, expected "
       "a string"},
      {"ledger_list", R"({"projectId":"p","limit":1.5})",
       "invalid args `limit` for command `ledger_list`: invalid type: floating point `1.5`, "
       "expected i64"},
      {"ledger_append", R"({"x":"y"})",
       "invalid args `` for command `ledger_append`: command ledger_append has an argument with "
       "no name with a non-optional value"},
      {"ledger_query_latest", "{}",
       "state `state` of command `ledger_query_latest` was never registered with the application "
       "at start-up"},
      {"cli_tools_add", R"({"onProgress":"abc"})",
       "invalid channel value `abc`, expected a string in the `__CHANNEL__:ID` format"},
      {"cli_tools_add", R"({"onProgress":"__CHANNEL__:x1"})",
       "invalid channel value `__CHANNEL__:x1`, expected a string in the `__CHANNEL__:ID` format"},
      {"cli_tools_add", R"({"onProgress":12})",
       "invalid channel value `12`, expected a string in the `__CHANNEL__:ID` format"},
      {"cli_tools_add", "{}",
       "invalid args `onProgress` for command `cli_tools_add`: command cli_tools_add missing "
       "required key onProgress"},
  };
  for (const auto& c : cases) {
    Reply1 r = call(std::string(c.command), c.args);
    EXPECT_FALSE(r.ok) << c.args;
    auto text = json::from_value<std::string>(json::parse(r.json).value());
    ASSERT_TRUE(text) << r.json;
    EXPECT_EQ(*text, c.reply);
  }

  Reply1 bytes = call_with("ledger_list", Bytes{{1, 2, 3}});
  EXPECT_EQ(bytes.json,
            "\"invalid args `projectId` for command `ledger_list`: command ledger_list expected a "
            "value for key projectId but the IPC call used a bytes payload\"");
}

TEST_F(CommandTableTest, OptionalValuesAbsentOrNullGiveNoneAndExtraMembersAreIgnored) {
  table.implement(
      "ledger_list", {"projectId", "limit"},
      [](std::string project, std::optional<std::int64_t> limit) -> Result<std::string> {
        return project + ":" + (limit ? std::to_string(*limit) : "none");
      });
  EXPECT_EQ(call("ledger_list", R"({"projectId":"p"})").json, "\"p:none\"");
  EXPECT_EQ(call("ledger_list", R"({"projectId":"p","limit":null})").json, "\"p:none\"");
  Reply1 r = call("ledger_list", R"({"other":[1,2],"limit":4,"projectId":"p","x":{}})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "\"p:4\"");
}

TEST_F(CommandTableTest, StateChannelAndRecordArgumentsReachTheHandler) {
  auto counter = std::make_shared<Counter>();
  ASSERT_TRUE(shell->managed.put(counter));
  table.implement("ledger_append", {"state", "pin", "onProgress"},
                  [](State<Counter> c, Pin pin, Channel ch) -> rt::Task<Result<Pin>> {
                    ++c->value;
                    ch.send(pin);
                    co_return pin;
                  });
  Reply1 r =
      call("ledger_append", R"({"onProgress":"__CHANNEL__:42","pin":{"rank":3,"name":"a"}})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, R"({"name":"a","rank":3})");
  EXPECT_EQ(counter->value, 1);
  EXPECT_EQ(shell->last_channel_id, 42u);
  EXPECT_EQ(shell->last_channel->messages, std::vector<std::string>{R"({"name":"a","rank":3})"});

  Reply1 dup =
      call("ledger_append", R"({"onProgress":"__CHANNEL__:1","pin":{"name":"a","name":"b"}})");
  EXPECT_EQ(dup.json, "\"invalid args `pin` for command `ledger_append`: duplicate field `name`\"");
  Reply1 missing = call("ledger_append", R"({"onProgress":"__CHANNEL__:1","pin":{}})");
  EXPECT_EQ(missing.json,
            "\"invalid args `pin` for command `ledger_append`: missing field `name`\"");
  EXPECT_EQ(counter->value, 1);
}

TEST_F(CommandTableTest, ASecondArgumentFailureDoesNotRunTheCommand) {
  std::atomic<int> ran{0};
  table.implement("ledger_list", {"projectId", "limit"},
                  [&ran](std::string, std::int64_t) -> Result<void> {
                    ++ran;
                    return {};
                  });
  Reply1 r = call("ledger_list", R"({"projectId":"p","limit":"ten"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(call("ledger_list", R"({"projectId":"p","limit":10})").ok);
  EXPECT_EQ(ran, 1);
}

TEST_F(CommandTableTest, ThrowingOrSilentHandlersStillGiveExactlyOneErrorReply) {
  table.implement("ledger_list", {}, []() -> rt::Task<Result<void>> {
    throw std::runtime_error("boom");
    co_return Result<void>{};
  });
  table.implement("plan_structure_parse", {},
                  []() -> Result<void> { throw std::logic_error("x"); });
  table.implement_raw("ledger_append", [](Invocation) -> rt::Task<void> { co_return; });
  table.implement_raw("ledger_trust_claims", [](Invocation inv) -> rt::Task<void> {
    inv.reply.ok("1");
    inv.reply.ok("2");
    inv.reply.error("late");
    co_return;
  });

  EXPECT_EQ(call("ledger_list", "{}").json, "\"" + failed_text("ledger_list") + "\"");
  EXPECT_EQ(call("plan_structure_parse", "{}").json,
            "\"" + failed_text("plan_structure_parse") + "\"");
  Reply1 silent = call("ledger_append", "{}");
  EXPECT_FALSE(silent.ok);
  EXPECT_EQ(silent.json, "\"" + no_reply_text("ledger_append") + "\"");
  Reply1 twice = call("ledger_trust_claims", "{}");
  EXPECT_TRUE(twice.ok);
  EXPECT_EQ(twice.json, "1");
}

TEST_F(CommandTableTest, NamesMatchExactlyAndUnboundOnesSayTheyAreNotAvailable) {
  for (std::string name : {"App_build_info", "APP_BUILD_INFO", " app_build_info", "app_build_inf",
                           "app_build_info ", ""}) {
    bool handled = true;
    call(name, "{}", &handled);
    EXPECT_FALSE(handled) << name;
  }
  Reply1 r = call("workspace_queue_read", R"({"projectId":"p"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json,
            "\"The command workspace_queue_read is not available in this build yet. "
            "Nothing was changed.\"");
}

TEST_F(CommandTableTest, SyncCommandsAnswerBeforeDispatchReturnsAndNoArgumentCommandsIgnoreArgs) {
  std::thread::id ran_on;
  table.implement("gsd_pinned", {}, [&ran_on]() -> Result<Pin> {
    ran_on = std::this_thread::get_id();
    return Pin{"kit", std::nullopt};
  });
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(
      table.dispatch(Invocation{Message{"gsd_pinned", json::parse_document("{}").value(), shell},
                                Reply(sink, "gsd_pinned"),
                                {}}));
  EXPECT_EQ(sink->count(), 1u);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(sink->wait()->json, R"({"name":"kit","rank":null})");

  table.implement("node_detect", {}, []() -> rt::Task<Result<bool>> { co_return true; });
  EXPECT_EQ(call("node_detect", R"({"anything":[1,2,3]})").json, "true");
  EXPECT_EQ(call_with("node_detect", Bytes{{9}}).json, "true");
}

TEST_F(CommandTableTest, TaskCommandsRunIndependently) {
  auto gate = std::make_shared<std::atomic<bool>>(false);
  table.implement("ledger_list", {"projectId"},
                  [gate](std::string id) -> rt::Task<Result<std::string>> {
                    if (id == "slow") {
                      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
                      for (int i = 0; i < 200 && !gate->load(); ++i) {
                        t.expires_after(5ms);
                        co_await t.async_wait(boost::asio::use_awaitable);
                      }
                    }
                    co_return id;
                  });
  auto slow = std::make_shared<RecordingSink>();
  ASSERT_TRUE(table.dispatch(Invocation{
      Message{"ledger_list", json::parse_document(R"({"projectId":"slow"})").value(), shell},
      Reply(slow, "ledger_list"),
      {}}));
  EXPECT_EQ(call("ledger_list", R"({"projectId":"fast"})").json, "\"fast\"");
  EXPECT_EQ(slow->count(), 0u);
  gate->store(true);
  EXPECT_EQ(slow->wait()->json, "\"slow\"");
}

TEST_F(CommandTableTest, BindingMistakesAreReported) {
  table.implement("no_such_command", {}, []() -> Result<void> { return {}; });
  table.implement("gsd_pinned", {}, []() -> rt::Task<Result<void>> { co_return Result<void>{}; });
  table.implement("node_detect", {"x"}, [](std::string) -> Result<void> { return {}; });
  table.implement("ledger_list", {"a", "b"}, [](std::string) -> Result<void> { return {}; });
  table.implement("ledger_append", {}, []() -> Result<void> { return {}; });
  table.implement("ledger_append", {}, []() -> Result<void> { return {}; });
  EXPECT_EQ(table.problems().size(), 5u);
  EXPECT_EQ(table.implemented(), std::vector<std::string_view>{"ledger_append"});
}

}  // namespace
}  // namespace qb::cmd
