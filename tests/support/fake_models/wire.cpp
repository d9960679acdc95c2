/*
 * Sorts incoming requests by method and path, and holds the text helpers that the writers of each
 * API's replies share. route_of names the API operation, and for Gemini also takes the model out
 * of the path; is_model_call then separates the routes that generate a reply from the rest. The
 * helpers turn scripted calls and text into JSON, pieces and event frames, and keep no state
 * between calls.
 */
#include "support/fake_models/wire.h"

#include <boost/json.hpp>

namespace qb::test::fake::wire {

namespace json = boost::json;

// The path must come without its query string: with "?alt=sse" still attached, the suffix and
// operation tests would fail and the route would be unknown.
Routed route_of(std::string_view method, std::string_view path) {
  const bool post = method == "POST";
  if (post && path.ends_with("/messages/count_tokens")) return {Route::anthropic_count_tokens};
  if (post && path.ends_with("/messages")) return {Route::anthropic_messages};
  if (post && path.ends_with("/responses")) return {Route::openai_responses};
  if (post && path.ends_with("/chat/completions")) return {Route::openai_chat};
  if (method == "GET" && path.ends_with("/models"))
    return {path.find("/v1beta/") != std::string_view::npos ? Route::gemini_models
                                                            : Route::openai_models};
  // .../models/<model>:<operation>
  const auto models = path.rfind("/models/");
  const auto colon = path.rfind(':');
  if (post && models != std::string_view::npos && colon != std::string_view::npos &&
      colon > models) {
    // The 8 is the length of "/models/". In "/v1beta/models/fake-model:generateContent" the slash
    // is at 7 and the colon at 25, so 10 characters are taken from 15: "fake-model".
    std::string model(path.substr(models + 8, colon - models - 8));
    const auto operation = path.substr(colon + 1);
    if (operation == "generateContent") return {Route::gemini_generate, model};
    if (operation == "streamGenerateContent") return {Route::gemini_stream, model};
    if (operation == "countTokens") return {Route::gemini_count_tokens, model};
  }
  return {};
}

bool is_model_call(Route route) noexcept {
  switch (route) {
    case Route::anthropic_messages:
    case Route::openai_responses:
    case Route::openai_chat:
    case Route::gemini_generate:
    case Route::gemini_stream:
      return true;
    default:
      return false;
  }
}

std::string compact(const json::value& value) {
  return json::serialize(value);
}

json::object arguments_of(const ToolCall& call) {
  // With an error code, malformed or empty input does not throw but ends in the {} below, as does
  // valid JSON such as "[1]".
  boost::system::error_code ec;
  auto value = json::parse(call.input_json, ec);
  if (ec || !value.is_object()) return {};
  return std::move(value.as_object());
}

std::vector<std::string> pieces_of(std::string_view text, std::size_t size) {
  std::vector<std::string> pieces;
  // A size of 0 would never advance and the loop would not end.
  if (size == 0) size = 1;
  std::size_t at = 0;
  while (at < text.size()) {
    // With size 2, "aé" (3 bytes) first ends inside the é, backs off to "a", then takes "é". With
    // size 1 the é cannot be split, so its piece is 2 bytes, longer than size.
    std::size_t end = std::min(text.size(), at + size);
    // Back off to a character boundary, but always move forward.
    while (end < text.size() && end > at + 1 &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
      --end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    pieces.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return pieces;
}

// One data line is enough because serialized JSON escapes line breaks inside strings.
std::string sse(std::string_view event, const json::value& data) {
  std::string framed = "event: ";
  framed += event;
  framed += "\ndata: ";
  framed += compact(data);
  framed += "\n\n";
  return framed;
}

std::string sse_data(const json::value& data, std::string_view end) {
  return "data: " + compact(data) + std::string(end);
}

}  // namespace qb::test::fake::wire
