/*
 * Keeps a per-user JSON file of model slugs by provider id. Loads return a copy of a process-wide
 * cached map, or read the file directly when the environment names its path. A change checks its
 * input, takes the change mutex, reads the file afresh, edits the map, replaces the file through a
 * temporary sibling and then drops the cache. The coroutines at the end hand this file work to
 * `rt::run_blocking`.
 */
#include "agents/models/user_models.h"

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <system_error>

#include "agents/provider_profiles.h"
#include "platform/data_dirs.h"
#include "util/env/env.h"
#include "util/json/parse.h"
#include "util/json/write.h"
#include "util/rt/task.h"
#include "util/text.h"

namespace qb::agents {

namespace {

namespace fs = std::filesystem;

// Guards `g_cache`: shared to copy it, exclusive to fill or drop it. It is not held while the file
// is read, so a slow disk does not stall other holders.
std::shared_mutex g_cache_mutex;
// No value means not loaded yet. An empty map is a loaded value too, so a missing file is
// remembered as empty until the cache is cleared.
std::optional<UserModelsMap> g_cache;

// Changes are load, change, write: one at a time, so that two made at once
// cannot lose one of them.
std::mutex g_change_mutex;

// Read from the environment on each call. A value that is not valid UTF-8 counts as unset, like an
// empty one.
std::optional<std::string> path_override() {
  auto value = env::get("QUILLBARK_USER_MODELS_PATH");
  if (!value || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// All or nothing: one member that is not an array, or one slug that is not a string, rejects the
// whole text. Failure stays distinct from an empty map, since `{}` decodes to a map without
// entries; `keep_unreadable` relies on that difference.
std::optional<UserModelsMap> decode(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  UserModelsMap map;
  for (const auto& [provider, slugs] : parsed->get_object()) {
    if (!slugs.is_array()) return std::nullopt;
    auto& list = map[std::string(provider)];
    for (const auto& slug : slugs.get_array()) {
      if (!slug.is_string()) return std::nullopt;
      list.emplace_back(slug.get_string());
    }
  }
  return map;
}

// A missing path, a failed read and a failed decode all end as an empty map, so callers cannot
// tell them apart. The write path therefore looks at the old file again in `keep_unreadable`
// before replacing it.
UserModelsMap read_user_models_file() {
  auto path = user_models_path();
  if (!path) return {};
  auto text = read_text(*path);
  if (!text) return {};
  return decode(*text).value_or(UserModelsMap{});
}

std::string encode(const UserModelsMap& map) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (const auto& [provider, slugs] : map) {
    w.key(provider);
    w.begin_array();
    for (const auto& slug : slugs) w.string(slug);
    w.end_array();
  }
  w.end_object();
  return out;
}

// A file that exists but does not decode would be lost to the write that
// follows: its text is kept beside it first.
Result<void> keep_unreadable(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  auto text = read_text(path);
  // Text that decodes is already contained in the map being written, so it needs no copy.
  if (text && decode(*text)) return {};
  fs::path aside = path;
  aside += std::string(kUnreadableUserModelsSuffix);
  // Copies the bytes as they are, replacing an earlier copy, so just the latest unreadable text is
  // kept. If the copy fails the change stops here, with the original still in place.
  fs::copy_file(path, aside, fs::copy_options::overwrite_existing, ec);
  if (ec)
    return fail(
        ErrorKind::Io,
        fmt::format("user-models: the unreadable file could not be kept aside: {}", ec.message()));
  return {};
}

Result<void> write_user_models_file(const UserModelsMap& map) {
  auto path = user_models_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (path->has_parent_path()) fs::create_directories(path->parent_path(), ec);
  if (ec)
    return fail(ErrorKind::Io, fmt::format("user-models: create_dir_all failed: {}", ec.message()));
  if (auto kept = keep_unreadable(*path); !kept) return kept;
  const std::string bytes = encode(map);
  // Through a sibling and a rename, so a failed write leaves the old file whole.
  fs::path temp = *path;
  // Appended to the full name, so `user-models.json` goes through `user-models.json.tmp` in the
  // same folder and the rename need not cross file systems.
  temp += ".tmp";
  {
    // The enclosing block closes the stream before the rename below.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      // Taken before the removal, which may overwrite `errno`.
      const int err = errno;
      fs::remove(temp, ec);
      return fail(ErrorKind::Io, fmt::format("user-models: write failed: {}", errno_text(err)));
    }
  }
  fs::rename(temp, *path, ec);
  if (ec) {
    // A second error code, so that `ec` still holds the rename's error for the message.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(ErrorKind::Io, fmt::format("user-models: write failed: {}", ec.message()));
  }
  return {};
}

// Shared body of persist and remove. Both checks run before the lock and before any file access,
// so bad input leaves the file untouched. `change` receives the fresh map, the provider id and the
// trimmed slug, and runs under the change mutex.
template <class Change>
Result<void> change_user_models(std::string provider_id, std::string slug, Change change) {
  if (auto ok = check_catalog_provider_id(provider_id); !ok) return ok;
  auto trimmed = check_user_model_slug(slug);
  if (!trimmed) return std::unexpected(trimmed.error());
  std::lock_guard lock(g_change_mutex);
  // The file itself, not the cache: a change must not write back an old copy
  // over what was put in the file meanwhile.
  UserModelsMap map = read_user_models_file();
  change(map, provider_id, *trimmed);
  auto written = write_user_models_file(map);
  // Comes after the write, because a load between an earlier clear and the write would cache the
  // old content again. It runs after a failed write too, which costs just one more read.
  clear_user_models_cache();
  return written;
}

}  // namespace

Result<fs::path> user_models_path() {
  if (auto given = path_override()) return fs::path(*given);
  auto dir = platform::local_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "user-models.json";
}

UserModelsMap load_user_models() {
  // With the override set, the cache is neither read nor filled, so each load sees the file as it
  // is now.
  if (path_override()) return read_user_models_file();
  {
    std::shared_lock lock(g_cache_mutex);
    if (g_cache) return *g_cache;
  }
  UserModelsMap read = read_user_models_file();
  std::unique_lock lock(g_cache_mutex);
  // Several threads may have read the file at once. The first to get here stores its map, and the
  // others return that one and discard their own.
  if (!g_cache) g_cache = read;
  return *g_cache;
}

std::vector<std::string> user_model_slugs_for(std::string_view provider_id) {
  UserModelsMap map = load_user_models();
  auto it = map.find(provider_id);
  // Moving out is fine because `map` is this call's own copy, not the cached one.
  return it == map.end() ? std::vector<std::string>{} : std::move(it->second);
}

void clear_user_models_cache() {
  std::unique_lock lock(g_cache_mutex);
  g_cache.reset();
}

Result<void> check_catalog_provider_id(std::string_view provider_id) {
  if (find_provider_profile(provider_id)) return {};
  return fail(ErrorKind::InvalidInput, "invalid provider_id: must be a catalog providerId");
}

Result<std::string> check_user_model_slug(std::string_view slug) {
  const std::string_view trimmed = trim_white_space(slug);
  if (trimmed.empty()) return fail(ErrorKind::InvalidInput, "invalid slug: must not be empty");
  if (trimmed.size() > kMaxUserSlugBytes)
    return fail(ErrorKind::InvalidInput, "invalid slug: must be at most 200 characters");
  // Looks at the slug as given, not the trimmed one: `gpt-5` followed by a line break is refused,
  // not quietly trimmed. The length check above counts trimmed bytes, so 200 pass and 201 fail.
  if (slug.find_first_of("\n\r") != std::string_view::npos)
    return fail(ErrorKind::InvalidInput, "invalid slug: must not contain newlines");
  return std::string(trimmed);
}

rt::Task<Result<void>> persist_user_model_slug(std::string provider_id, std::string slug) {
  auto job = [provider_id, slug] {
    return change_user_models(
        provider_id, slug,
        [](UserModelsMap& map, const std::string& provider, const std::string& trimmed) {
          auto& list = map[provider];
          // A slug already listed keeps its place. The file is still rewritten and the call
          // succeeds.
          if (std::ranges::find(list, trimmed) == list.end()) list.push_back(trimmed);
        });
  };
  co_return co_await rt::run_blocking(std::move(job));
}

rt::Task<Result<std::vector<std::string>>> list_user_model_slugs(std::string provider_id) {
  // Checked here because `user_model_slugs_for` gives an empty list for an unknown id, which would
  // look like a provider without slugs.
  if (auto ok = check_catalog_provider_id(provider_id); !ok) co_return std::unexpected(ok.error());
  auto job = [provider_id] { return user_model_slugs_for(provider_id); };
  co_return co_await rt::run_blocking(std::move(job));
}

rt::Task<Result<void>> remove_user_model_slug(std::string provider_id, std::string slug) {
  auto job = [provider_id, slug] {
    return change_user_models(
        provider_id, slug,
        [](UserModelsMap& map, const std::string& provider, const std::string& trimmed) {
          auto it = map.find(provider);
          // Removing what is not there counts as success, and the unchanged map is still written
          // back.
          if (it == map.end()) return;
          std::erase(it->second, trimmed);
          if (it->second.empty()) map.erase(it);
        });
  };
  co_return co_await rt::run_blocking(std::move(job));
}

}  // namespace qb::agents
