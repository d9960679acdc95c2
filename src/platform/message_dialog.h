#pragma once
// The system's one-button message dialog, asked from a worker thread: show()
// blocks until the user dismissed it. The window offers it to its page;
// without a window there is none.

#include <cstdint>
#include <memory>
#include <string>

namespace qb::platform {

class MessageDialog {
 public:
  enum class Kind : std::uint8_t { Info, Warning, Error };
  struct Request {
    std::string title;
    std::string message;
    Kind kind = Kind::Info;
  };
  virtual ~MessageDialog() = default;
  // Never on the GTK main thread.
  virtual void show(const Request& request) = 0;
};

// The GTK dialog; the window's event loop must be running.
std::shared_ptr<MessageDialog> make_gtk_message_dialog();

}  // namespace qb::platform
