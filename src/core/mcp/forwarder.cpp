/*
 * Posts a tool call to the bridge as JSON, sorts what comes back into a result or a failure kind,
 * and lets each entry point decide what that kind means to its caller. send_invoke does the single
 * exchange and never retries. Without connect state, forward_invoke sends once and passes the
 * failure text on; with it, a handshake supplies port and bearer first, and the session in that
 * state is cleared when a bearer or port no longer works. forward_with_request_bearer insists on
 * the caller's own bearer and reports a refusal apart from other errors.
 */
#include "core/mcp/forwarder.h"

#include "util/json/json.h"

namespace qb::mcp {

namespace {

// The result is a view into `text`, so it must not outlive that storage. For " ab " first is 1 and
// last is 2, which gives a length of 2.
std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

std::string status_text(int status, std::uint16_t port) {
  const char* kind = status < 500 ? "client error" : "server error";
  return "HTTP status " + std::string(kind) + " (" + std::to_string(status) +
         ") for url (http://127.0.0.1:" + std::to_string(port) + "/invoke)";
}

// Over HTTP, the caller's own bearer wins: "Bearer " or "bearer " followed
// by a token of visible ASCII.
std::optional<std::string> header_bearer(const RequestContext& context) {
  if (!context.authorization) return std::nullopt;
  const std::string& value = *context.authorization;
  // The whole value is checked, scheme included, so a line break can't get through into the header
  // sent on. Bytes above 0x7f fail either way: they are negative where char is signed and above
  // 0x7e where it is not.
  for (char c : value)
    if (c != ' ' && c != '\t' && (c < 0x21 || c > 0x7e)) return std::nullopt;
  std::string_view rest;
  if (value.starts_with("Bearer "))
    rest = std::string_view(value).substr(7);
  else if (value.starts_with("bearer "))
    rest = std::string_view(value).substr(7);
  else
    return std::nullopt;
  // "Bearer " followed by blanks alone ends up empty here and counts as no bearer.
  rest = trim_blanks(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// Carries free text under "error" alone, unlike build_tool_error, which pairs a fixed code with a
// message.
InvokeResult error_object(std::string message) {
  json::Object result;
  result["error"] = message;
  return InvokeResult{false, std::move(result)};
}

}  // namespace

InvokeResult build_tool_error(int code) {
  static constexpr std::string_view kCodes[] = {"quillbark_not_running", "not_a_quillbark_project",
                                                "delivery_unknown", "too_many_open_files"};
  static constexpr std::string_view kMessages[] = {
      "Quillbark is not running. Open Quillbark and try again.",
      "This folder is not a Quillbark project. Open it in Quillbark first.",
      "Quillbark did not answer this call, so it may or may not have run. Check Quillbark before "
      "you try again.",
      "quillbark-mcp has too many files and connections open to reach Quillbark, so this call "
      "did not run. Try again when fewer calls are waiting."};
  // The two arrays are read by the same index, so a new code needs an entry in both and a higher
  // bound here. A code outside 0 to 3, such as 7, is answered as 0.
  const int i = code < 0 || code > 3 ? 0 : code;
  json::Object result;
  result["error"] = kCodes[i];
  result["message"] = kMessages[i];
  return InvokeResult{false, std::move(result)};
}

std::variant<InvokeResult, InvokeFailure> send_invoke(const HttpClient& client, std::uint16_t port,
                                                      std::string_view bearer,
                                                      std::string_view tool,
                                                      const json::Object& args,
                                                      WhileWaiting* while_waiting) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("tool");
  w.string(tool);
  w.key("args");
  w.value(json::Value(args));
  w.end_object();

  // Error bodies are not read, so a failed status is described by its number alone. There is no
  // time limit on the answer.
  const auto outcome =
      client.post(port, "/invoke", bearer, body, false, std::nullopt, while_waiting);
  if (!outcome.answer) {
    // Only a connect failure proves that nothing was sent; after any other one the tool may have
    // run, and callers rely on that difference before they retry.
    const auto kind = outcome.failure.kind == HttpFailure::Kind::Connect
                          ? InvokeFailure::Kind::Unreachable
                          : InvokeFailure::Kind::NoAnswer;
    return InvokeFailure{kind, outcome.failure.message, outcome.failure.out_of_descriptors};
  }
  const auto& answer = *outcome.answer;
  // Tested before the range below, which also holds 401: as HttpStatus it would lose the retry in
  // connect mode and the refusal in forward_with_request_bearer.
  if (answer.status == 401)
    return InvokeFailure{InvokeFailure::Kind::Unauthorized, status_text(401, port)};
  if (answer.status >= 400 && answer.status <= 599)
    return InvokeFailure{InvokeFailure::Kind::HttpStatus, status_text(answer.status, port)};
  if (answer.body_error)
    return InvokeFailure{InvokeFailure::Kind::NoAnswer, "decode: " + *answer.body_error};
  // A status such as 302 gets here too, with an empty body, because post reads only the bodies of
  // 200-299.
  auto decoded = decode_invoke_result(answer.body);
  if (!decoded) return InvokeFailure{InvokeFailure::Kind::BadAnswer, std::string(kBadAnswerText)};
  return std::move(*decoded);
}

std::string connect_client_name(const RequestContext& context) {
  if (context.client_name && !trim_blanks(*context.client_name).empty())
    return *context.client_name;
  return "unknown";
}

InvokeResult forward_invoke(const ToolServer& server, const RequestContext& context,
                            std::string_view tool, const json::Object& args) {
  if (!server.connect) {
    const auto own = header_bearer(context);
    // The caller's bearer replaces the server's for this call only; the server's is used when the
    // header gives none.
    auto sent = send_invoke(*server.client, server.bridge_port, own ? *own : server.bearer, tool,
                            args, context.while_waiting);
    if (auto* result = std::get_if<InvokeResult>(&sent)) return std::move(*result);
    return error_object(std::get<InvokeFailure>(sent).message);
  }

  auto& state = *server.connect;
  const std::string client_name = connect_client_name(context);
  auto connected = connect_handshake(state, *server.client, client_name);
  // The handshake's error number is already a build_tool_error code.
  if (const int* code = std::get_if<int>(&connected)) return build_tool_error(*code);
  auto first = std::get<Connected>(connected);
  auto sent = send_invoke(*server.client, first.bridge_port, first.bearer, tool, args);
  if (auto* result = std::get_if<InvokeResult>(&sent)) return std::move(*result);

  const auto kind = std::get<InvokeFailure>(sent).kind;
  using Kind = InvokeFailure::Kind;
  // Retrying would need another descriptor just the same.
  if (std::get<InvokeFailure>(sent).out_of_descriptors) return build_tool_error(3);
  // The tool may have run in both cases, so sending again could run it twice.
  if (kind == Kind::NoAnswer || kind == Kind::BadAnswer) return build_tool_error(2);
  // A status such as 500 is final; only Unauthorized and Unreachable go on to the second attempt.
  if (kind == Kind::HttpStatus) return build_tool_error(0);

  // The call provably did not run: the studio may have restarted, so look
  // again and try exactly once more.
  clear_connect_session(state);
  connected = connect_handshake(state, *server.client, client_name);
  if (const int* code = std::get_if<int>(&connected)) return build_tool_error(*code);
  auto second = std::get<Connected>(connected);
  // Uses the port and bearer of the second handshake, since the first pair has just failed.
  sent = send_invoke(*server.client, second.bridge_port, second.bearer, tool, args);
  if (auto* result = std::get_if<InvokeResult>(&sent)) return std::move(*result);
  // Must come before the switch: this failure is also Unreachable and would be reported there as
  // code 0.
  if (std::get<InvokeFailure>(sent).out_of_descriptors) return build_tool_error(3);
  switch (std::get<InvokeFailure>(sent).kind) {
    case Kind::Unauthorized:
      // The new bearer was refused as well, so the session is dropped rather than left for the
      // next call.
      clear_connect_session(state);
      return build_tool_error(0);
    case Kind::Unreachable:
    case Kind::HttpStatus:
      return build_tool_error(0);
    case Kind::NoAnswer:
    case Kind::BadAnswer:
      break;
  }
  return build_tool_error(2);
}

std::variant<InvokeResult, Refused> forward_with_request_bearer(const ToolServer& server,
                                                                const RequestContext& context,
                                                                std::string_view tool,
                                                                const json::Object& args) {
  // The server's own bearer is never used as a fallback here, so a call can't borrow its rights.
  const auto own = header_bearer(context);
  if (!own)
    return Refused{
        "Quillbark refused this call: it carries no bearer. Send the Authorization header "
        "\"Bearer <token>\" with the token Quillbark gave this session. No tool ran."};
  auto sent = send_invoke(*server.client, server.bridge_port, *own, tool, args);
  if (auto* result = std::get_if<InvokeResult>(&sent)) return std::move(*result);
  const auto& failure = std::get<InvokeFailure>(sent);
  // Only a 401 becomes a refusal; a 500 or a lost connection is returned below as an ordinary
  // error result.
  if (failure.kind == InvokeFailure::Kind::Unauthorized)
    return Refused{
        "Quillbark refused this call: its bearer is not one Quillbark gave out, or its session "
        "has ended. No tool ran."};
  return error_object(failure.message);
}

}  // namespace qb::mcp
