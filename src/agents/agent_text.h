#pragma once
// Small text and settings helpers of the agents area: the capacity test of a
// failure text, the terminal colour cleaner, the comparison key of a project
// path, and read access to the settings store file "quillbark.json".

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qb::agents {

// True when the lower-cased text names an exhausted capacity or a rate limit.
bool is_capacity_failure_text(std::string_view text);

// The text without terminal control sequences (ESC "[" ... final byte) and stray ESCs.
std::string strip_terminal_escapes(std::string_view text);

// A key under which two spellings of one path compare equal; with the Windows
// rules, separators, the "//?/" prefix and letter case do not count either.
std::string path_compare_key(std::string_view path, bool windows_rules);

// The settings store: one JSON object of keys such as "agentAuth.transport".
class AppStore {
 public:
  explicit AppStore(boost::json::object entries) : entries_(std::move(entries)) {}
  std::optional<boost::json::value> get(std::string_view key) const;

 private:
  mutable std::mutex mutex_;
  boost::json::object entries_;
};

inline constexpr std::string_view kAppStoreFile = "quillbark.json";

// Reads the store file; a missing file is an empty store. A file that is not a
// JSON object is an error that names it.
Result<std::shared_ptr<AppStore>> open_app_store(const std::filesystem::path& file);
// The store in the application's data folder.
Result<std::shared_ptr<AppStore>> open_app_store();

// A copy of the value under `key`; nothing (not JSON null) when absent.
std::optional<boost::json::value> app_store_get(const AppStore& store, std::string_view key);

}  // namespace qb::agents
