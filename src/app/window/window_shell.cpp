/*
 * Runs the program's main window: a GTK window around a WebKit view that loads the bundled front
 * end, and the bridge between that page and the native code. A page message enters through
 * Impl::on_message, is checked for origin and token, and goes to a plugin operation or to the
 * command handler; replies, channel messages and events travel back through Outbox, which batches
 * them into script calls on the main thread. WindowShell::build wires all this up, and
 * run_event_loop then runs until the window is destroyed or quit is called. Impl holds the shared
 * state; GTK callbacks reach it by plain pointer, while closures handed to other code keep weak
 * references and do nothing useful once it is gone. GTK and WebKit objects belong to the main
 * thread, so work from elsewhere is posted there first.
 */
#include "app/window/window_shell.h"

#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <future>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/plugins/plugin_host.h"
#include "app/window/bridge_protocol.h"
#include "app/window/first_size.h"
#include "app/window/page_queue.h"
#include "core/events/emit.h"
#include "log/log.h"
#include "platform/open_dialog.h"
#include "platform/save_dialog.h"
#include "util/json/parse.h"
#include "util/json/write.h"
#include "util/private_dirs.h"
#include "util/redact/redact.h"
#include "util/rt/task.h"
#include "util/unique_fd.h"
#include "workspace/media/media_grants.h"

namespace qb::shell {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::window";
// The signal name connected in build spells this same word after "::", so the two must change
// together or page messages stop arriving.
constexpr const char* kHandlerName = "quillbark";

// Gives a complete JSON string literal, quotes and escapes included, so that run_plugin can return
// it as a finished JSON value.
std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// Messages to the page, in the order they were sent from any thread. They
// wait until the page exists (its bridge script runs at document start).
class Outbox final : public events::EventSink, public std::enable_shared_from_this<Outbox> {
 public:
  // Callable from any thread. Only the push that finds the queue in its QueuedFirst state posts a
  // flush; later messages ride along with that flush, so a burst costs one main-thread task and
  // one script call instead of one per message.
  void push(std::string message) {
    const auto pushed = queue_.push(std::move(message));
    // The exchange lets a single thread log the first drop, and later drops stay quiet here;
    // page_ready reports the number that were lost.
    if (pushed == PageQueue::Pushed::Dropped && !warned_.exchange(true))
      QB_WARN(kTarget, "messages to the page dropped: the page is not ready");
    if (pushed != PageQueue::Pushed::QueuedFirst) return;
    // The task holds a strong reference, so the outbox outlives a flush that is still waiting.
    // This needs the object to be owned by a shared_ptr, as Impl does with make_shared.
    shell::run_on_main([self = shared_from_this()] { self->flush(); });
  }

  // Native listeners get the event before it is queued for the page, on whichever thread emitted
  // it.
  void deliver_event(std::string event, json::Checked payload) override {
    // The list is copied and the lock dropped before the listeners run, so a listener may call
    // add_listener without deadlocking, and a slow one does not hold up other threads. A listener
    // added meanwhile first sees the next event.
    std::vector<std::shared_ptr<events::EventSink>> listeners;
    {
      std::lock_guard lock(mutex_);
      listeners = listeners_;
    }
    for (const auto& listener : listeners) listener->deliver_event(event, payload);
    push(event_message(event, payload));
  }

  void add_listener(std::shared_ptr<events::EventSink> listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
  }

  // Main thread.
  void attach_view(WebKitWebView* view) { view_ = view; }
  // Called when a page load is committed, so it runs again after a reload. It opens the queue and
  // then sends what gathered during the load, because pushes made before that point did not
  // necessarily post a flush.
  void page_ready() {
    if (const auto dropped = queue_.page_ready(); dropped > 0)
      QB_WARN(kTarget, "messages to the page were dropped while it loaded",
              {"dropped", std::to_string(dropped)});
    flush();
  }
  void flush() {
    // The view is null before build attaches it and after the window is destroyed. Returning
    // before take leaves the messages in the queue.
    if (!view_) return;
    auto batch = queue_.take();
    if (!batch.empty()) send(batch);
  }

 private:
  // Everything queued goes to the page in one script call, in order: the
  // messages travel as one JSON array of their texts.
  void send(std::vector<std::string>& batch) {
    // Each message is itself JSON text and is escaped once more as a string element. Two messages
    // {"a":1} and {"b":2} become ["{\"a\":1}","{\"b\":2}"]; the page parses the array once and
    // hands each element, still text, to deliver.
    std::string texts = "[";
    for (auto& message : batch) {
      // g_variant_new_string accepts only valid UTF-8. A message with stray bytes, for instance
      // from a file name, is repaired with replacement characters, so that it cannot spoil the
      // whole batch.
      if (!g_utf8_validate(message.data(), static_cast<gssize>(message.size()), nullptr)) {
        gchar* valid = g_utf8_make_valid(message.data(), static_cast<gssize>(message.size()));
        message = valid;
        g_free(valid);
      }
      // A size above 1 means that something already follows the opening bracket, so the comma goes
      // between elements and not before the first.
      if (texts.size() > 1) texts.push_back(',');
      json::append_string(texts, message);
    }
    texts.push_back(']');
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    // The key "ms" becomes a named argument of the script function. Passing the text as data keeps
    // message content out of the script source, where quotes or line breaks would need escaping of
    // their own.
    g_variant_builder_add(&arguments, "{sv}", "ms", g_variant_new_string(texts.c_str()));
    webkit_web_view_call_async_javascript_function(
        view_,
        "if (window.__quillbark_ipc) for (const m of JSON.parse(ms)) "
        "window.__quillbark_ipc.deliver(m);",
        -1, g_variant_builder_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // mutex_ does not cover the queue: push reaches it from any thread and flush from the main one,
  // so PageQueue has to do its own locking.
  PageQueue queue_;
  std::atomic<bool> warned_{false};
  std::mutex mutex_;  // guards listeners_
  std::vector<std::shared_ptr<events::EventSink>> listeners_;
  WebKitWebView* view_ = nullptr;  // main thread
};

// The work area of the monitor the window opens on (the primary one, else
// the first): the screen less the desktop's panels.
std::optional<WindowSize> primary_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  // Without a display or a monitor there is no work area, and first_window_size is given an empty
  // optional instead of a made-up size.
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Some display servers name no primary monitor, Wayland ones among them, hence the fallback to
  // monitor 0.
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return WindowSize{area.width, area.height};
}

// One call from the page, answerable from any thread and at most once: the first of resolve,
// reject and reject_coded wins and the rest do nothing. It holds the outbox weakly, so a command
// that finishes after the window is gone loses its reply instead of keeping the outbox alive.
class WebViewPageCall final : public PageCall {
 public:
  WebViewPageCall(InboundCall call, std::weak_ptr<Outbox> outbox)
      : call_(std::move(call)), outbox_(std::move(outbox)) {}

  std::string_view command() const noexcept override { return call_.cmd; }
  std::string_view args_json() const noexcept override { return call_.args_json; }

  // The call counts as answered before the value is parsed. Text that is not JSON therefore still
  // produces exactly one reply, an error, and a later reject cannot add a second; without that
  // reply the page would wait forever.
  void resolve(std::string value_json) override {
    if (answered_.exchange(true)) return;
    auto value = json::Checked::parse(std::move(value_json));
    if (!value) {
      QB_ERROR(kTarget, "command answered with a value that is not JSON", {"command", call_.cmd});
      post(reply_error(call_.id, "The command gave an answer the page cannot read."));
      return;
    }
    post(reply_ok(call_.id, *value));
  }
  void reject(std::string message) override {
    if (answered_.exchange(true)) return;
    post(reply_error(call_.id, message));
  }
  void reject_coded(std::string message, std::string code, std::string sentence) override {
    if (answered_.exchange(true)) return;
    post(reply_refusal(call_.id, message, code, sentence));
  }
  // A channel may outlive the call's reply (a session's events go on after
  // its start was answered); the page drops what it no longer listens to.
  void send_channel(std::uint64_t channel, std::string message_json) override {
    auto message = json::Checked::parse(std::move(message_json));
    if (!message) {
      QB_WARN(kTarget, "channel message dropped: it is not JSON", {"command", call_.cmd});
      return;
    }
    post(channel_message(channel, *message));
  }

 private:
  void post(std::string message) {
    if (auto outbox = outbox_.lock()) outbox->push(std::move(message));
  }

  // The call is kept whole because command and args_json return views into it; those views are
  // good only as long as this object lives.
  InboundCall call_;
  std::weak_ptr<Outbox> outbox_;
  // Atomic because a command may answer from one thread while another path rejects it.
  std::atomic<bool> answered_{false};
};

// Turns "/a%20b" into "/a b". A malformed escape makes GLib return null, which becomes an empty
// path here.
std::string percent_decoded(const char* text) {
  gchar* decoded = g_uri_unescape_string(text, nullptr);
  if (!decoded) return {};
  std::string out = decoded;
  g_free(decoded);
  return out;
}

// Folds the two spellings of each common architecture into one, so "amd64" gives "x86_64" and
// "arm64" gives "aarch64". Other names, such as "riscv64", pass through unchanged, and a failed
// uname gives "unknown".
std::string machine_arch() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  const std::string m = u.machine;
  if (m == "x86_64" || m == "amd64") return "x86_64";
  if (m == "aarch64" || m == "arm64") return "aarch64";
  return m;
}

std::string kernel_version() {
  utsname u{};
  return uname(&u) == 0 ? u.release : "";
}

}  // namespace

// State behind WindowShell. The window, view and loop are used from the main thread; the outbox is
// the part that other threads reach. It is held by shared_ptr so that presenters, title notes and
// picture tasks can watch it through weak references.
struct WindowShell::Impl {
  std::shared_ptr<const context::AppContext> context;
  CommandHandler commands;
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
  std::shared_ptr<plugins::PluginHost> plugin_host;
  // Made once per window. build writes it into the injected script and on_message gives it to
  // parse_inbound, so both ends must use this same value.
  std::string token = new_token();
  std::string origin_prefix;
  GMainLoop* loop = nullptr;
  // Cleared together with view by the "destroy" handler, so a null window means that it has been
  // closed, and methods test for that before using it.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::function<void()> on_close_requested;
  bool page_has_spoken = false;  // main thread

  // The order matters. The outbox is cut off from events and from the view before the widgets go,
  // and the loop is released last because destroying the window runs the "destroy" handler, which
  // still calls g_main_loop_quit on it.
  ~Impl() {
    events::detach_sink(outbox.get());
    outbox->attach_view(nullptr);
    if (window) gtk_widget_destroy(window);
    if (loop) g_main_loop_unref(loop);
  }

  // Checks the address the view shows at this moment, not the one it was started with. A view that
  // has no address yet counts as foreign.
  bool from_own_page() const {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(origin_prefix);
  }

  // Takes one raw message from the page through the checks in order: own origin, then a parse with
  // the token, then routing. The first two refusals are only logged, since before a successful
  // parse there is no call id to answer.
  void on_message(const std::string& text) {
    if (!from_own_page()) {
      QB_WARN(kTarget, "bridge message refused: the page is not the program's own");
      return;
    }
    auto call = parse_inbound(text, token);
    if (!call) {
      QB_WARN(kTarget, "bridge message refused", {"reason", call.error().message()});
      return;
    }
    if (!std::exchange(page_has_spoken, true))
      QB_INFO(kTarget, "the page's first bridge message arrived");
    // Plugin operations are tried first, so a command whose name parses as one never reaches the
    // command handler.
    if (auto op = parse_plugin_op(call->cmd)) {
      handle_plugin(*call, *op);
      return;
    }
    // The call is moved out here, so nothing below may read it; the command name comes from
    // page_call instead.
    auto page_call = std::make_shared<WebViewPageCall>(std::move(*call), outbox);
    // A shell built without a command handler still answers, so the page's promise settles with an
    // error and does not hang.
    if (!commands) {
      page_call->reject(
          fmt::format("The command {} is not available. Nothing was done.", page_call->command()));
      return;
    }
    run_page_call(commands, std::move(page_call), kTarget);
  }

  // Expects finished JSON text such as run_plugin returns, for example null, true or a quoted
  // string.
  void answer(std::uint64_t id, std::string value_json) {
    outbox->push(reply_to(id, std::move(value_json)));
  }
  void refuse(std::uint64_t id, std::string_view message) {
    outbox->push(reply_error(id, message));
  }

  // Settles one plugin operation in three steps: permission for this window's label, then the
  // plugin host if it handles that plugin, then the shell's own run_plugin. Each path ends in a
  // reply or in a page call that can give one.
  void handle_plugin(const InboundCall& call, const PluginOp& op) {
    // Authorization comes before routing, so even harmless queries such as the window title need a
    // grant. The result is kept because the plugin host takes it over below.
    auto allowed = context->permissions.authorize(op.plugin, op.op, context->config.window.label,
                                                  context::OriginKind::Local);
    if (!allowed) {
      QB_WARN(kTarget, "page call refused", {"operation", call.cmd});
      // The page learns why it was refused, while the log gets just the operation name and not its
      // arguments.
      refuse(call.id, allowed.error().message());
      return;
    }
    if (plugins::PluginHost::handles(op.plugin)) {
      plugin_host->call(op.plugin, op.op, std::move(*allowed),
                        std::make_shared<WebViewPageCall>(call, outbox));
      return;
    }
    // An empty result means that the operation was granted but is not offered here, which the page
    // sees as an error and not as null.
    if (auto value = run_plugin(op)) {
      answer(call.id, *value);
    } else {
      refuse(call.id, fmt::format("{}|{} is not available in this build. Nothing was done.",
                                  op.plugin, op.op));
    }
  }

  // The window-shell operations this shell carries out itself; nothing for
  // granted operations it does not offer.
  std::optional<std::string> run_plugin(const PluginOp& op) {
    const auto& cfg = context->config;
    GtkWindow* win = GTK_WINDOW(window);
    const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    // "close" and "destroy" differ. gtk_window_close sends a delete-event, so the close-requested
    // handler runs first; "destroy" skips that and goes straight to the "destroy" handler, which
    // detaches the view, so its own reply can no longer be delivered.
    if (op.plugin == "window") {
      if (op.op == "minimize")
        gtk_window_iconify(win);
      else if (op.op == "maximize")
        gtk_window_maximize(win);
      else if (op.op == "unmaximize")
        gtk_window_unmaximize(win);
      else if (op.op == "toggle_maximize" || op.op == "internal_toggle_maximize")
        gtk_window_is_maximized(win) ? gtk_window_unmaximize(win) : gtk_window_maximize(win);
      else if (op.op == "close")
        gtk_window_close(win);
      else if (op.op == "destroy")
        gtk_widget_destroy(window);
      else if (op.op == "start_dragging")
        start_dragging();
      else if (op.op == "is_maximized")
        return flag(gtk_window_is_maximized(win));
      else if (op.op == "is_decorated")
        return flag(gtk_window_get_decorated(win));
      else if (op.op == "is_resizable")
        return flag(gtk_window_get_resizable(win));
      else if (op.op == "is_focused")
        return flag(gtk_window_is_active(win));
      else if (op.op == "is_visible")
        return flag(gtk_widget_get_visible(window));
      else if (op.op == "title")
        return json_string(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
      else if (op.op == "scale_factor")
        return std::to_string(gtk_widget_get_scale_factor(window));
      else if (op.op == "inner_size") {
        // GTK reports logical units, and the page is given device pixels. A window of 800 by 600
        // at scale 2 gives {"width":1600,"height":1200}. The product is taken in 64 bits so that
        // it cannot overflow int.
        int w = 0, h = 0;
        gtk_window_get_size(win, &w, &h);
        const int scale = gtk_widget_get_scale_factor(window);
        std::string size;
        json::Writer out(size);
        out.begin_object();
        out.key("width");
        out.number(std::int64_t{w} * scale);
        out.key("height");
        out.number(std::int64_t{h} * scale);
        out.end_object();
        return size;
      } else
        return std::nullopt;
      // Reached by the actions above, which have no value to report; the queries have already
      // returned.
      return "null";
    }
    if (op.plugin == "app") {
      if (op.op == "name") return json_string(cfg.product_name);
      if (op.op == "version") return json_string(cfg.version_text);
      if (op.op == "identifier") return json_string(cfg.identifier);
      if (op.op == "shell_version")
        return json_string(fmt::format("webkitgtk-{}.{}.{}", webkit_get_major_version(),
                                       webkit_get_minor_version(), webkit_get_micro_version()));
      if (op.op == "supports_multiple_windows") return "false";
      return std::nullopt;
    }
    if (op.plugin == "os") {
      if (op.op == "platform" || op.op == "os_type") return json_string("linux");
      if (op.op == "family") return json_string("unix");
      if (op.op == "arch") return json_string(machine_arch());
      if (op.op == "exe_extension") return json_string("");
      if (op.op == "version") return json_string(kernel_version());
      if (op.op == "locale") {
        // GLib lists the user's languages by preference, so the first entry is the one wanted.
        const gchar* const* names = g_get_language_names();
        return names && names[0] ? json_string(names[0]) : "null";
      }
      return std::nullopt;
    }
    if (op.plugin == "updater") {
      // Self-update is not offered on Linux builds: a check finds nothing.
      if (op.op == "check") return "null";
      return std::nullopt;
    }
    if (op.plugin == "event" && (op.op == "listen" || op.op == "unlisten")) {
      // Every event reaches the page; its listeners pick theirs.
      return "null";
    }
    return std::nullopt;
  }

  // The request arrives as a page message with no GDK event attached, so the pointer's present
  // screen position is asked for instead. The drag is begun as if with button 1, the primary
  // button; without a pointer device nothing happens.
  void start_dragging() {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
  }

  // Answers a request on the app scheme from the bundled assets, with status 200 or a not-found
  // error. Each request must be finished once, so the error path returns early.
  void serve_app(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = context::serve_asset(context->assets, path ? path : "",
                                       context->config.content_security_policy);
    if (!served) {
      GError* error =
          g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "The front end has no page.");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const auto size = static_cast<gssize>(served->content.size());
    // g_bytes_new copies the content. WebKit may read the stream after this method has returned
    // and served is gone, so the stream cannot point into it.
    GBytes* bytes = g_bytes_new(served->content.data(), served->content.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
    // The response takes ownership of these headers when they are set, which is why they are not
    // released here, unlike the stream and the response.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
    // The policy travels as a response header, and only for assets that serve_asset gave one.
    if (served->content_security_policy)
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  served->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // Serves a file from disk on the asset scheme. The descriptor obtained by the permission check
  // is the one that is read: reopening by path could reach a different file if the path changed in
  // between. It must end up with exactly one owner, either the stream or serve_range.
  void serve_local_asset(WebKitURISchemeRequest* request) {
    const char* raw = webkit_uri_scheme_request_get_path(request);
    // The path is decoded before it is checked, so the scope judges the real name. Extra leading
    // slashes are then removed one at a time: "///srv/a.png" becomes "//srv/a.png" and then
    // "/srv/a.png".
    std::string path = percent_decoded(raw ? raw : "");
    while (path.starts_with("//")) path.erase(0, 1);
    auto opened = context->config.asset_scheme_enabled
                      ? context->config.asset_scope.open_allowed(path)
                      : std::expected<int, std::string>(std::unexpected("assets are off"));
    // A media grant is tried whether the scope refused the path or the asset scheme is switched
    // off, so granted recordings play in both cases.
    if (!opened) {
      // A media file the workspace allowed, served only while it is still
      // the very file that was checked.
      if (auto granted = workspace::media_grants().open_granted(path)) {
        // release hands over the bare descriptor, so the grant's wrapper does not close it at the
        // end of this block.
        opened = granted->release();
      } else if (workspace::media_grants().has(path)) {
        // A grant exists but its file could not be opened. That reason replaces the scope's, since
        // it says more in the log about what went wrong.
        opened = std::unexpected(granted.error());
      }
    }
    if (!opened) {
      // The precise reason stays in the log; the page gets a general message.
      QB_WARN(kTarget, "asset request refused: outside the asset scope", {"path", path},
              {"reason", opened.error()});
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                                          "The path is outside the asset scope.");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    gboolean uncertain = FALSE;
    // The type is guessed from the name alone, since no content is passed in. An unknown type
    // falls back to application/octet-stream.
    gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
    gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    const std::string mime_text = mime ? mime : "application/octet-stream";
    g_free(mime);
    g_free(type);
    std::optional<std::string> range;
    // The header value belongs to the request, so it is copied into a string of its own.
    if (SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request)) {
      if (const char* value = soup_message_headers_get_one(in, "Range")) range = value;
    }
    if (range) {
      // A header this does not read is answered with the whole file, streamed.
      struct stat st {};
      // If the size cannot be read, no range can be worked out, and the request falls through to
      // the whole file.
      if (::fstat(*opened, &st) == 0) {
        const auto answer = workspace::answer_range(*range, static_cast<std::uint64_t>(st.st_size));
        if (answer.status != 200) {
          // Ownership of the descriptor passes to serve_range, so this path must return before the
          // stream below would take the same descriptor.
          serve_range(request, UniqueFd(*opened), mime_text, answer);
          return;
        }
      }
    }
    // The stream reads the very file that was checked, and closes it.
    GInputStream* stream = g_unix_input_stream_new(*opened, TRUE);
    // The length is given as -1, unknown, because the file's size was not necessarily read; WebKit
    // reads until the stream ends.
    webkit_uri_scheme_request_finish(request, stream, -1, mime_text.c_str());
    g_object_unref(stream);
  }

  // A ranged request (a player seeking in a recording) answers 206 with the
  // bytes asked for, or 416 when none of them exist.
  static void serve_range(WebKitURISchemeRequest* request, UniqueFd fd, const std::string& mime,
                          const workspace::RangeAnswer& answer) {
    // The requested part is read into memory in full, so the response no longer depends on the
    // descriptor. A large range therefore costs that much memory.
    auto bytes = workspace::read_range(fd.get(), answer);
    if (!bytes) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "The file could not be read.");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GBytes* data = g_bytes_new(bytes->data(), bytes->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
    g_object_unref(stream);
    const char* phrase = answer.status == 206 ? "Partial Content"
                         : answer.status == 416 ? "Range Not Satisfiable"
                                                : "OK";
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), phrase);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    // HTTP uses Content-Range for both 206 and 416. serve_local_asset calls this only for a status
    // other than 200, so in practice the header is present.
    if (answer.status != 200)
      soup_message_headers_append(headers, "Content-Range",
                                  workspace::content_range_of(answer).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }
};

WindowShell::WindowShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Drops the shell's share of Impl. Its teardown runs now, unless a main-thread task has just
// locked a weak reference and holds it a moment longer.
WindowShell::~WindowShell() = default;

// Creates the window on the main thread and starts loading the page. Handlers are connected before
// the load begins, so the first navigation already passes the policy check and the first commit
// opens the outbox. Without a display, or without private data folders, it fails before a window
// exists.
Result<std::unique_ptr<WindowShell>> WindowShell::build(
    std::shared_ptr<const context::AppContext> context, CommandHandler commands,
    std::shared_ptr<plugins::PluginHost> host) {
  if (!gtk_init_check(nullptr, nullptr))
    return fail(ErrorKind::Unavailable,
                "No display is available for the window. Nothing was opened.");

  auto impl = std::make_shared<Impl>();
  impl->context = std::move(context);
  impl->commands = std::move(commands);
  // A caller may pass its own plugin host; with none, a default one is made with the GTK open and
  // save dialogs.
  impl->plugin_host = host ? std::move(host)
                           : plugins::PluginHost::make({
                                 .open_dialog = platform::make_gtk_open_dialog(),
                                 .save_dialog = platform::make_gtk_save_file_dialog(),
                             });
  impl->origin_prefix = fmt::format("{}/", context::kAppOrigin);
  impl->loop = g_main_loop_new(nullptr, FALSE);
  // The GLib callbacks below carry this plain pointer. It stays valid when impl is moved into the
  // WindowShell, because the shared_ptr moves and the Impl itself stays where it is.
  Impl* self = impl.get();
  const auto& cfg = impl->context->config;

  // The web view keeps cookies, storage and caches in folders of its own;
  // they are made private before it can create them world-readable.
  const char* prgname = g_get_prgname();
  const std::string web_folder_name = prgname && *prgname ? prgname : "quillbark";
  const std::filesystem::path web_data =
      std::filesystem::path(g_get_user_data_dir()) / web_folder_name;
  const std::filesystem::path web_cache =
      std::filesystem::path(g_get_user_cache_dir()) / web_folder_name;
  // Both folders are settled before the web context is created, because WebKit would otherwise
  // make missing ones with its own permissions.
  for (const auto& folder : {web_data, web_cache}) {
    auto made = create_private_dirs(folder);
    if (!made) {
      return fail(ErrorKind::Io, fmt::format("The window's web data folder {} could not be made "
                                             "private: {}. Nothing was opened.",
                                             folder.string(), made.error().message()));
    }
    // A folder left by an earlier version may still be open to others.
    ::chmod(folder.c_str(), 0700);
  }
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  // The context holds its own reference to the data manager, so the local one can go.
  g_object_unref(data_manager);
  // Both schemes must be known to the context before the view loads an address, as the start page
  // itself comes through the app scheme.
  webkit_web_context_register_uri_scheme(
      web_context, std::string(context::kAppScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        static_cast<Impl*>(data)->serve_app(request);
      },
      self, nullptr);
  webkit_web_context_register_uri_scheme(
      web_context, std::string(context::kAssetScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        static_cast<Impl*>(data)->serve_local_asset(request);
      },
      self, nullptr);
  // A custom scheme has no standing with WebKit by default. Registering the app scheme as secure
  // and CORS-enabled lets its pages be treated like ones from a secure web origin; the asset
  // scheme gets neither.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security,
                                                        std::string(context::kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(
      security, std::string(context::kAppScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, kHandlerName);
  g_signal_connect(
      content, "script-message-received::quillbark",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        // The result type is deprecated in newer WebKitGTK headers, so the warning is silenced for
        // this one call.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (!jsc_value_is_string(value)) return;
        // The bridge sends text, so values of other types were dropped above. The C string is ours
        // to free once it has been copied.
        gchar* text = jsc_value_to_string(value);
        const std::string message = text ? text : "";
        g_free(text);
        static_cast<Impl*>(data)->on_message(message);
      }),
      self);
  // The script carries the token, so it is injected only into the top frame and only on addresses
  // that match the app prefix. It runs at document start, which puts the bridge in place before
  // the page's own scripts look for it.
  const std::string script = injected_script(kHandlerName, impl->token);
  const std::string allow = impl->origin_prefix + "*";
  // WebKit expects a list that ends in a null pointer.
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, nullptr));
  // The view keeps its own references to both objects, so the creation references are given up
  // here.
  g_object_unref(web_context);
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // Only the program's own pages load in the window; links elsewhere stay put.
  g_signal_connect(
      impl->view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        // Requests for a new window, such as links with target=_blank, are dropped whatever their
        // address. Returning TRUE tells WebKit that the decision has been made.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        // Response decisions are left to WebKit's default by returning FALSE.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(req);
        if (uri && std::string_view(uri).starts_with(impl->origin_prefix)) return FALSE;
        // The address goes through redact before logging, as a link may carry private data in its
        // query.
        QB_WARN(kTarget, "navigation refused", {"uri", redact::link_for_log(uri ? uri : "")});
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }),
      self);
  g_signal_connect(impl->view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     // Commit is the point where the new page replaces the old one. Waiting for
                     // the finished event would hold messages back until every image and script
                     // had loaded.
                     if (event == WEBKIT_LOAD_COMMITTED)
                       static_cast<Impl*>(data)->outbox->page_ready();
                     if (event == WEBKIT_LOAD_FINISHED)
                       QB_INFO(kTarget, "the main window finished loading its page");
                   }),
                   self);

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(impl->window);
  gtk_window_set_title(win, cfg.window.title.c_str());
  // The configured size and minimum are fitted to the work area, and the results are used for both
  // the default size and the minimum hint, so that the two agree.
  const FirstSize first =
      first_window_size({cfg.window.width, cfg.window.height},
                        {cfg.window.min_width, cfg.window.min_height}, primary_work_area());
  gtk_window_set_default_size(win, first.size.width, first.size.height);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  GdkGeometry hints{};
  hints.min_width = first.minimum.width;
  hints.min_height = first.minimum.height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(win, cfg.window.decorations);
  gtk_window_set_resizable(win, cfg.window.resizable);
  gtk_window_set_deletable(win, cfg.window.closable);
  // The container takes over the view, so destroying the window destroys the view as well; the
  // "destroy" handler therefore clears both pointers.
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
  // A system-wide shortcut has no stand-in on this platform; the bug-report
  // shortcut works while the window has the focus. Only presses count, so a
  // press and release emits once.
  QB_INFO(kTarget,
          "the bug-report shortcut CommandOrControl+Shift+B works while the main window has the "
          "focus; system-wide shortcuts are not available on this platform");
  g_signal_connect(
      impl->window, "key-press-event",
      G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer) -> gboolean {
        // The mask drops Caps Lock and Num Lock, so a lock key does not disable the shortcut,
        // while Alt or Super held along with Ctrl+Shift sets other and does.
        const guint mods = key->state & gtk_accelerator_get_default_mod_mask();
        const bool other = (mods & ~(GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
        if (!is_bug_report_shortcut((mods & GDK_CONTROL_MASK) != 0, (mods & GDK_SHIFT_MASK) != 0,
                                    other, gdk_keyval_to_unicode(key->keyval)))
          return FALSE;
        (void)events::emit("bug-report-open", "null");
        // TRUE stops the key here, so the page does not also receive it.
        return TRUE;
      }),
      nullptr);
  g_signal_connect(impl->window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* impl = static_cast<Impl*>(data);
                     // The handler is told of the close but cannot prevent it: FALSE lets GTK go
                     // on to destroy the window.
                     if (impl->on_close_requested) impl->on_close_requested();
                     return FALSE;
                   }),
                   self);
  // Runs for each way the window can end: closed by the user, the "destroy" operation, or ~Impl.
  // The outbox loses its view first, so a flush already posted finds null instead of a dead
  // widget, and then the loop is told to stop.
  g_signal_connect(impl->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     impl->outbox->attach_view(nullptr);
                     events::detach_sink(impl->outbox.get());
                     impl->window = nullptr;
                     impl->view = nullptr;
                     g_main_loop_quit(impl->loop);
                   }),
                   self);

  // The view is attached before events can arrive and before the load starts; what is pushed
  // earlier than the first commit waits in the queue.
  impl->outbox->attach_view(impl->view);
  events::attach_sink(impl->outbox);

  webkit_web_view_load_uri(impl->view, (impl->origin_prefix + cfg.window.url).c_str());
  gtk_widget_show_all(impl->window);
  if (cfg.window.focused) gtk_window_present(win);
  return std::unique_ptr<WindowShell>(new WindowShell(std::move(impl)));
}

void WindowShell::run_event_loop() {
  // If the window was destroyed before this call, the quit has already happened, and
  // g_main_loop_run would start afresh and block with nothing left to end it.
  if (impl_->window) g_main_loop_run(impl_->loop);
}

// Stops the loop and leaves the window standing; it is destroyed later with Impl.
void WindowShell::quit() {
  g_main_loop_quit(impl_->loop);
}

// Returns a closure that shows the window and brings it to the front. It may be called from
// another thread and kept longer than the shell, because the lookup of the window happens on the
// main thread at the time the task runs.
std::function<void()> WindowShell::presenter() const {
  return [weak = std::weak_ptr<Impl>(impl_)] {
    run_on_main([weak] {
      auto impl = weak.lock();
      if (!impl || !impl->window) return;
      gtk_widget_show(impl->window);
      gtk_window_present(GTK_WINDOW(impl->window));
    });
  };
}

// The title at the time of this call becomes the fixed base, so notes replace each other and do
// not pile up. With base "Quillbark", the note "Draft" gives "Quillbark — Draft" and an empty note
// restores "Quillbark". Call it on the main thread while the window exists.
std::function<void(std::string)> WindowShell::title_note() const {
  const char* current = gtk_window_get_title(GTK_WINDOW(impl_->window));
  return [weak = std::weak_ptr<Impl>(impl_),
          base = std::string(current ? current : "")](std::string note) {
    post_to_main_loop([weak, title = note.empty() ? base : base + " \u2014 " + note] {
      auto impl = weak.lock();
      if (!impl || !impl->window) return;
      gtk_window_set_title(GTK_WINDOW(impl->window), title.c_str());
    });
  };
}

// Listeners receive events, not command replies, since replies enter the outbox through push
// directly. There is no way to remove one, so it lives as long as the outbox.
void WindowShell::add_event_listener(std::shared_ptr<events::EventSink> listener) {
  impl_->outbox->add_listener(std::move(listener));
}

// Hands the visible text of the page to done. With the view gone, done runs at once with an empty
// string; otherwise it runs later on the main thread, and a failed script also gives an empty
// string.
void WindowShell::page_text(std::function<void(std::string)> done) const {
  if (!impl_->view) {
    done("");
    return;
  }
  // A C callback can carry only a pointer, so the function is moved to the heap. The unique_ptr in
  // the callback takes it back and frees it on every path.
  auto* callback = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      impl_->view, "document.body ? document.body.innerText : ''", -1, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> done(
            static_cast<std::function<void(std::string)>*>(data));
        std::string text;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                         result, nullptr)) {
          if (jsc_value_is_string(value)) {
            gchar* raw = jsc_value_to_string(value);
            text = raw ? raw : "";
            g_free(raw);
          }
          g_object_unref(value);
        }
        (*done)(std::move(text));
      },
      callback);
}

// Runs body as an async function and hands done its result as JSON text. A body of "return 1 + 1"
// gives 2, one that returns nothing gives null, and one that throws gives an object with an
// "error" member.
void WindowShell::run_page_script(std::string body, std::function<void(std::string)> done) const {
  if (!impl_->view) {
    done("null");
    return;
  }
  const std::string wrapped = fmt::format(
      "try {{ return JSON.stringify((await (async () => {{ {} }})()) ?? null); }} "
      "catch (e) {{ return JSON.stringify({{ error: String(e) }}); }}",
      body);
  auto* callback = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      impl_->view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> done(
            static_cast<std::function<void(std::string)>*>(data));
        // Stays "null" when the script succeeds but yields no string, as when body returns a
        // function, which JSON.stringify cannot express.
        std::string text = "null";
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, &error)) {
          if (jsc_value_is_string(value)) {
            gchar* raw = jsc_value_to_string(value);
            text = raw ? raw : "null";
            g_free(raw);
          }
          g_object_unref(value);
        } else {
          // Reached when WebKit itself fails the call, for example on a syntax error in body,
          // which the catch inside the script never gets to see. The answer has the same shape as
          // a caught exception, so callers need only one test.
          std::string message = error && error->message ? error->message : "the script failed";
          text.clear();
          json::Writer out(text);
          out.begin_object();
          out.key("error");
          out.string(message);
          out.end_object();
        }
        if (error) g_error_free(error);
        (*done)(std::move(text));
      },
      callback);
}

// Replaces the previous handler. The delete-event callback calls it on the main thread, so set it
// from there too; an empty function turns it off.
void WindowShell::set_close_requested_handler(std::function<void()> handler) {
  impl_->on_close_requested = std::move(handler);
}

// Sizes here are GTK's logical units, not multiplied by the scale as in the "inner_size"
// operation. The minimum is read from the configuration, so it is filled in even after the window
// is gone, when the other fields keep their defaults.
WindowGeometry WindowShell::geometry() const {
  WindowGeometry g;
  const auto& cfg = impl_->context->config.window;
  g.min_width = cfg.min_width;
  g.min_height = cfg.min_height;
  if (!impl_->window) return g;
  GtkWindow* win = GTK_WINDOW(impl_->window);
  g.title = gtk_window_get_title(win) ? gtk_window_get_title(win) : "";
  gtk_window_get_size(win, &g.width, &g.height);
  g.decorated = gtk_window_get_decorated(win);
  g.resizable = gtk_window_get_resizable(win);
  return g;
}

// Both letter cases are accepted, because Shift normally gives "B" but Caps Lock together with
// Shift can give "b".
bool is_bug_report_shortcut(bool control, bool shift, bool other_modifier, char32_t key) {
  return control && shift && !other_modifier && (key == U'b' || key == U'B');
}

namespace {

// Cairo's premultiplied native-endian ARGB as straight RGBA rows.
time_machine::Picture picture_of_surface(cairo_surface_t* surface) {
  // Pending drawing must reach the pixel memory before it is read directly.
  cairo_surface_flush(surface);
  const int w = cairo_image_surface_get_width(surface);
  const int h = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  // Negative sizes are clamped to 0 before the cast, as they would otherwise turn into huge
  // unsigned numbers.
  time_machine::Picture out{.width = static_cast<std::uint32_t>(std::max(w, 0)),
                            .height = static_cast<std::uint32_t>(std::max(h, 0)),
                            .rgba = {}};
  // The buffer starts zeroed, so a surface without pixel data yields a fully transparent picture
  // of the right size.
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (int y = 0; y < h && data; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint32_t px = 0;
      // Copying four bytes into an integer avoids an unaligned read and gives the channels in the
      // same bit positions on either byte order: alpha on top, then red, green and blue.
      std::memcpy(&px, data + static_cast<std::ptrdiff_t>(y) * stride + x * 4, 4);
      const std::uint32_t a = px >> 24;
      // Undoes the premultiplication, rounding to nearest. With alpha 128 and a stored value of
      // 64, (64 * 255 + 64) / 128 gives 128. Alpha 0 is handled apart to avoid dividing by zero,
      // and the cap at 255 catches a stored value larger than its alpha.
      auto straight = [a](std::uint32_t c) -> std::uint8_t {
        return static_cast<std::uint8_t>(a == 0 ? 0 : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
      };
      auto* d = out.rgba.data() + (static_cast<std::size_t>(y) * out.width + x) * 4;
      d[0] = straight((px >> 16) & 0xff);
      d[1] = straight((px >> 8) & 0xff);
      d[2] = straight(px & 0xff);
      d[3] = static_cast<std::uint8_t>(a);
    }
  return out;
}

// Runs `job` on the main thread and waits for its answer, at most 3 s.
template <class T>
Result<T> on_main_waiting(std::function<Result<T>()> job) {
  // The promise is shared with the task because the wait may end first. A late job then still has
  // a valid promise to fill, though nobody reads it.
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  run_on_main([promise, job = std::move(job)] { promise->set_value(job()); });
  // The timeout ends only the waiting; the posted job is not cancelled and may still run.
  if (future.wait_for(std::chrono::seconds(3)) != std::future_status::ready)
    return fail(ErrorKind::Timeout, "the window's main thread did not answer within 3s");
  return future.get();
}

// Takes pictures of the window in two ways: snapshot asks WebKit to render the page and answers
// through a callback, while client_area reads the window's pixels and blocks the caller. It holds
// Impl weakly, so it may outlive the shell and then answers with errors.
class ShellPictures final : public time_machine::WindowSurface {
 public:
  explicit ShellPictures(std::weak_ptr<WindowShell::Impl> impl) : impl_(std::move(impl)) {}

  // A returned failure means that done will not be called. Success means only that the request was
  // posted; the picture or a later failure comes through done on the main thread.
  Result<void> snapshot(time_machine::PictureDone done) override {
    if (impl_.expired()) return fail(ErrorKind::Unavailable, "the window is gone");
    run_on_main([impl = impl_, done = std::move(done)]() mutable {
      // The check is repeated here because the window may have closed between posting the task and
      // running it.
      auto alive = impl.lock();
      if (!alive || !alive->view) {
        done(fail(ErrorKind::Unavailable, "the window is gone"));
        return;
      }
      auto* held = new time_machine::PictureDone(std::move(done));
      webkit_web_view_get_snapshot(
          alive->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          +[](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<time_machine::PictureDone> done(
                static_cast<time_machine::PictureDone*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (!surface) {
              // The message is copied before the error that owns it is freed.
              const std::string why = error ? error->message : "no surface";
              if (error) g_error_free(error);
              (*done)(fail(ErrorKind::Io, "CapturePreview: " + why));
              return;
            }
            time_machine::Picture picture = picture_of_surface(surface);
            cairo_surface_destroy(surface);
            (*done)(std::move(picture));
          },
          held);
    });
    return {};
  }

  Result<time_machine::Picture> client_area() override {
    std::function<Result<time_machine::Picture>()> job =
        [impl = impl_]() -> Result<time_machine::Picture> {
      auto alive = impl.lock();
      if (!alive || !alive->window) return fail(ErrorKind::Unavailable, "capture: Quillbark window handle is null");
#ifdef GDK_WINDOWING_X11
      // Only X11 lets the window's pixels be read back this way. Built without X11 support, the
      // condition disappears and the return below stands alone, so the method refuses in every
      // case.
      if (!GDK_IS_X11_DISPLAY(gdk_display_get_default()))
#endif
        return fail(ErrorKind::Unavailable,
                    "capture: the window's client area is unavailable on this display server");
      GdkWindow* gdk = gtk_widget_get_window(alive->window);
      // A widget has no GDK window until it is realized.
      if (!gdk) return fail(ErrorKind::Unavailable, "capture: Quillbark window handle is null");
      const int w = gdk_window_get_width(gdk);
      const int h = gdk_window_get_height(gdk);
      if (w <= 0 || h <= 0)
        return fail(ErrorKind::Unavailable,
                    fmt::format("capture: non-positive window size {}x{} (minimized?)", w, h));
      GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, 0, 0, w, h);
      if (!pixbuf) return fail(ErrorKind::Io, "capture: the window's client area could not be read");
      // The size is taken from the pixbuf and not from w and h, so the buffer matches the pixels
      // that are actually copied.
      time_machine::Picture out{.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf)),
                                .height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf)),
                                .rgba = {}};
      // Rows may be padded and pixels may have three or four bytes, so both are asked for. With 3
      // channels and a stride of 12, pixel x=2 in row 1 starts at 12 + 2 * 3 = 18.
      const int channels = gdk_pixbuf_get_n_channels(pixbuf);
      const int stride = gdk_pixbuf_get_rowstride(pixbuf);
      const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
      out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
      for (std::uint32_t y = 0; y < out.height; ++y)
        for (std::uint32_t x = 0; x < out.width; ++x) {
          const guchar* s = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * channels;
          auto* d = out.rgba.data() + (static_cast<std::size_t>(y) * out.width + x) * 4;
          d[0] = s[0];
          d[1] = s[1];
          d[2] = s[2];
          // A fourth source channel is ignored and the picture is marked opaque.
          d[3] = 255;
        }
      g_object_unref(pixbuf);
      QB_INFO(kTarget, fmt::format("capture: OS-window fallback used the X11 client area ({}x{})",
                                   out.width, out.height));
      return out;
    };
    return on_main_waiting(std::move(job));
  }

  // Blocks the calling thread until the main thread answers, for at most the 3 seconds that
  // on_main_waiting allows.
  Result<double> scale_factor() override {
    std::function<Result<double>()> job = [impl = impl_]() -> Result<double> {
      auto alive = impl.lock();
      if (!alive || !alive->window) return fail(ErrorKind::Unavailable, "the window is gone");
      return static_cast<double>(gtk_widget_get_scale_factor(alive->window));
    };
    return on_main_waiting(std::move(job));
  }

 private:
  std::weak_ptr<WindowShell::Impl> impl_;
};

}  // namespace

// Each call makes a new object, and all of them look at the same Impl.
std::shared_ptr<time_machine::WindowSurface> WindowShell::pictures() const {
  return std::make_shared<ShellPictures>(impl_);
}

}  // namespace qb::shell
