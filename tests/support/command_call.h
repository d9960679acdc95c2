#pragma once
// Calls a command the way the page does: through a real command table, with a
// shell that holds the managed state, waiting for its one reply.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/command/table.h"
#include "core/managed_state.h"
#include "util/json/parse.h"

namespace qb::test {

struct Answer {
  bool ok = false;
  std::string json;
};

class OneReplySink final : public cmd::ReplySink {
 public:
  void resolve(std::string json) override { add({true, std::move(json)}); }
  void reject(std::string json) override { add({false, std::move(json)}); }

  std::optional<Answer> wait(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return answer_.has_value(); })) return std::nullopt;
    return answer_;
  }

 private:
  void add(Answer a) {
    std::lock_guard lock(mutex_);
    if (!answer_) answer_ = std::move(a);
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;
};

class TestShell final : public cmd::Shell {
 public:
  ManagedState managed;
  const ManagedState& state() const override { return managed; }
  std::shared_ptr<cmd::ChannelSink> channel(std::uint64_t) override { return nullptr; }
};

// Dispatches `name` with the JSON object `args` and waits for its reply.
inline Answer call_command(cmd::CommandTable& table, const std::shared_ptr<cmd::Shell>& shell,
                           const std::string& name, std::string_view args,
                           std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto doc = json::parse_document(args);
  EXPECT_TRUE(doc) << args;
  if (!doc) return {};
  auto sink = std::make_shared<OneReplySink>();
  EXPECT_TRUE(table.dispatch(
      cmd::Invocation{cmd::Message{name, std::move(*doc), shell}, cmd::Reply(sink, name), {}}));
  auto answer = sink->wait(limit);
  EXPECT_TRUE(answer) << name << " never replied";
  return answer.value_or(Answer{});
}

}  // namespace qb::test
