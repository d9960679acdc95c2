/*
 * Turns the streamed reply of an OpenAI-compatible provider into agent events. A ParsingSink
 * receives the body piece by piece and feeds an OpenAiStreamParser, which cuts lines, joins tool
 * call fragments and yields events; the sink hands them to the AgentEventWriter in batches.
 * openai_compat_stream_task attaches the sink, then waits for the response to finish or the turn
 * to be cancelled, and closes the writer last. The stream ends with one ResultEvent, after which
 * the parser and the sink ignore further input. The failure builders supply the results for
 * refused, broken, incomplete and cancelled requests.
 */
#include "agents/adapters/openai_compat.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>

#include "log/log.h"
#include "util/http/streaming_client.h"
#include "util/json/parse.h"
#include "util/json/parse_in.h"
#include "util/process/line_reader.h"
#include "util/redact/redact.h"
#include "util/rt/notify.h"
#include "util/text.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete in the stream task; the pair is
// Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

namespace {

namespace bj = boost::json;
using events::AgentEvent;
using events::ResultEvent;
using events::ResultSubtype;
using events::VendorDisposition;
using events::VendorOutcome;

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::openai_compat";
constexpr std::size_t kLabelChars = 200;

// The results in this file are built through here, so each carries the OpenaiCompat agent id.
ResultEvent result_of(ResultSubtype subtype) {
  ResultEvent r;
  r.subtype = std::move(subtype);
  r.agent_id = AgentId::OpenaiCompat;
  return r;
}

ResultEvent outcome_result(ResultSubtype::Kind kind, std::optional<std::string> code,
                           std::optional<std::string> text, VendorDisposition disposition) {
  return result_of(ResultSubtype::with_outcome(
      kind,
      VendorOutcome{.code = std::move(code), .text = std::move(text), .disposition = disposition}));
}

// "data: " or "data:" removed and the rest trimmed; nullopt for a line that
// carries no data (blank, a comment, another field).
std::optional<std::string_view> data_payload(std::string_view line) {
  line = trim_white_space(line);
  if (line.empty() || line.front() == ':') return std::nullopt;
  if (line.starts_with("data: ")) {
    line.remove_prefix(6);
  } else if (line.starts_with("data:")) {
    line.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  // Still a view into the caller's text, which must outlive it. A bare "data:" gives an empty
  // payload rather than nullopt.
  return trim_white_space(line);
}

std::optional<bj::value> parse_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

const bj::string* string_member(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}

// The first choice's delta, when the payload has one.
const bj::object* first_delta(const bj::value& payload) {
  const auto* o = payload.if_object();
  if (!o) return nullptr;
  const auto* choices = o->if_contains("choices");
  if (!choices || !choices->is_array() || choices->as_array().empty()) return nullptr;
  const auto* choice = choices->as_array().front().if_object();
  if (!choice) return nullptr;
  const auto* delta = choice->if_contains("delta");
  return delta ? delta->if_object() : nullptr;
}

AgentEvent success_result() {
  return result_of(ResultSubtype::success());
}

// Reads one payload by itself, without joining fragments. An `error` member is looked at first and
// ends the turn; a delta gives either text or its first tool call. Payloads with neither, such as
// one holding only a role, give nothing.
std::optional<AgentEvent> event_from_payload(const bj::value& payload) {
  const auto* o = payload.if_object();
  if (!o) return std::nullopt;
  if (const auto* error = o->if_contains("error")) {
    std::optional<std::string> code, text;
    if (const auto* e = error->if_object()) {
      // Only string members count, so a numeric `code` falls back to `type`: code 429 with type
      // "busy" gives "busy".
      if (const auto* c = string_member(*e, "code")) {
        code = std::string(*c);
      } else if (const auto* t = string_member(*e, "type")) {
        code = std::string(*t);
      }
      if (const auto* m = string_member(*e, "message")) text = std::string(*m);
    }
    return outcome_result(ResultSubtype::Kind::NonRetryableFailure, std::move(code),
                          std::move(text), VendorDisposition::Unknown);
  }
  const bj::object* delta = first_delta(payload);
  if (!delta) return std::nullopt;
  if (const auto* content = string_member(*delta, "content")) {
    if (content->empty()) return std::nullopt;
    events::AssistantDelta d{.text = std::string(*content), .agent_id = AgentId::OpenaiCompat};
    return d;
  }
  const auto* calls = delta->if_contains("tool_calls");
  if (!calls || !calls->is_array() || calls->as_array().empty()) return std::nullopt;
  const auto* call = calls->as_array().front().if_object();
  if (!call) return std::nullopt;
  std::string id;
  if (const auto* s = string_member(*call, "id")) id = std::string(*s);
  const auto* fn_value = call->if_contains("function");
  const auto* fn = fn_value ? fn_value->if_object() : nullptr;
  if (!fn) return std::nullopt;
  std::string name;
  if (const auto* s = string_member(*fn, "name")) name = std::string(*s);
  bj::value input = bj::object();
  if (const auto* args = string_member(*fn, "arguments"); args && !args->empty()) {
    auto parsed = parse_json(*args);
    // Arguments that are only a fragment do not parse and give no event here; handle_line is what
    // joins fragments.
    if (!parsed) return std::nullopt;
    input = std::move(*parsed);
  }
  return events::ToolUseStart{.id = std::move(id),
                              .name = std::move(name),
                              .input = std::move(input),
                              .agent_id = AgentId::OpenaiCompat};
}

// Keeps "no usable number" apart from 0 and leaves the default to the caller. Negative numbers and
// doubles give nullopt.
std::optional<std::uint64_t> unsigned_of(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

}  // namespace

ProviderFailure failure_for_status(int status) {
  if (status == 401 || status == 403) return ProviderFailure::AuthRejected;
  if (status == 429) return ProviderFailure::RateLimited;
  return ProviderFailure::Status;
}

std::string provider_label(std::string_view provider_id) {
  const std::string_view trimmed = trim_white_space(provider_id);
  if (trimmed.empty()) return "The provider";
  // Whole characters: count UTF-8 lead bytes.
  std::size_t chars = 0, end = 0;
  // A byte of the form 10xxxxxx continues a character and is not counted. The loop stops at the
  // lead byte of character 201, so the cut falls between characters: 200 two-byte characters keep
  // all 400 bytes.
  for (; end < trimmed.size(); ++end) {
    if ((static_cast<unsigned char>(trimmed[end]) & 0xC0) != 0x80) {
      if (chars == kLabelChars) break;
      ++chars;
    }
  }
  return std::string(trimmed.substr(0, end));
}

std::string_view provider_failure_error_kind(ProviderFailure kind) {
  switch (kind) {
    case ProviderFailure::AuthRejected:
      return "openai_wire_auth_rejected";
    case ProviderFailure::RateLimited:
      return "openai_wire_rate_limited";
    case ProviderFailure::Status:
      return "openai_wire_status_failure";
    case ProviderFailure::Incomplete:
      return "openai_wire_incomplete_response";
  }
  return "openai_wire_status_failure";
}

// Each tail starts with a space and continues the label as its subject: an empty id gives "The
// provider rate limited this request."
std::string provider_failure_message(std::string_view provider_id, ProviderFailure kind) {
  std::string_view tail;
  switch (kind) {
    case ProviderFailure::AuthRejected:
      tail = " rejected the API key for this seat. Update the key in Connections, then send again.";
      break;
    case ProviderFailure::RateLimited:
      tail = " rate limited this request. Wait for the limit to reset, then send again.";
      break;
    case ProviderFailure::Status:
      tail =
          " refused this request with a failure status. Send again, and if it keeps happening "
          "check the provider's status page.";
      break;
    case ProviderFailure::Incomplete:
      tail =
          " ended the response without completing the reply. Send again, and if it keeps "
          "happening check the provider's status page.";
      break;
  }
  return provider_label(provider_id) + std::string(tail);
}

// Gives two events in a fixed order: an ErrorEvent with the message for the user, then the
// ResultEvent that ends the turn. `status` matters only for ProviderFailure::Status; the rate
// limit case always reports "429".
std::vector<AgentEvent> provider_failure_events(std::string_view provider_id, ProviderFailure kind,
                                                int status) {
  const std::string message = provider_failure_message(provider_id, kind);
  std::vector<AgentEvent> out;
  out.push_back(events::ErrorEvent{.message = message,
                                   .recoverable = false,
                                   .error_kind = std::string(provider_failure_error_kind(kind))});
  switch (kind) {
    case ProviderFailure::AuthRejected:
      out.push_back(result_of(ResultSubtype::requires_action(events::RequiredAction{
          .action = "Re-authenticate or replace the stored API key for this seat.",
          .target = provider_label(provider_id),
          .resolver = events::ActionResolver::Operator,
          .vendor_text = {events::VendorText::Kind::Unavailable,
                          "the response body is never read on this path (T-239-05-04), so the "
                          "provider's own rejection text is not available"},
          .advice = message})));
      break;
    case ProviderFailure::RateLimited:
      out.push_back(outcome_result(ResultSubtype::Kind::CapacityFailure, "429", std::nullopt,
                                   VendorDisposition::IsTheFailure));
      break;
    case ProviderFailure::Status:
      // 500 to 599 may be tried again, so 503 is retryable and 404 is not; the number itself
      // becomes the code.
      out.push_back(
          outcome_result(status >= 500 && status <= 599 ? ResultSubtype::Kind::RetryableFailure
                                                        : ResultSubtype::Kind::NonRetryableFailure,
                         std::to_string(status), std::nullopt, VendorDisposition::IsTheFailure));
      break;
    case ProviderFailure::Incomplete:
      out.push_back(outcome_result(ResultSubtype::Kind::Indeterminate, "incomplete-stream",
                                   std::nullopt, VendorDisposition::Unknown));
      break;
  }
  return out;
}

// Here the lost connection is itself the failure, since no response had begun; the variant for a
// running stream marks it as preceding the failure instead.
AgentEvent transport_failure_before_response() {
  return outcome_result(ResultSubtype::Kind::RetryableFailure, "transport-error",
                        "the connection failed before any response could be read",
                        VendorDisposition::IsTheFailure);
}

AgentEvent transport_failure_during_stream() {
  return outcome_result(ResultSubtype::Kind::RetryableFailure, "transport-error",
                        "the connection ended before the response could be fully read",
                        VendorDisposition::PrecededTheFailure);
}

AgentEvent interrupted_result() {
  return outcome_result(ResultSubtype::Kind::Interrupted, "cancelled", std::nullopt,
                        VendorDisposition::PrecededTheFailure);
}

// Stateless form of the parser's line handling, also used by finish() for the last line. Payloads
// that are not JSON are dropped without an event.
std::optional<AgentEvent> parse_openai_sse_line(std::string_view line) {
  auto payload = data_payload(line);
  if (!payload) return std::nullopt;
  if (*payload == "[DONE]") return success_result();
  auto value = parse_json(*payload);
  if (!value) return std::nullopt;
  return event_from_payload(*value);
}

// Counts the unfinished line and the argument fragments, the parts that grow with the stream; ids
// and names are left out.
std::size_t OpenAiStreamParser::held_bytes() const {
  std::size_t held = buffer_.size();
  for (const auto& [index, entry] : tool_calls_) held += entry.arguments.size();
  return held;
}

// A piece may end anywhere, so the text after the last LF stays in buffer_ for the next call:
// `data: {"a"` waits until `:1}` and an LF arrive. Events are appended to `out` even when the call
// then fails, so the caller must still deliver them. Once terminal, the rest of the piece and all
// later pieces are dropped.
Result<void> OpenAiStreamParser::feed(std::string_view piece, std::vector<AgentEvent>& out) {
  if (terminal_) return {};
  process::append_repaired_utf8(buffer_, piece);
  std::size_t start = 0;
  for (std::size_t lf; !terminal_ && (lf = buffer_.find('\n', start)) != std::string::npos;
       start = lf + 1) {
    // The view points into buffer_, so the buffer must not change inside the loop; the used lines
    // are erased together afterwards.
    handle_line(std::string_view(buffer_).substr(start, lf - start), out);
  }
  if (terminal_) {
    buffer_.clear();
    tool_calls_.clear();
    return {};
  }
  buffer_.erase(0, start);
  // Checked after the complete lines are gone, so a large piece made of short lines passes.
  // Exactly max_held_ bytes are still allowed.
  if (held_bytes() > max_held_) {
    return std::unexpected(
        Error(ErrorKind::InvalidInput, "the stream held too much unfinished data",
              fmt::format("more than {} bytes without a complete line or tool call", max_held_)));
  }
  return {};
}

// For the end of the body, where the last line may lack its LF: a closing "data: [DONE]" still
// gives success. The caller must check terminal() afterwards, because the event returned may be
// ordinary text that does not end the turn.
std::optional<AgentEvent> OpenAiStreamParser::finish() {
  if (terminal_) return std::nullopt;
  std::string rest = std::exchange(buffer_, {});
  tool_calls_.clear();
  if (trim_white_space(rest).empty()) return std::nullopt;
  auto event = parse_openai_sse_line(rest);
  if (event && std::holds_alternative<ResultEvent>(*event)) terminal_ = true;
  return event;
}

void OpenAiStreamParser::handle_line(std::string_view raw, std::vector<AgentEvent>& out) {
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
  auto payload = data_payload(raw);
  if (!payload) return;
  if (*payload == "[DONE]") {
    // A tool call whose arguments never came is a call without arguments.
    for (auto& [index, entry] : tool_calls_) {
      if (!entry.arguments.empty()) continue;
      out.push_back(events::ToolUseStart{.id = std::move(entry.id),
                                         .name = std::move(entry.name),
                                         .input = bj::object(),
                                         .agent_id = AgentId::OpenaiCompat});
    }
    tool_calls_.clear();
    out.push_back(success_result());
    terminal_ = true;
    return;
  }
  // The payload is dropped once its events are made, and they copy what
  // they keep: it is built in a buffer on the stack.
  unsigned char scratch[4096];
  // Declared before `value` so that it is destroyed after it. A payload that outgrows the 4096
  // bytes continues in heap memory.
  bj::monotonic_resource memory(scratch, sizeof scratch);
  auto value = json::parse_in(*payload, &memory);
  if (!value) return;
  if (const bj::object* delta = first_delta(*value)) {
    if (const auto* calls = delta->if_contains("tool_calls"); calls && calls->is_array()) {
      for (const auto& element : calls->as_array()) {
        const bj::object* call = element.if_object();
        // A call without a usable index shares slot 0, which suits a provider that sends one call
        // and no index.
        const std::uint64_t index =
            unsigned_of(call ? call->if_contains("index") : nullptr).value_or(0);
        // Fragments of a call are joined by index, since later ones may lack the id and name.
        // Empty ids and names are ignored so that they do not wipe the ones already stored.
        ToolCallEntry& entry = tool_calls_[index];
        if (call) {
          if (const auto* id = string_member(*call, "id"); id && !id->empty()) entry.id = *id;
          if (const auto* fn_value = call->if_contains("function")) {
            if (const auto* fn = fn_value->if_object()) {
              if (const auto* name = string_member(*fn, "name"); name && !name->empty())
                entry.name = *name;
              if (const auto* args = string_member(*fn, "arguments")) entry.arguments += *args;
            }
          }
        }
        if (entry.arguments.empty()) continue;
        // The call is complete once its joined arguments parse: `{"q":` alone fails and waits, and
        // with `"x"}` added it is emitted.
        if (auto input = parse_json(entry.arguments)) {
          out.push_back(events::ToolUseStart{.id = std::move(entry.id),
                                             .name = std::move(entry.name),
                                             .input = std::move(*input),
                                             .agent_id = AgentId::OpenaiCompat});
          // The entry was moved from, so it must go; otherwise a later fragment would extend a
          // call already sent. `entry` dangles after this line.
          tool_calls_.erase(index);
        }
      }
      return;
    }
  }
  if (auto event = event_from_payload(*value)) {
    if (std::holds_alternative<ResultEvent>(*event)) terminal_ = true;
    out.push_back(std::move(*event));
  }
}

namespace {

void log_stream_error(std::string_view provider_id, std::string_view why) {
  QB_WARN(kTarget, "openai-compat stream error", {"provider_id", redact::id_for_log(provider_id)},
          {"error", redact::redact_secrets(why)});
}

// Reads the body on the transfer's thread: every piece is parsed where it
// was read, and what it gave crosses to the reader as one batch.
class ParsingSink final : public http::BodySink {
 public:
  ParsingSink(std::string provider_id, std::shared_ptr<AgentEventWriter> writer)
      : provider_id_(std::move(provider_id)), writer_(std::move(writer)) {}

  // Returning false tells the transfer to stop. A parser error becomes the stream's last event,
  // placed after the events the piece gave before it.
  bool data(std::string_view piece) override {
    if (done_) return false;
    std::vector<AgentEvent> out;
    if (auto fed = parser_.feed(piece, out); !fed) {
      log_stream_error(provider_id_, fed.error().context());
      out.push_back(transport_failure_during_stream());
      done_ = true;
    } else if (parser_.terminal()) {
      done_ = true;
    }
    // done_ is set before this call because it also marks the batch as the last one. A refused
    // write ends the sink too, as nothing more can be delivered.
    if (!out.empty() && !writer_->write_blocking(std::move(out), done_)) done_ = true;
    return !done_;
  }

  // Does nothing when data() already ended the stream, which keeps a second ending from being
  // written.
  void end(http::BodyPiece::Kind kind, std::string_view why) override {
    if (std::exchange(done_, true)) return;
    std::vector<AgentEvent> out;
    if (kind == http::BodyPiece::Kind::Error) {
      log_stream_error(provider_id_, why);
      out.push_back(transport_failure_during_stream());
    } else {
      if (auto last = parser_.finish()) out.push_back(std::move(*last));
      // A body that closes without "[DONE]" or an error is incomplete. Any last text goes first,
      // then the two failure events, all in one final batch.
      if (!parser_.terminal()) {
        auto incomplete = provider_failure_events(provider_id_, ProviderFailure::Incomplete);
        for (auto& event : incomplete) out.push_back(std::move(event));
      }
    }
    writer_->write_blocking(std::move(out), true);
  }

 private:
  OpenAiStreamParser parser_;
  std::string provider_id_;
  std::shared_ptr<AgentEventWriter> writer_;
  // Set once the last batch is decided or the writer refuses one; from then on both callbacks
  // return at once.
  bool done_ = false;
};

}  // namespace

boost::asio::awaitable<void> openai_compat_stream_task(
    std::unique_ptr<http::StreamingResponse> owned, std::string provider_id,
    std::shared_ptr<AgentEventWriter> writer, std::shared_ptr<rt::AsyncEvent> cancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::shared_ptr<http::StreamingResponse> response = std::move(owned);
  response->deliver_to(std::make_shared<ParsingSink>(provider_id, writer));
  // The stream's last event is written once: by the sink, or here when the
  // turn is cancelled or the provider fell silent; whichever comes second
  // finds the stream ended and writes nothing.
  auto raced = co_await (response->finished() || cancel->wait());
  // Index 1 means the cancel won the race. Otherwise the response finished, and only a filled
  // optional, the reason for the silence, needs an ending from here; an empty one leaves the
  // ending to the sink.
  if (raced.index() == 1) {
    writer->write_last(interrupted_result());
  } else if (const auto& silent = std::get<0>(raced)) {
    log_stream_error(provider_id, *silent);
    writer->write_last(transport_failure_during_stream());
  }
  // Runs on every path, so a cancelled transfer does not go on after the turn; the writer is
  // closed only after that.
  response->abort();
  co_await writer->close();
}

}  // namespace qb::agents
