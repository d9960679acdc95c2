/*
 * Opens the GTK folder chooser twice on a test display, accepting once and cancelling once, and
 * checks what pick returns. A worker thread calls pick while the test thread runs the GLib main
 * loop. A repeating timeout on that loop finds the dialog and responds to it, then the worker
 * posts a quit back to the loop.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/window/window_shell.h"
#include "platform/open_dialog.h"
#include "support/gtk_env.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

// Answers the first file chooser that appears, as a user would.
struct OpenAnswer {
  std::filesystem::path folder;
  bool accept = true;
  // Counts polls that found a mapped chooser, not separate dialogs. Polls come 150 ms apart and
  // the third one responds, so the answer falls about 300 ms after the first sighting.
  int sightings = 0;
  bool answered = false;
};

gboolean answer_open_dialog(gpointer data) {
  auto* answer = static_cast<OpenAnswer*>(data);
  GList* windows = gtk_window_list_toplevels();
  bool answered = false;
  for (GList* w = windows; w != nullptr && !answered; w = w->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data) || !gtk_widget_get_mapped(GTK_WIDGET(w->data)))
      continue;
    // A person answers a dialog that has finished opening, not the instant
    // it maps (the chooser is still reading its folder then).
    if (++answer->sightings < 3) break;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(w->data);
    // The user clicks the folder in the list, then Open.
    if (answer->accept) gtk_file_chooser_select_filename(chooser, answer->folder.c_str());
    gtk_dialog_response(GTK_DIALOG(w->data),
                        answer->accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    answered = true;
  }
  // The caller owns the list but not the windows in it, so only the list is freed.
  g_list_free(windows);
  answer->answered = answered;
  return answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

TEST(GtkOpenDialog, GivesTheChosenFolderOrNothingWhenCancelled) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the window stack cannot run under ThreadSanitizer";
#endif
  if (!test::XvfbDisplay::available()) GTEST_SKIP() << "no X display and no Xvfb on this machine";
  test::TempDir dir;
  ASSERT_EQ(test::enter_gtk_test_display(dir.path()), "");
  // Both variables are set before GTK starts, because GIO picks its backends on first use.
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  setenv("GIO_USE_VFS", "local", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const std::filesystem::path games = dir / "games";
  std::filesystem::create_directories(games);

  auto dialog = make_gtk_open_dialog();
  for (bool accept : {true, false}) {
    OpenAnswer answer{games, accept};
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::vector<std::string> chosen;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      chosen = dialog->pick({"Choose the project folder", true, false, dir.path().string(), {}, {}});
      done = true;
      shell::run_on_main([loop] { g_main_loop_quit(loop); });
    });
    const guint poll = g_timeout_add(150, answer_open_dialog, &answer);
    const guint limit = g_timeout_add_seconds(
        20,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_source_remove(limit);
    // An answered poll has already removed itself by returning G_SOURCE_REMOVE, and GLib complains
    // when an id is removed twice.
    if (!answer.answered) g_source_remove(poll);
    // The join makes the worker's write to chosen visible here.
    worker.join();
    g_main_loop_unref(loop);
    ASSERT_TRUE(done);
    if (accept) {
      EXPECT_EQ(chosen, std::vector<std::string>{games.string()});
    } else {
      EXPECT_TRUE(chosen.empty());
    }
  }
}

}  // namespace
}  // namespace qb::platform
