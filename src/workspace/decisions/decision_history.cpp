/*
 * Keeps the entries of decision files in memory and builds history pages.
 * read_decision_history_task takes the full list of entries from the cache, then lists the folder
 * and reads the page's own files from disk, which is where failing files get reported. A cache
 * stays locked while refresh reads, so callers sharing one take turns.
 */
#include "workspace/decisions/decision_history.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "core/project_files/project_path.h"
#include "workspace/decisions/decision_files.h"

namespace qb::workspace {
namespace {

namespace pf = project_files;

FileFacts facts_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

std::vector<DecisionEntry> DecisionFileCache::refresh(const std::filesystem::path& root,
                                                      std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  const auto names = decision_files_since(root, kEarliestStamp);
  const std::set<std::string> listed(names.begin(), names.end());
  // A file gone from the folder loses its entries and its failure record, so if it comes back it
  // is read afresh.
  std::erase_if(entries_, [&](const auto& e) { return !listed.contains(e.first); });
  std::erase_if(failures_, [&](const auto& e) { return !listed.contains(e.first); });
  const auto folder = root / kDecisionsFolder;
  for (const auto& name : names) {
    if (entries_.contains(name)) continue;
    // Taken before the read, so a file that changes during it has other facts next time and is
    // tried at once.
    const FileFacts facts = facts_of(folder / name);
    auto failed = failures_.find(name);
    if (failed != failures_.end() && failed->second.facts == facts &&
        now_ms < failed->second.retry_at) {
      continue;
    }
    ++reads_;
    auto read = reader_(name);
    if (read && *read) {
      entries_[name] = std::move(**read);
      failures_.erase(name);
    } else if (read) {
      failures_.erase(name);
    } else {
      const std::uint32_t n = failed == failures_.end() ? 0 : failed->second.failures;
      // The pauses run 1000, 2000, 4000, 8000, 16000 and then 30000 ms, as 1000 << 5 is 32000 and
      // gets cut. The limit of 16 on the shift keeps a long row of failures from overflowing.
      const std::int64_t pause = std::min<std::int64_t>(1000LL << std::min<std::uint32_t>(n, 16), 30000);
      failures_[name] = {facts, now_ms + pause, n + 1};
    }
  }
  std::vector<DecisionEntry> all;
  // The map is ordered by name, so the oldest file comes first here, the reverse of the page.
  for (const auto& [name, list] : entries_) all.insert(all.end(), list.begin(), list.end());
  return all;
}

std::uint64_t DecisionFileCache::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

std::shared_ptr<DecisionFileCache> decision_file_cache_for_root(const std::filesystem::path& root) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::shared_ptr<DecisionFileCache>> caches;
  std::lock_guard lock(mutex);
  // The root is compared as written, so two spellings of one folder get two caches.
  auto& cache = caches[root];
  if (!cache) {
    cache = std::make_shared<DecisionFileCache>(
        [root](const std::string& name)
            -> std::expected<std::optional<std::vector<DecisionEntry>>, std::string> {
          auto file = read_decision_file_by_name(root, name);
          if (!file) return std::unexpected(file.error().reason);
          if (!*file) return std::optional<std::vector<DecisionEntry>>{};
          return std::optional{decision_entries(**file)};
        });
  }
  return cache;
}

std::expected<DecisionHistory, StoreRefusal> read_decision_history_task(
    const std::filesystem::path& root, const std::optional<std::string>& before,
    std::int64_t now_ms, DecisionFileCache& cache) {
  DecisionHistory out;
  out.all = cache.refresh(root, now_ms);
  auto listing = list_decision_files(root);
  if (!listing) return std::unexpected(listing.error());
  if (!*listing) return out;
  std::vector<DecisionListing> names;
  for (auto& l : **listing) {
    // The cursor is the last name of the page before, hence the strict comparison.
    if (!before || l.name < *before) names.push_back(std::move(l));
  }
  // 1200 files make pages of 500, 500 and 200; exactly 500 remaining files give no cursor.
  if (names.size() > kHistoryPageFiles) {
    out.truncated = true;
    names.resize(kHistoryPageFiles);
    out.next_before = names.back().name;
  }
  auto folder = pf::resolve_in_project(root, kDecisionsFolder);
  if (!folder) return std::unexpected(decision_refusal("failed"));
  for (const auto& l : names) {
    auto file = read_decision_file_entry(*folder, l.name, l.kind);
    if (!file) {
      // A failing file still uses one of the page's places, so the cursor moves past it.
      out.unreadable.push_back({l.name, file.error()});
      continue;
    }
    for (auto& e : decision_entries(*file)) out.page.push_back({std::move(e), l.name});
  }
  return out;
}

}  // namespace qb::workspace
