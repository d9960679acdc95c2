#include "app/window/window_shell.h"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtk/gtk.h>

#include "app/context/app_context.h"
#include "core/events/emit.h"
#include "support/gtk_env.h"
#include "support/temp_dir.h"
#include "util/rt/task.h"

namespace qb::shell {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// A whole window per test process: GTK is initialised once and for good.
class WindowShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // GLib, GTK, WebKit and the font stack are not instrumented and sync with
    // futexes ThreadSanitizer cannot see: every report would be about them.
    GTEST_SKIP() << "the window stack cannot run under ThreadSanitizer";
#endif
    if (!test::XvfbDisplay::available()) GTEST_SKIP() << "no X display and no Xvfb on this machine";
    ASSERT_EQ(test::enter_gtk_test_display(tmp_.path()), "");
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    // No session bus: a file chooser would otherwise have GIO start one tied
    // to the test's X server, which ends the test process when it goes.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    setenv("GIO_USE_VFS", "local", 1);
  }

  // Runs the loop with a watchdog so that a page that never answers fails the
  // test instead of hanging it.
  static bool run_with_limit(WindowShell& shell, std::chrono::seconds limit) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> timed_out{false};
    std::thread watchdog([&] {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, limit, [&] { return done; })) {
        timed_out = true;
        shell.quit();
      }
    });
    shell.run_event_loop();
    {
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_all();
    watchdog.join();
    return !timed_out;
  }

  test::TempDir tmp_;
  // The page's dialogs run as tasks of the runtime.
  rt::Runtime runtime_{2};
};

TEST_F(WindowShellTest, OpensTheRealFrontEndAndAnswersItsProjectListCall) {
  auto context = std::make_shared<context::AppContext>(
      context::make_app_context(context::embedded_asset_descriptor()));
  WindowShell* shell_ptr = nullptr;
  std::vector<std::string> calls;
  auto shell = WindowShell::build(context, [&](std::shared_ptr<PageCall> call) {
    calls.emplace_back(call->command());
    if (call->command() == "projects_list_extended") {
      call->resolve("[]");
      shell_ptr->quit();
    } else {
      call->reject("unknown command");
    }
  });
  ASSERT_TRUE(shell.has_value()) << shell.error().message();
  shell_ptr = shell->get();

  ASSERT_TRUE(run_with_limit(**shell, 30s)) << "the page never listed the projects";
  EXPECT_EQ(calls, std::vector<std::string>{"projects_list_extended"});

  const WindowGeometry g = (*shell)->geometry();
  EXPECT_EQ(g.title, "Quillbark");
  EXPECT_EQ(g.width, 1440);
  EXPECT_EQ(g.height, 900);
  EXPECT_EQ(g.min_width, 1024);
  EXPECT_EQ(g.min_height, 720);
  EXPECT_FALSE(g.decorated);
  EXPECT_TRUE(g.resizable);
}

std::string brotli(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const uint8_t*>(plain.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// A page whose inline script would report itself, and a module that drives
// the bridge: a command call, a refused operation, a granted one, and two
// events emitted from another thread.
constexpr const char* kProbePage = R"(<!doctype html>
<html><head><title>probe</title>
<script>window.__quillbark_ipc.post(JSON.stringify({kind: "invoke", id: 999, cmd: "inline_ran", args: {}}));</script>
<script type="module" src="/assets/probe.js"></script>
</head><body></body></html>)";

constexpr const char* kProbeModule = R"(
const ipc = window.__quillbark_ipc;
const pending = new Map();
const events = [];
let nextId = 1;
let wantEvents = null;
// Messages delivered by one script call share a turn of the page's event
// loop: a microtask runs only after the whole call.
let eventBatches = 0;
let inBatch = false;
ipc.setReceiver((text) => {
  const m = JSON.parse(text);
  if (m.kind === "reply") {
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(new Error(m.error));
  } else if (m.kind === "event") {
    if (!inBatch) {
      inBatch = true;
      eventBatches++;
      queueMicrotask(() => { inBatch = false; });
    }
    events.push(m.payload.n);
    if (events.length === 50 && wantEvents) wantEvents();
    // A handler that fails loses nothing after it in the same batch.
    if (m.payload.n === 25) throw new Error("a page handler failed");
  }
});
function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    ipc.post(JSON.stringify({ kind: "invoke", id, cmd, args }));
  });
}
const gotEvents = new Promise((resolve) => { wantEvents = resolve; });
const echoed = await invoke("echo", { text: "h\u00e9", n: 2 });
let refused = "";
try { await invoke("plugin:sql|execute", { db: "sqlite:quillbark.db", query: "DELETE FROM projects" }); }
catch (e) { refused = e.message; }
const decorated = await invoke("plugin:window|is_decorated");
await invoke("ready");
await gotEvents;
await invoke("report", { echoed, refused, decorated, events, eventBatches });
)";

TEST_F(WindowShellTest, BridgeCarriesCallsRepliesAndEventsAndBlocksInlineScripts) {
  const std::string page = brotli(kProbePage);
  const std::string module = brotli(kProbeModule);
  const std::string module_hash = context::script_hash(kProbeModule);
  const context::AssetEntry entries[] = {
      {"/assets/probe.js",
       {reinterpret_cast<const unsigned char*>(module.data()), module.size()},
       std::string_view(kProbeModule).size()},
      {"/index.html",
       {reinterpret_cast<const unsigned char*>(page.data()), page.size()},
       std::string_view(kProbePage).size()},
  };
  const std::string_view hashes[] = {module_hash};
  const context::PageHashes pages[] = {{"/index.html", 0, 0}};
  auto context = std::make_shared<context::AppContext>(
      context::make_app_context(context::AssetDescriptor{entries, hashes, {}, pages}));

  WindowShell* shell_ptr = nullptr;
  bool inline_ran = false;
  std::optional<json::value> report;
  std::thread emitter;
  auto shell = WindowShell::build(context, [&](std::shared_ptr<PageCall> call) {
    const auto name = call->command();
    if (name == "inline_ran") {
      inline_ran = true;
      call->resolve("null");
    } else if (name == "echo") {
      call->resolve(std::string(call->args_json()));
    } else if (name == "ready") {
      call->resolve("null");
      // Events sent from another thread arrive in the order they were emitted;
      // those queued while the window's loop was busy reach the page together.
      emitter = std::thread([] {
        for (int n = 1; n <= 50; ++n)
          EXPECT_TRUE(events::emit("probe-event", fmt::format(R"({{"n":{}}})", n)));
      });
      emitter.join();
    } else if (name == "report") {
      report = json::parse(call->args_json());
      call->resolve("null");
      shell_ptr->quit();
    } else {
      call->reject("unknown command");
    }
  });
  ASSERT_TRUE(shell.has_value()) << shell.error().message();
  shell_ptr = shell->get();
  const bool finished = run_with_limit(**shell, 30s);
  if (emitter.joinable()) emitter.join();
  ASSERT_TRUE(finished) << "the probe page never reported";
  ASSERT_TRUE(report.has_value());

  EXPECT_FALSE(inline_ran) << "an inline script without a hash ran";
  const auto& r = report->as_object();
  EXPECT_EQ(r.at("echoed"), json::parse(R"({"text":"hé","n":2})"));
  EXPECT_EQ(r.at("refused").as_string(), "The page may not call sql|execute. Nothing was done.");
  EXPECT_EQ(r.at("decorated"), json::value(false));
  json::array in_order;
  for (int n = 1; n <= 50; ++n) in_order.push_back(n);
  EXPECT_EQ(r.at("events"), json::value(in_order));
  EXPECT_EQ(r.at("eventBatches"), json::value(1));
}

// Answers the file choosers that appear, in turn: the first by choosing
// `folder`, the next by cancelling.
struct ChooserAnswers {
  std::filesystem::path folder;
  int answered = 0;
  int sightings = 0;
};

gboolean answer_choosers(gpointer data) {
  auto* answers = static_cast<ChooserAnswers*>(data);
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data) || !gtk_widget_get_mapped(GTK_WIDGET(w->data)))
      continue;
    if (++answers->sightings < 3) break;
    answers->sightings = 0;
    const bool accept = answers->answered++ == 0;
    if (accept)
      gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(w->data), answers->folder.c_str());
    gtk_dialog_response(GTK_DIALOG(w->data), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    break;
  }
  g_list_free(windows);
  return answers->answered < 2 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

TEST_F(WindowShellTest, ThePagesFolderChooserGivesTheChosenFolderOrNull) {
  const std::filesystem::path games = tmp_.path() / "games";
  std::filesystem::create_directories(games);
  const std::string page_text = R"(<!doctype html>
<html><head><script type="module" src="/assets/probe.js"></script></head><body></body></html>)";
  const std::string module_text = R"(
const ipc = window.__quillbark_ipc;
const pending = new Map();
ipc.setReceiver((text) => {
  const m = JSON.parse(text);
  if (m.kind !== "reply") return;
  pending.get(m.id)(m.ok ? m.value : "refused: " + m.error);
});
let nextId = 1;
const invoke = (cmd, args) => new Promise((resolve) => {
  const id = nextId++;
  pending.set(id, resolve);
  ipc.post(JSON.stringify({ kind: "invoke", id, cmd, args }));
});
const options = { directory: true, title: "Choose the project folder", defaultPath: ")" +
                                  tmp_.path().string() + R"(" };
const chosen = await invoke("plugin:dialog|open", options);
const cancelled = await invoke("plugin:dialog|open", options);
await invoke("report", { chosen, cancelled });
)";
  const std::string page = brotli(page_text);
  const std::string module = brotli(module_text);
  const std::string module_hash = context::script_hash(module_text);
  const context::AssetEntry entries[] = {
      {"/assets/probe.js",
       {reinterpret_cast<const unsigned char*>(module.data()), module.size()},
       module_text.size()},
      {"/index.html",
       {reinterpret_cast<const unsigned char*>(page.data()), page.size()},
       page_text.size()},
  };
  const std::string_view hashes[] = {module_hash};
  const context::PageHashes pages[] = {{"/index.html", 0, 0}};
  auto context = std::make_shared<context::AppContext>(
      context::make_app_context(context::AssetDescriptor{entries, hashes, {}, pages}));

  WindowShell* shell_ptr = nullptr;
  std::optional<json::value> report;
  auto shell = WindowShell::build(context, [&](std::shared_ptr<PageCall> call) {
    if (call->command() == "report") {
      report = json::parse(call->args_json());
      call->resolve("null");
      shell_ptr->quit();
    } else {
      call->reject("unknown command");
    }
  });
  ASSERT_TRUE(shell.has_value()) << shell.error().message();
  shell_ptr = shell->get();
  ChooserAnswers answers{games};
  const guint poll = g_timeout_add(150, answer_choosers, &answers);
  const bool finished = run_with_limit(**shell, 40s);
  if (answers.answered < 2) g_source_remove(poll);
  ASSERT_TRUE(finished) << "the probe page never reported";
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->at("chosen"), json::value(games.string()));
  EXPECT_EQ(report->at("cancelled"), json::value(nullptr));
}

}  // namespace
}  // namespace qb::shell
