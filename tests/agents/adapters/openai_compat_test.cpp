/*
 * Tests the path from an OpenAI-style event stream to agent events at three levels. Single lines
 * go through parse_openai_sse_line, byte pieces go through OpenAiStreamParser, which joins split
 * lines and tool calls, and whole responses go through the real HTTP client into
 * openai_compat_stream_task. The live tests run against local servers and read what the task wrote
 * to a recording writer. Events are compared as JSON text at all three levels, so the expected
 * strings are shared. Provider failures are checked separately, as the error and result events
 * built for them.
 */
#include "agents/adapters/openai_compat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/fake_models/fake_model_server.h"
#include "support/recording_agent_event_writer.h"
#include "support/scripted_http_server.h"
#include "util/http/streaming_client.h"
#include "util/rt/notify.h"
#include "util/rt/runtime.h"

namespace qb::agents {
namespace {

using namespace std::chrono_literals;
using events::agent_event_to_json;

// Gives events the same form as the recording writer's lines, so parser tests and live tests can
// share expected strings such as kSuccess.
std::vector<std::string> as_json(const std::vector<events::AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(agent_event_to_json(e));
  return out;
}

std::string line_json(std::string_view line) {
  auto event = parse_openai_sse_line(line);
  return event ? agent_event_to_json(*event) : "<none>";
}

// Compared as exact text, so the key order and the form of the numbers, such as 0.0, matter as
// well as the values.
const std::string kSuccess =
    R"({"type":"result","data":{"subtype":"success","inputTokens":0,"outputTokens":0,"totalCostUsd":0.0,"durationMs":0,"agentId":"openai-compat"}})";

// The text is pasted in without JSON escaping, so it must not hold quotes, backslashes or control
// characters.
std::string delta(std::string_view text) {
  return R"({"type":"assistantDelta","data":{"text":")" + std::string(text) +
         R"(","agentId":"openai-compat"}})";
}

TEST(OpenAiSseLine, EachLineGivesAtMostOneEvent) {
  struct Case {
    std::string line;
    std::string event;
  };
  // The blank after "data:" is optional and blanks around the line are ignored. For an error
  // object a string code is used as it is; with the number 429 the code comes from type,
  // "overloaded", and a missing message leaves the text out. A tool call needs a name to be
  // reported: a missing id becomes "" and missing arguments become {}, but a fragment without a
  // name gives nothing.
  const Case cases[] = {
      {"", "<none>"},
      {"   ", "<none>"},
      {": keep-alive", "<none>"},
      {"event: message", "<none>"},
      {"id: 7", "<none>"},
      {"data: [DONE]", kSuccess},
      {"data:[DONE]", kSuccess},
      {"  data:  [DONE]  ", kSuccess},
      {"data: not json", "<none>"},
      {R"(data: {"choices":[{"delta":{"content":"Hi"}}]})", delta("Hi")},
      {R"(data:{"choices":[{"delta":{"content":""}}]})", "<none>"},
      {R"(data: {"choices":[]})", "<none>"},
      {R"(data: {"choices":[{"finish_reason":"stop"}]})", "<none>"},
      {R"(data: [1,2])", "<none>"},
      {R"(data: {"error":{"code":"bad_model","type":"invalid","message":"No such model"}})",
       R"({"type":"result","data":{"subtype":{"nonRetryableFailure":{"code":"bad_model","text":"No such model","disposition":"unknown"}},"inputTokens":0,"outputTokens":0,"totalCostUsd":0.0,"durationMs":0,"agentId":"openai-compat"}})"},
      {R"(data: {"error":{"code":429,"type":"overloaded"}})",
       R"({"type":"result","data":{"subtype":{"nonRetryableFailure":{"code":"overloaded","disposition":"unknown"}},"inputTokens":0,"outputTokens":0,"totalCostUsd":0.0,"durationMs":0,"agentId":"openai-compat"}})"},
      {R"(data: {"error":"boom"})",
       R"({"type":"result","data":{"subtype":{"nonRetryableFailure":{"disposition":"unknown"}},"inputTokens":0,"outputTokens":0,"totalCostUsd":0.0,"durationMs":0,"agentId":"openai-compat"}})"},
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"id":"c1","function":{"name":"Bash","arguments":"{\"cmd\":\"ls\"}"}}]}}]})",
       R"({"type":"toolUseStart","data":{"id":"c1","name":"Bash","input":{"cmd":"ls"},"agentId":"openai-compat"}})"},
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"name":"Look"}}]}}]})",
       R"({"type":"toolUseStart","data":{"id":"","name":"Look","input":{},"agentId":"openai-compat"}})"},
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"id":"c2","function":{"arguments":"{\"cm"}}]}}]})",
       "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_json(c.line), c.event) << c.line;
}

// Each piece stands for one read from the network and may end anywhere in a line. finish comes
// last because it can still yield an event from what the parser holds. The parser is passed in by
// reference so that a test can look at its state afterwards.
std::vector<std::string> feed_all(OpenAiStreamParser& parser, std::vector<std::string> pieces) {
  std::vector<events::AgentEvent> out;
  for (const auto& piece : pieces) EXPECT_TRUE(parser.feed(piece, out));
  if (auto last = parser.finish()) out.push_back(std::move(*last));
  return as_json(out);
}

// The call is pasted in as JSON text, and the chunk ends with the blank line that closes a
// server-sent event.
std::string tool_chunk(std::string_view call) {
  return R"(data: {"choices":[{"delta":{"tool_calls":[)" + std::string(call) + "]}}]}\n\n";
}

TEST(OpenAiStream, AssemblesToolCallsFromTheirChunks) {
  const std::string bash =
      R"({"type":"toolUseStart","data":{"id":"call_1","name":"Bash","input":{"command":"ls"},"agentId":"openai-compat"}})";
  {
    // Whole in one chunk: exactly one event.
    OpenAiStreamParser parser;
    // The call is complete at once, so the end of the stream must not report it a second time.
    EXPECT_EQ(
        feed_all(
            parser,
            {tool_chunk(
                 R"({"index":0,"id":"call_1","function":{"name":"Bash","arguments":"{\"command\":\"ls\"}"}})"),
             "data: [DONE]\n\n"}),
        (std::vector<std::string>{bash, kSuccess}));
  }
  {
    // Name first, arguments in later chunks, a line split across pieces.
    OpenAiStreamParser parser;
    // The fragments {, "command": and "ls"} join to {"command":"ls"}, which is JSON only once the
    // third has arrived. The empty arguments in the first chunk must not count as a finished call,
    // or the event would carry an empty input. This middle line is cut after 20 bytes to make the
    // parser join it again.
    const std::string second = tool_chunk(R"({"index":0,"function":{"arguments":"\"command\":"}})");
    EXPECT_EQ(
        feed_all(
            parser,
            {tool_chunk(R"({"index":0,"id":"call_1","function":{"name":"Bash","arguments":""}})"),
             tool_chunk(R"({"index":0,"function":{"arguments":"{"}})"), second.substr(0, 20),
             second.substr(20), tool_chunk(R"({"index":0,"function":{"arguments":"\"ls\"}"}})"),
             "data: [DONE]\n\n"}),
        (std::vector<std::string>{bash, kSuccess}));
  }
  {
    // Arguments that never become JSON give nothing; content beside tool calls is dropped.
    OpenAiStreamParser parser;
    // The two fragments join to {"a":oops, which does not parse, so the call is left out while the
    // stream still ends in success.
    EXPECT_EQ(
        feed_all(
            parser,
            {R"(data: {"choices":[{"delta":{"content":"dropped","tool_calls":[{"index":3,"id":"c","function":{"name":"X","arguments":"{\"a\":"}}]}}]})"
             "\n",
             tool_chunk(R"({"index":3,"function":{"arguments":"oops"}})"), "data: [DONE]\n"}),
        (std::vector<std::string>{kSuccess}));
  }
  {
    // A call whose arguments never arrive is reported without arguments at the end.
    OpenAiStreamParser parser;
    // A name alone cannot be reported at once, since arguments may still follow. The event
    // therefore waits for the end of the stream and must come before the success result.
    EXPECT_EQ(
        feed_all(parser, {tool_chunk(R"({"index":1,"id":"c9","function":{"name":"Ping"}})"),
                          "data: [DONE]\n"}),
        (std::vector<std::string>{
            R"({"type":"toolUseStart","data":{"id":"c9","name":"Ping","input":{},"agentId":"openai-compat"}})",
            kSuccess}));
  }
}

TEST(OpenAiStream, StopsAtTheFirstResultAndReplacesSplitCharacters) {
  OpenAiStreamParser parser;
  // "é" is C3 A9; cut between the pieces, each half is replaced on its own.
  const std::string a = "data: {\"choices\":[{\"delta\":{\"content\":\"caf\xC3";
  // The first line ends in CR LF and the later ones in LF alone, and both are accepted. The "late"
  // delta follows [DONE] in the same piece, so the parser has to stop inside a piece and not just
  // between calls to feed.
  const std::string b =
      "\xA9\"}}]}\r\n\r\ndata: [DONE]\ndata: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n";
  EXPECT_EQ(feed_all(parser, {a, b}),
            (std::vector<std::string>{delta("caf\xEF\xBF\xBD\xEF\xBF\xBD"), kSuccess}));
  EXPECT_TRUE(parser.terminal());

  OpenAiStreamParser unfinished;
  // The last line without its line feed is still read at the end of the body.
  EXPECT_EQ(
      feed_all(unfinished, {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\ndata: [DONE]"}),
      (std::vector<std::string>{delta("a"), kSuccess}));

  // With a limit of 64, 100 bytes without a line feed cannot be held as one unfinished line, and
  // feed reports that by returning false.
  OpenAiStreamParser small(64);
  std::vector<events::AgentEvent> out;
  EXPECT_FALSE(small.feed(std::string(100, 'x'), out));
}

TEST(OpenAiFailures, TextsAndEventsFollowTheKind) {
  EXPECT_EQ(
      provider_failure_message("", ProviderFailure::RateLimited),
      "The provider rate limited this request. Wait for the limit to reset, then send again.");
  // A label of blanks counts as empty after trimming and gets the same substitute; "The provider"
  // is 12 characters long.
  EXPECT_EQ(provider_failure_message("  ", ProviderFailure::RateLimited).substr(0, 12),
            "The provider");
  // Labels are trimmed and cut to 200 characters, which bounds how much of a configured name
  // reaches the messages.
  EXPECT_EQ(provider_label(std::string(250, 'p')), std::string(200, 'p'));
  EXPECT_EQ(provider_label(" grok\t"), "grok");

  // The same sentence is expected twice, as the error's message and as the advice in the result.
  const std::string auth_text =
      "grok rejected the API key for this seat. Update the key in Connections, then send again.";
  EXPECT_EQ(
      as_json(provider_failure_events("grok", ProviderFailure::AuthRejected)),
      (std::vector<std::string>{
          R"({"type":"error","data":{"message":")" + auth_text +
              R"(","recoverable":false,"errorKind":"openai_wire_auth_rejected"}})",
          R"({"type":"result","data":{"subtype":{"requiresAction":{"action":"Re-authenticate or replace the stored API key for this seat.","target":"grok","resolver":"operator","vendorText":{"unavailable":"the response body is never read on this path (T-239-05-04), so the provider's own rejection text is not available"},"advice":")" +
              auth_text +
              R"("}},"inputTokens":0,"outputTokens":0,"totalCostUsd":0.0,"durationMs":0,"agentId":"openai-compat"}})"}));

  struct Case {
    ProviderFailure kind;
    int status;
    std::string result_subtype;
  };
  // The status decides whether a retry makes sense: 503 is retryable, 404 is not, and 429 is a
  // capacity failure. An incomplete stream has no failing status to report, so it passes 0 and its
  // code is a word instead of a number.
  const Case cases[] = {
      {ProviderFailure::RateLimited, 429,
       R"({"capacityFailure":{"code":"429","disposition":"isTheFailure"}})"},
      {ProviderFailure::Status, 503,
       R"({"retryableFailure":{"code":"503","disposition":"isTheFailure"}})"},
      {ProviderFailure::Status, 404,
       R"({"nonRetryableFailure":{"code":"404","disposition":"isTheFailure"}})"},
      {ProviderFailure::Incomplete, 0,
       R"({"indeterminate":{"code":"incomplete-stream","disposition":"unknown"}})"},
  };
  // Each failure gives the error first and the result second. Only the error kind and the subtype
  // are searched for, so the message wording can change without breaking these rows.
  for (const auto& c : cases) {
    auto events = as_json(provider_failure_events("grok", c.kind, c.status));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[0].find(std::string("\"errorKind\":\"") +
                             std::string(provider_failure_error_kind(c.kind)) + "\""),
              std::string::npos);
    EXPECT_NE(events[1].find("\"subtype\":" + c.result_subtype), std::string::npos) << events[1];
  }
  // 403 is treated as a rejected key, while a status without a meaning of its own, such as 500,
  // falls into Status.
  EXPECT_EQ(failure_for_status(403), ProviderFailure::AuthRejected);
  EXPECT_EQ(failure_for_status(429), ProviderFailure::RateLimited);
  EXPECT_EQ(failure_for_status(500), ProviderFailure::Status);
}

// Streams one answer through the real client and the task.
struct StreamRun {
  std::shared_ptr<qb::test::RecordingAgentEventWriter> writer =
      std::make_shared<qb::test::RecordingAgentEventWriter>();
  std::shared_ptr<rt::AsyncEvent> cancel = std::make_shared<rt::AsyncEvent>();
};

// The parameters are taken by value because a coroutine can outlive the expression that started
// it, and a reference to a temporary URL would then dangle.
rt::Task<void> stream(std::string url, std::chrono::milliseconds idle, StreamRun run) {
  http::StreamRequest request{
      .url = url,
      .headers = {{"Content-Type", "application/json"}},
      .body = R"({"model":"fake-model","messages":[{"role":"user","content":"hi"}],"stream":true})",
      .idle_limit = idle};
  auto response = co_await http::send_streaming(std::move(request));
  if (!response) {
    // The fatal ASSERT macros expand to a plain return, which a coroutine does not allow, so the
    // failure is recorded and co_return leaves by hand.
    ADD_FAILURE() << response.error().message() << " " << response.error().context();
    co_return;
  }
  EXPECT_EQ((*response)->status(), 200);
  // "fake" is the provider label, and it shows up in the message for an incomplete reply.
  co_await openai_compat_stream_task(std::move(*response), "fake", run.writer, run.cancel);
}

// Members are destroyed in reverse order, so run drops its references before the runtime goes
// away.
struct OpenAiStreamLive : ::testing::Test {
  rt::Runtime runtime{2};
  StreamRun run;
};

TEST_F(OpenAiStreamLive, StreamsDeltasThenSuccessFromTheFakeServer) {
  test::fake::FakeModelServer server;
  server.enqueue(test::fake::Reply::say("Hello there, wide world"));
  // block_on returns once the whole stream has been handled, so the recorded lines can be read
  // without waiting.
  rt::block_on(stream(server.base_url() + "/v1/chat/completions", 10s, run));
  auto lines = run.writer->lines();
  ASSERT_GE(lines.size(), 2u);
  std::string text;
  // The number of deltas is left open, so their texts are joined before comparing. The bound i + 1
  // leaves out the last line, which has to be the result.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    auto event = events::deserialize_agent_event(lines[i]);
    ASSERT_TRUE(event && std::holds_alternative<events::AssistantDelta>(*event)) << lines[i];
    text += std::get<events::AssistantDelta>(*event).text;
  }
  EXPECT_EQ(text, "Hello there, wide world");
  EXPECT_EQ(lines.back(), kSuccess);
  EXPECT_TRUE(run.writer->closed());
}

TEST_F(OpenAiStreamLive, ReportsAToolCallFromTheFakeServer) {
  test::fake::FakeModelServer server;
  server.enqueue(test::fake::Reply::call("Bash", R"({"command":"ls -la"})", "call_7"));
  rt::block_on(stream(server.base_url() + "/v1/chat/completions", 10s, run));
  EXPECT_EQ(
      run.writer->lines(),
      (std::vector<std::string>{
          R"({"type":"toolUseStart","data":{"id":"call_7","name":"Bash","input":{"command":"ls -la"},"agentId":"openai-compat"}})",
          kSuccess}));
}

// There is no Content-Length, so closing the connection is what ends the body. To HTTP such a
// response is complete, and a missing [DONE] can be noticed only by the stream parser.
const std::string kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
const std::string kHello = "data: {\"choices\":[{\"delta\":{\"content\":\"Hello\"}}]}\n\n";

TEST_F(OpenAiStreamLive, AStreamWithoutItsDoneMarkerIsIncomplete) {
  // The connection closes normally after one delta, so this is reported as an incomplete reply,
  // with an error event before the result, and not as a transport error.
  qb::test::ScriptedHttpServer server({kHead, kHello});
  rt::block_on(stream(server.url("/chat/completions"), 10s, run));
  EXPECT_EQ(
      run.writer->lines(),
      (std::vector<std::string>{
          delta("Hello"),
          R"({"type":"error","data":{"message":"fake ended the response without completing the reply. Send again, and if it keeps happening check the provider's status page.","recoverable":false,"errorKind":"openai_wire_incomplete_response"}})",
          R"({"type":"result","data":{"subtype":{"indeterminate":{"code":"incomplete-stream","disposition":"unknown"}},"inputTokens":0,"outputTokens":0,"totalCostUsd":0.0,"durationMs":0,"agentId":"openai-compat"}})"}));
  EXPECT_TRUE(run.writer->closed());
}

// The server promised more than it sent before it hung up: a broken body,
// not the end of the answer.
TEST_F(OpenAiStreamLive, ABodyCutShortEndsAsATransportError) {
  // kHello is 51 bytes against the 4096 announced, so the client reports a read failure. That path
  // writes a single retryable result and no separate error event, unlike the incomplete reply
  // above.
  qb::test::ScriptedHttpServer server(
      {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 4096\r\n\r\n",
       kHello});
  rt::block_on(stream(server.url("/chat/completions"), 10s, run));
  EXPECT_EQ(
      run.writer->lines(),
      (std::vector<std::string>{
          delta("Hello"),
          R"({"type":"result","data":{"subtype":{"retryableFailure":{"code":"transport-error","text":"the connection ended before the response could be fully read","disposition":"precededTheFailure"}},"inputTokens":0,"outputTokens":0,"totalCostUsd":0.0,"durationMs":0,"agentId":"openai-compat"}})"}));
  EXPECT_TRUE(run.writer->closed());
}

TEST_F(OpenAiStreamLive, ASilentStreamEndsAsATransportErrorAfterTheIdleLimit) {
  // With the connection held open and nothing more sent, only the 300 ms idle limit can end the
  // read. The outcome is the same as for a body cut short.
  qb::test::ScriptedHttpServer server({kHead, kHello}, /*hold_open=*/true);
  rt::block_on(stream(server.url("/chat/completions"), 300ms, run));
  EXPECT_EQ(
      run.writer->lines(),
      (std::vector<std::string>{
          delta("Hello"),
          R"({"type":"result","data":{"subtype":{"retryableFailure":{"code":"transport-error","text":"the connection ended before the response could be fully read","disposition":"precededTheFailure"}},"inputTokens":0,"outputTokens":0,"totalCostUsd":0.0,"durationMs":0,"agentId":"openai-compat"}})"}));
}

TEST_F(OpenAiStreamLive, CancellingGivesExactlyOneInterruptedResult) {
  qb::test::ScriptedHttpServer server({kHead, kHello}, /*hold_open=*/true);
  auto done = std::make_shared<rt::AsyncEvent>();
  // The lambda captures nothing and takes its state as parameters. Parameters are copied into the
  // coroutine frame, while captures would stay in the lambda object and could be gone when the
  // coroutine resumes.
  auto body = [](std::string url, StreamRun run,
                 std::shared_ptr<rt::AsyncEvent> done) -> rt::Task<void> {
    co_await stream(std::move(url), 30s, std::move(run));
    // Set only after stream has returned, so once the test sees it the result has been written and
    // no further line can follow.
    done->set();
  };
  // The task runs detached because the test thread has to stay free to cancel it midway; block_on
  // would hold that thread until the stream ended.
  rt::spawn_detached("stream under test", body(server.url("/chat/completions"), run, done));
  // Waiting for the first delta fixes the order. Cancelling earlier could end the stream before
  // "Hello" was written, and the expected lines would not match. The 30 s idle limit keeps a
  // timeout from ending the stream first.
  ASSERT_TRUE(qb::test::eventually([&] { return run.writer->lines().size() == 1; }));
  run.cancel->set();
  ASSERT_TRUE(qb::test::eventually([&] { return done->is_set(); }));
  EXPECT_EQ(
      run.writer->lines(),
      (std::vector<std::string>{
          delta("Hello"),
          R"({"type":"result","data":{"subtype":{"interrupted":{"code":"cancelled","disposition":"precededTheFailure"}},"inputTokens":0,"outputTokens":0,"totalCostUsd":0.0,"durationMs":0,"agentId":"openai-compat"}})"}));
  EXPECT_TRUE(run.writer->closed());
}

}  // namespace
}  // namespace qb::agents
