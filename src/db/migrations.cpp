/*
 * Builds the migration list from the embedded texts, giving them uniform line ends so that a
 * checksum doesn't depend on whether the sources had CR LF or LF.
 */
#include "db/migrations.h"

#include <map>
#include <mutex>
#include <string>

namespace qb::db {

std::string_view normalized_migration_text(std::string_view text) {
  if (text.find('\r') == std::string_view::npos) return text;
  static std::mutex mutex;
  // Never freed: the entries hand out views for the life of the process.
  static auto* copies = new std::map<const char*, std::string>();
  std::lock_guard lock(mutex);
  // The address alone identifies a text, so it must never be reused for a different one: the first
  // copy would be returned.
  auto [it, inserted] = copies->try_emplace(text.data());
  if (inserted) {
    std::string& out = it->second;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      // "a\r\nb" becomes "a\nb"; a CR without an LF after it is kept.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      out.push_back(text[i]);
    }
  }
  // Map nodes don't move, so the view stays valid through later insertions.
  return it->second;
}

std::vector<MigrationEntry> migrations() {
  std::vector<MigrationEntry> list;
  const auto embedded = detail::embedded_migrations();
  list.reserve(embedded.size());
  for (const auto& m : embedded) {
    list.push_back(MigrationEntry{.description = m.description,
                                  .sql = normalized_migration_text(m.sql),
                                  .version = m.version,
                                  .kind = MigrationKind::Forward});
  }
  return list;
}

std::int64_t newest_known_migration() {
  std::int64_t newest = 0;
  for (const auto& m : detail::embedded_migrations()) newest = std::max(newest, m.version);
  return newest;
}

}  // namespace qb::db
