/*
 * Lets the user pick files or folders in a GTK chooser and returns their paths. A job on the main
 * thread runs the dialog and fills a promise, while the calling thread polls the future and the
 * runtime's stop token in turn. An empty list means that the user cancelled or that the runtime is
 * stopping.
 */
#include <gtk/gtk.h>

#include <future>

#include "platform/open_dialog.h"
#include "platform/window/main_thread.h"
#include "util/rt/task.h"

namespace qb::platform {
namespace {

// Bounds how long a stop request can go unnoticed; a ready answer wakes the wait at once, so it
// adds no delay there.
constexpr std::chrono::milliseconds kStopCheck{100};

class GtkOpenDialog final : public OpenDialog {
 public:
  std::vector<std::string> pick(const Request& request) override {
    auto answer = std::make_shared<std::promise<std::vector<std::string>>>();
    auto chosen = answer->get_future();
    shell::run_on_main([request, answer] {
      const char* title = !request.title.empty() ? request.title.c_str()
                                                 : (request.folders ? "Open folder" : "Open");
      GtkWidget* dialog = gtk_file_chooser_dialog_new(
          title, nullptr,
          request.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
          "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_select_multiple(chooser, request.multiple);
      gtk_file_chooser_set_create_folders(chooser, request.folders);
      if (!request.filter_extensions.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, request.filter_name.c_str());
        for (const auto& ext : request.filter_extensions) {
          // Extensions of either case: the pattern names each letter both ways.
          std::string pattern = "*.";
          // For example, "mp4" becomes "*.[mM][pP]4": a digit has no case and goes in unchanged.
          for (char c : ext) {
            const char lower = static_cast<char>(g_ascii_tolower(c));
            const char upper = static_cast<char>(g_ascii_toupper(c));
            if (lower == upper) {
              pattern += c;
            } else {
              pattern += '[';
              pattern += lower;
              pattern += upper;
              pattern += ']';
            }
          }
          gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);
      }
      if (!request.start_folder.empty())
        gtk_file_chooser_set_current_folder(chooser, request.start_folder.c_str());
      std::vector<std::string> paths;
      if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // The caller owns both the list and each string in it, so every name is copied and freed
        // before the list is.
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        for (GSList* f = files; f != nullptr; f = f->next) {
          paths.emplace_back(static_cast<const char*>(f->data));
          g_free(f->data);
        }
        g_slist_free(files);
      }
      gtk_widget_destroy(dialog);
      answer->set_value(std::move(paths));
    });
    // The main loop may end before it shows the dialog; a stopping runtime
    // ends the wait then, so the worker does not hold up the exit.
    const rt::Runtime* runtime = rt::Runtime::installed();
    // With no runtime installed the default token never reports a stop, and the loop then waits
    // for the answer alone.
    const std::stop_token stop = runtime ? runtime->stop_token() : std::stop_token{};
    // Returning early is possible because the job shares the promise and owns a copy of the
    // request: it can still run later and set a value that nobody reads.
    while (chosen.wait_for(kStopCheck) != std::future_status::ready)
      if (stop.stop_requested()) return {};
    return chosen.get();
  }
};

}  // namespace

std::shared_ptr<OpenDialog> make_gtk_open_dialog() {
  return std::make_shared<GtkOpenDialog>();
}

}  // namespace qb::platform
