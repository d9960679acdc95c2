#pragma once
// A scripted model server on an ephemeral 127.0.0.1 port, for driving the real
// agent programs (and our own clients) offline. One server speaks every API
// these programs use, told apart by the request path:
//
//   Anthropic  POST /v1/messages (SSE when "stream" is true, else JSON),
//              POST /v1/messages/count_tokens
//   OpenAI     POST /v1/responses, POST /v1/chat/completions (SSE or JSON),
//              GET /v1/models
//   Gemini     POST /v1beta/models/<model>:generateContent,
//              :streamGenerateContent (SSE with ?alt=sse, else a JSON array),
//              :countTokens, GET /v1beta/models
//
// Every request is recorded whole. Each model call takes the next scripted
// reply; once the script is used up, the fallback reply answers.
//
//   FakeModelServer server;
//   server.enqueue(Reply::tool_call("Bash", R"({"command":"ls"})"));
//   server.enqueue(Reply::text("Done."));
//   ... run the program with its base URL set to server.base_url() ...
//   auto calls = server.model_requests();

#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qb::test::fake {

struct ToolCall {
  std::string name;
  // The arguments, a JSON object.
  std::string input_json = "{}";
  // Left empty, an id of the API's usual shape is made up.
  std::string id{};
};

struct Reply {
  std::string text{};
  // After the text, in order.
  std::vector<ToolCall> tool_calls{};
  // Not 200: the API's error body with this status and message, nothing else.
  int status = 200;
  std::string error_message{};
  // Before the response starts, and between the pieces of a streamed one.
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds piece_delay{0};
  // Streamed text arrives in pieces of this many bytes (whole characters).
  std::size_t piece_size = 8;

  static Reply say(std::string text);
  static Reply call(std::string name, std::string input_json, std::string id = {});
  static Reply error(int status, std::string message);
};

struct RecordedRequest {
  std::string method;
  std::string target;                          // as sent, query included
  std::string path;                            // without the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // True when the request asked the model and took a scripted reply.
  bool model_call = false;

  // "" when absent; `name` in any case.
  std::string header(std::string_view name) const;
  // The body as JSON; null when it is not JSON.
  boost::json::value json() const;
};

class FakeModelServer {
 public:
  FakeModelServer();
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  std::uint16_t port() const noexcept;
  // "http://127.0.0.1:<port>", no trailing slash.
  std::string base_url() const;

  void enqueue(Reply reply);
  // Answers model calls once the script is used up; by default the text
  // "Hello from the fake server.".
  void set_fallback(Reply reply);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> model_requests() const;
  // True once at least `count` model calls have arrived.
  bool wait_for_model_requests(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::test::fake
