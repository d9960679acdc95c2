// The settings store: JSON objects kept in files of the data folder
// ("quillbark.json" is the program's), each loaded once and shared by every
// handle the page holds on it. Changes stay in memory until the page saves;
// a save replaces the file whole, so a reader sees the old or the new one.
// The back end writes keys of "quillbark.json" too (a project's repository
// binding), so a save lays the page's own changes over the file as it is now
// rather than writing back the copy the page loaded.

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "app/plugins/plugin_parts.h"
#include "util/file_update_lock.h"
#include "util/json/parse.h"
#include "util/private_dirs.h"

namespace qb::plugins {

namespace fs = std::filesystem;

namespace {

// One store file, shared by the handles on it.
struct Store {
  fs::path file;
  std::mutex mutex;
  boost::json::object entries;
  // What the page changed since the last load or save: a key's new value, or
  // none when it was deleted; `cleared` when everything went before those.
  std::map<std::string, std::optional<boost::json::value>, std::less<>> changes;
  bool cleared = false;
};

class StoreHandle final : public Resource {
 public:
  explicit StoreHandle(std::shared_ptr<Store> store) : store(std::move(store)) {}
  std::shared_ptr<Store> store;
};

Result<boost::json::object> read_store(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return boost::json::object();
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::unexpected(Error(
        ErrorKind::Io, fmt::format("The settings file {} could not be read. Nothing was loaded.",
                                   file.filename().string())));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object())
    return std::unexpected(
        refused(fmt::format("The settings file {} is not a JSON object. Nothing was loaded.",
                            file.filename().string())));
  return std::move(parsed->as_object());
}

Result<void> write_store(const fs::path& file, const std::string& text) {
  const fs::path tmp = file.string() + fmt::format(".{}.tmp", ::getpid());
  const auto failed = [&](std::string_view step) {
    ::unlink(tmp.c_str());
    return std::unexpected(
        Error(ErrorKind::Io, fmt::format("The settings file {} could not be {}. Nothing was saved.",
                                         file.filename().string(), step)));
  };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed("written");
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  if (!written) return failed("written");
  if (::rename(tmp.c_str(), file.c_str()) != 0) return failed("replaced");
  return {};
}

}  // namespace

struct StoreState {
  std::function<Result<fs::path>()> store_dir;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Store>> open;
};

std::shared_ptr<StoreState> make_store_state(std::function<Result<fs::path>()> store_dir) {
  auto state = std::make_shared<StoreState>();
  state->store_dir = std::move(store_dir);
  return state;
}

namespace {

// Only a plain file name: the store never reaches outside its folder.
Result<std::string> store_name(const Args& args) {
  ASSIGN_OR_RETURN(std::string name, args.text("path"));
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::unexpected(refused(fmt::format(
        "The settings store {} must be a file name in the program's data folder. Nothing was "
        "loaded.",
        json_quoted(name))));
  return name;
}

Result<std::string> load(StoreState& state, Resources& resources, const Args& args) {
  ASSIGN_OR_RETURN(std::string name, store_name(args));
  std::shared_ptr<Store> store;
  {
    std::lock_guard lock(state.mutex);
    if (auto it = state.open.find(name); it != state.open.end()) store = it->second;
  }
  if (!store) {
    if (!state.store_dir)
      return std::unexpected(refused("This window has no settings folder. Nothing was loaded."));
    ASSIGN_OR_RETURN(fs::path dir, state.store_dir());
    auto fresh = std::make_shared<Store>();
    fresh->file = dir / name;
    ASSIGN_OR_RETURN(fresh->entries, read_store(fresh->file));
    std::lock_guard lock(state.mutex);
    store = state.open.try_emplace(name, std::move(fresh)).first->second;
  }
  return std::to_string(resources.add(std::make_shared<StoreHandle>(std::move(store))));
}

Result<std::string> on_store(Store& store, const std::string& op, const Args& args) {
  const auto key = [&]() { return args.text("key"); };
  if (op == "save") {
    auto file_lock = lock_file_updates(store.file);
    std::lock_guard lock(store.mutex);
    // A file that cannot be read now (gone, or not an object) gets the
    // page's whole copy, as the first save of a new store does.
    std::optional<boost::json::object> current;
    std::error_code ec;
    if (fs::exists(store.file, ec)) {
      if (auto read = read_store(store.file)) current = std::move(*read);
    }
    boost::json::object merged;
    if (current) {
      if (!store.cleared) merged = std::move(*current);
      for (const auto& [k, value] : store.changes) {
        if (value)
          merged[k] = *value;
        else
          merged.erase(k);
      }
    } else {
      merged = store.entries;
    }
    TRY(create_private_dirs(store.file.parent_path()));
    TRY(write_store(store.file, json_text(merged)));
    store.entries = std::move(merged);
    store.changes.clear();
    store.cleared = false;
    return std::string("null");
  }
  if (op == "reload") {
    ASSIGN_OR_RETURN(boost::json::object entries, read_store(store.file));
    std::lock_guard lock(store.mutex);
    store.entries = std::move(entries);
    store.changes.clear();
    store.cleared = false;
    return std::string("null");
  }
  std::lock_guard lock(store.mutex);
  auto& entries = store.entries;
  if (op == "set") {
    ASSIGN_OR_RETURN(std::string k, key());
    const auto* value = args.get("value");
    entries[k] = value != nullptr ? *value : boost::json::value(nullptr);
    store.changes[k] = entries[k];
    return std::string("null");
  }
  if (op == "get") {
    ASSIGN_OR_RETURN(std::string k, key());
    const auto* value = entries.if_contains(k);
    return value != nullptr ? json_text(*value) : std::string("null");
  }
  if (op == "has") {
    ASSIGN_OR_RETURN(std::string k, key());
    return std::string(entries.contains(k) ? "true" : "false");
  }
  if (op == "delete") {
    ASSIGN_OR_RETURN(std::string k, key());
    store.changes[k] = std::nullopt;
    return std::string(entries.erase(k) > 0 ? "true" : "false");
  }
  if (op == "clear" || op == "reset") {
    entries.clear();
    store.changes.clear();
    store.cleared = true;
    return std::string("null");
  }
  if (op == "length") return std::to_string(entries.size());
  boost::json::array out;
  for (const auto& entry : entries) {
    if (op == "keys") {
      out.emplace_back(entry.key());
    } else if (op == "values") {
      out.push_back(entry.value());
    } else if (op == "entries") {
      out.push_back(boost::json::array{boost::json::string(entry.key()), entry.value()});
    } else {
      return std::unexpected(refused(fmt::format(
          "store|{} is not an operation of the settings store. Nothing was done.", op)));
    }
  }
  return json_text(out);
}

}  // namespace

rt::Task<Result<std::string>> store_call(std::shared_ptr<StoreState> state,
                                         std::shared_ptr<Resources> resources, std::string op,
                                         Args args) {
  // The store's files are read and written on a blocking thread.
  auto job = [state, resources, op, args = std::move(args)]() -> Result<std::string> {
    if (op == "load") return load(*state, *resources, args);
    if (op == "get_store") {
      ASSIGN_OR_RETURN(std::string name, store_name(args));
      std::shared_ptr<Store> store;
      {
        std::lock_guard lock(state->mutex);
        auto it = state->open.find(name);
        if (it == state->open.end()) return std::string("null");
        store = it->second;
      }
      return std::to_string(resources->add(std::make_shared<StoreHandle>(std::move(store))));
    }
    ASSIGN_OR_RETURN(std::uint64_t rid, args.rid());
    auto handle = resources->get<StoreHandle>(rid);
    if (!handle)
      return std::unexpected(
          refused("That settings store is not open. Load it again; nothing was done."));
    return on_store(*handle->store, op, args);
  };
  co_return co_await rt::run_blocking(std::move(job));
}

}  // namespace qb::plugins
