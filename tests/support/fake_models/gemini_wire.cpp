// The Gemini API: generateContent answers one candidate, streamGenerateContent
// the same candidate in chunks (server-sent events with ?alt=sse, else a JSON
// array of them); the last chunk carries the finish reason and usage.

#include <boost/json.hpp>

#include <string>

#include "support/fake_models/wire.h"

namespace qb::test::fake::wire {
namespace {

namespace json = boost::json;

// A whole reply and a chunk share one shape, so this builds both; `last` adds the finish reason
// and the fixed token counts (10 + 5 = 15). All chunks of one reply are built with the same
// serial, so they carry the same responseId.
json::object chunk(const std::string& model, json::array parts, bool last, int serial) {
  json::object candidate{{"content", {{"role", "model"}, {"parts", std::move(parts)}}},
                         {"index", 0}};
  if (last) candidate["finishReason"] = "STOP";
  json::object body{{"candidates", json::array{candidate}}};
  if (last)
    body["usageMetadata"] = {
        {"promptTokenCount", 10}, {"candidatesTokenCount", 5}, {"totalTokenCount", 15}};
  body["modelVersion"] = model;
  body["responseId"] = "fake-" + std::to_string(serial);
  return body;
}

json::array call_parts(const Reply& reply) {
  json::array parts;
  for (const auto& call : reply.tool_calls) {
    json::object function_call{{"name", call.name}, {"args", arguments_of(call)}};
    // An id is sent only when the scripted call has one; none is made up here, unlike in the
    // OpenAI replies.
    if (!call.id.empty()) function_call["id"] = call.id;
    parts.push_back(json::object{{"functionCall", function_call}});
  }
  return parts;
}

}  // namespace

Response gemini_reply(const std::string& model, const Reply& reply, bool stream, bool sse,
                      int serial) {
  Response response;
  if (!stream) {
    json::array parts;
    // Text goes before the calls. A reply with neither still sends its candidate, with an empty
    // parts array.
    if (!reply.text.empty()) parts.push_back(json::object{{"text", reply.text}});
    for (auto& part : call_parts(reply)) parts.push_back(part);
    response.body = compact(chunk(model, std::move(parts), true, serial));
    return response;
  }
  std::vector<json::object> chunks;
  const auto pieces = pieces_of(reply.text, reply.piece_size);
  const auto calls = call_parts(reply);
  // A text chunk may finish the stream only when no calls follow: three pieces and a call make
  // four chunks, and only the fourth has the finish reason. Without the call, the third has it.
  for (std::size_t i = 0; i < pieces.size(); ++i)
    chunks.push_back(chunk(model, json::array{json::object{{"text", pieces[i]}}},
                           calls.empty() && i + 1 == pieces.size(), serial));
  // All calls travel together in one closing chunk. An empty reply also lands here, with empty
  // parts, so the stream still gets its finish reason.
  if (!calls.empty() || chunks.empty()) chunks.push_back(chunk(model, calls, true, serial));
  if (!sse) {
    // Without SSE the array is an ordinary body: events stays empty, so streamed() is false.
    json::array all;
    for (auto& c : chunks) all.push_back(std::move(c));
    response.body = compact(all);
    return response;
  }
  response.content_type = "text/event-stream";
  // These events end with a CRLF blank line in place of sse_data's default line feeds.
  for (auto& c : chunks) response.events.push_back(sse_data(c, "\r\n\r\n"));
  return response;
}

Response gemini_error(int status, std::string_view message) {
  // Statuses not listed, such as 500 or 502, become INTERNAL, while the number itself is still
  // sent as the code.
  const char* code = status == 400   ? "INVALID_ARGUMENT"
                     : status == 401 ? "UNAUTHENTICATED"
                     : status == 403 ? "PERMISSION_DENIED"
                     : status == 404 ? "NOT_FOUND"
                     : status == 429 ? "RESOURCE_EXHAUSTED"
                     : status == 503 ? "UNAVAILABLE"
                                     : "INTERNAL";
  Response response;
  response.status = status;
  response.body =
      compact(json::object{{"error", {{"code", status}, {"message", message}, {"status", code}}}});
  return response;
}

Response gemini_count_tokens() {
  Response response;
  response.body = compact(json::object{{"totalTokens", 42}});
  return response;
}

Response gemini_models() {
  Response response;
  response.body =
      compact(json::object{{"models",
                            {json::object{{"name", "models/fake-model"},
                                          {"supportedGenerationMethods",
                                           {"generateContent", "streamGenerateContent"}}}}}});
  return response;
}

}  // namespace qb::test::fake::wire
