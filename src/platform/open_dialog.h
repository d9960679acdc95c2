#pragma once
// The system's "open" dialog for files or folders, asked from a worker thread:
// pick() blocks until the user chose or cancelled. The window offers it to its
// page; without a window there is none.

#include <memory>
#include <string>
#include <vector>

namespace qb::platform {

class OpenDialog {
 public:
  struct Request {
    std::string title;
    bool folders = false;   // choose folders instead of files
    bool multiple = false;  // allow more than one
    std::string start_folder;
    // One named filter of file extensions (without dots); none when empty.
    std::string filter_name;
    std::vector<std::string> filter_extensions;
  };
  virtual ~OpenDialog() = default;
  // The chosen paths; empty when cancelled. Never on the GTK main thread.
  virtual std::vector<std::string> pick(const Request& request) = 0;
};

// The GTK dialog; the window's event loop must be running.
std::shared_ptr<OpenDialog> make_gtk_open_dialog();

}  // namespace qb::platform
