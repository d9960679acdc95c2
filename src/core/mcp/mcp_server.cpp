/*
 * Answers JSON-RPC messages about the tools, one at a time through answer_message or as a stream
 * through McpService. Both paths run classify_message first, then initialize_result, call_tool or
 * answer_method, and wrap the outcome with result_line or error_line. In McpService one thread at
 * a time holds the reading: it answers lines until one is a tool call, runs that call itself, and
 * may pass the reading on meanwhile. mutex_ guards the counts and flags the threads share, the
 * peer's own mutex guards the session, and neither is taken while the other is held.
 */
#include "core/mcp/mcp_server.h"

#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "core/mcp/forwarder.h"
#include "core/mcp/pre_init.h"
#include "core/mcp/tools.h"
#include "util/json/json.h"
#include "version.h"

namespace qb::mcp {

namespace {

// "2026-07-28" is left out on purpose: echoing it would claim a protocol
// revision this server does not speak.
constexpr std::string_view kKnownVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                               "2025-11-25"};

constexpr std::string_view kDeserializePrefix = "failed to deserialize parameters: ";

std::string result_line(const RpcId& id, const json::Value& result) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  // Written raw, so the id keeps the spelling RpcId holds: a request with id 1e2 is answered with
  // 1e2, not 100.
  w.raw(id.json());
  w.key("result");
  w.value(result);
  w.end_object();
  return out;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

const ToolDef* find_tool(std::string_view name) {
  for (const auto& tool : tool_catalogue())
    if (tool.name == name) return &tool;
  return nullptr;
}

// The number at the top-level member "id" as `text` spells it; the last
// one when the member is repeated, as the parsed value keeps the last.
std::optional<std::string> id_number_text(std::string_view text) {
  const json::PathSegment path[] = {std::string("id")};
  const auto end = json::locate(text, path, json::Spot::Value);
  if (!end || *end > text.size()) return std::nullopt;
  // Walks back from the end of the value over the characters a number can have. For {"id":42} the
  // end is 8, the walk stops at the colon with start at 6, and the text is 42. A value that does
  // not end in such a character gives none.
  std::size_t start = *end;
  while (start > 0 &&
         std::string_view("0123456789+-.eE").find(text[start - 1]) != std::string_view::npos)
    --start;
  if (start == *end) return std::nullopt;
  return std::string(text.substr(start, *end - start));
}

}  // namespace

// The value's own text is the fallback; a number takes its spelling from the message when that is
// given, so message_text must be the text `id` was parsed from.
RpcId::RpcId(const json::Value& id, std::string_view message_text) : json_(json::to_text(id)) {
  if (!id.is_number() || message_text.empty()) return;
  if (auto spelt = id_number_text(message_text)) json_ = std::move(*spelt);
}

Incoming classify_message(const json::Value& message, std::string_view text) {
  using Kind = Incoming::Kind;
  Incoming out;
  if (!message.is_object()) {
    out.refusal = error_line(nullptr, -32600, "Invalid Request");
    return out;
  }
  const auto& object = message.get_object();
  const auto* method = object.if_contains("method");
  const auto* id = object.if_contains("id");
  // An answer to a request of ours; this server sends none, so it is dropped.
  if (method == nullptr && id != nullptr &&
      (object.contains("result") || object.contains("error"))) {
    // Decided before the id is checked, so an answer with a null id is dropped too, not refused.
    out.kind = Kind::Response;
    return out;
  }
  // MCP forbids a null id: such a message is neither a request nor a
  // notification, and is told so rather than left unanswered.
  const bool id_valid = id == nullptr || id->is_string() || id->is_number();
  const RpcId echoed = id_valid && id != nullptr ? RpcId(*id, text) : RpcId();
  const auto* version = object.if_contains("jsonrpc");
  const bool version_valid =
      version != nullptr && version->is_string() && version->get_string() == "2.0";
  // The refusal goes out under the id when that is usable:
  // {"jsonrpc":"1.0","id":7,"method":"ping"} is refused under 7, the same message with "id":true
  // under null.
  if (!id_valid || !version_valid || method == nullptr || !method->is_string()) {
    out.refusal = error_line(echoed, -32600, "Invalid Request");
    return out;
  }
  out.method = std::string(method->get_string());
  if (id == nullptr) {
    out.kind = Kind::Notification;
    return out;
  }
  out.kind = Kind::Request;
  out.id = echoed;
  return out;
}

std::string too_long_line(std::size_t max_line) {
  return error_line(nullptr, -32600,
                    "Invalid Request: the message is longer than " + std::to_string(max_line) +
                        " bytes, so it was not read");
}

std::string negotiate_protocol_version(const json::Value* requested) {
  if (requested != nullptr && requested->is_string()) {
    const std::string_view text = requested->get_string();
    for (auto known : kKnownVersions)
      if (known == text) return std::string(text);
  }
  return std::string(kLatestProtocolVersion);
}

json::Object server_info(const ToolServer& server) {
  json::Object info;
  info["protocolVersion"] = kLatestProtocolVersion;
  info["capabilities"] = json::Object{{"tools", json::Object{}}};
  info["serverInfo"] = json::Object{{"name", "quillbark-mcp"}, {"version", ::qb::kProgramVersion}};
  if (server.instructions) info["instructions"] = *server.instructions;
  return info;
}

bool tool_visible(const ToolServer& server, std::string_view name) {
  // A hand-started agent is not a studio role and keeps no decision record.
  return !server.connect || name != "record_decision";
}

json::Array list_tools(const ToolServer& server) {
  std::vector<const ToolDef*> tools;
  for (const auto& tool : tool_catalogue()) tools.push_back(&tool);
  std::stable_sort(tools.begin(), tools.end(),
                   [](const ToolDef* a, const ToolDef* b) { return a->name < b->name; });
  json::Array out;
  for (const ToolDef* tool : tools) {
    if (!tool_visible(server, tool->name)) continue;
    json::Object record;
    record["name"] = tool->name;
    record["description"] = tool->description;
    record["inputSchema"] = *tool->input_schema;
    record["outputSchema"] = *tool->output_schema;
    out.push_back(std::move(record));
  }
  return out;
}

std::variant<json::Object, RpcError> call_tool(const ToolServer& server,
                                               const RequestContext& context,
                                               const json::Object& params) {
  const auto* name_value = params.if_contains("name");
  if (name_value == nullptr || !name_value->is_string())
    return RpcError{-32602, "invalid params: `name` must be a string"};
  const std::string name(name_value->get_string());
  const ToolDef* tool = tool_visible(server, name) ? find_tool(name) : nullptr;

  // A task member is dealt with before a missing tool is reported: -32602 when the tool is known
  // and visible, -32603 when it is hidden or unknown. An explicit null counts as no task.
  if (const auto* task = params.if_contains("task"); task != nullptr && !task->is_null()) {
    if (tool != nullptr) return RpcError{-32602, "Tool does not support task-based invocation"};
    return RpcError{-32603, "Task processing not implemented"};
  }
  if (!tool_visible(server, name))
    return RpcError{-32602, "The tool " + name + " is not available to an agent in your CLI."};
  if (tool == nullptr) return RpcError{-32602, "tool not found"};

  const auto* arguments = params.if_contains("arguments");
  // decode gets a null pointer when the call has no arguments. Its failure becomes a tool result
  // with isError set rather than an RpcError, so the client sees a finished call and not a
  // protocol error.
  auto args = tool->decode(arguments);
  if (!args) {
    json::Object result;
    result["content"] = json::Array{
        json::Object{{"type", "text"}, {"text", std::string(kDeserializePrefix) + args.error()}}};
    result["isError"] = true;
    return result;
  }
  InvokeResult invoked;
  if (server.bearer_per_request) {
    auto sent = forward_with_request_bearer(server, context, tool->name, *args);
    if (auto* refused = std::get_if<Refused>(&sent)) {
      json::Object result;
      result["content"] =
          json::Array{json::Object{{"type", "text"}, {"text", std::move(refused->message)}}};
      result["isError"] = true;
      return result;
    }
    invoked = std::move(std::get<InvokeResult>(sent));
  } else {
    invoked = forward_invoke(server, context, tool->name, *args);
  }
  json::Object result;
  result["content"] =
      json::Array{json::Object{{"type", "text"}, {"text", invoke_result_text(invoked)}}};
  result["structuredContent"] = invoke_result_value(invoked);
  // False even when invoked.ok is false: how the call went in the studio is told by the ok member,
  // which stands both in the text and in structuredContent.
  result["isError"] = false;
  return result;
}

// Reads no session state, so callers run it without the peer's lock. They take initialize and
// tools/call out first; either would get -32601 here.
std::variant<json::Value, RpcError> answer_method(const ToolServer& server,
                                                  std::string_view method) {
  if (method == "ping") return json::Value(json::Object{});
  if (method == "tools/list") return json::Value(json::Object{{"tools", list_tools(server)}});
  if (method == "prompts/list") return json::Value(json::Object{{"prompts", json::Array{}}});
  if (method == "resources/list") return json::Value(json::Object{{"resources", json::Array{}}});
  if (method == "resources/templates/list")
    return json::Value(json::Object{{"resourceTemplates", json::Array{}}});
  if (method == "completion/complete")
    return json::Value(json::Object{{"completion", json::Object{{"values", json::Array{}}}}});
  // Including the methods of features this server does not offer
  // (prompts/get, resources/read, logging/setLevel, tasks/...).
  return RpcError{-32601, std::string(method)};
}

constexpr std::size_t kMaxClientNameBytes = 256;

// Locks the peer itself, so the caller must not hold peer.mutex. Only the first run negotiates; a
// later one answers with kLatestProtocolVersion from server_info, whatever version it asks for.
json::Object initialize_result(const ToolServer& server, McpPeer& peer,
                               const json::Object& params) {
  json::Object info = server_info(server);
  std::lock_guard lock(peer.mutex);
  if (!peer.initialized) {
    info["protocolVersion"] = negotiate_protocol_version(params.if_contains("protocolVersion"));
    peer.initialized = true;
  }
  if (!peer.context.client_name) {
    const auto* client = params.if_contains("clientInfo");
    const auto* name =
        client && client->is_object() ? client->get_object().if_contains("name") : nullptr;
    // A peer's own words, kept for as long as its session: a name is short.
    std::string_view text = name && name->is_string() ? std::string_view(name->get_string()) : "";
    if (text.size() > kMaxClientNameBytes) {
      text = text.substr(0, kMaxClientNameBytes);
      // The cut may fall inside a UTF-8 character, so trailing continuation bytes go, then the
      // lead byte before them. With 255 ASCII letters followed by a two-byte character, the cut
      // leaves its lead byte at the end and the name comes out 255 bytes long.
      while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
        text.remove_suffix(1);
      if (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80) != 0)
        text.remove_suffix(1);
    }
    // Set even when no name was given, then to an empty string, so a later initialize cannot
    // change it.
    peer.context.client_name = std::string(text);
  }
  return info;
}

std::optional<std::string> answer_message(const ToolServer& server, McpPeer& peer,
                                          const json::Value& message, std::string_view text,
                                          std::optional<std::string> authorization) {
  const Incoming incoming = classify_message(message, text);
  if (incoming.kind == Incoming::Kind::Invalid) return incoming.refusal;
  if (incoming.kind != Incoming::Kind::Request) return std::nullopt;
  const auto& object = message.get_object();
  const std::string& method = incoming.method;
  const RpcId& id = incoming.id;

  const json::Object empty;
  const auto* params_value = object.if_contains("params");
  const json::Object& params =
      params_value && params_value->is_object() ? params_value->get_object() : empty;

  if (method == "initialize") return result_line(id, initialize_result(server, peer, params));
  bool initialized = false;
  RequestContext context;
  {
    std::lock_guard lock(peer.mutex);
    initialized = peer.initialized;
    // Copied so that the lock is not held during a tool call, which may take minutes.
    context = peer.context;
  }
  if (!initialized && method != "ping")
    return error_line(id, -32601, "Method not found: " + method);
  if (method == "tools/call") {
    // Put in this call's copy only: the peer's context does not keep the header, so each request
    // has to bring its own.
    context.authorization = std::move(authorization);
    auto outcome = call_tool(server, context, params);
    if (auto* result = std::get_if<json::Object>(&outcome)) return result_line(id, *result);
    return error_line(id, std::get<RpcError>(outcome).code, std::get<RpcError>(outcome).message);
  }
  auto outcome = answer_method(server, method);
  if (auto* result = std::get_if<json::Value>(&outcome)) return result_line(id, *result);
  return error_line(id, std::get<RpcError>(outcome).code, std::get<RpcError>(outcome).message);
}

std::string error_line(const RpcId& id, int code, std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.key("code");
  w.number(static_cast<std::int64_t>(code));
  w.key("message");
  w.string(message);
  w.end_object();
  w.key("id");
  w.raw(id.json());
  w.key("jsonrpc");
  w.string("2.0");
  w.end_object();
  return out;
}

std::string server_busy_line(const RpcId& id) {
  return error_line(id, kServerBusyCode, kServerBusyMessage);
}

// The line and its line feed are joined first and written under one lock, so lines from different
// threads do not mix even when write takes a line in several parts. A failure can leave part of a
// line written. A write of 0 bytes counts as failure, which keeps the loop from spinning.
bool LineWriter::write_line(std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  std::lock_guard lock(mutex_);
  std::size_t done = 0;
  while (done < whole.size()) {
    const ssize_t n = ::write(fd_, whole.data() + done, whole.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

McpService::McpService(std::shared_ptr<const ToolServer> server, std::shared_ptr<LineWriter> out)
    : server_(std::move(server)), out_(std::move(out)) {}

// Waits for the calls first, then tells waiting threads to leave. The joins come after the lock is
// released, since a thread needs mutex_ to come out of its wait and to finish a call.
McpService::~McpService() {
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return in_flight_ == 0; });
    input_ended_ = true;
  }
  reading_free_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void McpService::answer(const RpcId& id, json::Value result) {
  out_->write_line(result_line(id, result));
}

void McpService::answer_error(const RpcId& id, int code, std::string_view message) {
  out_->write_line(error_line(id, code, message));
}

void McpService::run_call(Call call) {
  auto outcome = call_tool(*server_, call.context, call.params);
  if (auto* result = std::get_if<json::Object>(&outcome))
    answer(call.id, std::move(*result));
  else
    answer_error(call.id, std::get<RpcError>(outcome).code, std::get<RpcError>(outcome).message);
  // The place is given back after the answer was written, so in_flight_ at 0 tells serve and the
  // destructor that no call still has an answer to write.
  std::lock_guard lock(mutex_);
  if (--in_flight_ == 0) idle_.notify_all();
}

void McpService::hand_reading_on() {
  std::unique_lock lock(mutex_);
  // Set under the lock before anyone is woken, and it stays set until a thread takes it: an offer
  // made while no thread waits is found by the next one that looks.
  reading_offered_ = true;
  if (waiting_ > 0) {
    lock.unlock();
    reading_free_.notify_one();
    return;
  }
  // Every thread is busy with a call: one more takes the reading, up to one
  // per call in flight. Without one, this thread takes it up again after its
  // call.
  if (threads_.size() >= kMaxConcurrentCalls) return;
  // With serve's own thread there are at most 33: 32 can run calls while one still reads and
  // answers further calls busy. If the system gives no thread, the offer stands and this thread
  // finds it after its call.
  try {
    threads_.emplace_back([this] { take_part(false); });
  } catch (const std::system_error&) {
  }
}

// Stops feeding right after a call, so the lines behind it stay in unread_ for whichever thread
// reads next. Lines that hold no call are answered on the way, without leaving the loop.
std::optional<McpService::Call> McpService::read_until_call() {
  std::optional<Call> taken;
  const std::function<bool(LineReader::Line)> on_line = [&](LineReader::Line line) {
    if (line.too_long) {
      out_->write_line(too_long_line(max_line_));
      return true;
    }
    std::string_view text = line.text;
    if (text.ends_with('\n')) text.remove_suffix(1);
    taken = handle_line(text);
    return !taken;
  };
  for (;;) {
    while (!unread_.empty()) {
      const std::size_t used = reader_.feed_until(unread_, on_line);
      unread_.erase(0, used);
      if (taken) return taken;
    }
    char buffer[65536];
    // An interrupted read is repeated; 0 bytes and any other error both count as the end of input.
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      unread_.assign(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // The end of input: nothing is left to read, so a last call runs here.
    reader_.finish([&](LineReader::Line line) { on_line(line); });
    {
      std::lock_guard lock(mutex_);
      // Set before the last call runs, so that waiting threads can leave now instead of after it.
      input_ended_ = true;
    }
    reading_free_.notify_all();
    if (taken) run_call(std::move(*taken));
    return std::nullopt;
  }
}

void McpService::take_part(bool reading) {
  for (;;) {
    if (!reading) {
      std::unique_lock lock(mutex_);
      ++waiting_;
      reading_free_.wait(lock, [&] { return reading_offered_ || input_ended_; });
      --waiting_;
      if (!reading_offered_) return;
      // Cleared under the lock that saw it, so one offer gives the reading to one thread. fd_,
      // reader_ and unread_ rely on that, having no lock of their own.
      reading_offered_ = false;
    }
    auto call = read_until_call();
    if (!call) return;
    // The call runs on this thread, which keeps the reading unless input
    // comes while the call waits on the studio; then, or at once when more
    // is already read or the call may first wait on another call's
    // handshake, another thread reads on.
    bool handed = false;
    WhileWaiting watch{fd_, [this, &handed] {
                         handed = true;
                         hand_reading_on();
                       }};
    // unread_ is looked at before ready is called, and not after: once the reading is handed on,
    // another thread may be changing it.
    if (server_->connect || !unread_.empty())
      watch.ready();
    else
      call->context.while_waiting = &watch;
    run_call(std::move(*call));
    reading = !handed;
  }
}

std::optional<McpService::Call> McpService::handle_line(std::string_view line) {
  bool initialized = false;
  {
    std::lock_guard lock(peer_.mutex);
    initialized = peer_.initialized;
  }
  if (!initialized) {
    // The same screening as the connect-mode pump: some clients probe with
    // their own methods before initialising and wait for an answer, so they
    // get a prompt refusal; notifications and stray JSON are dropped.
    const Screened screened = screen_line(line);
    if (screened.action == Screened::Action::Drop) return std::nullopt;
    if (screened.action == Screened::Action::Refuse) {
      out_->write_line(screened.refusal);
      return std::nullopt;
    }
  }
  const std::string_view text = trim(line);
  if (text.empty()) return std::nullopt;
  auto parsed = json::parse(text);
  if (!parsed) {
    // Reached before initialisation too, as screen_line lets text that does not parse through. The
    // id is null because none could be read.
    answer_error(nullptr, -32700, "Parse error");
    return std::nullopt;
  }
  const Incoming incoming = classify_message(*parsed, text);
  if (incoming.kind == Incoming::Kind::Invalid) {
    out_->write_line(incoming.refusal);
    return std::nullopt;
  }
  // Notifications and responses need no answer.
  if (incoming.kind != Incoming::Kind::Request) return std::nullopt;
  auto& message = parsed->get_object();
  const std::string& method = incoming.method;
  const RpcId& id = incoming.id;

  json::Object empty;
  auto* params_value = message.if_contains("params");
  json::Object& params =
      params_value && params_value->is_object() ? params_value->get_object() : empty;

  if (method == "initialize") {
    answer(id, initialize_result(*server_, peer_, params));
    return std::nullopt;
  }
  if (!initialized && method != "ping") {
    answer_error(id, -32601, "Method not found: " + method);
    return std::nullopt;
  }
  if (method == "tools/call") {
    RequestContext context;
    {
      std::lock_guard lock(peer_.mutex);
      context = peer_.context;
    }
    {
      // The place is taken here, under the same lock as the test, and given back in run_call: each
      // Call returned must therefore be run once, or serve waits for ever. With 32 in flight the
      // next one is refused.
      std::lock_guard lock(mutex_);
      if (in_flight_ >= kMaxConcurrentCalls) {
        out_->write_line(server_busy_line(id));
        return std::nullopt;
      }
      ++in_flight_;
    }
    // params refers into `parsed`, which ends with this function, so the Call takes the members
    // over.
    return Call{id, std::move(params), std::move(context)};
  }
  auto outcome = answer_method(*server_, method);
  if (auto* result = std::get_if<json::Value>(&outcome))
    answer(id, std::move(*result));
  else
    answer_error(id, std::get<RpcError>(outcome).code, std::get<RpcError>(outcome).message);
  return std::nullopt;
}

std::optional<std::string> McpService::serve(int fd, std::size_t max_line) {
  fd_ = fd;
  max_line_ = max_line;
  reader_ = LineReader(max_line);
  // This thread reads first and takes part like the others until the input
  // ends.
  take_part(true);
  // take_part returns when this thread has no more to read, which may be before the others finish
  // their calls; the wait keeps serve from returning while answers are still due.
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return in_flight_ == 0; });
  lock.unlock();
  std::lock_guard peer_lock(peer_.mutex);
  if (!peer_.initialized) return "connection closed: initialize request";
  return std::nullopt;
}

}  // namespace qb::mcp
