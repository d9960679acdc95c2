#pragma once
// Carries one tool call to the studio's bridge (/invoke) and turns whatever
// happens into an InvokeResult: it never fails the call itself. In connect
// mode it retries once, and only after a failure that proves the call did not
// run (no connection, or a bearer the studio no longer knows).

#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <variant>

#include "core/mcp/invoke_result.h"
#include "core/mcp/tool_server.h"

namespace qb::mcp {

struct InvokeFailure {
  enum class Kind { Unreachable, NoAnswer, Unauthorized, HttpStatus, BadAnswer } kind;
  std::string message;
  // Unreachable because this process had no descriptor left.
  bool out_of_descriptors = false;
};

inline constexpr std::string_view kBadAnswerText = "decode: error decoding response body";

// 0: not running, 1: not a project, 2: delivery unknown, 3: this process is
// out of descriptors (the call was not sent).
InvokeResult build_tool_error(int code);

std::variant<InvokeResult, InvokeFailure> send_invoke(const HttpClient& client, std::uint16_t port,
                                                      std::string_view bearer,
                                                      std::string_view tool,
                                                      const json::Object& args,
                                                      WhileWaiting* while_waiting = nullptr);

InvokeResult forward_invoke(const ToolServer& server, const RequestContext& context,
                            std::string_view tool, const json::Object& args);

// For a server whose calls carry their own bearer (ToolServer::bearer_per_request):
// the refusal, when the call has no bearer (then nothing is sent) or the
// studio refuses it; else what forward_invoke answers.
struct Refused {
  std::string message;
};
std::variant<InvokeResult, Refused> forward_with_request_bearer(const ToolServer& server,
                                                                const RequestContext& context,
                                                                std::string_view tool,
                                                                const json::Object& args);

// The client name sent at /connect: the initialize name when it holds more
// than blanks (sent untrimmed), else "unknown".
std::string connect_client_name(const RequestContext& context);

}  // namespace qb::mcp
