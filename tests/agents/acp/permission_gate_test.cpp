// The ACP permission gate: parking, the host's decisions, the window, the
// release at teardown, refusals; every request answered exactly once.

#include "agents/acp/permission_gate.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "agents/event_pipe.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "util/rt/notify.h"
#include "util/rt/runtime.h"
#include "util/rt/task_group.h"
#include "util/rt/test_util.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents::acp {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using rt::Task;

// The id differs from the kind, for example "opt-allow_once" for "allow_once", so a test can tell
// that the id was returned. The order of the kinds is kept, as some cases depend on it.
bj::array options_of(std::initializer_list<const char*> kinds) {
  bj::array options;
  for (const char* kind : kinds)
    options.push_back(bj::object{{"optionId", std::string("opt-") + kind}, {"kind", kind}});
  return options;
}

TEST(AcpPermissionGate, ChoosesTheOptionThatExpressesTheDecision) {
  struct Case {
    // The list doesn't own its elements. They live as long as `cases` because the array is
    // brace-initialised in place; a `Case` copied to somewhere that lives longer would dangle.
    std::initializer_list<const char*> kinds;
    PermissionWake wake;
    std::optional<std::string> option;
    std::string disposition;
  };
  // A decision may be narrowed but never widened: allowing once doesn't settle for `allow_always`,
  // while allowing always accepts `allow_once`. A denial takes `reject_once` even when
  // `reject_always` is listed before it, and falls back to the latter. An elapsed window chooses
  // as a denial does, under its own disposition. A release or a closed channel picks no option,
  // even though fitting ones are offered.
  const Case cases[] = {
      {{"allow_once", "reject_once"}, PermissionWake::AllowOnce, "opt-allow_once", "host-decided"},
      {{"allow_always", "reject_once"},
       PermissionWake::AllowOnce,
       std::nullopt,
       "host-decided-inexpressible"},
      {{"allow_once", "reject_always"},
       PermissionWake::AllowAlways,
       "opt-allow_once",
       "host-decided"},
      {{"allow_once", "allow_always"},
       PermissionWake::AllowAlways,
       "opt-allow_always",
       "host-decided"},
      {{"allow_once", "reject_always", "reject_once"},
       PermissionWake::Deny,
       "opt-reject_once",
       "host-decided-deny"},
      {{"allow_once", "reject_always"},
       PermissionWake::Deny,
       "opt-reject_always",
       "host-decided-deny"},
      {{"allow_once"}, PermissionWake::Deny, std::nullopt, "host-decided-inexpressible"},
      {{"allow_once", "reject_once"},
       PermissionWake::WindowElapsed,
       "opt-reject_once",
       "window-elapsed"},
      {{"allow_once"}, PermissionWake::WindowElapsed, std::nullopt, "window-elapsed-inexpressible"},
      {{"allow_once", "reject_once"}, PermissionWake::Release, std::nullopt, "released"},
      {{"allow_once", "reject_once"}, PermissionWake::ChannelClosed, std::nullopt, "released"},
  };
  // There is no trace in this loop, so the disposition is printed to help find the failing case.
  for (const auto& c : cases) {
    auto choice = choose_permission_option(options_of(c.kinds), c.wake);
    EXPECT_EQ(choice.option_id, c.option) << c.disposition;
    EXPECT_EQ(choice.disposition, c.disposition);
  }
  // An option whose id is not a text is passed over.
  bj::array odd{bj::object{{"optionId", 7}, {"kind", "allow_once"}},
                bj::object{{"optionId", "ok"}, {"kind", "allow_once"}}};
  EXPECT_EQ(choose_permission_option(odd, PermissionWake::AllowOnce).option_id, "ok");
}

TEST(AcpPermissionGate, WindowComesFromTheEnvironmentWithinFiveMinutes) {
  // Five minutes is both the default and the upper limit, so 600000 is cut to the same 300000 that
  // an unset variable gives.
  EXPECT_EQ(acp_permission_window_from(std::nullopt), 300000ms);
  EXPECT_EQ(acp_permission_window_from(" 2500 "), 2500ms);
  // Zero is a valid window and not a sign for the default.
  EXPECT_EQ(acp_permission_window_from("0"), 0ms);
  EXPECT_EQ(acp_permission_window_from("600000"), 300000ms);
  EXPECT_EQ(acp_permission_window_from("soon"), 300000ms);
  // A negative number is treated like a text that is no number: it gives the default, not zero.
  EXPECT_EQ(acp_permission_window_from("-5"), 300000ms);
}

TEST(AcpPermissionGate, ToolKindReadingNamesTheSynthesizedTool) {
  struct Case {
    const char* kind_json;  // null: absent
    const char* reading;
    const char* tool;
  };
  // Three outcomes are kept apart: a kind that names a tool, a kind that is there but says nothing
  // useful ("other", or the number 3), and no kind at all. The last two get different tool names,
  // so the host can tell them apart.
  const Case cases[] = {{R"("execute")", "resolved", "acp__tool_kind_execute"},
                        {R"("switch_mode")", "resolved", "acp__tool_kind_switch_mode"},
                        {R"("other")", "unresolved-ambiguous", "acp__tool_kind_unreadable"},
                        {"3", "unresolved-ambiguous", "acp__tool_kind_unreadable"},
                        {nullptr, "unresolved-absent", "acp__tool_kind_absent"}};
  for (const auto& c : cases) {
    // The value is declared outside the call because the reading takes a pointer to it. An absent
    // kind is passed as a null pointer, not as a JSON null.
    bj::value kind = c.kind_json ? bj::parse(c.kind_json) : bj::value();
    auto reading = acp_tool_kind_reading(c.kind_json ? &kind : nullptr);
    EXPECT_EQ(reading.reading, c.reading);
    EXPECT_EQ(synthesized_acp_tool_name(reading), c.tool);
  }
}

// Drives the gate from both sides: `ask` plays the agent and waits for its answer, while the test
// reads the routed request from the event pipe and settles it through `deliver`. The two meet only
// in `state_` and the session id, so both must be the same on each side.
class GateTest : public ::testing::Test {
 public:
  GateTest() {
    auto pipe = agent_event_pipe(rt_.executor());
    sink_ = pipe->sink;
    reader_.emplace(event_pipe_line_reader(std::move(pipe->reader)));
  }

  // There is no title and no raw input, and the locations are empty. The flags and the count of 0
  // expected in the routed event come from this.
  bj::value request(const char* kind, std::initializer_list<const char*> option_kinds) {
    bj::object call{{"toolCallId", "call_1"}, {"kind", kind}, {"locations", bj::array{}}};
    return bj::object{
        {"sessionId", "s"}, {"toolCall", call}, {"options", options_of(option_kinds)}};
  }

  // An empty window leaves the length to the gate; a test that wants the window to run out passes
  // a short one.
  Task<bj::value> ask(bj::value params, std::optional<std::chrono::milliseconds> window = {}) {
    auto gate = handle_acp_permission_request(std::move(params), "copilot-acp", session_,
                                              AgentId::Copilot, sink_, state_, window);
    co_return co_await std::move(gate);
  }

  // The next permission request on the pipe.
  Task<events::PermissionRequest> next_request() {
    // Events of other kinds are passed over. The end of the pipe throws, so a request that was
    // never routed fails the test once the sink is gone.
    for (;;) {
      auto line = co_await reader_->next();
      if (!line) throw std::runtime_error("pipe ended");
      auto event = events::deserialize_agent_event(*line);
      if (auto* request = std::get_if<events::PermissionRequest>(&*event)) co_return *request;
    }
  }

  // Asks, then lets `host` act on the routed request; the agent's answer.
  Task<bj::value> ask_and_decide(bj::value params,
                                 std::function<Task<void>(events::PermissionRequest)> host) {
    // The two must run together: asking ends only when the decision arrives, so awaiting it first
    // would wait for the whole window. The deciding side returns nothing, so `&&` gives the
    // agent's answer alone.
    auto asking = ask(std::move(params));
    auto deciding = decide(this, std::move(host));
    co_return co_await (std::move(asking) && std::move(deciding));
  }
  static Task<void> decide(GateTest* self,
                           std::function<Task<void>(events::PermissionRequest)> host) {
    auto request = co_await self->next_request();
    // The host may be a coroutine lambda, whose captures live in the function object and not in
    // the coroutine's frame. `host` is a parameter of this coroutine and so stays alive until
    // `act` is done.
    auto act = host(std::move(request));
    co_await std::move(act);
  }

  // The last argument is an empty lookup of Claude inputs. A decision that matches no parked
  // request therefore has nowhere to go and comes back as `NotDelivered`.
  Task<void> deliver(SettledPermission settled, Delivery expected) {
    auto op = deliver_settled_permission(state_, session_, std::move(settled), {});
    auto delivered = co_await std::move(op);
    EXPECT_TRUE(delivered && *delivered == expected);
  }

  // Declared first so that it is destroyed last, after the fixture's own sink and reader, which
  // were made on its executor.
  rt::Runtime rt_{4};
  std::string session_ = "sess-gate";
  std::shared_ptr<AgentState> state_ = std::make_shared<AgentState>();
  std::shared_ptr<AgentEventSink> sink_;
  std::optional<process::LineReader> reader_;
};

TEST_F(GateTest, RoutedRequestCarriesItsReadingAndTheHostDecides) {
  events::PermissionRequest seen;
  auto self_deliver = [this](SettledPermission settled, Delivery expected) {
    return deliver(std::move(settled), expected);
  };
  auto answer = rt::test::run_within(
      rt_,
      ask_and_decide(
          request("other", {"allow_once", "reject_once"}),
          [&](events::PermissionRequest r) -> Task<void> {
            seen = r;
            // The request must be parked before its event is written. Otherwise a host that
            // answers at once would find nothing to settle.
            EXPECT_EQ(state_->parked.size(), 1u);
            auto op = self_deliver(SettledAllow{r.request_id, r.tool_use_id}, Delivery::Delivered);
            co_await std::move(op);
          }));
  EXPECT_EQ(bj::serialize(answer),
            R"({"outcome":{"outcome":"selected","optionId":"opt-allow_once"}})");
  EXPECT_TRUE(seen.id.starts_with("acp-perm-"));
  // Nine characters for the prefix checked above, and 36 after it.
  EXPECT_EQ(seen.id.size(), 9u + 36u);
  // All three ids are the same text, so a decision can be matched by the request id or by the tool
  // use id.
  EXPECT_EQ(seen.request_id, seen.id);
  EXPECT_EQ(seen.tool_use_id, seen.id);
  EXPECT_EQ(seen.tool, "acp__tool_kind_unreadable");
  EXPECT_EQ(seen.kind, events::PermissionKind::AskUser);
  EXPECT_EQ(seen.agent_id, AgentId::Copilot);
  EXPECT_EQ(
      bj::serialize(seen.input),
      // Free JSON travels with its keys sorted.
      R"({"acpToolKindResolved":false,"acpToolReading":"unresolved-ambiguous","hasRawInput":false,"hasTitle":false,"locationCount":0,"optionKinds":["allow_once","reject_once"]})");
  // Settling takes the entry out, so a second decision for the same id would find nothing.
  EXPECT_TRUE(state_->parked.empty());

  // The same fixture is used again, which shows that one settled request doesn't hinder the next.
  // The reason "no" stays with the host: the agent's answer holds only the chosen option.
  answer = rt::test::run_within(
      rt_, ask_and_decide(request("edit", {"allow_once", "reject_once"}),
                          [&](events::PermissionRequest r) -> Task<void> {
                            auto op = self_deliver(SettledDeny{r.request_id, r.tool_use_id, "no"},
                                                   Delivery::Delivered);
                            co_await std::move(op);
                          }));
  EXPECT_EQ(bj::serialize(answer),
            R"({"outcome":{"outcome":"selected","optionId":"opt-reject_once"}})");
}

TEST_F(GateTest, ElapsedWindowRejectsAndALateDecisionFindsNothing) {
  qb::test::LogCapture log;
  std::string id;
  // The fixture and the id are passed as parameters and not captured, so the coroutine's frame
  // holds them and doesn't depend on the lambda object.
  auto answer = rt::test::run_within(rt_, [](GateTest* self, std::string* id) -> Task<bj::value> {
    auto asking = self->ask(self->request("execute", {"allow_once", "reject_once"}), 50ms);
    auto watching = self->next_request();
    // The event is read although nobody decides, to learn the id for the late decision. The answer
    // comes when the 50 ms are over.
    auto both = co_await (std::move(asking) && std::move(watching));
    *id = std::get<1>(both).tool_use_id;
    co_return std::move(std::get<0>(both));
  }(this, &id));
  EXPECT_EQ(bj::serialize(answer),
            R"({"outcome":{"outcome":"selected","optionId":"opt-reject_once"}})");
  EXPECT_TRUE(state_->parked.empty());
  // The entry left with the window, so the agent can't get a second answer after its rejection.
  rt::test::run_within(rt_, deliver(SettledAllow{id, id}, Delivery::NotDelivered));
  const auto text = log.text();
  EXPECT_NE(text.find("no decision reached this ACP permission within the window"),
            std::string::npos);
  EXPECT_NE(text.find("disposition=window-elapsed"), std::string::npos) << text;
}

TEST_F(GateTest, TeardownReleasesEveryParkedRequestOfTheSession) {
  qb::test::LogCapture log;
  // Lives outside the coroutine so that the mark outlasts the run and the counts can be checked
  // while it is held.
  std::optional<TeardownMark> held;
  auto answers = rt::test::run_within(
      rt_, [](GateTest* self, std::optional<TeardownMark>* held) -> Task<std::vector<bj::value>> {
        auto first = self->ask(self->request("edit", {"allow_once", "reject_once"}));
        auto second = self->ask(self->request("read", {"allow_once", "reject_once"}));
        auto release = [](GateTest* self, std::optional<TeardownMark>* held) -> Task<void> {
          // Each event is written after its request is parked, so once both have been read, the
          // release is sure to find both.
          co_await self->next_request();
          co_await self->next_request();
          auto mark = release_parked_acp_permissions(*self->state_, self->session_);
          EXPECT_EQ(mark.session_id(), self->session_);
          held->emplace(std::move(mark));
        }(self, held);
        // Detached, so the run can end as soon as both answers are in, while this task may still
        // be storing the mark.
        rt::spawn_detached("teardown", std::move(release));
        auto all = co_await (std::move(first) && std::move(second));
        co_return std::vector<bj::value>{std::get<0>(all), std::get<1>(all)};
      }(this, &held));
  for (const auto& answer : answers)
    EXPECT_EQ(bj::serialize(answer), R"({"outcome":{"outcome":"cancelled"}})");
  // The teardown counts and logs after the requests hear their release: its
  // task is waited for.
  ASSERT_TRUE(qb::test::eventually([&] { return rt_.tasks().running() == 0; }));
  EXPECT_EQ(state_->teardowns->by_session.at(session_), 1u);
  // A teardown with nothing parked still counts, without the release line;
  // each count lasts as long as its mark.
  {
    auto second = release_parked_acp_permissions(*state_, session_);
    // The marks add up: the first is still in `held`, this one makes 2, and leaving the block
    // brings the count back to 1.
    EXPECT_EQ(state_->teardowns->by_session.at(session_), 2u);
  }
  EXPECT_EQ(state_->teardowns->by_session.at(session_), 1u);
  held.reset();
  // The last mark removes the session's entry and doesn't leave a zero, so the map doesn't grow
  // with ended sessions.
  EXPECT_FALSE(state_->teardowns->by_session.contains(session_));
  const auto text = log.text();
  // Two teardowns but one line, since the second released nothing. The dispositions are logged per
  // request, hence two of them.
  EXPECT_EQ(qb::test::LogCapture::count(text, "entering teardown released ACP permission(s)"), 1u);
  EXPECT_NE(text.find("released=2"), std::string::npos);
  EXPECT_EQ(qb::test::LogCapture::count(text, "disposition=released"), 2u);
}

TEST_F(GateTest, WithoutHostOrSinkTheRequestIsRefusedAtOnce) {
  // The null state stands for a missing host: there is nowhere to park, so the answer can't wait
  // for the window.
  auto no_host = rt::test::run_within(
      rt_, handle_acp_permission_request(request("edit", {"allow_once"}), "gemini-acp", session_,
                                         AgentId::Gemini, sink_, nullptr));
  EXPECT_EQ(bj::serialize(no_host), R"({"outcome":{"outcome":"cancelled"}})");

  // With the sink closed the event can't reach a host. The gate must then answer at once and take
  // back whatever it parked, or the entry would stay for good.
  rt::test::run_within(rt_, sink_->close());
  auto closed = rt::test::run_within(rt_, ask(request("edit", {"allow_once"})));
  EXPECT_EQ(bj::serialize(closed), R"({"outcome":{"outcome":"cancelled"}})");
  EXPECT_TRUE(state_->parked.empty());
}

// Many requests at once, decided from many tasks while teardown sweeps: each
// is answered exactly once and nothing stays parked.
TEST_F(GateTest, HundredConcurrentRequestsAreEachAnsweredOnce) {
  constexpr int kRequests = 100;
  std::atomic<int> answered{0};
  std::atomic<int> delivered{0};
  auto all_answered = std::make_shared<rt::AsyncEvent>();
  auto asker = [](GateTest* self, std::atomic<int>* answered,
                  std::shared_ptr<rt::AsyncEvent> done) -> Task<void> {
    auto op = self->ask(self->request("edit", {"allow_once", "reject_once"}));
    auto answer = co_await std::move(op);
    EXPECT_TRUE(answer.is_object());
    // `fetch_add` returns the value before the addition, so exactly one asker, the one that sees
    // 99, sets the event.
    if (answered->fetch_add(1) + 1 == kRequests) done->set();
  };
  auto decider = [](GateTest* self, std::atomic<int>* delivered) -> Task<void> {
    // One task does all the reading, because the fixture has a single line reader; only the
    // decisions are spread over tasks.
    for (int i = 0; i < kRequests; ++i) {
      auto next = self->next_request();
      auto request = co_await std::move(next);
      // The lambda object ends with this pass of the loop while its task may still be running. It
      // captures nothing, and its parameters are kept in the coroutine's frame; a capture here
      // would dangle.
      auto decide = [](GateTest* self, std::atomic<int>* delivered, events::PermissionRequest r,
                       int i) -> Task<void> {
        SettledPermission settled = SettledAllow{r.request_id, r.tool_use_id};
        // Even indexes allow and odd ones deny, 50 of each, so both kinds of decision compete for
        // the parked map.
        if (i % 2 == 1) settled = SettledDeny{r.request_id, r.tool_use_id, "no"};
        auto op = deliver_settled_permission(self->state_, self->session_, settled, {});
        auto result = co_await std::move(op);
        if (result && *result == Delivery::Delivered) delivered->fetch_add(1);
      };
      rt::spawn_detached("decide", decide(self, delivered, std::move(request), i));
    }
  };
  auto run = [](GateTest* self, std::atomic<int>* answered, std::atomic<int>* delivered,
                std::shared_ptr<rt::AsyncEvent> done, decltype(asker) asker,
                decltype(decider) decider) -> Task<void> {
    for (int i = 0; i < kRequests; ++i) rt::spawn_detached("ask", asker(self, answered, done));
    auto deciding = decider(self, delivered);
    co_await std::move(deciding);
    // The decider returns once it has spawned the last decision, not once that has taken effect,
    // so the answers are waited for separately.
    co_await done->wait();
  };
  rt::test::run_within(rt_, run(this, &answered, &delivered, all_answered, asker, decider), 30s);
  EXPECT_EQ(answered.load(), kRequests);
  EXPECT_EQ(delivered.load(), kRequests);
  // Detached tasks may not have ended yet, so the map is read under its lock.
  std::lock_guard lock(state_->parked_mutex);
  EXPECT_TRUE(state_->parked.empty());
}

}  // namespace
}  // namespace qb::agents::acp

namespace qb::agents::acp {
namespace {

// A request that is not parked belongs to Claude: its control response goes
// to the live session's input, or nowhere when there is none.
TEST(AcpPermissionDelivery, UnparkedDecisionsBecomeClaudeControlResponses) {
  rt::Runtime rt{1};
  auto state = std::make_shared<AgentState>();
  auto written = std::make_shared<std::vector<std::string>>();
  // Only the session "live" has an input. The vector is shared, so the writers and the test see
  // the same lines.
  ClaudeInputLookup lookup =
      [written](std::string_view session) -> std::optional<ClaudeLineWriter> {
    if (session != "live") return std::nullopt;
    // `written` is a capture and so lives in the writer, not in the coroutine's frame: the writer
    // must be kept until the returned task is done.
    return [written](std::string line) -> rt::Task<Result<void>> {
      written->push_back(std::move(line));
      co_return Result<void>{};
    };
  };
  // A failed delivery is folded into `NotDelivered`, so the two checks below for that value don't
  // tell an error from a missing input.
  auto deliver = [](std::shared_ptr<AgentState> state, std::string session,
                    SettledPermission settled, ClaudeInputLookup lookup) -> rt::Task<Delivery> {
    auto op = deliver_settled_permission(state, session, std::move(settled), std::move(lookup));
    auto delivered = co_await std::move(op);
    co_return delivered ? *delivered : Delivery::NotDelivered;
  };
  EXPECT_EQ(rt::test::run_within(
                rt, deliver(state, "live", SettledDeny{"req-1", "tool-1", "Not now"}, lookup)),
            Delivery::Written);
  EXPECT_EQ(
      rt::test::run_within(rt, deliver(state, "gone", SettledAllow{"req-2", "tool-2"}, lookup)),
      Delivery::NotDelivered);
  // The session is live, but the lookup itself is empty. It must be tested before it is called,
  // since calling an empty `std::function` throws.
  EXPECT_EQ(rt::test::run_within(rt, deliver(state, "live", SettledAllow{"req-3", "tool-3"}, {})),
            Delivery::NotDelivered);
  // One line for three decisions: the two undelivered ones must leave no trace in the input.
  ASSERT_EQ(written->size(), 1u);
  EXPECT_NE(written->front().find(R"("behavior":"deny")"), std::string::npos) << written->front();
  EXPECT_NE(written->front().find("req-1"), std::string::npos);
  // The input is read line by line, so the response must bring its own newline.
  EXPECT_TRUE(written->front().ends_with("\n"));
}

}  // namespace
}  // namespace qb::agents::acp
