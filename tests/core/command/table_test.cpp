/*
 * Binds small handlers to command names, dispatches calls to them and checks the exact JSON that
 * comes back. The fixture's helper parses the arguments, dispatches with a recording sink, waits
 * for the first reply and then for the sink's destruction, which proves that no second reply can
 * follow. A test shell supplies the managed state and the channel that handlers ask for. Tests
 * that must look at a call while it is still pending, or at the moment dispatch returns, dispatch
 * by hand and keep the record themselves.
 */
#include "core/command/table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "log/logging.h"
#include "support/temp_dir.h"
#include "util/json/record.h"
#include "util/rt/notify.h"

namespace qb::cmd {

struct Pin {
  std::string name;
  std::optional<std::uint32_t> rank;
};
// Members are written in this order whatever order they arrived in, and an empty rank is written
// as null rather than left out.
QB_JSON_RECORD(Pin, field("name", &Pin::name), field("rank", &Pin::rank))

namespace {

using namespace std::chrono_literals;

// The JSON text is kept as sent, so a string reply still has its quotes; ok tells resolve from
// reject.
struct Reply1 {
  bool ok = false;
  std::string json;
};

// Every reply of one call, and whether the call has let go of its sink: once
// it has, no further reply can come.
class ReplyRecord {
 public:
  // Gives the first reply without removing it, so it can be asked for again; nullopt means none
  // came within the limit.
  std::optional<Reply1> wait(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    // The predicate covers a reply that arrived before the wait began as well as spurious
    // wake-ups.
    if (!cv_.wait_for(lock, limit, [&] { return !replies_.empty(); })) return std::nullopt;
    return replies_.front();
  }
  // The number of replies once nothing can send another.
  std::optional<std::size_t> final_count(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    // A timeout gives nullopt, which equals no number, so a call that never lets go of its sink
    // fails a comparison with 0 or 1 instead of passing it.
    if (!cv_.wait_for(lock, limit, [&] { return released_; })) return std::nullopt;
    return replies_.size();
  }
  // Does not wait: it tells what has arrived so far, for checks that a call is still pending or
  // has already answered.
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }
  void add(Reply1 r) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(r));
    cv_.notify_all();
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Guards both replies_ and released_, since replies and the release may come from a runtime
  // thread while the test waits.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Reply1> replies_;
  bool released_ = false;
};

// Records every reply, so a test can tell that a call got exactly one. The
// call owns the sink; the test keeps the record.
class RecordingSink final : public ReplySink {
 public:
  explicit RecordingSink(std::shared_ptr<ReplyRecord> record) : record_(std::move(record)) {}
  // Runs when the last owner of the sink lets go, which is the signal final_count() waits for. A
  // test that kept its own pointer to the sink would hold that signal back.
  ~RecordingSink() override { record_->release(); }
  // Nothing is filtered here, so a second reply that got this far would show up as a count of 2.
  void resolve(std::string json) override { record_->add({true, std::move(json)}); }
  void reject(std::string json) override { record_->add({false, std::move(json)}); }

 private:
  std::shared_ptr<ReplyRecord> record_;
};

// A reply for `name` whose record the test keeps.
std::pair<Reply, std::shared_ptr<ReplyRecord>> recorded_reply(const std::string& name) {
  auto record = std::make_shared<ReplyRecord>();
  // The sink is handed straight to the Reply and no other pointer to it is kept, so its lifetime
  // is that of the call.
  return {Reply(std::make_shared<RecordingSink>(record), name), record};
}

class RecordingChannel final : public ChannelSink {
 public:
  // A task handler may send from a runtime thread, hence the lock.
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
  // Hands out the same channel for every id and notes the id, so a test can check which number was
  // read from the argument.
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
  // Declared first and therefore destroyed last, after the table and the shell.
  rt::Runtime runtime{2};
  std::shared_ptr<TestShell> shell = std::make_shared<TestShell>();
  CommandTable table;

  // Dispatches one call and waits for its single reply.
  Reply1 call(std::string name, std::string_view args, bool* handled = nullptr) {
    // Here args must be valid JSON, because the parsed document is used on the next lines whatever
    // the check says. Payloads that are not JSON go through call_with() as Bytes.
    auto doc = json::parse_document(args);
    EXPECT_TRUE(doc) << args;
    return call_with(std::move(name), std::move(*doc), handled);
  }
  Reply1 call_with(std::string name, std::variant<json::Document, Bytes> args,
                   bool* handled = nullptr) {
    auto [reply, record] = recorded_reply(name);
    // The Reply is moved into the invocation, so this helper holds nothing that would delay the
    // sink's release.
    bool h =
        table.dispatch(Invocation{Message{name, std::move(args), shell}, std::move(reply), {}});
    if (handled) *handled = h;
    if (!h) {
      // For an unknown name dispatch returns false, and the sink must be released without any
      // reply.
      EXPECT_EQ(record->final_count(), 0u)
          << name << ": an unknown command leaves the answer to the shell";
      return {};
    }
    auto r = record->wait();
    EXPECT_TRUE(r) << name << " never replied";
    EXPECT_EQ(record->final_count(), 1u) << name << " replied more than once";
    // After a timeout this gives ok false and empty text, so the caller's own checks fail too
    // instead of reading a missing value.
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
  // No Counter is put into the shell's state in this test, so resolving this argument fails before
  // the handler runs.
  table.implement("ledger_query_latest", {"state"},
                  [](State<Counter>) -> Result<void> { return {}; });
  // The send is not reached by the cases below, since each gives a missing or malformed channel
  // value.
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
    // The error reply is a JSON string; decoding it first lets the table above hold the plain
    // sentences without JSON escapes.
    auto text = json::from_value<std::string>(json::parse(r.json).value());
    ASSERT_TRUE(text) << r.json;
    EXPECT_EQ(*text, c.reply);
  }

  // A bytes payload has no keys, so the first required argument fails with a text of its own. This
  // compares raw JSON, hence the outer quotes.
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
  // Order does not matter and unknown members are skipped: limit 4 and projectId p give p:4.
  Reply1 r = call("ledger_list", R"({"other":[1,2],"limit":4,"projectId":"p","x":{}})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "\"p:4\"");
}

TEST_F(CommandTableTest, StateChannelAndRecordArgumentsReachTheHandler) {
  auto counter = std::make_shared<Counter>();
  ASSERT_TRUE(shell->managed.put(counter));
  // The names pair with the handler's parameters by position: state with the Counter, pin with the
  // record, onProgress with the channel.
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
  // Reading without the channel's lock is sound here: the handler sent before it replied, and
  // call() has waited for that reply.
  EXPECT_EQ(shell->last_channel->messages, std::vector<std::string>{R"({"name":"a","rank":3})"});

  // State and channel are both valid here, so the bad pin alone must stop the call. The counter
  // checked at the end is still 1, which shows that neither failing call ran the handler.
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
  // The first argument decodes and the second does not. The later call with limit 10 proves the
  // handler does run when both are good, so the zero means something.
  Reply1 r = call("ledger_list", R"({"projectId":"p","limit":"ten"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(call("ledger_list", R"({"projectId":"p","limit":10})").ok);
  EXPECT_EQ(ran, 1);
}

TEST_F(CommandTableTest, ThrowingOrSilentHandlersStillGiveExactlyOneErrorReply) {
  // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
  // exception is raised inside the task and not by the plain call that creates it.
  table.implement("ledger_list", {}, []() -> rt::Task<Result<void>> {
    throw std::runtime_error("boom");
    co_return Result<void>{};
  });
  table.implement("plan_structure_parse", {},
                  []() -> Result<void> { throw std::logic_error("x"); });
  // Finishes without touching its reply; the caller must still get an error instead of waiting
  // forever.
  table.implement_raw("ledger_append", [](Invocation) -> rt::Task<void> { co_return; });
  // The first answer wins: the later ok and error are dropped, so the record holds 1 alone.
  table.implement_raw("ledger_trust_claims", [](Invocation inv) -> rt::Task<void> {
    inv.reply.ok("1");
    inv.reply.ok("2");
    inv.reply.error("late");
    co_return;
  });

  // The expected text is built from the command name alone, so it cannot carry the exception's own
  // message.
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
    // Starts as true so that only a false from dispatch can satisfy the check.
    bool handled = true;
    call(name, "{}", &handled);
    EXPECT_FALSE(handled) << name;
  }
  // Unlike the names above, this one is known but has no handler in this table, so dispatch does
  // handle it and answers with an error.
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
  // Dispatched by hand, because call() waits for the reply and would hide one that came after
  // dispatch returned.
  auto [reply, record] = recorded_reply("gsd_pinned");
  ASSERT_TRUE(table.dispatch(Invocation{
      Message{"gsd_pinned", json::parse_document("{}").value(), shell}, std::move(reply), {}}));
  EXPECT_EQ(record->count(), 1u);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(record->wait()->json, R"({"name":"kit","rank":null})");

  table.implement("node_detect", {}, []() -> rt::Task<Result<bool>> { co_return true; });
  EXPECT_EQ(call("node_detect", R"({"anything":[1,2,3]})").json, "true");
  EXPECT_EQ(call_with("node_detect", Bytes{{9}}).json, "true");
}

TEST_F(CommandTableTest, TaskCommandsRunIndependently) {
  auto gate = std::make_shared<rt::AsyncEvent>();
  table.implement("ledger_list", {"projectId"},
                  [gate](std::string id) -> rt::Task<Result<std::string>> {
                    if (id == "slow") co_await gate->wait();
                    co_return id;
                  });
  auto [reply, slow] = recorded_reply("ledger_list");
  ASSERT_TRUE(table.dispatch(Invocation{
      Message{"ledger_list", json::parse_document(R"({"projectId":"slow"})").value(), shell},
      std::move(reply),
      {}}));
  // The first call is parked at the gate. If calls to one command queued behind each other, this
  // one would time out instead of answering.
  EXPECT_EQ(call("ledger_list", R"({"projectId":"fast"})").json, "\"fast\"");
  EXPECT_EQ(slow->count(), 0u);
  gate->set();
  EXPECT_EQ(slow->wait()->json, "\"slow\"");
}

TEST_F(CommandTableTest, ARawHandlerOutlivesTheTableThatStartedIt) {
  auto gate = std::make_shared<rt::AsyncEvent>();
  // The exchange below empties this pointer, so ownership passes to the handler's capture and
  // watch expires if that capture is destroyed.
  auto word = std::make_shared<std::string>("\"still here\"");
  std::weak_ptr<std::string> watch = word;
  auto [reply, record] = recorded_reply("ledger_append");
  {
    CommandTable local;
    // A coroutine lambda reads its captures through the lambda object, not from the coroutine
    // frame, so that object must outlive the suspended task even when the table is gone.
    local.implement_raw(
        "ledger_append",
        [gate, word = std::exchange(word, nullptr)](Invocation inv) -> rt::Task<void> {
          co_await gate->wait();
          inv.reply.ok(*word);
        });
    ASSERT_TRUE(local.dispatch(
        Invocation{Message{"ledger_append", json::parse_document("{}").value(), shell},
                   std::move(reply),
                   {}}));
  }
  // The table is gone while its task waits: the handler and what it captured are the task's.
  ASSERT_FALSE(watch.expired());
  gate->set();
  auto r = record->wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->json, "\"still here\"");
  EXPECT_EQ(record->final_count(), 1u);
}

TEST_F(CommandTableTest, AFailedCommandLogsWhatItsSentenceLeavesOut) {
  test::TempDir dir;
  log::PipelineOptions options;
  options.logs_dir = dir / "logs";
  auto guards = log::init_logging_with(std::move(options));
  ASSERT_TRUE(guards) << guards.error().message();
  // The second argument of fail is the sentence the caller sees; the third goes to the log only.
  // This handler covers the task path and the next one the synchronous path.
  table.implement("ledger_list", {"projectId"}, [](std::string) -> rt::Task<Result<void>> {
    co_return fail(ErrorKind::Conflict, "The card moved meanwhile. Nothing was changed.",
                   "card c7 at revision 3, expected 2");
  });
  table.implement("gsd_pinned", {}, []() -> Result<void> {
    return fail(ErrorKind::Io, "The pin could not be read. Nothing was changed.",
                "read pins.json: permission denied");
  });
  EXPECT_EQ(call("ledger_list", R"({"projectId":"p"})").json,
            "\"The card moved meanwhile. Nothing was changed.\"");
  EXPECT_EQ(call("gsd_pinned", "{}").json, "\"The pin could not be read. Nothing was changed.\"");
  guards = fail(ErrorKind::Internal, "flushed");  // drops the pipeline, writing every line

  std::string text;
  // Reads every file in the folder, so the test does not depend on how the log files are named.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "logs")) {
    std::ifstream in(entry.path());
    text.append(std::istreambuf_iterator<char>(in), {});
  }
  for (std::string_view needle :
       {"command=ledger_list", "kind=conflict", "card c7 at revision 3, expected 2",
        "command=gsd_pinned", "read pins.json: permission denied"})
    EXPECT_NE(text.find(needle), std::string::npos) << needle << " not in:\n" << text;
}

// A plain TEST, not the fixture, because the fixture would create a runtime.
TEST(CommandTableWithoutRuntime, TaskCommandsAreRefusedAndNoRuntimeIsMade) {
  ASSERT_EQ(rt::Runtime::installed(), nullptr);
  auto shell = std::make_shared<TestShell>();
  CommandTable table;
  table.implement("ledger_list", {}, []() -> rt::Task<Result<int>> { co_return 1; });
  table.implement("node_detect", {}, []() -> rt::Task<Result<int>> { co_return 2; });
  table.implement("gsd_pinned", {}, []() -> Result<int> { return 3; });
  for (std::string name : {"ledger_list", "node_detect"}) {
    auto [reply, record] = recorded_reply(name);
    // Dispatch still returns true: the command is known, and the refusal is its one reply. The
    // handlers' values 1 and 2 must not appear.
    ASSERT_TRUE(table.dispatch(Invocation{
        Message{name, json::parse_document("{}").value(), shell}, std::move(reply), {}}));
    EXPECT_EQ(record->final_count(), 1u);
    auto r = record->wait();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->json, "\"" + no_runtime_text(name) + "\"");
  }
  EXPECT_EQ(rt::Runtime::installed(), nullptr);
  // Synchronous commands need no runtime.
  auto [reply, record] = recorded_reply("gsd_pinned");
  ASSERT_TRUE(table.dispatch(Invocation{
      Message{"gsd_pinned", json::parse_document("{}").value(), shell}, std::move(reply), {}}));
  EXPECT_EQ(record->wait()->json, "3");
}

TEST_F(CommandTableTest, BindingMistakesAreReported) {
  table.implement("no_such_command", {}, []() -> Result<void> { return {}; });
  // Here gsd_pinned gets a task handler and node_detect a plain one, the reverse of how the other
  // tests bind them; ledger_list gives two names for one parameter.
  table.implement("gsd_pinned", {}, []() -> rt::Task<Result<void>> { co_return Result<void>{}; });
  table.implement("node_detect", {"x"}, [](std::string) -> Result<void> { return {}; });
  table.implement("ledger_list", {"a", "b"}, [](std::string) -> Result<void> { return {}; });
  table.implement("ledger_append", {}, []() -> Result<void> { return {}; });
  table.implement("ledger_append", {}, []() -> Result<void> { return {}; });
  // Of the six bindings only the first ledger_append is accepted. Its repeat is a problem as well,
  // yet leaves the first in place, so one name is listed as implemented.
  EXPECT_EQ(table.problems().size(), 5u);
  EXPECT_EQ(table.implemented(), std::vector<std::string_view>{"ledger_append"});
}

}  // namespace
}  // namespace qb::cmd
