#pragma once
// What the studio tells a running Claude Code child: one compact JSON object
// per line on its standard input (user turns, control requests and the answers
// to its permission requests). Each line is built whole here; the session that
// owns the child's input writes it in one piece and flushes.
//
//   std::string hello = claude_stdin_line(initialize_message());
//   std::string turn = claude_stdin_line(user_message("Build the menu", images));

#include <boost/asio/awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace qb::agents {

struct ClaudeTextBlock {
  std::string text;
  friend bool operator==(const ClaudeTextBlock&, const ClaudeTextBlock&) = default;
};

struct ClaudeImageBlock {
  std::string media_type;   // "image/png"
  std::string data_base64;  // the image bytes, base64
  friend bool operator==(const ClaudeImageBlock&, const ClaudeImageBlock&) = default;
};

using ClaudeContentBlock = std::variant<ClaudeTextBlock, ClaudeImageBlock>;

namespace claude_stdin {

struct User {
  std::vector<ClaudeContentBlock> content;
};
struct ControlResponseAllow {
  std::string request_id;
  std::string tool_use_id;
  boost::json::value updated_input;
};
struct ControlResponseDeny {
  std::string request_id;
  std::string message;
  std::string tool_use_id;
};
struct ControlResponseAskUserAnswer {
  std::string request_id;
  boost::json::value updated_input;
};
struct Interrupt {
  std::string request_id;
};
struct Initialize {
  std::string request_id;
};
struct SetModel {
  std::string request_id;
  std::string model_id;
};

}  // namespace claude_stdin

using ClaudeStdin =
    std::variant<claude_stdin::User, claude_stdin::ControlResponseAllow,
                 claude_stdin::ControlResponseDeny, claude_stdin::ControlResponseAskUserAnswer,
                 claude_stdin::Interrupt, claude_stdin::Initialize, claude_stdin::SetModel>;

inline constexpr std::string_view kSetModelRequestPrefix = "quillbark-setmodel-";

// The message's compact JSON text and one "\n". Cannot fail.
std::string claude_stdin_line(const ClaudeStdin& message);

// The line that answers Claude's AskUserQuestion request `request_id` with the
// question's input, the user's answers filled in.
std::string write_claude_ask_user_answer(std::string request_id, boost::json::value answer);

// A fresh random (version 4) UUID in its 36-character form.
std::string new_request_uuid();

// The text block first, then one image block per image in order.
claude_stdin::User user_message(std::string text, std::vector<ClaudeImageBlock> images = {});
// Fresh request ids: a UUID, and for a model switch "quillbark-setmodel-" + a UUID.
claude_stdin::Initialize initialize_message();
claude_stdin::Interrupt interrupt_message();
claude_stdin::SetModel set_model_message(std::string model_id);

// Writes one finished line whole to the child's input. An input the child
// closed gives an error; nothing is retried. The write keeps the pipe open
// until it ends, whoever else lets go of it meanwhile.
boost::asio::awaitable<Result<void>> write_claude_stdin_line(
    std::shared_ptr<boost::asio::writable_pipe> input, std::string line);

}  // namespace qb::agents
