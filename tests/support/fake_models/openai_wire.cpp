// The OpenAI Responses and Chat Completions APIs, whole or streamed.

#include <boost/json.hpp>

#include <ctime>
#include <string>

#include "support/fake_models/wire.h"

namespace qb::test::fake::wire {
namespace {

namespace json = boost::json;

// Echoes the model the request asked for. A request that is not an object, or whose model is
// absent or not a string, gets the one id that openai_models lists.
std::string model_of(const json::value& request) {
  if (const auto* object = request.if_object())
    if (const auto* model = object->if_contains("model"); model && model->is_string())
      return std::string(model->get_string());
  return "fake-model";
}

// Only a JSON boolean true asks for a stream; a missing member, the string "true" or the number 1
// all count as false.
bool wants_stream(const json::value& request) {
  if (const auto* object = request.if_object())
    if (const auto* stream = object->if_contains("stream"); stream && stream->is_bool())
      return stream->get_bool();
  return false;
}

std::int64_t now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// The index keeps calls without an id apart within one reply: with serial 3 the first two become
// call_fake_3_0 and call_fake_3_1. A scripted id is used unchanged, so its uniqueness is up to the
// test.
std::string call_id(const ToolCall& call, int serial, std::size_t index) {
  if (!call.id.empty()) return call.id;
  return "call_fake_" + std::to_string(serial) + "_" + std::to_string(index);
}

// The caller has to append at least one event, because streamed() looks at the events and not at
// the content type.
Response event_stream() {
  Response response;
  response.content_type = "text/event-stream";
  response.headers.emplace_back("cache-control", "no-cache");
  return response;
}

// A Responses function call; "ns/fn" calls function fn of namespace tool ns.
json::object function_call_item(const ToolCall& call, int serial, std::size_t index) {
  // The item has two ids: "id" is made up here and is what stream events refer to as item_id,
  // while "call_id" may come from the script. The arguments are JSON text inside a string, so
  // input that is not an object is sent as "{}".
  json::object item{{"id", "fc_fake_" + std::to_string(serial) + "_" + std::to_string(index)},
                    {"type", "function_call"},
                    {"status", "completed"},
                    {"call_id", call_id(call, serial, index)},
                    {"arguments", compact(arguments_of(call))}};
  // The split is at the first slash, so "a/b/c" gives namespace "a" and name "b/c".
  if (auto slash = call.name.find('/'); slash != std::string::npos) {
    item["namespace"] = call.name.substr(0, slash);
    item["name"] = call.name.substr(slash + 1);
  } else {
    item["name"] = call.name;
  }
  return item;
}

}  // namespace

Response openai_responses_reply(const json::value& request, const Reply& reply, int serial) {
  const std::string id = "resp_fake_" + std::to_string(serial);
  const std::string model = model_of(request);
  // Holds the finished items, and both the whole and the streamed reply are made from it. A text
  // message takes position 0 and moves the calls up: with serial 3, the first call after a text
  // has output_index 1 but still the id fc_fake_3_0.
  json::array output;
  if (!reply.text.empty()) {
    output.push_back(json::object{
        {"id", "msg_fake_" + std::to_string(serial)},
        {"type", "message"},
        {"role", "assistant"},
        {"status", "completed"},
        {"content",
         {json::object{
             {"type", "output_text"}, {"text", reply.text}, {"annotations", json::array{}}}}}});
  }
  for (std::size_t i = 0; i < reply.tool_calls.size(); ++i)
    output.push_back(function_call_item(reply.tool_calls[i], serial, i));
  const json::object usage{{"input_tokens", 10},
                           {"input_tokens_details", {{"cached_tokens", 0}}},
                           {"output_tokens", 5},
                           {"output_tokens_details", {{"reasoning_tokens", 0}}},
                           {"total_tokens", 15}};
  // Builds the response envelope for each status. Usage is null until the status is "completed";
  // the string_view makes that test compare the characters, where two const char* would compare
  // addresses.
  auto response_object = [&](const char* status, json::array items) {
    return json::object{{"id", id},
                        {"object", "response"},
                        {"created_at", now()},
                        {"status", status},
                        {"model", model},
                        {"output", std::move(items)},
                        {"usage", std::string_view(status) == "completed" ? json::value(usage)
                                                                          : json::value(nullptr)}};
  };

  if (!wants_stream(request)) {
    Response response;
    response.body = compact(response_object("completed", output));
    return response;
  }
  Response response = event_stream();
  // Captured by reference below, so the numbers run without gaps from 0 over the whole stream. A
  // text of one piece gives nine events: created 0, in_progress 1, item added 2, part added 3,
  // delta 4, text done 5, part done 6, item done 7, completed 8.
  int sequence = 0;
  auto event = [&](const char* type, json::object data) {
    json::object framed{{"type", type}, {"sequence_number", sequence++}};
    // The members of data are written after type and sequence_number, so data must not use those
    // two keys or it would replace them.
    for (auto& member : data) framed[member.key()] = member.value();
    response.events.push_back(sse(type, framed));
  };
  // Both opening events show an empty output; the items are announced one at a time by the loop
  // and appear together only in response.completed.
  event("response.created", {{"response", response_object("in_progress", {})}});
  event("response.in_progress", {{"response", response_object("in_progress", {})}});
  for (std::size_t index = 0; index < output.size(); ++index) {
    const auto& item = output[index].as_object();
    const auto& item_id = item.at("id");
    // A copy is blanked for the "added" event, because the finished item must stay intact for
    // output_item.done and the final response.
    json::object started = item;
    started["status"] = "in_progress";
    if (item.at("type") == "message") {
      started["content"] = json::array{};
      event("response.output_item.added", {{"output_index", index}, {"item", started}});
      const auto& part = item.at("content").as_array()[0];
      json::object empty_part = part.as_object();
      empty_part["text"] = "";
      event("response.content_part.added", {{"item_id", item_id},
                                            {"output_index", index},
                                            {"content_index", 0},
                                            {"part", empty_part}});
      // The deltas joined in order give exactly the text that the "done" events repeat, since
      // pieces_of drops no bytes.
      for (auto& piece : pieces_of(reply.text, reply.piece_size))
        event("response.output_text.delta", {{"item_id", item_id},
                                             {"output_index", index},
                                             {"content_index", 0},
                                             {"delta", piece}});
      event("response.output_text.done", {{"item_id", item_id},
                                          {"output_index", index},
                                          {"content_index", 0},
                                          {"text", reply.text}});
      event("response.content_part.done",
            {{"item_id", item_id}, {"output_index", index}, {"content_index", 0}, {"part", part}});
    } else {
      started["arguments"] = "";
      event("response.output_item.added", {{"output_index", index}, {"item", started}});
      // Arguments are sent whole in a single delta; piece_size cuts only text.
      event("response.function_call_arguments.delta",
            {{"item_id", item_id}, {"output_index", index}, {"delta", item.at("arguments")}});
      event("response.function_call_arguments.done",
            {{"item_id", item_id}, {"output_index", index}, {"arguments", item.at("arguments")}});
    }
    event("response.output_item.done", {{"output_index", index}, {"item", item}});
  }
  event("response.completed", {{"response", response_object("completed", output)}});
  return response;
}

Response openai_chat_reply(const json::value& request, const Reply& reply, int serial) {
  // Made once and copied into each chunk, so the id, creation time and model stay the same through
  // the stream even if the clock moves on.
  const json::object base{{"id", "chatcmpl-fake-" + std::to_string(serial)},
                          {"created", now()},
                          {"model", model_of(request)}};
  json::array calls;
  for (std::size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const auto& call = reply.tool_calls[i];
    // Unlike the Responses items, a name with a slash is passed on unsplit.
    calls.push_back(json::object{
        {"id", call_id(call, serial, i)},
        {"type", "function"},
        {"function", {{"name", call.name}, {"arguments", compact(arguments_of(call))}}}});
  }
  // One call is enough for "tool_calls", even when the reply also has text.
  const char* finish = calls.empty() ? "stop" : "tool_calls";
  const json::object usage{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}};

  if (!wants_stream(request)) {
    // Empty text becomes a null content, whether or not there are calls.
    json::object message{
        {"role", "assistant"},
        {"content", reply.text.empty() ? json::value(nullptr) : json::value(reply.text)}};
    if (!calls.empty()) message["tool_calls"] = calls;
    json::object body = base;
    body["object"] = "chat.completion";
    body["choices"] =
        json::array{json::object{{"index", 0}, {"finish_reason", finish}, {"message", message}}};
    body["usage"] = usage;
    Response response;
    response.body = compact(body);
    return response;
  }
  Response response = event_stream();
  // Wraps one delta in the envelope and queues it as an event. The finish reason is null in every
  // chunk but the closing one.
  auto chunk = [&](json::object delta, json::value finish_reason, bool with_usage = false) {
    json::object body = base;
    body["object"] = "chat.completion.chunk";
    body["choices"] = json::array{json::object{
        {"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}};
    if (with_usage) body["usage"] = usage;
    response.events.push_back(sse_data(body));
  };
  // The role is sent once, ahead of the content. This chunk goes out even for an empty text, for
  // which the loop below adds nothing.
  chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
  for (auto& piece : pieces_of(reply.text, reply.piece_size)) chunk({{"content", piece}}, nullptr);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    json::object call = calls[i].as_object();
    // Streamed calls carry their position in the list, which the entries built for the whole reply
    // do not have. Each call is sent complete in one chunk.
    call["index"] = i;
    chunk({{"tool_calls", json::array{call}}}, nullptr);
  }
  bool include_usage = false;
  // as_object() cannot throw here: wants_stream returned true, which it does only for a request
  // that is an object.
  if (const auto* options = request.as_object().if_contains("stream_options"))
    if (const auto* object = options->if_object())
      if (const auto* flag = object->if_contains("include_usage"); flag && flag->is_bool())
        include_usage = flag->get_bool();
  // The closing chunk has an empty delta and the finish reason, plus usage if the request set
  // include_usage to true.
  chunk({}, finish, include_usage);
  // The end marker is not JSON, so it is written by hand; sse_data would serialize it as a quoted
  // string.
  response.events.push_back("data: [DONE]\n\n");
  return response;
}

Response openai_error(int status, std::string_view message) {
  // Type and code are chosen separately: 404 gives invalid_request_error with model_not_found, and
  // 503 gives server_error with fake_error.
  const char* type = status == 401   ? "invalid_request_error"
                     : status == 429 ? "rate_limit_error"
                     : status >= 500 ? "server_error"
                                     : "invalid_request_error";
  const char* code = status == 401   ? "invalid_api_key"
                     : status == 404 ? "model_not_found"
                     : status == 429 ? "rate_limit_exceeded"
                                     : "fake_error";
  Response response;
  response.status = status;
  response.body = compact(json::object{
      {"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", code}}}});
  return response;
}

Response openai_models() {
  Response response;
  response.body = compact(json::object{
      {"object", "list"},
      {"data",
       {json::object{
           {"id", "fake-model"}, {"object", "model"}, {"created", 0}, {"owned_by", "fake"}}}}});
  return response;
}

}  // namespace qb::test::fake::wire
