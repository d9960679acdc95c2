// A command's round trip from the page through the window bridge and back:
// the page awaits `echo` calls one after the other and reports the mean,
// beside a bare WebKitGTK web view whose script message handler sends each
// text straight back. Runs under an Xvfb of its own.
//   window_bridge_bench [--check] [--rounds N]

#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

// Measures how long a page waits for one message to reach native code and return, over two
// transports. Each transport has a page that makes 50 untimed calls, then 1000 timed ones,
// awaiting each before starting the next, and finally sends its mean to the native side. That last
// message stops the event loop, and the mean becomes the result of the measuring function. The X
// server must be up and DISPLAY set before GTK is initialised, and it is stopped only after both
// measurements are done.
extern char** environ;

#include "app/context/app_context.h"
#include "app/window/window_shell.h"
#include "bench_report.h"

namespace {

// The size variable goes in as the capacity, which is the encoder's upper bound, and comes back as
// the compressed length, to which the buffer is then cut.
std::string brotli(std::string_view plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const uint8_t*>(plain.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

constexpr const char* kPage = R"(<!doctype html>
<html><head><script type="module" src="/assets/rt.js"></script></head><body></body></html>)";

// Replies are matched to promises by id, and the receiver is set before the first call so that no
// reply goes unheard. The mean is worked out before the report call is posted, so that call is not
// part of it.
constexpr const char* kModule = R"(
const ipc = window.__quillbark_ipc;
const pending = new Map();
let nextId = 1;
ipc.setReceiver((text) => {
  const m = JSON.parse(text);
  if (m.kind !== "reply") return;
  const p = pending.get(m.id);
  pending.delete(m.id);
  p(m.value);
});
function invoke(cmd, args) {
  return new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    ipc.post(JSON.stringify({ kind: "invoke", id, cmd, args }));
  });
}
for (let i = 0; i < 50; i++) await invoke("echo", { i });
const n = 1000;
const start = performance.now();
for (let i = 0; i < n; i++) await invoke("echo", { i });
await invoke("report", { microseconds: (performance.now() - start) * 1000 / n });
)";

// The asset entries and hashes are views into the strings built here. All of them are static so
// that they outlive the function, and later rounds reuse the bytes compressed in the first. The
// hash is taken from the plain module text, not from its compressed form.
std::shared_ptr<qb::context::AppContext> page_context() {
  static const std::string page = brotli(kPage);
  static const std::string module = brotli(kModule);
  static const std::string hash = qb::context::script_hash(kModule);
  static const qb::context::AssetEntry entries[] = {
      {"/assets/rt.js",
       {reinterpret_cast<const unsigned char*>(module.data()), module.size()},
       std::string_view(kModule).size()},
      {"/index.html",
       {reinterpret_cast<const unsigned char*>(page.data()), page.size()},
       std::string_view(kPage).size()},
  };
  static const std::string_view hashes[] = {hash};
  static const qb::context::PageHashes pages[] = {{"/index.html", 0, 0}};
  return std::make_shared<qb::context::AppContext>(
      qb::context::make_app_context(qb::context::AssetDescriptor{entries, hashes, {}, pages}));
}

// Microseconds per round trip through the window bridge.
double ours_us() {
  // Stays at -1 if the loop ends without a report.
  double microseconds = -1;
  // The handler is created before there is a shell to point to, so it captures this variable by
  // reference. It must be filled in before the event loop runs.
  qb::shell::WindowShell* shell_ptr = nullptr;
  auto shell =
      qb::shell::WindowShell::build(page_context(), [&](std::shared_ptr<qb::shell::PageCall> call) {
        if (call->command() == "report") {
          const std::string args(call->args_json());
          // The arguments look like {"microseconds":85.2}. The text after the first colon is
          // 85.2}, and stod stops at the brace.
          microseconds = std::stod(args.substr(args.find(':') + 1));
          call->resolve("null");
          shell_ptr->quit();
        } else {
          call->resolve(std::string(call->args_json()));
        }
      });
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().message().c_str());
    std::exit(1);
  }
  shell_ptr = shell->get();
  (*shell)->run_event_loop();
  return microseconds;
}

// Messages carry no id here: replies take the oldest waiting promise, which is enough because one
// call is outstanding at a time. The calls sit in an async function because a classic script has
// no top-level await.
constexpr const char* kBarePage = R"(<!doctype html><html><body><script>
const pending = [];
window.__reply = (m) => pending.shift()(m);
function invoke(text) {
  return new Promise((resolve) => {
    pending.push(resolve);
    window.webkit.messageHandlers.ipc.postMessage(text);
  });
}
(async () => {
  for (let i = 0; i < 50; i++) await invoke(JSON.stringify({ i }));
  const n = 1000;
  const start = performance.now();
  for (let i = 0; i < n; i++) await invoke(JSON.stringify({ i }));
  window.webkit.messageHandlers.ipc.postMessage("report:" + (performance.now() - start) * 1000 / n);
})();
</script></body></html>)";

// Passed to the signal handler as its user data. It lives on the stack of bare_us, which stays in
// gtk_main while messages arrive.
struct BareRun {
  WebKitWebView* view = nullptr;
  double microseconds = -1;
};

void on_bare_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* run = static_cast<BareRun*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // This is a fresh allocation that the handler must free, and the view below points into it, so
  // the free comes last.
  gchar* text = jsc_value_to_string(value);
  const std::string_view message(text);
  if (message.starts_with("report:")) {
    run->microseconds = std::stod(std::string(message.substr(7)));
    gtk_main_quit();
  } else {
    // The text travels as a named argument that the function body sees as m, so quotes or
    // backslashes in it need no escaping into script source.
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "m", g_variant_new_string(text));
    webkit_web_view_call_async_javascript_function(run->view, "window.__reply(m);", -1,
                                                   g_variant_builder_end(&arguments), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }
  g_free(text);
}

// Microseconds per round trip through a bare script message handler.
double bare_us() {
  BareRun run;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "ipc");
  g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_bare_message), &run);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  run.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(run.view));
  // The page posts as soon as its script runs, so the handler name, the signal and the view
  // pointer are all in place before this load.
  webkit_web_view_load_html(run.view, kBarePage, "https://bench.invalid/");
  gtk_widget_show_all(window);
  gtk_main();
  gtk_widget_destroy(window);
  g_object_unref(content);
  return run.microseconds;
}

// A private X server for the run; its process ends with the bench.
pid_t start_xvfb() {
  // Picks a display from 150 to 249 by process id, so that benches running side by side seldom
  // meet: process 12345 gets :195.
  const std::string display = ":" + std::to_string(150 + getpid() % 100);
  // The argument vector wants writable char pointers, so each argument is a named string that
  // lives until the spawn call has returned.
  std::string program = "Xvfb", screen = "-screen", size = "0", geometry = "1600x1000x24",
              nolisten = "-nolisten", tcp = "tcp", name = display;
  char* argv[] = {program.data(),  name.data(),     screen.data(), size.data(),
                  geometry.data(), nolisten.data(), tcp.data(),    nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, argv, environ) != 0) return 0;
  const std::filesystem::path socket = "/tmp/.X11-unix/X" + display.substr(1);
  // Polls every 25 ms, for up to five seconds, until the server's socket appears, since clients
  // cannot connect before then.
  for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ::setenv("DISPLAY", display.c_str(), 1);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  qb::bench::Bench bench(argc, argv,
                         "A page's command round trip through the window bridge beside a bare "
                         "WebKitGTK script message handler.");
  const pid_t xvfb = start_xvfb();
  if (xvfb == 0) {
    std::fprintf(stderr, "Xvfb could not be started\n");
    return 1;
  }
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  gtk_init(&argc, &argv);
  auto pairs = qb::bench::paired_rounds(bench.rounds(), ours_us, bare_us);
  bench.ratio("a command's round trip from the page and back", "us", pairs,
              qb::bench::Goal::at_most(1.2), {"window bridge", "bare message handler"});
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);
  return bench.finish();
}
