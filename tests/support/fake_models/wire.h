#pragma once
// What the server core asks of each API's wire format: recognise its model
// calls and write a scripted reply, whole or as server-sent events.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_models/fake_model_server.h"

namespace qb::test::fake::wire {

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  // Exactly one of the two: a whole body, or events written one by one
  // (each already framed, e.g. "event: x\ndata: {...}\n\n").
  std::string body{};
  std::vector<std::string> events{};
  bool streamed() const noexcept { return !events.empty(); }
};

// What a request is, from its method and path.
enum class Route {
  anthropic_messages,
  anthropic_count_tokens,
  openai_responses,
  openai_chat,
  openai_models,
  gemini_generate,
  gemini_stream,
  gemini_count_tokens,
  gemini_models,
  unknown,
};

struct Routed {
  Route route = Route::unknown;
  std::string model{};  // from the path (Gemini)
};

Routed route_of(std::string_view method, std::string_view path);
bool is_model_call(Route route) noexcept;

// `serial` numbers the ids a reply makes up, so they differ between calls.
Response anthropic_reply(const boost::json::value& request, const Reply& reply, int serial);
Response anthropic_error(int status, std::string_view message);
Response anthropic_count_tokens();

Response openai_responses_reply(const boost::json::value& request, const Reply& reply, int serial);
Response openai_chat_reply(const boost::json::value& request, const Reply& reply, int serial);
Response openai_error(int status, std::string_view message);
Response openai_models();

Response gemini_reply(const std::string& model, const Reply& reply, bool stream, bool sse,
                      int serial);
Response gemini_error(int status, std::string_view message);
Response gemini_count_tokens();
Response gemini_models();

// Shared helpers.
std::string compact(const boost::json::value& value);
// The tool call's arguments as a JSON object ({} when they are not one).
boost::json::object arguments_of(const ToolCall& call);
// `text` cut into pieces of at most `size` bytes, never inside a character.
std::vector<std::string> pieces_of(std::string_view text, std::size_t size);
std::string sse(std::string_view event, const boost::json::value& data);
std::string sse_data(const boost::json::value& data, std::string_view end = "\n\n");

}  // namespace qb::test::fake::wire
