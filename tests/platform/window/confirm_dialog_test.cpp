/*
 * Drives the real GTK confirm dialog on a test display and checks that confirming, cancelling and
 * closing give different answers. ask() blocks, so it runs on a worker thread while the test
 * thread runs the main loop that shows the dialog. A timer on that loop plays the user, and the
 * worker ends the loop once it has its answer.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "app/window/window_shell.h"
#include "platform/confirm_dialog.h"
#include "support/gtk_env.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

// Answers the first message dialog that appears, as a user would.
struct ConfirmAnswer {
  gint response = GTK_RESPONSE_ACCEPT;
  std::string title{};
  bool answered = false;
};

// Runs every 100 ms on the main loop until a message dialog is on screen. Unmapped dialogs are
// passed over, since they are not yet shown to the user.
gboolean answer_message_dialog(gpointer data) {
  auto* answer = static_cast<ConfirmAnswer*>(data);
  GList* windows = gtk_window_list_toplevels();
  bool answered = false;
  for (GList* w = windows; w != nullptr && !answered; w = w->next) {
    if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_mapped(GTK_WIDGET(w->data))) continue;
    answer->title = gtk_window_get_title(GTK_WINDOW(w->data));
    gtk_dialog_response(GTK_DIALOG(w->data), answer->response);
    answered = true;
  }
  // Frees the list alone; the windows in it belong to GTK.
  g_list_free(windows);
  answer->answered = answered;
  return answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

TEST(GtkConfirmDialog, TellsConfirmCancelAndCloseApart) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the window stack cannot run under ThreadSanitizer";
#endif
  if (!test::XvfbDisplay::available()) GTEST_SKIP() << "no X display and no Xvfb on this machine";
  test::TempDir dir;
  ASSERT_EQ(test::enter_gtk_test_display(dir.path()), "");
  // Set before GTK starts, so that it does not reach for the user's session bus or a GVfs daemon.
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  setenv("GIO_USE_VFS", "local", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  auto dialog = make_gtk_confirm_dialog();
  const std::pair<gint, ConfirmDialog::Answer> cases[] = {
      {GTK_RESPONSE_ACCEPT, ConfirmDialog::Answer::Confirm},
      {GTK_RESPONSE_CANCEL, ConfirmDialog::Answer::Cancel},
      {GTK_RESPONSE_DELETE_EVENT, ConfirmDialog::Answer::Closed},
  };
  for (const auto& [response, expected] : cases) {
    ConfirmAnswer answer;
    answer.response = response;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::optional<ConfirmDialog::Answer> given;
    std::thread worker([&] {
      given = dialog->ask(
          {"Install GSD 1.19.0?", "Quillbark will download GSD 1.19.0.", "Install", "Cancel"});
      // Posted to the main thread after given is written, so the loop cannot end before the answer
      // is there.
      shell::run_on_main([loop] { g_main_loop_quit(loop); });
    });
    const guint poll = g_timeout_add(100, answer_message_dialog, &answer);
    // Ends the loop after 20 seconds if no answer has come.
    const guint limit = g_timeout_add_seconds(
        20,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_source_remove(limit);
    // The poll timer removes itself once it has answered, so its id is valid only if it has not.
    if (!answer.answered) g_source_remove(poll);
    // Joining before given is read makes the worker's write visible here, and the loop must stay
    // alive until the worker is done with it.
    worker.join();
    g_main_loop_unref(loop);
    ASSERT_TRUE(given.has_value());
    EXPECT_EQ(*given, expected);
    EXPECT_EQ(answer.title, "Install GSD 1.19.0?");
  }
}

}  // namespace
}  // namespace qb::platform
