/*
 * Asks for the path of a file to save in a GTK chooser and blocks the caller until the dialog
 * ends. The dialog runs in a job on the main thread, and the chosen path comes back through a
 * promise. Nothing is written here, and the path is returned as the chooser gives it, with no
 * extension added.
 */
#include <gtk/gtk.h>

#include <future>

#include "platform/save_dialog.h"
#include "platform/window/main_thread.h"

namespace qb::platform {
namespace {

class GtkSaveFileDialog final : public SaveFileDialog {
 public:
  std::optional<std::string> pick(const Request& request) override {
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto chosen = answer->get_future();
    shell::run_on_main([request, answer] {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(
          request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
          GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      // GTK itself asks before accepting the name of an existing file.
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!request.start_folder.empty())
        gtk_file_chooser_set_current_folder(chooser, request.start_folder.c_str());
      if (!request.suggested_name.empty())
        gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
      if (!request.extensions.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, request.filter_name.c_str());
        // Each extension is given without its dot: "txt" becomes "*.txt".
        for (const auto& ext : request.extensions)
          gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
      }
      std::optional<std::string> path;
      if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // The chooser returns null when the choice has no local path; the result is then nullopt,
        // the same as for a cancel.
        if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
          path = file;
          g_free(file);
        }
      }
      gtk_widget_destroy(dialog);
      answer->set_value(std::move(path));
    });
    return chosen.get();
  }
};

}  // namespace

std::shared_ptr<SaveFileDialog> make_gtk_save_file_dialog() {
  return std::make_shared<GtkSaveFileDialog>();
}

}  // namespace qb::platform
