/*
 * Asks the user to confirm or cancel in a modal GTK dialog and blocks the caller until there is an
 * answer. The dialog is built, run and destroyed in one job on the main thread, and the result
 * returns through a promise and its future. The job holds its own copy of the request.
 */
#include <gtk/gtk.h>

#include <future>

#include "platform/confirm_dialog.h"
#include "platform/window/main_thread.h"

namespace qb::platform {
namespace {

class GtkConfirmDialog final : public ConfirmDialog {
 public:
  Answer ask(const Request& request) override {
    // Shared because std::function needs a copyable callable, which a lambda owning the promise
    // directly would not be.
    auto answer = std::make_shared<std::promise<Answer>>();
    auto chosen = answer->get_future();
    shell::run_on_main([request, answer] {
      GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                                 GTK_BUTTONS_NONE, "%s", request.title.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                               request.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
      gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
      // A stray Enter must not confirm a change to the user's configuration.
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      // Closing the window gives GTK_RESPONSE_DELETE_EVENT, which is neither button and so ends up
      // as Closed.
      answer->set_value(response == GTK_RESPONSE_ACCEPT   ? Answer::Confirm
                        : response == GTK_RESPONSE_CANCEL ? Answer::Cancel
                                                          : Answer::Closed);
    });
    return chosen.get();
  }
};

}  // namespace

std::shared_ptr<ConfirmDialog> make_gtk_confirm_dialog() {
  return std::make_shared<GtkConfirmDialog>();
}

}  // namespace qb::platform
