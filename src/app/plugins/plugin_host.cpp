/*
 * Answers the calls a page makes to its plug-ins. PluginHost::call parses the arguments, picks a
 * task by plug-in and operation, and starts it detached; `answer` then awaits it and either
 * resolves the page's call with JSON text or rejects it with the error's sentence. Things that
 * stay open between calls, such as files and watches, live in the shared Resources table under
 * numbers the page passes back. The Args readers either give a usable value or a refusal ready to
 * be shown.
 */
#include "app/plugins/plugin_host.h"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <atomic>
#include <charconv>

#include "app/plugins/plugin_parts.h"
#include "log/log.h"
#include "platform/message_dialog.h"
#include "platform/open_dialog.h"
#include "platform/save_dialog.h"
#include "util/json/parse.h"
#include "util/json/write.h"

namespace qb::plugins {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::plugins";
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// Only the names are listed; which operations exist is decided in PluginHost::call. A new plug-in
// needs an entry here, a larger array size and a branch there.
constexpr std::array<std::string_view, 10> kHostPlugins = {
    "sql",   "store",  "fs",        "resources",       "opener",
    "shell", "dialog", "deep-link", "global-shortcut", "process"};

// Wraps a value that is already known, so that immediate and awaited answers take the same path
// through `answer`.
rt::Task<Result<std::string>> ready(Result<std::string> value) {
  co_return value;
}

// The reply's shape follows the request, not the number of paths: with `multiple` set, a single
// choice is still sent as a list of one. An empty choice is null in both cases.
Result<std::string> path_or_null(const std::vector<std::string>& paths, bool multiple) {
  if (paths.empty()) return std::string("null");
  if (!multiple) return json_quoted(paths.front());
  boost::json::array list;
  for (const auto& path : paths) list.emplace_back(path);
  return json_text(list);
}

rt::Task<Result<std::string>> open_dialog_call(std::shared_ptr<platform::OpenDialog> dialog,
                                               Args args) {
  if (!dialog)
    co_return std::unexpected(refused("No window can show a dialog. Nothing was chosen."));
  platform::OpenDialog::Request request;
  request.folders = args.flag("directory");
  request.multiple = args.flag("multiple");
  request.title = args.optional_text("title").value_or("");
  request.start_folder = args.optional_text("defaultPath").value_or("");
  // The lambda's copy of the pointer keeps the dialog alive while the blocking thread uses it.
  auto pick = [dialog, request] { return dialog->pick(request); };
  auto picked = co_await rt::run_blocking(std::move(pick));
  if (!picked) co_return std::unexpected(picked.error());
  co_return path_or_null(*picked, request.multiple);
}

rt::Task<Result<std::string>> save_dialog_call(std::shared_ptr<platform::SaveFileDialog> dialog,
                                               Args args) {
  if (!dialog)
    co_return std::unexpected(refused("No window can show a dialog. Nothing was chosen."));
  platform::SaveFileDialog::Request request;
  if (auto title = args.optional_text("title")) request.title = *title;
  // An existing folder is where the dialog starts. Otherwise the last part is the suggested name:
  // "/tmp/a.txt" gives "a.txt" in "/tmp", and a bare "a.txt" gives the name and no folder.
  if (auto start = args.optional_text("defaultPath"); start && !start->empty()) {
    const std::filesystem::path path(*start);
    if (path.is_absolute() && std::filesystem::is_directory(path)) {
      request.start_folder = path.string();
    } else {
      request.suggested_name = path.filename().string();
      if (path.is_absolute()) request.start_folder = path.parent_path().string();
    }
  }
  if (const auto* filters = args.get("filters"); filters && filters->is_array()) {
    // Entries that are not objects are skipped, so the first object is the filter used. Its
    // extensions that are not texts are left out.
    for (const auto& filter : filters->get_array()) {
      if (!filter.is_object()) continue;
      const auto& f = filter.get_object();
      if (const auto* name = f.if_contains("name"); name && name->is_string())
        request.filter_name = std::string(name->get_string());
      if (const auto* exts = f.if_contains("extensions"); exts && exts->is_array())
        for (const auto& ext : exts->get_array())
          if (ext.is_string()) request.extensions.emplace_back(ext.get_string());
      break;  // the dialog shows one filter
    }
  }
  auto pick = [dialog, request] { return dialog->pick(request); };
  auto picked = co_await rt::run_blocking(std::move(pick));
  if (!picked) co_return std::unexpected(picked.error());
  // The outer value tells whether the dialog worked, the inner one whether a file was chosen; null
  // is sent when none was.
  co_return picked->has_value() ? json_quoted(**picked) : std::string("null");
}

rt::Task<Result<std::string>> message_dialog_call(std::shared_ptr<platform::MessageDialog> dialog,
                                                  Args args) {
  if (!dialog)
    co_return std::unexpected(refused("No window can show a dialog. Nothing was shown."));
  platform::MessageDialog::Request request;
  // The message is the one argument that must be there. A missing title becomes empty, and a
  // missing or unknown kind is shown as information.
  auto message = args.text("message");
  if (!message) co_return std::unexpected(message.error());
  request.message = std::move(*message);
  request.title = args.optional_text("title").value_or("");
  const std::string kind = args.optional_text("kind").value_or("info");
  request.kind = kind == "warning" ? platform::MessageDialog::Kind::Warning
                 : kind == "error" ? platform::MessageDialog::Kind::Error
                                   : platform::MessageDialog::Kind::Info;
  auto show = [dialog, request] { dialog->show(request); };
  auto shown = co_await rt::run_blocking(std::move(show));
  if (!shown) co_return std::unexpected(shown.error());
  co_return std::string("null");
}

// Takes its arguments by value because it goes on after PluginHost::call has returned. Each
// finished task leads to exactly one resolve or reject.
rt::Task<void> answer(std::string name, rt::Task<Result<std::string>> work,
                      std::shared_ptr<shell::PageCall> call) {
  auto value = co_await std::move(work);
  if (value) {
    call->resolve(std::move(*value));
  } else {
    QB_INFO(kTarget, "plug-in call refused", {"operation", name},
            {"reason", value.error().message()});
    call->reject(value.error().message());
  }
}

}  // namespace

// Text that is not a JSON object counts as an empty set of arguments. Operations without required
// arguments still work then, and the others refuse with their own sentence about what is missing.
Args Args::parse(std::string_view json) {
  auto value = json::parse(json);
  if (!value || !value->is_object()) return Args(boost::json::object());
  return Args(std::move(value->as_object()));
}

Result<std::string> Args::text(std::string_view key) const {
  const auto* v = get(key);
  if (v == nullptr || !v->is_string())
    return std::unexpected(
        refused(fmt::format("The call needs the text \"{}\". Nothing was done.", key)));
  return std::string(v->get_string());
}

// A value of another type is treated as absent, without an error.
std::optional<std::string> Args::optional_text(std::string_view key) const {
  const auto* v = get(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// True only for the JSON value true; a missing key, the number 1 and the text "true" all give
// false.
bool Args::flag(std::string_view key) const {
  const auto* v = get(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

bool Args::nested_flag(std::string_view object_key, std::string_view key) const {
  const auto* v = get(object_key);
  if (v == nullptr || !v->is_object()) return false;
  const auto* inner = v->get_object().if_contains(key);
  return inner != nullptr && inner->is_bool() && inner->get_bool();
}

// A JSON integer may be held as signed or unsigned, so both forms are accepted; a signed value
// must be above zero.
Result<std::uint64_t> Args::rid() const {
  const auto* v = get("rid");
  if (v != nullptr && v->is_uint64()) return v->get_uint64();
  if (v != nullptr && v->is_int64() && v->get_int64() > 0)
    return static_cast<std::uint64_t>(v->get_int64());
  return std::unexpected(
      refused("The call needs the number of an open resource. Nothing was done."));
}

// Accepts the prefix followed by digits and nothing else: "__CHANNEL__:7" gives 7.
// "__CHANNEL__:7x" fails because parsing stops before the end, and a missing or too large number
// fails with an error code.
Result<std::uint64_t> Args::channel(std::string_view key) const {
  auto text = optional_text(key);
  std::uint64_t id = 0;
  if (text && text->starts_with(kChannelPrefix)) {
    const char* first = text->data() + kChannelPrefix.size();
    const char* last = text->data() + text->size();
    if (auto [end, ec] = std::from_chars(first, last, id); ec == std::errc() && end == last)
      return id;
  }
  return std::unexpected(refused(
      fmt::format("The call needs a channel in \"{}\" for its messages. Nothing was done.", key)));
}

// The counter only moves forward, so the number of a closed resource is not given to a later one,
// and a stale number from the page finds nothing.
std::uint64_t Resources::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  const std::uint64_t rid = next_++;
  items_.emplace(rid, std::move(resource));
  return rid;
}

// False when the number is unknown or already closed. Removing the entry under the lock means that
// of two callers racing on one number, only one closes the resource.
bool Resources::close(std::uint64_t rid) {
  std::shared_ptr<Resource> closing;
  {
    std::lock_guard lock(mutex_);
    auto it = items_.find(rid);
    if (it == items_.end()) return false;
    closing = std::move(it->second);
    items_.erase(it);
  }
  // Done outside the lock, since a resource's close can wait, as LineFile does for a running read,
  // and would hold up all other use of the table.
  closing->close();
  return true;
}

// Empties the table in one step and closes the resources afterwards, again without holding the
// lock.
void Resources::close_all() {
  std::map<std::uint64_t, std::shared_ptr<Resource>> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(items_);
  }
  for (auto& [rid, resource] : all) resource->close();
}

// The sentence reaches the page unchanged when `answer` rejects the call, so it should say what
// was, or was not, done.
Error refused(std::string sentence) {
  return Error(ErrorKind::InvalidInput, std::move(sentence));
}

std::string json_text(const boost::json::value& value) {
  return json::to_text(value);
}

// Gives a JSON string with its quotes and escapes. It serves both for replies and for quoting the
// page's own text inside a refusal.
std::string json_quoted(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

struct PluginHost::State {
  PluginServices services;
  std::shared_ptr<Resources> resources = std::make_shared<Resources>();
  std::shared_ptr<SqlState> sql;
  std::shared_ptr<StoreState> store;
  // Limits the note to one log line per host, however often a page tries; atomic, so two calls at
  // once still log it once.
  std::atomic<bool> shortcut_note_logged{false};
};

PluginHost::PluginHost(std::shared_ptr<State> state) : state_(std::move(state)) {}

PluginHost::~PluginHost() {
  // Running tasks share the table and can outlive the host, so the resources are closed here and
  // not left to the last reference. This is what ends open watches.
  state_->resources->close_all();
}

std::shared_ptr<PluginHost> PluginHost::make(PluginServices services) {
  auto state = std::make_shared<State>();
  // The pools and the store folder are read from `services` before it is moved into the state
  // below; the order matters.
  state->sql = make_sql_state(services.pools);
  state->store = make_store_state(services.store_dir);
  state->services = std::move(services);
  return std::shared_ptr<PluginHost>(new PluginHost(std::move(state)));
}

bool PluginHost::handles(std::string_view plugin) {
  return std::ranges::find(kHostPlugins, plugin) != kHostPlugins.end();
}

void PluginHost::call(std::string plugin, std::string op, context::CallScope scope,
                      std::shared_ptr<shell::PageCall> call) {
  Args args = Args::parse(call->args_json());
  const std::string name = plugin + "|" + op;
  const auto& s = state_->services;
  // The lambda is called on the spot and is not a coroutine itself: it only returns the task
  // another function made. With a co_await or co_return in it, its references to this call's
  // locals would dangle once the call returns.
  rt::Task<Result<std::string>> work = [&]() -> rt::Task<Result<std::string>> {
    if (plugin == "sql") return sql_call(state_->sql, op, std::move(args));
    if (plugin == "store") return store_call(state_->store, state_->resources, op, std::move(args));
    if (plugin == "fs") return fs_call(state_->resources, scope.paths, op, std::move(args), call);
    if (plugin == "opener") return opener_call(std::move(scope), op, std::move(args));
    if (plugin == "shell") return shell_call(std::move(scope), op, std::move(args));
    if (plugin == "resources" && op == "close") {
      auto rid = args.rid();
      if (!rid) return ready(std::unexpected(rid.error()));
      // The result is ignored, so closing a number that is already closed also answers null.
      state_->resources->close(*rid);
      return ready(std::string("null"));
    }
    if (plugin == "dialog" && op == "open") return open_dialog_call(s.open_dialog, std::move(args));
    if (plugin == "dialog" && op == "save") return save_dialog_call(s.save_dialog, std::move(args));
    if (plugin == "dialog" && op == "message")
      return message_dialog_call(s.message_dialog, std::move(args));
    if (plugin == "deep-link" && op == "get_current") {
      if (s.start_links.empty()) return ready(std::string("null"));
      boost::json::array links;
      for (const auto& link : s.start_links) links.emplace_back(link);
      return ready(json_text(links));
    }
    if (plugin == "global-shortcut" && (op == "register" || op == "unregister")) {
      if (!state_->shortcut_note_logged.exchange(true))
        QB_INFO(kTarget, "system-wide shortcuts are not available on this platform");
      // Nothing can have been registered, so removing a shortcut succeeds, while registering one
      // is refused.
      if (op == "unregister") return ready(std::string("null"));
      return ready(std::unexpected(refused(
          "System-wide shortcuts are not available on this platform. Nothing was registered.")));
    }
    if (plugin == "process" && (op == "exit" || op == "restart")) {
      if (!s.request_exit)
        return ready(std::unexpected(refused("The program cannot be ended from here.")));
      ExitRequest request;
      request.restart = op == "restart";
      // A missing code, or one that is not a signed integer, leaves the request's default in
      // place.
      if (const auto* code = args.get("code"); code && code->is_int64())
        request.code = static_cast<int>(code->get_int64());
      QB_INFO(kTarget, "the page asked the program to end", {"restart", request.restart},
              {"code", request.code});
      // Runs before the answering task is started, so the program is asked to end before the page
      // gets its null.
      s.request_exit(request);
      return ready(std::string("null"));
    }
    // Reached by an unknown operation of a known plug-in as well as by an unknown plug-in; the
    // sentence names both parts, as in "dialog|ask".
    return ready(std::unexpected(
        refused(fmt::format("{} is not available on this platform. Nothing was done.", name))));
  }();
  rt::spawn_detached(name, answer(name, std::move(work), std::move(call)));
}

}  // namespace qb::plugins
