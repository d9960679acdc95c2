#include "core/events/role_turn_event.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/logging.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"

namespace qb::events {
namespace {

// Attaches a recording sink for the test's lifetime.
struct AttachedSink {
  // Shared with the emitter while attached. The tests declare AttachedSink first, so it is
  // detached only after their forwarders are gone.
  std::shared_ptr<test::RecordingEventSink> sink = std::make_shared<test::RecordingEventSink>();
  AttachedSink() { attach_sink(sink); }
  ~AttachedSink() { detach_sink(sink.get()); }
};

// Runs `body` with logging into a temporary folder and returns what was logged.
template <class F>
std::string logged_while(F&& body) {
  // Declared outside the inner block so that the folder outlives the logging guards and the files
  // can still be read.
  test::TempDir tmp;
  {
    log::PipelineOptions options;
    options.logs_dir = tmp / "logs";
    // The guards live until the end of this block: logging covers the whole of body, and they are
    // released before the log is read.
    auto guards = log::init_logging_with(options);
    EXPECT_TRUE(guards.has_value());
    body();
  }
  std::string text;
  // The log file's name is not assumed: all entries of the folder are joined into one text.
  for (const auto& entry : std::filesystem::directory_iterator(tmp / "logs")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    text += s.str();
  }
  return text;
}

constexpr std::string_view kLiveness = R"({"type":"liveness","data":{"elapsedSeconds":5}})";

TEST(RoleTurnEvents, CarryTheTurnsProjectRoleAndSessionOnceTheSessionIsKnown) {
  AttachedSink attached;
  auto session = std::make_shared<SessionIdCell>();
  // The forwarder shares the cell, so a fill made later through session shows up in its next
  // event.
  RoleTurnEventForwarder forwarder("proj-1", RoleId::custom("designer"), session);

  // Sent before the cell is filled, so its payload has a null sessionId.
  forwarder.send(std::string(kLiveness));
  EXPECT_TRUE(session->fill("sess-1"));
  EXPECT_FALSE(session->fill("sess-2"));  // the first fill stays
  // Members in another order, extra spaces and an unknown member x: the event is written anew,
  // with type first, no spaces and no x.
  forwarder.send(R"({"data": {"text": "hi"}, "type": "assistantDelta", "x": 1})");

  const std::vector<std::pair<std::string, std::string>> expected{
      {"quillbark://role-turn-event",
       R"({"projectId":"proj-1","roleId":"designer","sessionId":null,"event":{"type":"liveness","data":{"elapsedSeconds":5}}})"},
      {"quillbark://role-turn-event",
       R"({"projectId":"proj-1","roleId":"designer","sessionId":"sess-1","event":{"type":"assistantDelta","data":{"text":"hi"}}})"},
  };
  EXPECT_EQ(attached.sink->snapshot(), expected);
}

TEST(RoleTurnEvents, DropAMessageThatHoldsNoEventWithAWarningAndGoOn) {
  AttachedSink attached;
  auto session = std::make_shared<SessionIdCell>();
  RoleTurnEventForwarder forwarder("proj-2", RoleId::coder(), session);
  std::string log = logged_while([&] {
    forwarder.send(R"({"type":"nope","data":{}})");
    // These bytes spell {}, yet the message is refused for being raw bytes; its content is not
    // what decides.
    forwarder.forward_role_turn_event(cmd::Bytes{{0x7b, 0x7d}});
    // Shows that the two dropped messages leave the forwarder usable.
    forwarder.send(std::string(kLiveness));
  });
  auto events = attached.sink->snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      events[0].second,
      R"({"projectId":"proj-2","roleId":"coder","sessionId":null,"event":{"type":"liveness","data":{"elapsedSeconds":5}}})");
  EXPECT_NE(log.find("start_role_turn: failed to deserialize role-turn AgentEvent for emit "
                     "error=unknown variant `nope`"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("start_role_turn: failed to deserialize role-turn AgentEvent for emit "
                     "error=the message holds raw bytes, not JSON text"),
            std::string::npos)
      << log;
}

TEST(RoleTurnEvents, AFailedEmitIsLoggedWithTheProjectAndTheTurnGoesOn) {
  AttachedSink attached;
  // A project id that is no UTF-8 makes the payload something other than
  // JSON, which the emitter refuses.
  RoleTurnEventForwarder broken("proj-\xff", RoleId::coder(), nullptr);
  // A null session cell is allowed and gives a null sessionId.
  RoleTurnEventForwarder sound("proj-3", RoleId::coder(), nullptr);
  std::string log = logged_while([&] {
    broken.send(std::string(kLiveness));
    sound.send(std::string(kLiveness));
  });
  auto events = attached.sink->snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      events[0].second,
      R"({"projectId":"proj-3","roleId":"coder","sessionId":null,"event":{"type":"liveness","data":{"elapsedSeconds":5}}})");
  // The start and the error of the log entry are searched for separately, which leaves open how
  // the invalid project id between them is written.
  EXPECT_NE(log.find("start_role_turn: emit quillbark://role-turn-event failed project_id="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("error=The event quillbark://role-turn-event was not sent"), std::string::npos)
      << log;
}

TEST(RoleTurnEvents, KeepEachProducersOrderByteForByteUnderConcurrentTurns) {
  AttachedSink attached;
  // The counts give 8 times 125, so 1000 events. kTasks must stay at 10 or below, because the
  // check reads the task number as one digit.
  constexpr int kTasks = 8;
  constexpr int kPerTask = 125;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([t] {
      auto session = std::make_shared<SessionIdCell>();
      // Filled before the first send, so every event of this task carries its session id.
      session->fill("sess-" + std::to_string(t));
      RoleTurnEventForwarder forwarder("proj-" + std::to_string(t), RoleId::tester(), session);
      for (int i = 0; i < kPerTask; ++i) {
        // The nullopt member leaves no trace in the expected JSON. The heartbeat flag is true for
        // even i, so neighbouring events differ in more than their number.
        forwarder.send(
            agent_event_to_json(ToolProgress{"tool-" + std::to_string(t), "Bash", std::nullopt,
                                             static_cast<std::uint64_t>(i), i % 2 == 0}));
      }
    });
  }
  for (auto& task : tasks) task.join();

  auto events = attached.sink->snapshot();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kTasks * kPerTask));
  std::vector<int> next(kTasks, 0);
  for (const auto& [name, payload] : events) {
    ASSERT_EQ(name, "quillbark://role-turn-event");
    // The producer is named by its project.
    int t = payload[std::string_view(R"({"projectId":"proj-)").size()] - '0';
    // Guards the index into next; a payload with another prefix would otherwise index out of
    // range.
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kTasks);
    // Events of different tasks may mix, so each task has its own counter. The third event seen
    // from task 5 must hold elapsedSeconds 2 and heartbeat true.
    int i = next[t]++;
    std::string expected =
        R"({"projectId":"proj-)" + std::to_string(t) + R"(","roleId":"tester","sessionId":"sess-)" +
        std::to_string(t) + R"(","event":{"type":"toolProgress","data":{"toolUseId":"tool-)" +
        std::to_string(t) + R"(","toolName":"Bash","elapsedSeconds":)" + std::to_string(i) +
        R"(,"heartbeat":)" + (i % 2 == 0 ? "true" : "false") + "}}}";
    ASSERT_EQ(payload, expected);
  }
  for (int t = 0; t < kTasks; ++t) EXPECT_EQ(next[t], kPerTask);
}

}  // namespace
}  // namespace qb::events
