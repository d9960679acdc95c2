/*
 * Drives the command handler the way a page would and checks what comes back. A recording call is
 * handed to the handler, stores the first answer under a mutex and counts later ones, while the
 * test thread waits on a condition variable. The fixture builds a handler over the registered
 * commands and an empty, sealed state. The tests then cover a successful value, refusals given as
 * plain text, and refusals that also carry a code and a sentence.
 */
#include "app/command_bridge/window_command_bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "commands/areas.h"
#include "support/eventually.h"
#include "util/rt/task.h"

namespace qb::command_bridge {
namespace {

// Stands in for the page's side of one call.
class RecordingCall final : public shell::PageCall {
 public:
  // Both strings are owned here because command() and args_json() hand out views into them, which
  // stay valid only while this object lives.
  RecordingCall(std::string name, std::string args)
      : name_(std::move(name)), args_(std::move(args)) {}
  std::string_view command() const noexcept override { return name_; }
  std::string_view args_json() const noexcept override { return args_; }
  void resolve(std::string value_json) override { finish(true, std::move(value_json)); }
  void reject(std::string message) override { finish(false, std::move(message)); }
  // Stores the code before finish() publishes the answer, so a thread woken by wait() finds
  // coded() already filled in. The inner block releases the mutex first, because finish() locks it
  // again and std::mutex is not recursive.
  void reject_coded(std::string message, std::string code, std::string sentence) override {
    {
      std::lock_guard lock(mutex_);
      // Only a first answer may set the code; a coded refusal arriving after resolve() leaves
      // coded_ empty and just raises the count.
      if (answers_ == 0) coded_ = {std::move(code), std::move(sentence)};
    }
    finish(false, std::move(message));
  }
  void send_channel(std::uint64_t, std::string) override {}

  // ok flag and text of the first answer; waits up to five seconds.
  std::optional<std::pair<bool, std::string>> wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers an answer given before the wait began as well as spurious wakeups.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return answers_ > 0; });
    if (answers_ == 0) return std::nullopt;
    return answer_;
  }
  int answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  // The code and sentence of a coded refusal; nothing for any other answer.
  std::optional<std::pair<std::string, std::string>> coded() {
    std::lock_guard lock(mutex_);
    return coded_;
  }

 private:
  void finish(bool ok, std::string text) {
    std::lock_guard lock(mutex_);
    // The old count is compared, so the first answer is kept and a second one changes only
    // answers_, which call_through() then reports.
    if (answers_++ == 0) answer_ = {ok, std::move(text)};
    cv_.notify_all();
  }

  std::string name_, args_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int answers_ = 0;
  std::pair<bool, std::string> answer_;
  std::optional<std::pair<std::string, std::string>> coded_;
};

class WindowCommandBridge : public testing::Test {
 protected:
  // The program runs one; task commands are refused without it.
  rt::Runtime runtime_{2};

  // The state is sealed with nothing in it, so a command that needs managed state is refused; the
  // ledger_list case depends on this.
  WindowCommandBridge() {
    auto table = std::make_shared<cmd::CommandTable>();
    cmd::register_all_commands(*table);
    auto state = std::make_shared<ManagedState>();
    state->seal();
    handler_ = make_command_handler(std::move(table), std::move(state));
  }

  std::pair<bool, std::string> call(std::string name, std::string args) {
    return call_through(handler_,
                        std::make_shared<RecordingCall>(std::move(name), std::move(args)));
  }

  // Takes the call by reference so that no extra owner is added here: a use count of 1 means only
  // the caller's pointer is left. It returns a value, so it must use EXPECT checks, since gtest's
  // ASSERT macros need a void function.
  std::pair<bool, std::string> call_through(const shell::CommandHandler& handler,
                                            const std::shared_ptr<RecordingCall>& c) {
    handler(c);
    auto answer = c->wait();
    EXPECT_TRUE(answer.has_value());
    // Once the command has let go of the call, no further answer can come.
    EXPECT_TRUE(test::eventually([&] { return c.use_count() == 1; }));
    // Checked only after the handler's side has dropped the call, otherwise a late second answer
    // could be missed.
    EXPECT_EQ(c->answers(), 1);
    return answer.value_or(std::pair<bool, std::string>{false, "no answer"});
  }

  shell::CommandHandler handler_;
};

TEST_F(WindowCommandBridge, ABoundCommandAnswersWithItsJsonValue) {
  auto [ok, text] = call("app_build_info", "{}");
  EXPECT_TRUE(ok) << text;
  EXPECT_TRUE(text.starts_with("{\"sha\":")) << text;
}

// Covers a name differing only in letter case, a command whose state is absent, and malformed
// arguments. An empty expected text selects a prefix check, leaving the rest of the JSON message
// open.
TEST_F(WindowCommandBridge, FailuresReachThePageAsPlainSentences) {
  struct Case {
    std::string name, args, expected;
  };
  const Case cases[] = {
      {"App_Build_Info", "{}", "Command App_Build_Info not found"},
      {"ledger_list", "{}",
       "state `state` of command `ledger_list` was never registered with the application at "
       "start-up"},
      {"app_build_info", "{nope", ""},
  };
  for (const auto& c : cases) {
    auto [ok, text] = call(c.name, c.args);
    EXPECT_FALSE(ok) << c.name;
    if (!c.expected.empty()) {
      EXPECT_EQ(text, c.expected);
    } else {
      EXPECT_TRUE(text.starts_with("The arguments of app_build_info are not valid JSON")) << text;
    }
  }
}

TEST_F(WindowCommandBridge, ACodedRefusalKeepsItsTextAndCarriesItsCodeAndSentenceBeside) {
  struct Case {
    ErrorCode code;
    std::string sentence, text, code_name;
  };
  // The separator differs by code: turn-in-flight has a colon and a space before its sentence,
  // checkpoint-failed a colon alone. ErrorCode::None adds no prefix and must leave coded() empty.
  const Case cases[] = {
      {ErrorCode::TurnInFlight, "a turn is still running on this session, retry when it finishes",
       "quillbark:turn-in-flight: a turn is still running on this session, retry when it "
       "finishes",
       "turn-in-flight"},
      {ErrorCode::CheckpointFailed, "Quillbark could not make a restore point.",
       "quillbark:checkpoint-failed:Quillbark could not make a restore point.",
       "checkpoint-failed"},
      {ErrorCode::None, "The folder is gone. Nothing was changed.",
       "The folder is gone. Nothing was changed.", ""},
  };
  for (const auto& c : cases) {
    auto table = std::make_shared<cmd::CommandTable>();
    // Replaces the real command with one that fails with this case's error; the case is captured
    // by copy, so the lambda does not depend on the loop variable.
    table->implement("app_build_info", {}, [c]() -> Result<void> {
      return std::unexpected(Error(ErrorKind::Conflict, c.code, c.sentence));
    });
    auto state = std::make_shared<ManagedState>();
    state->seal();
    auto handler = make_command_handler(std::move(table), std::move(state));
    auto recording = std::make_shared<RecordingCall>("app_build_info", "{}");
    auto [ok, text] = call_through(handler, recording);
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, c.text);
    auto coded = recording->coded();
    if (c.code == ErrorCode::None) {
      EXPECT_FALSE(coded) << c.text;
    } else {
      // ASSERT leaves the test here, so the lines below never dereference an empty optional.
      ASSERT_TRUE(coded) << c.text;
      EXPECT_EQ(coded->first, c.code_name);
      EXPECT_EQ(coded->second, c.sentence);
    }
  }
}

}  // namespace
}  // namespace qb::command_bridge
