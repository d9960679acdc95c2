// The project tile: bodies from a turn's newest events (a recorded Claude
// Code session and the edge cases), the once-a-second rule for running
// bodies on a fake clock, the pump of held bodies and the event's payload.

#include "agents/status/project_status.h"

#include "agents/status/session_status_feed.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/recording_event_sink.h"
#include "util/rt/runtime.h"

namespace qb::agents {
namespace {

using namespace std::chrono_literals;
using events::AgentEvent;

// Returns the events in file order. A line that cannot be read is reported and left out, which
// shifts every later event, so callers must check the count before they address events by line
// number.
std::vector<AgentEvent> recorded_session() {
  std::ifstream in(std::string(QB_SOURCE_DIR) + "/frontend/src/chat/fixtures/claude-session.jsonl");
  std::vector<AgentEvent> out;
  for (std::string line; std::getline(in, line);) {
    auto event = events::deserialize_agent_event(line);
    EXPECT_TRUE(event) << line;
    if (event) out.push_back(std::move(*event));
  }
  return out;
}

// Derives the activity flag from the same events the body is built from, so a case is described by
// its events alone.
std::string body_of(std::span<const AgentEvent> recent) {
  return tile_body_json(build_tile_body(recent, {.activity = last_event_shows_activity(recent)}));
}

AgentEvent text(std::string t) {
  return events::AssistantDelta{std::move(t), std::nullopt};
}
// Braced initialisers are evaluated left to right, so the id copies name before the next field
// moves it away. Swapping the two would build the id from a moved-from string.
AgentEvent tool(std::string name) {
  return events::ToolUseStart{"t-" + name, std::move(name), boost::json::object{}, std::nullopt};
}
// A default result counts as a normal end of turn, which the cases below expect to give "done".
// The interrupted result has to be spelled out.
AgentEvent result() {
  return events::ResultEvent{};
}

TEST(TileBody, FollowsARecordedClaudeSession) {
  const auto session = recorded_session();
  // Stops the test on a missing or partly read recording. The spans taken below would otherwise
  // reach past the end.
  ASSERT_EQ(session.size(), 24u);
  // The body after each event of the recording, by the event's line number.
  struct Step {
    // Counted from 1, so it is also the number of events seen so far.
    std::size_t line;
    std::string body;
  };
  const Step steps[] = {
      {1,
       R"({"toStatus":"idle","body":{"suggestions":["Continue?","What did you build?","Show me the diff"]}})"},
      {2,
       R"({"toStatus":"running","body":{"timeline":[{"kind":"thinking","text":"Hi! I'm Claude, ready to help you build your game."}]}})"},
      {3,
       R"({"toStatus":"done","body":{"summary":"Hi! I'm Claude, ready to help you build your game.","next_cta":"Open Workspace"}})"},
      {5,
       R"({"toStatus":"running","body":{"timeline":[{"kind":"thinking","text":"Hi! I'm Claude, ready to help you build your game."},{"kind":"tool","text":"Running Write"}]}})"},
      {9,
       R"({"toStatus":"done","body":{"summary":"I made greeting.txt with a welcome line.","next_cta":"Open Workspace"}})"},
      {13,
       R"({"toStatus":"awaiting","body":{"question":{"text":"Keep it as it is.","options":[]}}})"},
      {15,
       R"({"toStatus":"done","body":{"summary":"Understood, I left the greeting as it is.","next_cta":"Open Workspace"}})"},
      {24,
       R"({"toStatus":"idle","body":{"suggestions":["Continue?","What did you build?","Show me the diff"]}})"},
  };
  for (const auto& step : steps) {
    const std::size_t end = step.line;
    const std::size_t begin = end > 20 ? end - 20 : 0;
    EXPECT_EQ(body_of(std::span(session).subspan(begin, end - begin)), step.body) << step.line;
  }
  // The permission prompt of line 6 waits on the user with the tool's input.
  const auto at_prompt = std::span(session).first(6);
  // Just the start is compared, which leaves the rest of the question and its options open.
  const std::string prompt = body_of(at_prompt);
  EXPECT_TRUE(prompt.starts_with(R"({"toStatus":"awaiting","body":{"question":{"text":")"))
      << prompt;
}

TEST(TileBody, EdgeCases) {
  // No description is set, so the question falls back to "Run this tool?" followed by the input as
  // JSON.
  events::PermissionRequest ask;
  ask.tool = "Bash";
  ask.input = boost::json::object{{"command", "ls"}};
  // The second field marks whether the agent can recover. With true the tile goes back to idle and
  // its suggestions, with false it is paused and shows the message as the reason.
  events::ErrorEvent recoverable{"slow down", true, std::nullopt};
  events::ErrorEvent fatal{"model gone", false, std::nullopt};
  // The two sides of the limit for a timeline text: 80 characters stay whole, while 81 become 77
  // and "...", which is 80 again. The summary of a finished turn is allowed 120, so 121 characters
  // become 117 and the dots.
  const std::string m80(80, 'm');
  const std::string m81(81, 'm');
  struct Case {
    std::string name;
    // Oldest first, as the agent sent them.
    std::vector<AgentEvent> events;
    std::string body;
  };
  // A timeline keeps its last four entries. In the card report case three tools, one line of prose
  // and three reports make seven, so the tools drop out. A report is recognised in the middle of a
  // line or straight after streamed text, and the full stop after "done" is not part of its
  // status. A tool named like a report adds no entry.
  const Case cases[] = {
      {"permission without description",
       {text("x"), ask},
       R"({"toStatus":"awaiting","body":{"question":{"text":"Run this tool? {\"command\":\"ls\"}","options":[]}}})"},
      {"trailing question stays running",
       {text("Shall I go on?")},
       R"({"toStatus":"running","body":{"timeline":[{"kind":"thinking","text":"Shall I go on?"}]}})"},
      {"80 characters whole",
       {text(m80)},
       R"({"toStatus":"running","body":{"timeline":[{"kind":"thinking","text":")" + m80 +
           R"("}]}})"},
      {"81 characters cut",
       {text(m81)},
       R"({"toStatus":"running","body":{"timeline":[{"kind":"thinking","text":")" +
           std::string(77, 'm') + R"(..."}]}})"},
      {"six tool calls show the last four",
       {tool("a"), tool("b"), tool("c"), tool("d"), tool("e"), tool("f")},
       R"({"toStatus":"running","body":{"timeline":[{"kind":"tool","text":"Running c"},{"kind":"tool","text":"Running d"},{"kind":"tool","text":"Running e"},{"kind":"tool","text":"Running f"}]}})"},
      {"three card reports and prose",
       {tool("a"), tool("b"), tool("c"),
        text("Working.\nquillbark_task: C-1 done quillbark_task: C-2 doing\nquillbark_task: C-3 "
             "done.")},
       R"({"toStatus":"running","body":{"timeline":[{"kind":"thinking","text":"Working."},{"kind":"task","cardId":"C-1","status":"done"},{"kind":"task","cardId":"C-2","status":"doing"},{"kind":"task","cardId":"C-3","status":"done"}]}})"},
      {"marker tool skipped, streamed reasoning joined as it came",
       {events::Reasoning{"think", std::nullopt, std::nullopt},
        events::Reasoning{"ing it over", std::nullopt, std::nullopt}, tool("quillbark_task: x")},
       R"({"toStatus":"running","body":{"timeline":[{"kind":"reason","text":"thinking it over"}]}})"},
      {"a streamed marker starts its own line",
       {text("Writing the ti"), text("tle screen"), text("quillbark_task: C-1 done")},
       R"({"toStatus":"running","body":{"timeline":[{"kind":"thinking","text":"Writing the title screen"},{"kind":"task","cardId":"C-1","status":"done"}]}})"},
      {"reasoning",
       {events::Reasoning{"think", std::nullopt, std::nullopt}},
       R"({"toStatus":"running","body":{"timeline":[{"kind":"reason","text":"think"}]}})"},
      {"recoverable error",
       {text("x"), recoverable},
       R"({"toStatus":"idle","body":{"suggestions":["Continue?","What did you build?","Show me the diff"]}})"},
      {"final error",
       {text("x"), fatal},
       R"({"toStatus":"paused","body":{"reason":"model gone"}})"},
      {"long last message",
       {text(std::string(121, 'z')), result()},
       R"({"toStatus":"done","body":{"summary":")" + std::string(117, 'z') +
           R"(...","next_cta":"Open Workspace"}})"},
      {"no message before the result",
       {tool("Write"), result()},
       R"({"toStatus":"done","body":{"summary":"Done.","next_cta":"Open Workspace"}})"},
      {"an interrupted result",
       {text("x"), events::ResultEvent{events::ResultSubtype::with_outcome(
                                           events::ResultSubtype::Kind::Interrupted, {}),
                                       0,
                                       0,
                                       0,
                                       0,
                                       {},
                                       {},
                                       {},
                                       {},
                                       {}}},
       R"({"toStatus":"idle","body":{"suggestions":["Continue?","What did you build?","Show me the diff"]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_of(c.events), c.body) << c.name;
}

// The answer options an awaiting tile offers, read from the question.
TEST(QuestionFromText, OptionsFromHintsNumberedLinesOrChoices) {
  // options is empty when the text offers no clear choice, and the question is then shown without
  // buttons to pick from.
  struct Case {
    std::string text;
    std::vector<std::string> options;
  };
  // Too long to serve as an option, and one unusable side discards the other as well.
  const std::string long_choice(80, 'x');
  // A y/n hint works in either case. A numbered list needs at least two items and must start at 1,
  // so "10." and "11." offer nothing. Around a single "or" each side becomes an option, the left
  // one cut at its last comma: "red, green or blue" gives green and blue. Three uses of "or" give
  // none. Text after the question mark is ignored.
  const Case cases[] = {
      {"Overwrite the save file (Y/N)", {"Yes", "No"}},
      {"Keep going? y/n", {"Yes", "No"}},
      {"Which engine?\n1. Phaser\n  2) Godot", {"Phaser", "Godot"}},
      {"Which engine?\n1. Phaser", {}},
      {"Which level?\n10. Caves\n11. Peaks", {}},
      {"Do you want a platformer or a puzzle game?", {"Do you want a platformer", "a puzzle game"}},
      {"Should the hero be red, green or blue?", {"green", "blue"}},
      {"Use a, b or c or d or e?", {}},
      {"Pick " + long_choice + " or the short one?", {}},
      {"Ready or not? Tell me.", {"Ready", "not"}},
      {"Keep it as it is.", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(question_from_text(c.text).options, c.options) << c.text;
  // Blanks and line breaks around the question are trimmed off.
  EXPECT_EQ(question_from_text("  Which one?\n").text, "Which one?");
}

// Shared by pointer with the board's clock function, so a test moves the board's time by changing
// at.
struct FakeClock {
  // Starts far from the zero time point, so a zero stamp would read as long past and not as just
  // now.
  std::chrono::steady_clock::time_point at{std::chrono::hours(100)};
};

TileBodyData running() {
  return {RunningBody{}};
}
// One thinking entry is enough to tell bodies apart. The last two fields stay empty because they
// do not apply to plain text.
TileBodyData running_with(std::string t) {
  return {RunningBody{{{TimelineEntry::Kind::Thinking, std::move(t), {}, {}}}}};
}

TEST(ProjectStatusBoard, RunningBodiesAreSentAtMostOnceASecond) {
  rt::Runtime runtime{1};
  auto clock = std::make_shared<FakeClock>();
  auto board = std::make_shared<ProjectStatusBoard>([clock] { return clock->at; });
  // Gives back the body when it is to be sent now and nothing when it was held.
  auto set = [&](TileBodyData body) {
    return rt::block_on(set_project_status(board, "p1", std::move(body)));
  };
  EXPECT_TRUE(set(running_with("first")));
  clock->at += 300ms;
  EXPECT_FALSE(set(running_with("held")));
  EXPECT_TRUE(board->records.at("p1").pending);
  // The second is counted from the last send, not from the last attempt: 300ms and 900ms make
  // 1200ms since "first", so "third" goes out although "held" came just 900ms ago.
  clock->at += 900ms;
  auto third = set(running_with("third"));
  ASSERT_TRUE(third);
  EXPECT_EQ(tile_body_json(*third), tile_body_json(running_with("third")));
  // Sending a newer body also drops the held one. Left in place, the pump would later put the
  // outdated "held" back on the tile.
  EXPECT_FALSE(board->records.at("p1").pending);
  EXPECT_TRUE(rt::block_on(take_held_project_statuses(board)).empty());

  // Bodies that are not running are neither limited nor compared with the last one, so the same
  // idle body goes out twice in the same instant.
  EXPECT_TRUE(set(idle_tile_body()));
  EXPECT_TRUE(set(idle_tile_body()));
  clock->at += 10ms;
  // Only 10ms have passed, but going from idle to running is a change of status and is not held
  // back.
  EXPECT_TRUE(set(running()));
  // Each project has its own record, so the body just sent for p1 does not delay p2.
  EXPECT_TRUE(rt::block_on(set_project_status(board, "p2", running())));
}

TEST(ProjectStatusBoard, ThePumpSendsTheNewestHeldBodyOnce) {
  rt::Runtime runtime{1};
  auto clock = std::make_shared<FakeClock>();
  auto board = std::make_shared<ProjectStatusBoard>([clock] { return clock->at; });
  // All three arrive in the same instant: "a" is sent, "b" is held and "c" takes its place, so a
  // project has one held body at most.
  ASSERT_TRUE(rt::block_on(set_project_status(board, "p1", running_with("a"))));
  ASSERT_FALSE(rt::block_on(set_project_status(board, "p1", running_with("b"))));
  ASSERT_FALSE(rt::block_on(set_project_status(board, "p1", running_with("c"))));
  // Not before a whole second since the last send.
  clock->at += 999ms;
  EXPECT_TRUE(rt::block_on(take_held_project_statuses(board)).empty());
  clock->at += 1ms;
  // Exactly 1000ms after the send of "a" the held body is due, so the limit itself counts as
  // passed.
  auto held = rt::block_on(take_held_project_statuses(board));
  ASSERT_EQ(held.size(), 1u);
  auto sink = std::make_shared<test::RecordingEventSink>();
  events::attach_sink(sink);
  // Taking a held body does not announce it. The caller has to emit the event for each one it
  // receives.
  emit_project_status_changed(held[0]);
  events::detach_sink(sink.get());
  ASSERT_EQ(sink->snapshot().size(), 1u);
  EXPECT_EQ(sink->snapshot()[0].first, "quillbark://project-status-changed");
  // Both statuses are "running", since a held body updates the tile without changing its status.
  EXPECT_EQ(
      sink->snapshot()[0].second,
      R"({"projectId":"p1","fromStatus":"running","toStatus":"running","body":{"toStatus":"running","body":{"timeline":[{"kind":"thinking","text":"c"}]}}})");
  EXPECT_TRUE(rt::block_on(take_held_project_statuses(board)).empty());
  // The pump stamped the send: a running body right after it is held again.
  EXPECT_FALSE(rt::block_on(set_project_status(board, "p1", running_with("d"))));
  // A change of status goes out at once and leaves the pump nothing to send.
  EXPECT_TRUE(rt::block_on(set_project_status(board, "p1", idle_tile_body())));
  // Two seconds are more than enough for "d" to fall due, so an empty answer shows it was
  // discarded and not merely early.
  clock->at += 2s;
  EXPECT_TRUE(rt::block_on(take_held_project_statuses(board)).empty());
}

// A project's second chat starts from the status its first one left on the tile.
TEST(SessionStatusFeed, FromStatusIsTheProjectsLastSentStatus) {
  rt::Runtime runtime{1};
  // Runs on the real clock. That is harmless here because every step changes the status and so
  // never meets the one-second rule.
  auto board = std::make_shared<ProjectStatusBoard>();
  auto feeds = std::make_shared<SessionStatusFeeds>();
  auto sink = std::make_shared<test::RecordingEventSink>();
  events::attach_sink(sink);
  // Blocks until the event has been handled, which keeps the recorded order equal to the order of
  // the calls.
  auto feed = [&](std::string session, AgentEvent event) {
    rt::block_on(feed_session_status(board, feeds, std::move(session), "p1", std::move(event)));
  };
  feed("s1", text("Greeting written."));
  feed("s1", result());
  // Drops what was kept for the session s1. The project's last status lives on the board and
  // survives, which is why s2 starts from "done".
  forget_session_status(*feeds, "s1");
  feed("s2", text("Next one."));
  events::detach_sink(sink.get());
  std::vector<std::string> moves;
  // Cuts each payload before its body, so just the project and the two statuses are compared. The
  // cut also removes the closing brace, hence the unfinished JSON in expected.
  for (const auto& [name, payload] : sink->snapshot())
    moves.push_back(payload.substr(0, payload.find(R"(,"body")")));
  // A project that has sent nothing yet counts as idle, which gives the first move its fromStatus.
  const std::vector<std::string> expected = {
      R"({"projectId":"p1","fromStatus":"idle","toStatus":"running")",
      R"({"projectId":"p1","fromStatus":"running","toStatus":"done")",
      R"({"projectId":"p1","fromStatus":"done","toStatus":"running")"};
  EXPECT_EQ(moves, expected);
}

}  // namespace
}  // namespace qb::agents
