/*
 * Shows a message with an OK button in a modal GTK dialog and blocks the caller until it is
 * dismissed. The main thread runs the dialog in one job; a promise without a value only signals
 * that it is over, however the user closed it.
 */
#include <gtk/gtk.h>

#include <future>

#include "platform/message_dialog.h"
#include "platform/window/main_thread.h"

namespace qb::platform {
namespace {

GtkMessageType message_type(MessageDialog::Kind kind) {
  switch (kind) {
    case MessageDialog::Kind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageDialog::Kind::Error:
      return GTK_MESSAGE_ERROR;
    case MessageDialog::Kind::Info:
      break;
  }
  // Info shares this return with any value outside the enum.
  return GTK_MESSAGE_INFO;
}

class GtkMessageDialog final : public MessageDialog {
 public:
  void show(const Request& request) override {
    auto done = std::make_shared<std::promise<void>>();
    auto dismissed = done->get_future();
    shell::run_on_main([request, done] {
      // The "%s" format keeps percent signs in the message from being read as conversions.
      GtkWidget* dialog =
          gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(request.kind),
                                 GTK_BUTTONS_OK, "%s", request.message.c_str());
      if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
      gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
      gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      done->set_value();
    });
    dismissed.get();
  }
};

}  // namespace

std::shared_ptr<MessageDialog> make_gtk_message_dialog() {
  return std::make_shared<GtkMessageDialog>();
}

}  // namespace qb::platform
