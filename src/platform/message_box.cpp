#include "platform/message_box.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log.h"
#include "util/env/env.h"

namespace qb::platform {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::startup";

bool dialog_suppressed_for_tests() {
  return env::get(kNoDialogTestVariable) == "1";
}

bool display_configured() {
  const auto x11 = env::get("DISPLAY");
  const auto wayland = env::get("WAYLAND_DISPLAY");
  return (x11 && !x11->empty()) || (wayland && !wayland->empty());
}

void print_to_stderr(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

// False when no display could be opened.
bool show_dialog(const std::string& text) {
  // gtk_init_check would print warnings and fail slowly without any display.
  if (!display_configured() || !gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  const std::string caption(kMessageBoxCaption);
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_present(GTK_WINDOW(dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the destroyed dialog leave the screen before start-up goes on or exits.
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace

void startup_message_box(std::string_view text) {
  QB_INFO(kTarget, "start-up message", {"message", text});
  if (dialog_suppressed_for_tests() || !show_dialog(std::string(text))) print_to_stderr(text);
}

}  // namespace qb::platform
