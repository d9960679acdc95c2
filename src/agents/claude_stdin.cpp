/*
 * Builds the messages for a Claude child, turns each into one line of JSON and writes such a line
 * to the child's input. The message makers fill in a struct, claude_stdin_line sends it through
 * the Write visitor into a string, and write_claude_stdin_line sends that string asynchronously.
 * The JSON is streamed, not built as a tree: keys appear in call order, and each object a helper
 * leaves open must be closed by its caller.
 */
#include "agents/claude_stdin.h"

#include "util/uuid.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/json/write.h"

namespace qb::agents {
namespace {

using namespace claude_stdin;

// Owns the text and the writer that appends to it. out_ is declared before w_ because members are
// initialised in that order and w_ is constructed from out_.
class LineBuilder {
 public:
  // Moves the text out, so it can be called only on an expiring builder, after the last write.
  std::string finish() && {
    out_.push_back('\n');
    return std::move(out_);
  }
  json::Writer& w() { return w_; }

 private:
  std::string out_;
  json::Writer w_{out_};
};

// The variant has two alternatives, so whatever is not text is read as an image. A third
// alternative would compile here and make std::get throw at run time.
void write_block(json::Writer& w, const ClaudeContentBlock& block) {
  w.begin_object();
  if (const auto* text = std::get_if<ClaudeTextBlock>(&block)) {
    w.key("type");
    w.string("text");
    w.key("text");
    w.string(text->text);
  } else {
    const auto& image = std::get<ClaudeImageBlock>(block);
    w.key("type");
    w.string("image");
    w.key("source");
    w.begin_object();
    w.key("type");
    w.string("base64");
    w.key("media_type");
    w.string(image.media_type);
    w.key("data");
    w.string(image.data_base64);
    w.end_object();
  }
  w.end_object();
}

// {"type":"control_response","response":{"subtype":"success","request_id":..,"response":{
void open_control_response(json::Writer& w, std::string_view request_id) {
  w.begin_object();
  w.key("type");
  w.string("control_response");
  w.key("response");
  w.begin_object();
  w.key("subtype");
  w.string("success");
  w.key("request_id");
  w.string(request_id);
  w.key("response");
  w.begin_object();
}

// Closes the inner response, the outer response and the line's root object, the three that
// open_control_response left open.
void close_control_response(json::Writer& w) {
  w.end_object();
  w.end_object();
  w.end_object();
}

// Opens "request" with its subtype; the caller closes it.
void open_request(json::Writer& w, std::string_view subtype) {
  w.key("request");
  w.begin_object();
  w.key("subtype");
  w.string(subtype);
}

// Visitor with one overload for each alternative of ClaudeStdin; a new alternative without an
// overload here does not compile.
struct Write {
  json::Writer& w;

  // A lone text "Hi" gives the content [{"type":"text","text":"Hi"}]; an empty content vector
  // still gives a valid empty array.
  void operator()(const User& m) {
    w.begin_object();
    w.key("type");
    w.string("user");
    w.key("session_id");
    w.string("");
    w.key("message");
    w.begin_object();
    w.key("role");
    w.string("user");
    w.key("content");
    w.begin_array();
    for (const auto& block : m.content) write_block(w, block);
    w.end_array();
    w.end_object();
    w.key("parent_tool_use_id");
    w.null();
    w.end_object();
  }
  void operator()(const ControlResponseAllow& m) {
    open_control_response(w, m.request_id);
    w.key("behavior");
    w.string("allow");
    w.key("updatedInput");
    w.value(m.updated_input);
    w.key("toolUseID");
    w.string(m.tool_use_id);
    close_control_response(w);
  }
  void operator()(const ControlResponseDeny& m) {
    open_control_response(w, m.request_id);
    w.key("behavior");
    w.string("deny");
    w.key("message");
    w.string(m.message);
    w.key("toolUseID");
    w.string(m.tool_use_id);
    close_control_response(w);
  }
  // Same as an allow, but without "toolUseID", as the struct carries no tool id.
  void operator()(const ControlResponseAskUserAnswer& m) {
    open_control_response(w, m.request_id);
    w.key("behavior");
    w.string("allow");
    w.key("updatedInput");
    w.value(m.updated_input);
    close_control_response(w);
  }
  // The one control message whose request id comes before its type.
  void operator()(const Interrupt& m) {
    w.begin_object();
    w.key("request_id");
    w.string(m.request_id);
    w.key("type");
    w.string("control_request");
    open_request(w, "interrupt");
    // The first call closes "request", the second the root object.
    w.end_object();
    w.end_object();
  }
  void operator()(const Initialize& m) {
    head(m.request_id);
    open_request(w, "initialize");
    w.end_object();
    w.end_object();
  }
  void operator()(const SetModel& m) {
    head(m.request_id);
    open_request(w, "set_model");
    w.key("model");
    w.string(m.model_id);
    w.end_object();
    w.end_object();
  }

  // Starts a control request and leaves the root object open; the caller adds "request" and closes
  // both.
  void head(std::string_view request_id) {
    w.begin_object();
    w.key("type");
    w.string("control_request");
    w.key("request_id");
    w.string(request_id);
  }
};

}  // namespace

std::string claude_stdin_line(const ClaudeStdin& message) {
  LineBuilder line;
  std::visit(Write{line.w()}, message);
  return std::move(line).finish();
}

std::string write_claude_ask_user_answer(std::string request_id, boost::json::value answer) {
  return claude_stdin_line(
      claude_stdin::ControlResponseAskUserAnswer{std::move(request_id), std::move(answer)});
}

std::string new_request_uuid() {
  return new_uuid_v4();
}

// Reserves one place more than there are images, for the text block, which is added even when the
// text is empty.
User user_message(std::string text, std::vector<ClaudeImageBlock> images) {
  User user;
  user.content.reserve(images.size() + 1);
  user.content.emplace_back(ClaudeTextBlock{std::move(text)});
  for (auto& image : images) user.content.emplace_back(std::move(image));
  return user;
}

Initialize initialize_message() {
  return Initialize{new_request_uuid()};
}

Interrupt interrupt_message() {
  return Interrupt{new_request_uuid()};
}

// The prefix has 19 characters and the UUID 36, so the id is 55 characters long.
SetModel set_model_message(std::string model_id) {
  return SetModel{std::string(kSetModelRequestPrefix) + new_request_uuid(), std::move(model_id)};
}

// Both parameters are taken by value so that they live in the coroutine frame: the buffer only
// points into `line`, and a reference could dangle while the write is suspended. async_write may
// send the line in several pieces, so a second write on the same pipe must wait until this one
// ends, or the lines could mix.
boost::asio::awaitable<Result<void>> write_claude_stdin_line(
    std::shared_ptr<boost::asio::writable_pipe> input, std::string line) {
  // as_tuple delivers a failure as `ec` instead of an exception. Without an error the whole line
  // was written, so `written` needs no check.
  auto [ec, written] = co_await boost::asio::async_write(
      *input, boost::asio::buffer(line), boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) {
    co_return std::unexpected(Error(ErrorKind::Io, "The agent program's input is closed.",
                                    "write claude stdin: " + ec.message()));
  }
  co_return Result<void>{};
}

}  // namespace qb::agents
