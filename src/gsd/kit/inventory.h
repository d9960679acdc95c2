#pragma once
// What the kit owns in a runtime's folders: the managed-file inventory (top
// paths, skill folders and the defaults file, walked within limits) and the
// current-install inventory (the kit's own manifest, its owned files, its
// skill folders and the defaults file). Links are never followed. Blocking;
// nothing is written.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gsd/kit/backup.h"
#include "gsd/kit/kit_locations.h"

namespace qb::gsd {

struct ManagedEntry {
  std::string label;  // a kit root name
  std::filesystem::path path;
  bool is_file = false;
  auto operator<=>(const ManagedEntry&) const = default;
};

struct InventoryLimits {
  std::uint64_t max_files = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
inline InventoryLimits default_inventory_limits() {
  return {20000, 536870912ull, 0, 0};
}

struct InventoryFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

struct Inventory {
  // "{label}/{relative path}" -> file
  std::map<std::string, InventoryFile> files;
  std::set<std::string> folders;
};

struct InventoryOutcome {
  enum class Kind : std::uint8_t { Success, Refused, Failed };
  Kind kind = Kind::Success;
  std::string text{};
  bool ok() const { return kind == Kind::Success; }
};

std::vector<ManagedEntry> list_kit_skill_folders(const RuntimeKitLocation& location,
                                                 bool include_config_skills);
InventoryOutcome inventory_managed_entry(const RuntimeKitLocation& location,
                                         const ManagedEntry& entry, Inventory& inventory,
                                         InventoryLimits& limits);

struct InstallInventory {
  std::string version = "unknown";
  std::vector<InventoryEntry> entries;
};

struct InventoryFailure {
  enum class Kind : std::uint8_t { NoInstall, Refused, Broken };
  Kind kind = Kind::Broken;
  std::string text{};
};

std::expected<InstallInventory, InventoryFailure> take_install_inventory(
    const RuntimeKitLocation& location, bool require_manifest);
RestoreError to_restore_error(const InventoryFailure& failure);

// Claude's row for the given configuration folder, with no skills, legacy
// skills or defaults folder.
RuntimeKitLocation claude_kit_location(const std::filesystem::path& config_dir);

}  // namespace qb::gsd
