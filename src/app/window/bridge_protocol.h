#pragma once
// The wire form between the page and the shell. The page posts JSON texts
// prefixed by the per-window token ({"kind":"invoke","id","cmd","args"}); the
// shell sends back JSON texts: replies, channel messages and events.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json/checked.h"

namespace qb::shell {

struct InboundCall {
  std::uint64_t id = 0;
  std::string cmd;
  std::string args_json;  // always an object
};

// Refuses a message without the exact token prefix, or one that is not a
// well-formed call.
Result<InboundCall> parse_inbound(std::string_view message, std::string_view token);

struct PluginOp {
  std::string plugin;
  std::string op;
};
// "plugin:<plugin>|<op>" names a window-shell or plug-in operation.
std::optional<PluginOp> parse_plugin_op(std::string_view cmd);

std::string reply_ok(std::uint64_t id, const json::Checked& value);
// A command's answer as the page's reply, checked here once: an answer that is
// not one JSON value becomes an error reply the page can read.
std::string reply_to(std::uint64_t id, std::string value_json);
std::string reply_error(std::uint64_t id, std::string_view message);
// The same for a coded refusal: "code" and "sentence" follow "error", so the
// page reads the code instead of taking the text apart.
std::string reply_refusal(std::uint64_t id, std::string_view message, std::string_view code,
                          std::string_view sentence);
std::string channel_message(std::uint64_t channel, const json::Checked& message);
std::string event_message(std::string_view event, const json::Checked& payload);

// The script the shell injects into the program's own page at document start:
// it defines window.__quillbark_ipc (post, setReceiver, deliver).
std::string injected_script(std::string_view handler_name, std::string_view token);

// A fresh random token (hex).
std::string new_token();

}  // namespace qb::shell
