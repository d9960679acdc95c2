// The Anthropic Messages API: a message object, or the same message as the
// event sequence message_start, content blocks, message_delta, message_stop.

#include <boost/json.hpp>

#include <string>

#include "support/fake_models/wire.h"

namespace qb::test::fake::wire {
namespace {

namespace json = boost::json;

// A request that is not an object, or whose "model" is missing or not a string, gets the fixed
// name, so the reply's "model" is a string whatever was sent.
std::string model_of(const json::value& request) {
  if (const auto* object = request.if_object())
    if (const auto* model = object->if_contains("model"); model && model->is_string())
      return std::string(model->get_string());
  return "fake-model";
}

// Only a JSON boolean counts: "stream": 1 or "stream": "true" gets the whole reply, as a missing
// field does.
bool wants_stream(const json::value& request) {
  if (const auto* object = request.if_object())
    if (const auto* stream = object->if_contains("stream"); stream && stream->is_bool())
      return stream->get_bool();
  return false;
}

// The input and cache counts are fixed; the caller picks the output count.
json::object usage(int output_tokens) {
  return {{"input_tokens", 10},
          {"output_tokens", output_tokens},
          {"cache_creation_input_tokens", 0},
          {"cache_read_input_tokens", 0}};
}

// A scripted id wins. Otherwise the call's serial and the position in the reply keep made-up ids
// apart: the second tool of model call 3 gets "toolu_fake_3_1".
std::string tool_id(const ToolCall& call, int serial, std::size_t index) {
  if (!call.id.empty()) return call.id;
  return "toolu_fake_" + std::to_string(serial) + "_" + std::to_string(index);
}

}  // namespace

// Builds the whole message first and then either returns it or cuts that same message into events,
// so both forms agree on ids, content and stop reason.
Response anthropic_reply(const json::value& request, const Reply& reply, int serial) {
  json::array content;
  // Empty text makes no block, so a reply with only tool calls has its first tool_use at index 0,
  // and a reply with neither has an empty content array.
  if (!reply.text.empty()) content.push_back(json::object{{"type", "text"}, {"text", reply.text}});
  for (std::size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const auto& call = reply.tool_calls[i];
    content.push_back(json::object{{"type", "tool_use"},
                                   {"id", tool_id(call, serial, i)},
                                   {"name", call.name},
                                   {"input", arguments_of(call)}});
  }
  const char* stop = reply.tool_calls.empty() ? "end_turn" : "tool_use";
  json::object message{{"id", "msg_fake_" + std::to_string(serial)},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", model_of(request)},
                       {"content", content},
                       {"stop_reason", stop},
                       {"stop_sequence", nullptr},
                       {"usage", usage(5)}};

  Response response;
  response.headers.emplace_back("request-id", "req_fake_" + std::to_string(serial));
  if (!wants_stream(request)) {
    response.body = compact(message);
    return response;
  }
  response.content_type = "text/event-stream";
  response.headers.emplace_back("cache-control", "no-cache");
  // The opening event carries a copy with the outcome taken out: no content, no stop reason and an
  // output count of 1. The client has to build the rest from the later events.
  json::object start = message;
  start["content"] = json::array{};
  start["stop_reason"] = nullptr;
  start["usage"] = usage(1);
  response.events.push_back(sse("message_start", {{"type", "message_start"}, {"message", start}}));
  // The index sent is the block's place in `content`, the same place it has in the unstreamed
  // message.
  for (std::size_t i = 0; i < content.size(); ++i) {
    const auto& block = content[i].as_object();
    // Only text and tool_use blocks were put into `content`, so anything that is not text has an
    // "input".
    const bool text = block.at("type") == "text";
    // The opening block keeps its type, and a tool's id and name; just the payload is blanked,
    // because the deltas deliver it.
    json::object empty_block = block;
    if (text)
      empty_block["text"] = "";
    else
      empty_block["input"] = json::object{};
    response.events.push_back(
        sse("content_block_start",
            {{"type", "content_block_start"}, {"index", i}, {"content_block", empty_block}}));
    if (text) {
      for (auto& piece : pieces_of(block.at("text").as_string(), reply.piece_size))
        response.events.push_back(
            sse("content_block_delta", {{"type", "content_block_delta"},
                                        {"index", i},
                                        {"delta", {{"type", "text_delta"}, {"text", piece}}}}));
    } else {
      // The input goes out in one delta, as a string of JSON text rather than an object, so the
      // client must parse it after joining the parts.
      response.events.push_back(
          sse("content_block_delta",
              {{"type", "content_block_delta"},
               {"index", i},
               {"delta",
                {{"type", "input_json_delta"}, {"partial_json", compact(block.at("input"))}}}}));
    }
    response.events.push_back(
        sse("content_block_stop", {{"type", "content_block_stop"}, {"index", i}}));
  }
  // The stop reason arrives only here, after the last block, with the same output count of 5 as
  // the unstreamed message.
  response.events.push_back(
      sse("message_delta", {{"type", "message_delta"},
                            {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                            {"usage", {{"output_tokens", 5}}}}));
  response.events.push_back(sse("message_stop", {{"type", "message_stop"}}));
  return response;
}

Response anthropic_error(int status, std::string_view message) {
  // A status without its own name, such as 500, falls through to "api_error".
  const char* type = status == 400   ? "invalid_request_error"
                     : status == 401 ? "authentication_error"
                     : status == 403 ? "permission_error"
                     : status == 404 ? "not_found_error"
                     : status == 413 ? "request_too_large"
                     : status == 429 ? "rate_limit_error"
                     : status == 529 ? "overloaded_error"
                                     : "api_error";
  Response response;
  response.status = status;
  response.headers.emplace_back("request-id", "req_fake_error");
  response.body =
      compact(json::object{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
  return response;
}

// The count is the same for any body, so a test can compare it exactly.
Response anthropic_count_tokens() {
  Response response;
  response.body = compact(json::object{{"input_tokens", 42}});
  return response;
}

}  // namespace qb::test::fake::wire
