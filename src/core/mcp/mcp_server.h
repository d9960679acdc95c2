#pragma once
// The MCP side of the tool server: newline-delimited JSON-RPC 2.0, the
// initialisation exchange, and the handler that lists and calls the tools.
// Tool calls run side by side, since one may wait minutes for the user's
// permission in the studio; a call beyond the bound is answered "server busy"
// at once rather than holding another thread. The thread that reads a call
// runs it, and hands the reading on to another thread only when more input
// comes while the call waits: no call waits for a thread to wake.

#include <boost/json/object.hpp>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/mcp/line_reader.h"
#include "core/mcp/tool_server.h"
#include "util/json/fwd.h"

namespace qb::mcp {

inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";

// Tool calls in flight at once, per server; each holds one connection to the
// bridge and, in the tool server, one worker thread.
inline constexpr std::size_t kMaxConcurrentCalls = 32;
inline constexpr int kServerBusyCode = -32000;
inline constexpr std::string_view kServerBusyMessage = "server busy";

struct RpcError {
  int code = 0;
  std::string message;
};

// A request's id as its answer carries it back: the JSON text of a string or
// of null, and a number as the message spelt it, since a number beyond what
// a double holds exactly would come back changed.
class RpcId {
 public:
  RpcId() = default;  // null
  RpcId(std::nullptr_t) {}
  // `message_text` is the JSON text of the message that holds `id` at the
  // top level; without it a number is written from its value.
  explicit RpcId(const json::Value& id, std::string_view message_text = {});
  const std::string& json() const { return json_; }

 private:
  std::string json_ = "null";
};

// What one JSON-RPC message is, as JSON-RPC 2.0 judges it.
struct Incoming {
  enum class Kind { Request, Notification, Response, Invalid } kind = Kind::Invalid;
  // Request: its id (a string or a number).
  RpcId id;
  // Request and Notification.
  std::string method;
  // Invalid: the whole answer line (Invalid Request, under the message's id
  // when that id is a valid one, else null).
  std::string refusal;
};
// `text` is the message's JSON text, for its id; see RpcId.
Incoming classify_message(const json::Value& message, std::string_view text = {});

// The answer to a line longer than `max_line` bytes.
std::string too_long_line(std::size_t max_line);

// The version the first initialize answers with: the requested one when it is
// a known version, else ours.
std::string negotiate_protocol_version(const json::Value* requested);

// The initialize result before negotiation.
json::Object server_info(const ToolServer& server);

bool tool_visible(const ToolServer& server, std::string_view name);

// `tools` of tools/list: visible tools sorted by name.
json::Array list_tools(const ToolServer& server);

// tools/call: the tool result, or a JSON-RPC error.
std::variant<json::Object, RpcError> call_tool(const ToolServer& server,
                                               const RequestContext& context,
                                               const json::Object& params);

// What one client connection has told the server: whether it initialised,
// and who it is.
struct McpPeer {
  std::mutex mutex;
  bool initialized = false;
  RequestContext context;
};

// The answer of the methods other than initialize and tools/call.
std::variant<json::Value, RpcError> answer_method(const ToolServer& server,
                                                  std::string_view method);

// The initialize result: the version negotiated on the peer's first
// initialize, and the peer's client name noted.
json::Object initialize_result(const ToolServer& server, McpPeer& peer, const json::Object& params);

// The answer line to one JSON-RPC message, or none for a notification or a
// response. Tool calls run to their end here, with `authorization` as the
// HTTP request's Authorization header. `text` is the message's JSON text.
std::optional<std::string> answer_message(const ToolServer& server, McpPeer& peer,
                                          const json::Value& message, std::string_view text,
                                          std::optional<std::string> authorization);

// One line of JSON-RPC, compact, without its line feed.
std::string error_line(const RpcId& id, int code, std::string_view message);

// The answer to a tool call refused because kMaxConcurrentCalls are in flight.
std::string server_busy_line(const RpcId& id);

// Writes whole lines to a file descriptor; shared by everyone who answers.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  // False when the line could not be written whole.
  bool write_line(std::string_view line);

 private:
  std::mutex mutex_;
  int fd_;
};

class McpService {
 public:
  McpService(std::shared_ptr<const ToolServer> server, std::shared_ptr<LineWriter> out);
  ~McpService();
  McpService(const McpService&) = delete;
  McpService& operator=(const McpService&) = delete;

  // Reads lines from `fd` until its end and serves them. Fails when the input
  // ends before a client initialised the session. Waits for calls in flight.
  // A tool call beyond kMaxConcurrentCalls in flight is answered busy; a line
  // longer than `max_line` is answered with an error and skipped.
  std::optional<std::string> serve(int fd, std::size_t max_line = kMaxLineBytes);

 private:
  struct Call {
    RpcId id;
    json::Object params;
    RequestContext context;
  };
  // Answers one line; a tool call that may run is handed back to be run,
  // its place among the calls in flight already taken.
  std::optional<Call> handle_line(std::string_view line);
  void answer(const RpcId& id, json::Value result);
  void answer_error(const RpcId& id, int code, std::string_view message);
  void run_call(Call call);
  // Reads and answers lines while this thread holds the reading; returns a
  // call it took, or none once input ended.
  std::optional<Call> read_until_call();
  void hand_reading_on();
  // The part of every thread: read when it is their turn, run what they read.
  void take_part(bool reading);

  std::shared_ptr<const ToolServer> server_;
  std::shared_ptr<LineWriter> out_;
  McpPeer peer_;

  // Used only by the thread that holds the reading.
  int fd_ = -1;
  std::size_t max_line_ = kMaxLineBytes;
  LineReader reader_;
  std::string unread_;

  std::mutex mutex_;
  std::condition_variable idle_;
  std::condition_variable reading_free_;
  std::size_t in_flight_ = 0;
  // The reading waits for a thread to take it.
  bool reading_offered_ = false;
  bool input_ended_ = false;
  std::size_t waiting_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace qb::mcp
