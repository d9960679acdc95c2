/*
 * Decodes what the page posts into calls and encodes what the shell sends back. A posted text
 * passes the token check, then JSON parsing, then a check of each member before it becomes an
 * InboundCall. Outgoing texts are written member by member, with "kind" first so the page can tell
 * replies, channel messages and events apart. The injected script must carry the same token that
 * parse_inbound is later given, or each call is refused.
 */
#include "app/window/bridge_protocol.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <boost/json/value.hpp>

#include <array>
#include <cstdlib>

#include "util/json/parse.h"
#include "util/json/write.h"

namespace qb::shell {

namespace {

std::optional<json::Value> parse_value(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::string quoted(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

}  // namespace

Result<InboundCall> parse_inbound(std::string_view message, std::string_view token) {
  // An empty token is refused because it would match any message as a prefix. The length test
  // comes before the comparison, which reads token.size() bytes from both sides. CRYPTO_memcmp
  // takes the same time wherever the first difference lies, so timing does not reveal how much of
  // a guess was right.
  if (token.empty() || message.size() < token.size() ||
      CRYPTO_memcmp(message.data(), token.data(), token.size()) != 0)
    return fail(ErrorKind::InvalidInput, "The message did not come from the program's own page.");
  auto value = parse_value(message.substr(token.size()));
  // Points into `value`, as do the member pointers below, so `value` must stay alive and unchanged
  // until the call is filled. Null covers both text that does not parse and JSON of another type.
  const boost::json::object* obj = value ? value->if_object() : nullptr;
  if (!obj)
    return fail(ErrorKind::InvalidInput, "The page sent a message that is not a JSON object.");
  const auto* kind = obj->if_contains("kind");
  const auto* id = obj->if_contains("id");
  const auto* cmd = obj->if_contains("cmd");
  if (!kind || !kind->is_string() || kind->get_string() != "invoke" || !id || !cmd ||
      !cmd->is_string())
    return fail(ErrorKind::InvalidInput,
                "The page sent a call without a kind, id or command name.");
  InboundCall call;
  // Boost.JSON normally stores a parsed 7 as int64 and uses uint64 only above the int64 range, so
  // both are accepted. -1, 1.5 and "7" are refused.
  if (id->is_uint64()) {
    call.id = id->get_uint64();
  } else if (id->is_int64() && id->get_int64() >= 0) {
    call.id = static_cast<std::uint64_t>(id->get_int64());
  } else {
    return fail(ErrorKind::InvalidInput,
                "The page sent a call with an id that is not a whole number.");
  }
  call.cmd = std::string(cmd->get_string());
  const auto* args = obj->if_contains("args");
  if (args && !args->is_null() && !args->is_object())
    return fail(ErrorKind::InvalidInput, "The page sent arguments that are not a JSON object.");
  // Missing and null arguments both become "{}", which keeps args_json an object for each accepted
  // call.
  call.args_json = args && args->is_object() ? json::to_text(*args) : "{}";
  return call;
}

std::optional<PluginOp> parse_plugin_op(std::string_view cmd) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!cmd.starts_with(kPrefix)) return std::nullopt;
  cmd.remove_prefix(kPrefix.size());
  const auto bar = cmd.find('|');
  // Both names must be non-empty: "plugin:|open" and "plugin:dialog|" give nothing. The split is
  // at the first bar, so "plugin:a|b|c" yields plugin "a" and op "b|c".
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == cmd.size()) return std::nullopt;
  return PluginOp{std::string(cmd.substr(0, bar)), std::string(cmd.substr(bar + 1))};
}

std::string reply_ok(std::uint64_t id, const json::Checked& value) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("kind");
  w.string("reply");
  w.key("id");
  w.number(id);
  w.key("ok");
  w.boolean(true);
  w.key("value");
  // Inserted without escaping, which is why the parameter is a json::Checked and not a plain
  // string.
  w.raw(value.text());
  w.end_object();
  return out;
}

namespace {

// Writes only the members and leaves the object open, so reply_refusal can append its own before
// closing it.
void write_error(json::Writer& w, std::uint64_t id, std::string_view message) {
  w.key("kind");
  w.string("reply");
  w.key("id");
  w.number(id);
  w.key("ok");
  w.boolean(false);
  w.key("error");
  w.string(message);
}

}  // namespace

std::string reply_to(std::uint64_t id, std::string value_json) {
  auto value = json::Checked::parse(std::move(value_json));
  if (!value) return reply_error(id, "The command gave an answer the page cannot read.");
  return reply_ok(id, *value);
}

std::string reply_error(std::uint64_t id, std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  write_error(w, id, message);
  w.end_object();
  return out;
}

std::string reply_refusal(std::uint64_t id, std::string_view message, std::string_view code,
                          std::string_view sentence) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  write_error(w, id, message);
  w.key("code");
  w.string(code);
  w.key("sentence");
  w.string(sentence);
  w.end_object();
  return out;
}

std::string channel_message(std::uint64_t channel, const json::Checked& message) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("kind");
  w.string("channel");
  w.key("channel");
  w.number(channel);
  w.key("message");
  w.raw(message.text());
  w.end_object();
  return out;
}

std::string event_message(std::string_view event, const json::Checked& payload) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("kind");
  w.string("event");
  w.key("event");
  w.string(event);
  w.key("payload");
  w.raw(payload.text());
  w.end_object();
  return out;
}

// Doubled braces are fmt's escape for literal ones; {0} and {1} receive JSON-quoted strings, which
// serve as JavaScript literals. Deliveries before setReceiver wait in `queue` and are drained in
// order; the drain stops if a callback installs another receiver.
std::string injected_script(std::string_view handler_name, std::string_view token) {
  // The token lives only in this closure; frames of other origins that reach
  // the message handler cannot produce it.
  return fmt::format(R"JS((() => {{
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[{0}];
  if (!handler || window.__quillbark_ipc) return;
  const token = {1};
  const queue = [];
  let receiver = null;
  const ipc = Object.freeze({{
    post(message) {{ handler.postMessage(token + String(message)); }},
    setReceiver(fn) {{
      receiver = fn;
      while (queue.length > 0 && receiver === fn) fn(queue.shift());
    }},
    deliver(message) {{
      if (!receiver) {{
        queue.push(message);
        return;
      }}
      // Messages arrive in batches: a page handler that throws must not
      // lose the ones after it.
      try {{
        receiver(message);
      }} catch (e) {{
        console.error(e);
      }}
    }},
  }});
  Object.defineProperty(window, "__quillbark_ipc", {{ value: ipc, writable: false, configurable: false }});
}})();
)JS",
                     quoted(handler_name), quoted(token));
}

std::string new_token() {
  std::array<unsigned char, 32> bytes{};
  // Aborts when no random bytes can be had, since going on would leave the all-zero array as a
  // predictable token.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  std::string out;
  // Two digits per byte, so 10 becomes "0a" and the token is always 64 characters long.
  for (const unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace qb::shell
