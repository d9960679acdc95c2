/*
 * Drives real windows on a virtual X display: the embedded front end first, then small probe
 * pages. For these, page and module are compressed and put into an asset descriptor with the
 * module's hash, WindowShell::build gets a handler for the page's commands, and the loop runs
 * under a time limit until the page sends report and the handler quits. The page gathers its
 * findings in the arguments of that last call, and the test compares them after the loop has
 * ended. Handlers reach the shell through a pointer set after build returns and before the loop
 * starts.
 */
#include "app/window/window_shell.h"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtk/gtk.h>

#include "app/context/app_context.h"
#include "app/plugins/plugin_host.h"
#include "core/events/emit.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool_registry.h"
#include "platform/data_dirs.h"
#include "platform/message_dialog.h"
#include "platform/opener.h"
#include "platform/save_dialog.h"
#include "support/gtk_env.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "util/env/env.h"
#include "workspace/media/media_grants.h"
#include "util/rt/task.h"

namespace qb::shell {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// A whole window per test process: GTK is initialised once and for good.
class WindowShellTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT in here keeps the test body from running, so the bodies can take a
  // display for granted. The variables must be set before the first window is built, since WebKit
  // and GIO take them from the environment.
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
    // The loop holds the calling thread, so a second thread keeps the limit. It sleeps until done
    // is set or the time is up, and in the second case it notes the timeout and quits the shell,
    // which makes run_event_loop return. All the state is local, and the join at the end keeps it
    // alive for as long as the thread uses it.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> timed_out{false};
    std::thread watchdog([&] {
      std::unique_lock lock(m);
      // The predicate is checked before the first wait, so a loop that ends before the watchdog
      // gets here is not missed, and a wake-up without cause does not count as the end.
      if (!cv.wait_for(lock, limit, [&] { return done; })) {
        timed_out = true;
        shell.quit();
      }
    });
    shell.run_event_loop();
    {
      // Set under the lock: otherwise the change could fall between the watchdog's look at done
      // and its going to sleep, and the notification would be lost until the limit.
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_all();
    watchdog.join();
    return !timed_out;
  }

  // Members are destroyed in reverse order, so the runtime is gone before this folder is removed.
  test::TempDir tmp_;
  // The page's dialogs run as tasks of the runtime.
  rt::Runtime runtime_{2};
};

// The front end's first command must be the project list. The handler answers it with an empty
// list and quits at once; any other command is rejected but still recorded.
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
  // Compared as a whole list, so an unexpected command sent before the project list, or a second
  // request for it, fails the test too.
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

// Gives the compressed form the asset entries carry. The buffer starts at Brotli's upper bound for
// the input, size comes back as the length written, and the rest is cut off.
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

// Each call gets a number and leaves its resolve and reject under it, and the reply with that
// number settles the promise. gotEvents is made before ready is sent, because its resolve function
// must be in wantEvents when the fiftieth event comes in; otherwise the module would wait for
// ever. Event 25 is stored before it throws, so all fifty can still be counted. A rejected call
// that is not caught ends the module before its report, which shows up as a timeout.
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
try { await invoke("plugin:fs|write_text_file", { path: "/tmp/x", data: "x" }); }
catch (e) { refused = e.message; }
const decorated = await invoke("plugin:window|is_decorated");
await invoke("ready");
await gotEvents;
await invoke("report", { echoed, refused, decorated, events, eventBatches });
)";

TEST_F(WindowShellTest, BridgeCarriesCallsRepliesAndEventsAndBlocksInlineScripts) {
  const std::string page = brotli(kProbePage);
  const std::string module = brotli(kProbeModule);
  // The hash is made from the plain text, which is what the page runs, not from the compressed
  // bytes. Only the module's hash goes into the descriptor, so the page's inline script has none.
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
      // Joining here is what keeps the loop busy: the handler returns only when all 50 events have
      // been emitted, so they can go to the page in one batch and eventBatches can be compared
      // with exactly 1. With a join after the loop they could trickle in.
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
  // This text comes from the shell itself. Had the call reached the handler above, the answer
  // would have been unknown command. The same holds for is_decorated, where a rejection would have
  // stopped the module before its report.
  EXPECT_EQ(r.at("refused").as_string(),
            "The page may not call fs|write_text_file. Nothing was done.");
  EXPECT_EQ(r.at("decorated"), json::value(false));
  json::array in_order;
  for (int n = 1; n <= 50; ++n) in_order.push_back(n);
  EXPECT_EQ(r.at("events"), json::value(in_order));
  // One batch means the fifty events came in a single turn of the page's loop, and the full list
  // above means that the failure on event 25 cost none of those after it.
  EXPECT_EQ(r.at("eventBatches"), json::value(1));
}

// Answers the file choosers that appear, in turn: the first by choosing
// `folder`, the next by cancelling.
struct ChooserAnswers {
  std::filesystem::path folder;
  int answered = 0;
  // Ticks at which a chooser was seen since the last answer.
  int sightings = 0;
};

// Runs on the window's loop as a timer. A mapped chooser is answered at its third sighting, which
// at 150 ms a tick leaves it about 300 ms on screen before a folder is selected in it. The count
// then starts again for the next one.
gboolean answer_choosers(gpointer data) {
  auto* answers = static_cast<ChooserAnswers*>(data);
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data) || !gtk_widget_get_mapped(GTK_WIDGET(w->data)))
      continue;
    if (++answers->sightings < 3) break;
    answers->sightings = 0;
    // The old value decides: 0 for the first dialog accepts, 1 for the second cancels.
    const bool accept = answers->answered++ == 0;
    if (accept)
      gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(w->data), answers->folder.c_str());
    gtk_dialog_response(GTK_DIALOG(w->data), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    break;
  }
  g_list_free(windows);
  return answers->answered < 2 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// The module asks for a folder twice with the same options and reports both answers. Opening the
// dialog is the shell's work, not the handler's, and the timer plays the user. A refusal is turned
// into a text that starts with refused, so it shows up as a wrong value rather than as a timeout.
TEST_F(WindowShellTest, ThePagesFolderChooserGivesTheChosenFolderOrNull) {
  const std::filesystem::path games = tmp_.path() / "games";
  std::filesystem::create_directories(games);
  const std::string page_text = R"(<!doctype html>
<html><head><script type="module" src="/assets/probe.js"></script></head><body></body></html>)";
  // The temporary folder's path is pasted into a JavaScript string without escaping, so it must
  // hold no quote or backslash. The text differs from run to run, which is why its hash is worked
  // out below and not fixed.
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
  // The timer runs on the loop's thread, so the counters need no lock. The struct must outlive the
  // timer, which holds a plain pointer to it.
  ChooserAnswers answers{games};
  const guint poll = g_timeout_add(150, answer_choosers, &answers);
  const bool finished = run_with_limit(**shell, 40s);
  // After the second answer the timer has removed itself, and GLib complains about removing a
  // source that is gone. With fewer answers it is still active and would go on using the struct
  // after the test.
  if (answers.answered < 2) g_source_remove(poll);
  ASSERT_TRUE(finished) << "the probe page never reported";
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->at("chosen"), json::value(games.string()));
  EXPECT_EQ(report->at("cancelled"), json::value(nullptr));
}

// The page's plug-in operations through the real window shell and the real
// host: granted ones carried out within their scopes, the rest refused.
namespace plugin_table {

// Runs the table of cases strictly one after another, so that a case can build on an earlier one,
// and files each answer under its name. An answer is kept as ok or error and never rejects, so a
// refusal does not stop the rest. The later steps pass on handles that earlier calls returned,
// such as rid for the store. Channel 77 gets its receiver before the watch is asked for, so an
// early event is not lost. Four reads are made for three lines, so the fourth shows the null at
// the end.
constexpr const char* kModule = R"JS(
const ipc = window.__quillbark_ipc;
const pending = new Map();
const channels = new Map();
let nextId = 1;
ipc.setReceiver((text) => {
  const m = JSON.parse(text);
  if (m.kind === "channel") { channels.get(m.channel)?.(m.message); return; }
  if (m.kind !== "reply") return;
  const p = pending.get(m.id);
  pending.delete(m.id);
  p(m.ok ? { ok: m.value } : { error: m.error });
});
const call = (cmd, args = {}) => new Promise((resolve) => {
  const id = nextId++;
  pending.set(id, resolve);
  ipc.post(JSON.stringify({ kind: "invoke", id, cmd, args }));
});
const cases = JSON.parse(document.body.dataset.cases);
const results = {};
for (const [name, cmd, args] of cases) results[name] = await call(cmd, args);
// A store handle, then the value set through it, saved.
const rid = (await call("plugin:store|load", { path: "quillbark.json" })).ok;
await call("plugin:store|set", { rid, key: "agentAuth.transport", value: "acp" });
results["store save"] = await call("plugin:store|save", { rid });
results["store get"] = await call("plugin:store|get", { rid, key: "agentAuth.transport" });
// Lines of a text file, one call each, null at its end.
const lines = (await call("plugin:fs|read_text_file_lines", { path: document.body.dataset.notes })).ok;
const read = [];
for (let i = 0; i < 4; i++) read.push((await call("plugin:fs|read_text_file_lines_next", { rid: lines })).ok);
results["lines"] = { ok: read };
// A change in the watched folder arrives on the page's channel.
const changed = new Promise((resolve) => channels.set(77, resolve));
results["watch"] = await call("plugin:fs|watch", {
  paths: [document.body.dataset.watched], options: { recursive: true }, onEvent: "__CHANNEL__:77" });
await call("make_a_change");
results["watch event"] = { ok: await changed };
results["watch closed"] = await call("plugin:resources|close", { rid: results["watch"].ok });
await call("report", results);
)JS";

}  // namespace plugin_table

// Sets up a home, a data folder, a database and an opener log under the temporary folder, lets the
// page run a table of operations against the plug-in host, and compares the answers with the
// table. Side effects are checked afterwards on disk, in the log and in the database.
TEST_F(WindowShellTest, ThePagesPluginOperationsRunWithinTheirScopesAndTheRestAreRefused) {
  namespace fs = std::filesystem;
  const fs::path home = tmp_.path() / "home";
  // Set before the data folder is asked for and kept to the end of the test, so the operations
  // work on the temporary folder and not on the user's own files.
  env::ScopedOverride home_override("QUILLBARK_HOME_OVERRIDE", home.string());
  const fs::path opener_log = tmp_.path() / "opened.txt";
  env::ScopedOverride opener_override(platform::kOpenerLogTestVariable, opener_log.string());
  auto app_data = platform::app_local_data_dir();
  ASSERT_TRUE(app_data);
  const fs::path own = *app_data / "Quillbark";
  fs::create_directories(own / "watched");
  // One line ends in LF, one in CRLF and the last in nothing. Reading the whole file must keep
  // this as it is, reading by lines must drop the endings.
  std::ofstream(own / "notes.txt") << "first line\nsecond line\r\nlast";
  fs::create_directories(home / ".claude/skills/draw");
  std::ofstream(home / ".claude/skills/draw/SKILL.md") << "Draw things.";
  fs::create_directories(home / ".codex");
  std::ofstream(home / ".codex/auth.json") << R"({"token":"secret"})";
  std::ofstream(tmp_.path() / "elsewhere.txt") << "not the page's";

  // quillbark.db with one project, served by a registered pool.
  const fs::path db_file = tmp_.path() / "quillbark.db";
  ASSERT_TRUE(db::migrate_database(db_file));
  {
    // The connection is closed at the end of this block, before the pool for the same file is
    // made.
    auto conn = db::Connection::open_app(db_file);
    ASSERT_TRUE(conn &&
                conn->exec("INSERT INTO projects (id, path, name) VALUES ('p1', '/g', 'G')"));
  }
  auto registry = std::make_shared<db::PoolRegistry>();
  registry->install(db::kAppDbKey, db::PoolHandle(db::PoolOptions{.path = db_file}));

  // Filled when the page asks to exit. The request is only recorded, so the cases after it still
  // run.
  std::optional<plugins::ExitRequest> exit_asked;
  auto host = plugins::PluginHost::make({
      .pools = registry,
      .store_dir = [dir = *app_data]() -> Result<fs::path> { return dir; },
      .save_dialog = platform::make_gtk_save_file_dialog(),
      .message_dialog = platform::make_gtk_message_dialog(),
      .start_links = {"quillbark://auth/callback?code=x"},
      .request_exit = [&exit_asked](plugins::ExitRequest r) { exit_asked = r; },
  });

  const std::string notes = (own / "notes.txt").string();
  const std::string skills = (home / ".claude/skills").string();
  // Forty hex digits have the shape of a commit id, so in the case that uses it the message is
  // what gets refused. Positions count from 0: commit-tree, the id, -m, then the message at 3.
  const std::string oid(40, 'a');
  const json::value markdown_filter = json::parse(R"([{"name":"Markdown","extensions":["md"]}])");
  // name, operation, arguments, and the answer: a value, or the refusal's text.
  struct Case {
    std::string name, op;
    json::object args;
    json::value value;
    // Empty when the call should succeed; value is then compared. Otherwise this is the full text
    // of the refusal.
    std::string error;
    // For an answer that depends on where the test runs: the loop only checks that it is there,
    // and its content is compared further down.
    bool checked_apart = false;
  };
  const std::string beyond =
      "The statement reaches beyond the chat's tables, or changes the schema, a setting or a "
      "transaction. Nothing was run.";
  // The order counts: sql select finds the row that sql execute put in. Names must differ, because
  // the page files the answers under them and a second one would replace the first. The climbing
  // path goes three folders up from the page's own folder, which leads to the temporary folder,
  // and the refusal names the resolved path, not the one with dots. The save dialog case expects
  // the folder of its default path with the name the timer types, chosen.md instead of notes.md.
  const std::vector<Case> cases = {
      // Granted, within scope.
      {"sql load", "plugin:sql|load", json::object({{"db", "sqlite:quillbark.db"}}),
       "sqlite:quillbark.db", ""},
      {"sql execute", "plugin:sql|execute",
       json::object(
           {{"db", "sqlite:quillbark.db"},
            {"query", "INSERT INTO conversations (id, project_id, agent_id) VALUES (?, ?, ?)"},
            {"values", json::array{"c1", "p1", "claude"}}}),
       json::parse(R"({"rowsAffected":1,"lastInsertId":1})"), ""},
      {"sql select", "plugin:sql|select",
       json::object({{"db", "sqlite:quillbark.db"},
                     {"query", "SELECT id, agent_id FROM conversations WHERE project_id = ?"},
                     {"values", json::array{"p1"}}}),
       json::parse(R"([{"id":"c1","agent_id":"claude"}])"), ""},
      {"read own file", "plugin:fs|read_text_file", json::object({{"path", notes}}),
       "first line\nsecond line\r\nlast", ""},
      {"own file exists", "plugin:fs|exists", json::object({{"path", notes}}), true, ""},
      {"list a skill folder", "plugin:fs|read_dir", json::object({{"path", skills}}),
       json::parse(R"([{"name":"draw","isDirectory":true,"isFile":false,"isSymlink":false}])"), ""},
      {"read a skill", "plugin:fs|read_text_file",
       json::object({{"path", (home / ".claude/skills/draw/SKILL.md").string()}}), "Draw things.",
       ""},
      {"make an own folder", "plugin:fs|mkdir",
       json::object({{"path", (own / "made/deep").string()},
                     {"options", json::object{{"recursive", true}}}}),
       nullptr, ""},
      {"open a web link", "plugin:opener|open_url",
       json::object({{"url", "https://example.com/docs"}}), nullptr, ""},
      {"reveal a file", "plugin:opener|reveal_item_in_dir", json::object({{"path", notes}}),
       nullptr, ""},
      {"shell opens mail", "plugin:shell|open", json::object({{"path", "mailto:team@example.com"}}),
       nullptr, ""},
      {"start-up link",
       "plugin:deep-link|get_current",
       {},
       json::array{"quillbark://auth/callback?code=x"},
       ""},
      {"save dialog", "plugin:dialog|save",
       json::object({{"title", "Export the notes"},
                     {"defaultPath", (own / "notes.md").string()},
                     {"filters", markdown_filter}}),
       json::string((own / "chosen.md").string()), ""},
      {"message box", "plugin:dialog|message",
       json::object({{"message", "Saved."}, {"title", "Quillbark"}, {"kind", "info"}}), nullptr,
       ""},
      {"exit", "plugin:process|exit", json::object({{"code", 3}}), nullptr, ""},
      {"named command", "plugin:shell|execute",
       json::object(
           {{"program", "git-rev-parse-head"}, {"args", json::array{"rev-parse", "HEAD"}}}),
       nullptr, "", true},
      {"global shortcut", "plugin:global-shortcut|register",
       json::object({{"shortcuts", json::array{"CommandOrControl+Shift+K"}}}), nullptr,
       "System-wide shortcuts are not available on this platform. Nothing was registered."},
      // Granted, out of scope.
      {"credential file", "plugin:fs|read_text_file",
       json::object({{"path", (home / ".codex/auth.json").string()}}), nullptr,
       "The page may not reach " + (home / ".codex/auth.json").string() + ". Nothing was done."},
      {"a file elsewhere", "plugin:fs|read_text_file",
       json::object({{"path", (tmp_.path() / "elsewhere.txt").string()}}), nullptr,
       "The page may not reach " + (tmp_.path() / "elsewhere.txt").string() +
           ". Nothing was done."},
      {"climbing out", "plugin:fs|read_text_file",
       json::object({{"path", (own / "../../../elsewhere.txt").string()}}), nullptr,
       "The page may not reach " + (tmp_.path() / "elsewhere.txt").string() +
           ". Nothing was done."},
      {"a relative path", "plugin:fs|exists", json::object({{"path", "notes.txt"}}), nullptr,
       "The path \"notes.txt\" is not absolute. Nothing was done."},
      {"watch a skill folder", "plugin:fs|watch",
       json::object({{"paths", json::array{skills}}, {"onEvent", "__CHANNEL__:5"}}), nullptr,
       "The page may not reach " + skills + ". Nothing was done."},
      {"open a file link", "plugin:opener|open_url", json::object({{"url", "file:///etc/passwd"}}),
       nullptr, "The page may not open \"file:///etc/passwd\". Nothing was opened."},
      {"open an ftp link", "plugin:opener|open_url", json::object({{"url", "ftp://example.com/x"}}),
       nullptr, "The page may not open \"ftp://example.com/x\". Nothing was opened."},
      {"shell opens a file", "plugin:shell|open", json::object({{"path", "file:///etc/passwd"}}),
       nullptr, "The shell may not open \"file:///etc/passwd\". Nothing was opened."},
      {"unnamed command", "plugin:shell|execute",
       json::object({{"program", "bash"}, {"args", json::array{"-c", "id"}}}), nullptr,
       "The command bash is not in the shell scope. Nothing was run."},
      {"agent program with any arguments", "plugin:shell|execute",
       json::object({{"program", "claude"}, {"args", json::array{"-p", "hi"}}}), nullptr,
       "The command claude is not in the shell scope. Nothing was run."},
      {"bad keyframe message", "plugin:shell|execute",
       json::object(
           {{"program", "git-commit-tree"},
            {"args", json::array{"commit-tree", oid, "-m", "Quillbark keyframe rewind to X"}}}),
       nullptr,
       "The argument at position 3 of git-commit-tree failed its validation. Nothing was run."},
      {"another database", "plugin:sql|load", json::object({{"db", "sqlite:other.db"}}), nullptr,
       "Only sqlite:quillbark.db can be loaded, not sqlite:other.db. Nothing was opened."},
      {"another table", "plugin:sql|select",
       json::object({{"db", "sqlite:quillbark.db"}, {"query", "SELECT path FROM projects"}}),
       nullptr, beyond},
      {"a store outside", "plugin:store|load", json::object({{"path", "../other.json"}}), nullptr,
       "The settings store \"../other.json\" must be a file name in the program's data folder. "
       "Nothing was loaded."},
      // Not granted at all.
      {"notification", "plugin:notification|notify", json::object({{"title", "Hi"}}), nullptr,
       "The page may not call notification|notify. Nothing was done."},
      {"file write", "plugin:fs|write_text_file", json::object({{"path", notes}}), nullptr,
       "The page may not call fs|write_text_file. Nothing was done."},
      {"file remove", "plugin:fs|remove", json::object({{"path", notes}}), nullptr,
       "The page may not call fs|remove. Nothing was done."},
      {"shell spawn", "plugin:shell|spawn", json::object({{"program", "git-rev-parse-head"}}),
       nullptr, "The page may not call shell|spawn. Nothing was done."},
      {"window size",
       "plugin:window|set_size",
       {},
       nullptr,
       "The page may not call window|set_size. Nothing was done."},
      {"oauth listener",
       "plugin:oauth|start",
       {},
       nullptr,
       "The page may not call oauth|start. Nothing was done."},
  };
  json::array case_list;
  for (const auto& c : cases)
    case_list.push_back(json::array{json::value(c.name), json::value(c.op), c.args});

  const std::string watched = (own / "watched").string();
  const std::string page_text =
      "<!doctype html><html><head><script type=\"module\" src=\"/assets/probe.js\"></script>"
      "</head><body></body></html>";
  // The cases are serialised twice: once into JSON text, then into a quoted JavaScript string that
  // holds this text. The page undoes the second step by running the literal and the first with
  // JSON.parse. The paths are plain strings and need one round. The assignments stand before the
  // module's own text because it reads them as it runs, and a module script runs after the page is
  // parsed, when document.body exists.
  const std::string module_text =
      std::string("document.body.dataset.cases = ") +
      json::serialize(json::value(json::serialize(case_list))) +
      ";\ndocument.body.dataset.notes = " + json::serialize(json::value(notes)) +
      ";\ndocument.body.dataset.watched = " + json::serialize(json::value(watched)) + ";\n" +
      plugin_table::kModule;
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
  auto shell = WindowShell::build(
      context,
      [&](std::shared_ptr<PageCall> call) {
        // The page sends this only after the watch has been answered, so the new file falls within
        // the watch and gives a create event. The temporary stream closes the file before the
        // reply goes out.
        if (call->command() == "make_a_change") {
          std::ofstream(own / "watched" / "new.txt") << "x";
          call->resolve("null");
        } else if (call->command() == "report") {
          report = json::parse(call->args_json());
          call->resolve("null");
          shell_ptr->quit();
        } else {
          call->reject("unknown command");
        }
      },
      host);
  ASSERT_TRUE(shell.has_value()) << shell.error().message();
  shell_ptr = shell->get();
  // The dialogs are answered as a user would: the save dialog with a name of
  // the user's own, the message box with its button.
  const std::string chosen = "chosen.md";
  // The plus turns the lambda into the plain function pointer GLib takes, so it cannot capture and
  // gets the name through data. GLib's pointer is not const, hence the cast; the callback only
  // reads the string.
  const guint poll = g_timeout_add(
      100,
      +[](gpointer data) -> gboolean {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr; w = w->next) {
          if (!gtk_widget_get_mapped(GTK_WIDGET(w->data))) continue;
          if (GTK_IS_MESSAGE_DIALOG(w->data)) {
            gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
          } else if (GTK_IS_FILE_CHOOSER_DIALOG(w->data)) {
            auto* chooser = GTK_FILE_CHOOSER(w->data);
            const gchar* title = gtk_window_get_title(GTK_WINDOW(w->data));
            // A chooser without a title gives a null pointer, which a string_view must not be made
            // from, so that is tested first.
            if (title == nullptr || std::string_view(title) != "Export the notes") continue;
            // It opened in the folder of its default path; the user types a name.
            gtk_file_chooser_set_current_name(chooser,
                                              static_cast<const std::string*>(data)->c_str());
            gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_ACCEPT);
          }
        }
        g_list_free(windows);
        return G_SOURCE_CONTINUE;
      },
      const_cast<std::string*>(&chosen));
  const bool finished = run_with_limit(**shell, 40s);
  // This timer never ends itself, so it is still there to remove, and it must go before the string
  // it points to does.
  g_source_remove(poll);
  ASSERT_TRUE(finished) << "the probe page never reported";
  ASSERT_TRUE(report.has_value());

  const auto& r = report->as_object();
  for (const auto& c : cases) {
    const auto* got = r.if_contains(c.name);
    ASSERT_NE(got, nullptr) << c.name;
    if (c.checked_apart) continue;
    // Looking up a missing key throws, so the ASSERT checks for it first and prints the whole
    // answer, which carries the unexpected refusal.
    if (c.error.empty()) {
      ASSERT_TRUE(got->as_object().contains("ok")) << c.name << ": " << json::serialize(*got);
      EXPECT_EQ(got->at("ok"), c.value) << c.name;
    } else {
      ASSERT_TRUE(got->as_object().contains("error")) << c.name << ": " << json::serialize(*got);
      EXPECT_EQ(got->at("error").as_string(), c.error) << c.name;
    }
  }
  // The named command ran git in the program's folder to its end.
  std::string head;
  // Asks the same question in the test's own working folder, which has to lie in a git repository
  // with a commit. The newline git prints stays in head, since the page's answer carries the raw
  // output.
  if (FILE* git = ::popen("git rev-parse HEAD", "r")) {
    char line[128] = {};
    while (std::fgets(line, sizeof line, git) != nullptr) head += line;
    ::pclose(git);
  }
  ASSERT_FALSE(head.empty());
  EXPECT_EQ(
      r.at("named command"),
      (json::value{{"ok", {{"code", 0}, {"signal", nullptr}, {"stdout", head}, {"stderr", ""}}}}));
  EXPECT_EQ(r.at("store save"), json::parse(R"({"ok":null})"));
  EXPECT_EQ(r.at("store get"), json::parse(R"({"ok":"acp"})"));
  EXPECT_EQ(test::read_file(*app_data / "quillbark.json"), R"({"agentAuth.transport":"acp"})");
  EXPECT_EQ(r.at("lines"), json::parse(R"({"ok":["first line","second line","last",null]})"));
  EXPECT_EQ(r.at("watch event"),
            json::parse(R"({"ok":{"kind":"create","paths":[)" +
                        json::serialize(json::value((own / "watched/new.txt").string())) + "]}}"));
  EXPECT_EQ(r.at("watch closed"), json::parse(R"({"ok":null})"));
  EXPECT_TRUE(fs::is_directory(own / "made/deep"));
  // The whole log is compared: three lines in the order of the table, and so no trace of the
  // refused file and ftp links.
  EXPECT_EQ(test::read_file(opener_log),
            "open https://example.com/docs\nreveal " + notes + "\nopen mailto:team@example.com\n");
  ASSERT_TRUE(exit_asked.has_value());
  EXPECT_EQ(exit_asked->code, 3);
  EXPECT_FALSE(exit_asked->restart);
  // The statement reached the database the registry serves.
  auto conn = db::Connection::open_app(db_file);
  EXPECT_EQ(*conn->query_int64("SELECT count(*) FROM conversations WHERE id = 'c1'"), 1);
}

// A page that loads a media file the workspace allowed through the asset
// scheme, has it swapped for a link to a picture outside, and loads it again.
constexpr const char* kMediaProbePage = R"(<!doctype html>
<html><head><script type="module" src="/assets/probe.js"></script></head><body></body></html>)";

// The two loads differ in their query, so the second is a new address and not the picture already
// in memory. A failed load resolves as refused instead of rejecting, so the report is sent either
// way. swap is awaited before the second load, so the file has been exchanged by then.
constexpr const char* kMediaProbeModule = R"(
const ipc = window.__quillbark_ipc;
const pending = new Map();
let nextId = 1;
ipc.setReceiver((text) => {
  const m = JSON.parse(text);
  if (m.kind !== "reply") return;
  const p = pending.get(m.id);
  if (!p) return;
  pending.delete(m.id);
  if (m.ok) p.resolve(m.value); else p.reject(new Error(m.error));
});
function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    ipc.post(JSON.stringify({ kind: "invoke", id, cmd, args }));
  });
}
function load(src) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve("loaded");
    img.onerror = () => resolve("refused");
    img.src = src;
  });
}
const url = "asset://localhost" + encodeURI(await invoke("granted_path"));
const before = await load(url + "?1");
await invoke("swap");
const after = await load(url + "?2");
await invoke("report", { before, after });
)";

// An allowed file is served, and after its name has been turned into a link to another picture it
// is not. The page asks for the same path both times, so the permission cannot hang on the path
// alone.
TEST_F(WindowShellTest, TheAssetSchemeServesAnAllowedMediaFileOnlyWhileItIsTheFileThatWasChecked) {
  // The length is given because the data contains zero bytes, at the first of which a plain C
  // string would end. Both files get the same bytes, so the refusal cannot come from a picture
  // that fails to decode.
  const std::string pixel("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\x60\xf8\x5f\x0f\x00\x02\x87\x01\x80\xeb\x47\xba\x92\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82", 70);
  test::TempDir project;
  test::TempDir elsewhere;
  std::ofstream(project / "hero.png", std::ios::binary) << pixel;
  std::ofstream(elsewhere / "other.png", std::ios::binary) << pixel;
  auto opened = workspace::open_media_file(project.path(), "hero.png", workspace::kAllMediaKinds);
  ASSERT_TRUE(opened);
  workspace::media_grants().allow(opened->file);
  const std::string granted = opened->file.final_path;

  const std::string page = brotli(kMediaProbePage);
  const std::string module = brotli(kMediaProbeModule);
  const std::string module_hash = context::script_hash(kMediaProbeModule);
  const context::AssetEntry entries[] = {
      {"/assets/probe.js",
       {reinterpret_cast<const unsigned char*>(module.data()), module.size()},
       std::string_view(kMediaProbeModule).size()},
      {"/index.html",
       {reinterpret_cast<const unsigned char*>(page.data()), page.size()},
       std::string_view(kMediaProbePage).size()},
  };
  const std::string_view hashes[] = {module_hash};
  const context::PageHashes pages[] = {{"/index.html", 0, 0}};
  auto context = std::make_shared<context::AppContext>(
      context::make_app_context(context::AssetDescriptor{entries, hashes, {}, pages}));

  WindowShell* shell_ptr = nullptr;
  std::optional<json::value> report;
  auto shell = WindowShell::build(context, [&](std::shared_ptr<PageCall> call) {
    const auto name = call->command();
    if (name == "granted_path") {
      call->resolve(json::serialize(json::value(granted)));
    } else if (name == "swap") {
      // The old file has to go first, since create_symlink fails if the name is taken. The reply
      // waits for both steps.
      std::filesystem::remove(project / "hero.png");
      std::filesystem::create_symlink(elsewhere / "other.png", project / "hero.png");
      call->resolve("null");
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
  ASSERT_TRUE(run_with_limit(**shell, 30s)) << "the media probe never reported";
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, json::parse(R"({"before":"loaded","after":"refused"})"));
}

}  // namespace
}  // namespace qb::shell
