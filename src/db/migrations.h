#pragma once
// The ordered list of numbered migrations that gives quillbark.db its schema.
// The texts are embedded at build time from src/db/migrations/.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qb::db {

enum class MigrationKind { Forward, Reverse };

struct MigrationEntry {
  std::string_view description;
  // LF line ends; lives for the whole process.
  std::string_view sql;
  std::int64_t version = 0;
  MigrationKind kind = MigrationKind::Forward;

  friend bool operator==(const MigrationEntry&, const MigrationEntry&) = default;
};

// Every migration in ascending version order, texts with CR LF turned into LF.
std::vector<MigrationEntry> migrations();

// The greatest version of migrations(), or 0 for an empty list.
std::int64_t newest_known_migration();

// The text with every CR LF replaced by LF. A text without CR is returned as
// it is; otherwise the copy is made once per text (keyed by the text's
// address) and kept for the life of the process.
std::string_view normalized_migration_text(std::string_view text);

namespace detail {
struct EmbeddedMigration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};
// Generated at build time (cmake/Migrations.cmake).
std::span<const EmbeddedMigration> embedded_migrations();
}  // namespace detail

}  // namespace qb::db
