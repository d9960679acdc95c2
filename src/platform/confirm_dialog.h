#pragma once
// The system's two-button message dialog, asked from a worker thread: ask()
// blocks until the user chose a button or closed the dialog. Registered as
// managed state by the window; without a window there is none.
//
// QUILLBARK_TEST_CONFIRM_ANSWER is for tests only: "confirm", "cancel" or
// "close" answers every dialog so, without showing one.

#include <cstdint>
#include <memory>
#include <string>

namespace qb::platform {

inline constexpr const char* kConfirmAnswerTestVariable = "QUILLBARK_TEST_CONFIRM_ANSWER";

class ConfirmDialog {
 public:
  struct Request {
    std::string title;
    std::string message;
    std::string confirm_label;
    std::string cancel_label;
  };
  enum class Answer : std::uint8_t { Confirm, Cancel, Closed };
  virtual ~ConfirmDialog() = default;
  // Never on the GTK main thread.
  virtual Answer ask(const Request& request) = 0;
};

// The scripted dialog of the test variable, or null when it is not set.
std::shared_ptr<ConfirmDialog> scripted_confirm_dialog_from_env();

// The GTK dialog; the window's event loop must be running.
std::shared_ptr<ConfirmDialog> make_gtk_confirm_dialog();

}  // namespace qb::platform
