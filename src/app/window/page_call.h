#pragma once
// One call of a command from the page, and the way to answer it. The window
// shell hands each call of the program's own commands to a CommandHandler on
// the main thread; the handler answers from any thread, once (later answers
// are ignored), and may send progress on the channels the page passed in its
// arguments (the text "__CHANNEL__:<id>") until it answers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qb::shell {

class PageCall {
 public:
  virtual ~PageCall() = default;
  virtual std::string_view command() const noexcept = 0;
  // The named arguments as one JSON object text.
  virtual std::string_view args_json() const noexcept = 0;
  // `value_json` is one JSON value; a text that is not JSON is answered as an error.
  virtual void resolve(std::string value_json) = 0;
  // One plain sentence for the user.
  virtual void reject(std::string message) = 0;
  // A refusal the page branches on: its text, with its code and its sentence
  // alone beside it.
  virtual void reject_coded(std::string message, std::string code, std::string sentence) = 0;
  // Also after the reply: a channel lives as long as its sender keeps it.
  virtual void send_channel(std::uint64_t channel, std::string message_json) = 0;
};

// Runs on the main thread: must not block; long work goes to the runtime.
using CommandHandler = std::function<void(std::shared_ptr<PageCall>)>;

// Hands the call to the handler; a handler that throws is logged under
// `log_target` and the call rejected, so the page never waits forever.
void run_page_call(const CommandHandler& commands, std::shared_ptr<PageCall> call,
                   std::string_view log_target);

}  // namespace qb::shell
