#pragma once
// The system's "save as" dialog, asked from a worker thread: pick() blocks
// until the user chose a file or cancelled. Registered as managed state by
// the window; without a window there is none.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qb::platform {

class SaveFileDialog {
 public:
  struct Request {
    std::string filter_name;
    std::vector<std::string> extensions;  // without the dot
    std::string suggested_name;
    std::string title = "Save";
    // Where the dialog opens; empty: the toolkit's choice.
    std::string start_folder{};
  };
  virtual ~SaveFileDialog() = default;
  // The chosen path, or none when cancelled. Never on the GTK main thread.
  virtual std::optional<std::string> pick(const Request& request) = 0;
};

// The GTK dialog; the window's event loop must be running.
std::shared_ptr<SaveFileDialog> make_gtk_save_file_dialog();

}  // namespace qb::platform
