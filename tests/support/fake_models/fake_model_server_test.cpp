/*
 * Drives the server over real sockets and checks the bytes a client would see in each API's
 * format. Most tests queue replies, send blocking requests through one helper, and then examine
 * the parsed body, the split events or the server's record of requests. Each test starts its own
 * server, so scripts and recorded calls do not mix. Replies must be queued in the order the
 * requests will be sent, because each model call uses up one.
 */
#include "support/fake_models/fake_model_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace qb::test::fake {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using namespace std::chrono_literals;

struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Opens a new connection for each request and blocks until the answer is complete, so once it
// returns the request has been recorded and the next one cannot overtake it.
HttpReply send(const FakeModelServer& server, http::verb verb, std::string target,
               std::string body = {}) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), server.port()});
  http::request<http::string_body> request{verb, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  request.set("x-api-key", "sk-test");
  request.body() = std::move(body);
  // Derives Content-Length from the body, so the body has to be set first.
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // The parser undoes the chunking, so a streamed answer comes back as one body holding all its
  // events, ready for events_of().
  http::read(socket, buffer, parser);
  auto& response = parser.get();
  return {static_cast<int>(response.result_int()), std::string(response[http::field::content_type]),
          response.body()};
}

struct Event {
  std::string name;  // "" without an event line
  json::value data;  // null for a data line that is not JSON ("[DONE]")
  std::string raw_data;
};

// Server-sent events, framed by blank lines ("\n\n" or "\r\n\r\n").
std::vector<Event> events_of(std::string body) {
  std::vector<Event> events;
  // With the carriage returns gone, both framings end in "\n\n" and one search finds them. JSON
  // text loses nothing, since a carriage return inside a string is escaped.
  std::erase(body, '\r');
  std::size_t at = 0;
  while (at < body.size()) {
    auto end = body.find("\n\n", at);
    // A last block without a closing blank line still counts as an event.
    if (end == std::string::npos) end = body.size();
    Event event;
    std::string_view block(body.data() + at, end - at);
    while (!block.empty()) {
      auto line_end = block.find('\n');
      auto line = block.substr(0, line_end);
      if (line.starts_with("event: ")) event.name = line.substr(7);
      // Each event is taken to have one data line; a second would replace the first.
      if (line.starts_with("data: ")) event.raw_data = line.substr(6);
      // The last line has no newline after it, so the block is emptied here to end the loop.
      block = line_end == std::string_view::npos ? std::string_view() : block.substr(line_end + 1);
    }
    boost::system::error_code ec;
    // "[DONE]" is not valid JSON, and neither is the empty string of a block without a data line,
    // so both end up as null.
    event.data = json::parse(event.raw_data, ec);
    if (ec) event.data = nullptr;
    events.push_back(std::move(event));
    // Steps over the two newlines. After an unclosed last block this lands past the end, which
    // stops the loop.
    at = end + 2;
  }
  return events;
}

// Gives "" when the path is missing or the value is not a string, so a loop can add up one field
// over mixed events: a message_start event adds nothing for "/delta/text".
std::string str(const json::value& value, std::string_view pointer) {
  boost::system::error_code ec;
  const auto* found = value.find_pointer(pointer, ec);
  return found != nullptr && found->is_string() ? std::string(found->get_string()) : std::string();
}

// Text that must not be cut inside a character, and a tool call after it.
const Reply kTextAndCall = [] {
  // In UTF-8 the "ü" takes bytes 3 and 4, so with pieces of 3 bytes a plain cut after the third
  // byte would split it. The check mark takes three bytes, a full piece by itself.
  Reply reply = Reply::say("Grüße ✓ done");
  // A fixed id lets the tests check that it is passed through instead of a made-up one.
  reply.tool_calls.push_back({"Bash", R"({"command":"ls"})", "call_1"});
  reply.piece_size = 3;
  return reply;
}();

// Two replies are queued for three model calls, so the third must get the fallback. The token
// count and the unknown path are recorded too but are not model calls.
TEST(FakeModelServer, AnswersModelCallsFromTheScriptThenTheFallbackAndRecordsEveryRequest) {
  FakeModelServer server;
  server.enqueue(Reply::say("first"));
  server.enqueue(Reply::error(429, "slow down"));

  // The query is there to show that routing ignores it while the recorded target keeps it.
  auto first = send(server, http::verb::post, "/v1/messages?beta=true", R"({"model":"m"})");
  auto second = send(server, http::verb::post, "/v1/messages", R"({"model":"m"})");
  auto counted = send(server, http::verb::post, "/v1/messages/count_tokens", R"({})");
  auto third = send(server, http::verb::post, "/v1/messages", R"({"model":"m"})");
  auto unknown = send(server, http::verb::get, "/v2/elsewhere");

  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(str(json::parse(first.body), "/content/0/text"), "first");
  EXPECT_EQ(second.status, 429);
  // Both sides are parsed before comparing, so key order and spacing do not matter.
  EXPECT_EQ(
      json::parse(second.body),
      json::parse(R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})"));
  EXPECT_EQ(json::parse(counted.body), json::parse(R"({"input_tokens":42})"));
  EXPECT_EQ(str(json::parse(third.body), "/content/0/text"), "Hello from the fake server.");
  EXPECT_EQ(unknown.status, 404);

  const auto all = server.requests();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].target, "/v1/messages?beta=true");
  EXPECT_EQ(all[0].path, "/v1/messages");
  // Asked for in a different case from the one send() uses.
  EXPECT_EQ(all[0].header("X-Api-Key"), "sk-test");
  EXPECT_EQ(all[0].json().at("model"), "m");
  EXPECT_EQ(all[4].method, "GET");
  EXPECT_EQ(server.model_requests().size(), 3u);
  // Three of the five requests are model calls and have already arrived, so this returns at once;
  // asking for four runs into the time limit.
  EXPECT_TRUE(server.wait_for_model_requests(3, 1ms));
  EXPECT_FALSE(server.wait_for_model_requests(4, 1ms));
}

TEST(FakeModelServer, StreamsAnthropicMessagesAsServerSentEvents) {
  FakeModelServer server;
  server.enqueue(kTextAndCall);

  auto reply = send(server, http::verb::post, "/v1/messages", R"({"model":"m","stream":true})");

  EXPECT_EQ(reply.content_type, "text/event-stream");
  std::vector<std::string> names;
  std::string text, input;
  for (const auto& event : events_of(reply.body)) {
    names.push_back(event.name);
    // The type inside the data must repeat the name on the event line, for every event.
    EXPECT_EQ(str(event.data, "/type"), event.name);
    // Only text deltas have this field and only input deltas have the next, so each string
    // collects its own pieces in order.
    text += str(event.data, "/delta/text");
    input += str(event.data, "/delta/partial_json");
  }
  EXPECT_EQ(names.front(), "message_start");
  EXPECT_EQ(names.back(), "message_stop");
  // One block for the text and one for the tool call.
  EXPECT_EQ(std::ranges::count(names, "content_block_start"), 2);
  EXPECT_EQ(text, "Grüße ✓ done");
  EXPECT_EQ(json::parse(input), json::parse(R"({"command":"ls"})"));
  const auto events = events_of(reply.body);
  // The stop reason is in message_delta, which comes just before the closing message_stop.
  EXPECT_EQ(str(events[events.size() - 2].data, "/delta/stop_reason"), "tool_use");
}

TEST(FakeModelServer, StreamsOpenAiResponsesAndChatCompletions) {
  FakeModelServer server;
  // Queued twice because each of the two requests below takes one.
  server.enqueue(kTextAndCall);
  server.enqueue(kTextAndCall);

  auto responses =
      send(server, http::verb::post, "/v1/responses", R"({"model":"m","stream":true})");
  auto chat = send(server, http::verb::post, "/v1/chat/completions",
                   R"({"model":"m","stream":true,"stream_options":{"include_usage":true}})");

  std::string text, arguments;
  std::vector<std::string> names;
  for (const auto& event : events_of(responses.body)) {
    names.push_back(event.name);
    if (event.name == "response.output_text.delta") text += str(event.data, "/delta");
    // This event carries the complete arguments, so they are assigned, not appended.
    if (event.name == "response.function_call_arguments.done")
      arguments = str(event.data, "/arguments");
  }
  EXPECT_EQ(names.front(), "response.created");
  EXPECT_EQ(names.back(), "response.completed");
  EXPECT_EQ(text, "Grüße ✓ done");
  EXPECT_EQ(json::parse(arguments), json::parse(R"({"command":"ls"})"));
  const auto completed = events_of(responses.body).back().data;
  // The text is output 0, which puts the tool call at 1.
  EXPECT_EQ(str(completed, "/response/output/1/call_id"), "call_1");
  EXPECT_EQ(str(completed, "/response/status"), "completed");

  text.clear();
  const auto chunks = events_of(chat.body);
  // The closing "[DONE]" has null data and so adds nothing to the text.
  for (const auto& chunk : chunks) text += str(chunk.data, "/choices/0/delta/content");
  EXPECT_EQ(text, "Grüße ✓ done");
  // Guards the indexing from the end below, which would be out of range with fewer than two
  // chunks.
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.back().raw_data, "[DONE]");
  // The finish reason and the usage are both expected in the chunk just before "[DONE]".
  const auto& last = chunks[chunks.size() - 2].data;
  EXPECT_EQ(str(last, "/choices/0/finish_reason"), "tool_calls");
  EXPECT_TRUE(last.as_object().contains("usage"));
  // Searches for the chunk by its function name, because its position depends on how many pieces
  // the text was cut into.
  const auto call = std::ranges::find_if(chunks, [](const Event& e) {
    return !str(e.data, "/choices/0/delta/tool_calls/0/function/name").empty();
  });
  ASSERT_NE(call, chunks.end());
  EXPECT_EQ(str(call->data, "/choices/0/delta/tool_calls/0/id"), "call_1");
}

TEST(FakeModelServer, AnswersGeminiWholeAsAnArrayOrAsEvents) {
  FakeModelServer server;
  // One reply for each of the three forms: a whole object, an array of chunks, and server-sent
  // events.
  for (int i = 0; i < 3; ++i) server.enqueue(kTextAndCall);
  const std::string path = "/v1beta/models/gemini-x:";

  auto whole = json::parse(send(server, http::verb::post, path + "generateContent", "{}").body);
  auto array =
      json::parse(send(server, http::verb::post, path + "streamGenerateContent", "{}").body);
  auto sse = send(server, http::verb::post, path + "streamGenerateContent?alt=sse", "{}");

  EXPECT_EQ(str(whole, "/candidates/0/content/parts/0/text"), "Grüße ✓ done");
  EXPECT_EQ(str(whole, "/candidates/0/content/parts/1/functionCall/name"), "Bash");
  EXPECT_EQ(str(whole, "/candidates/0/finishReason"), "STOP");
  EXPECT_EQ(str(whole, "/modelVersion"), "gemini-x");
  ASSERT_TRUE(array.is_array());
  // More than two elements shows that the text itself was cut up, not just parted from the tool
  // call.
  EXPECT_GT(array.as_array().size(), 2u);
  // This stream separates events with "\r\n\r\n"; the raw body is checked because events_of()
  // removes the carriage returns.
  EXPECT_NE(sse.body.find("\r\n\r\n"), std::string::npos);
  std::string text;
  const auto chunks = events_of(sse.body);
  for (const auto& chunk : chunks) text += str(chunk.data, "/candidates/0/content/parts/0/text");
  EXPECT_EQ(text, "Grüße ✓ done");
  // In the stream the call is the first part of its own last chunk, while in the whole answer it
  // is part 1, after the text.
  EXPECT_EQ(str(chunks.back().data, "/candidates/0/content/parts/0/functionCall/name"), "Bash");
  EXPECT_EQ(str(chunks.back().data, "/candidates/0/finishReason"), "STOP");
  EXPECT_EQ(server.model_requests().size(), 3u);

  // The three earlier calls have emptied the script, so this error goes to the next request.
  server.enqueue(Reply::error(401, "bad key"));
  auto denied = send(server, http::verb::post, path + "generateContent", "{}");
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(
      json::parse(denied.body),
      json::parse(R"({"error":{"code":401,"message":"bad key","status":"UNAUTHENTICATED"}})"));
}

// Written on a bare socket because send() sends header and body together, and this test has to
// stop between them.
TEST(FakeModelServer, LetsAClientThatAsksFirstSendItsBody) {
  FakeModelServer server;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), server.port()});
  const std::string body = R"({"model":"m"})";
  // Sends only the header, promising a body that is held back. If the server waited for the body
  // without answering, both sides would block. The temporary string lasts until this blocking
  // write has finished.
  asio::write(socket, asio::buffer("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Expect: 100-continue\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n"));

  boost::beast::flat_buffer buffer;
  // The interim answer is a message of its own and has only a header, so it gets its own parser.
  // The buffer is shared with the final read, since it may already hold bytes of what follows.
  http::response_parser<http::empty_body> interim;
  http::read_header(socket, buffer, interim);
  EXPECT_EQ(interim.get().result(), http::status::continue_);
  asio::write(socket, asio::buffer(body));
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  EXPECT_EQ(str(json::parse(response.body()), "/choices/0/message/content"),
            "Hello from the fake server.");
  // The body sent late must still be recorded whole.
  EXPECT_EQ(server.model_requests().at(0).body, body);
}

TEST(FakeModelServer, HoldsAReplyBackForItsDelay) {
  FakeModelServer server;
  Reply slow = Reply::say("late");
  slow.delay = 200ms;
  server.enqueue(slow);

  // Taken before the connection is opened, so the measured time covers the full delay. Only a
  // lower bound is checked, which a slow machine cannot break.
  const auto start = std::chrono::steady_clock::now();
  auto reply = send(server, http::verb::post, "/v1/chat/completions", R"({"model":"m"})");

  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(str(json::parse(reply.body), "/choices/0/message/content"), "late");
}

}  // namespace
}  // namespace qb::test::fake
