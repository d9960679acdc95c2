#pragma once
// The decision files of a project read once into a cache, and one page of
// the history, newest file first. Decision files never change, so a file read
// well is not looked at again while it stays in the folder; a file that did
// not read is tried again after a growing pause, or at once when its size or
// time changed.
//
//   auto cache = decision_file_cache_for_root(root);
//   auto page = read_decision_history_task(root, std::nullopt, now_ms, *cache);  // blocking
//   ... page->next_before names the cursor of the next page

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "workspace/decisions/decision_record.h"

namespace qb::workspace {

inline constexpr std::size_t kHistoryPageFiles = 500;

struct FileFacts {
  bool readable = false;
  std::uint64_t length = 0;
  std::optional<std::int64_t> modified_ns;

  friend bool operator==(const FileFacts&, const FileFacts&) = default;
};

class DecisionFileCache {
 public:
  // Entries of one file; nullopt when the file is absent; a code when it failed.
  using Reader = std::function<std::expected<std::optional<std::vector<DecisionEntry>>, std::string>(
      const std::string& name)>;

  explicit DecisionFileCache(Reader reader) : reader_(std::move(reader)) {}

  // Every entry of the cached files after bringing the cache up to date.
  std::vector<DecisionEntry> refresh(const std::filesystem::path& root, std::int64_t now_ms);
  std::uint64_t reads() const;

 private:
  struct Failure {
    FileFacts facts;
    std::int64_t retry_at = 0;
    std::uint32_t failures = 0;
  };

  mutable std::mutex mutex_;
  Reader reader_;
  std::map<std::string, std::vector<DecisionEntry>> entries_;
  std::map<std::string, Failure> failures_;
  std::uint64_t reads_ = 0;
};

// The root's cache, made on first use and kept for the life of the process.
std::shared_ptr<DecisionFileCache> decision_file_cache_for_root(const std::filesystem::path& root);

struct PageEntry {
  DecisionEntry entry;
  std::string file_name;
};

struct UnreadableFile {
  std::string name;
  std::string code;
};

struct DecisionHistory {
  std::vector<DecisionEntry> all;
  std::vector<PageEntry> page;
  std::vector<UnreadableFile> unreadable;
  bool truncated = false;
  std::optional<std::string> next_before;
};

std::expected<DecisionHistory, StoreRefusal> read_decision_history_task(
    const std::filesystem::path& root, const std::optional<std::string>& before,
    std::int64_t now_ms, DecisionFileCache& cache);

}  // namespace qb::workspace
