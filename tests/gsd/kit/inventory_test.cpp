/*
 * Checks how the kit's files are found on disk, using codex placed in a temporary home. One test
 * lists the kit's skill folders, one walks a single managed entry under file and byte limits, and
 * one builds the whole install inventory from the kit's manifest. Each lays out real files,
 * folders and links first and then compares the keys, folders or refusal text that come back.
 */
#include "gsd/kit/inventory.h"

#include <gtest/gtest.h>

#include "kit_env.h"
#include "support/temp_dir.h"

namespace qb::gsd {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// The reader answers nullopt for every name, so a CODEX_HOME set on the machine cannot move the
// folder out of the given home.
RuntimeKitLocation codex_location(const fs::path& home) {
  return runtime_kit_location(*runtime_by_id("codex"), home,
                              [](std::string_view) { return std::optional<std::string>(); });
}

TEST(KitInventory, SkillFoldersAreTheKitsOwnFoldersOnly) {
  qb::test::TempDir dir;
  const RuntimeKitLocation location = codex_location(dir.path());
  ASSERT_TRUE(location.skills_dir);
  fs::create_directories(*location.skills_dir / "gsd-help");
  // This folder has the gsd- prefix and is still expected to be left out, so the prefix alone does
  // not make a folder the kit's own.
  fs::create_directories(*location.skills_dir / "gsd-dev-preferences");
  fs::create_directories(*location.skills_dir / "my-skill");
  write_file(*location.skills_dir / "gsd-notes", "a file\n");
  fs::create_directory_symlink(dir.path(), *location.skills_dir / "gsd-linked");
  const auto entries = list_kit_skill_folders(location, true);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].label, "skills");
  EXPECT_EQ(entries[0].path, *location.skills_dir / "gsd-help");
}

TEST(KitInventory, WalksWithinItsLimitsWithoutFollowingLinks) {
  qb::test::TempDir dir;
  const RuntimeKitLocation location = codex_location(dir.path());
  const fs::path core = location.config_dir / "gsd-core";
  write_file(core / "a", "12");
  write_file(core / "sub/b", "34");
  // The link leads back to the home that holds gsd-core, so following it would add files beyond
  // the two expected.
  fs::create_directory_symlink(dir.path(), core / "elsewhere");
  Inventory inventory;
  // Two files of two bytes each come to exactly 2 files and 4 bytes: reaching a limit is allowed,
  // only passing it is refused.
  InventoryLimits exact{2, 4, 0, 0};
  EXPECT_TRUE(inventory_managed_entry(location, {"config", core, false}, inventory, exact).ok());
  EXPECT_EQ(inventory.files.size(), 2u);
  EXPECT_TRUE(inventory.files.contains("config/gsd-core/sub/b"));
  EXPECT_EQ(inventory.folders, (std::set<std::string>{"config/gsd-core", "config/gsd-core/sub"}));

  Inventory again;
  InventoryLimits small{1, 100, 0, 0};
  // The second file passes the limit of 1 while the 4 bytes stay under 100; the refusal text names
  // both limits all the same.
  auto refused = inventory_managed_entry(location, {"config", core, false}, again, small);
  EXPECT_EQ(refused.kind, InventoryOutcome::Kind::Refused);
  EXPECT_EQ(refused.text, core.string() + " (more than 1 files or 100 bytes in a managed subtree)");
  Inventory absent;
  InventoryLimits any;
  EXPECT_TRUE(
      inventory_managed_entry(location, {"config", location.config_dir / "none", true}, absent, any)
          .ok());
  EXPECT_TRUE(absent.files.empty());
}

TEST(KitInventory, TheCurrentInstallComesFromTheKitsManifest) {
  qb::test::TempDir dir;
  const RuntimeKitLocation location = codex_location(dir.path());
  EXPECT_EQ(take_install_inventory(location, true).error().kind, InventoryFailure::Kind::NoInstall);
  // The version ends in a dot, so it is expected to read as unknown, without failing the
  // inventory.
  write_file(location.config_dir / "gsd-file-manifest.json",
             R"({"version":"1.19.","files":{"skills/gsd-help/SKILL.md":"x","hooks.json":"y"}})");
  write_file(location.config_dir / "hooks.json", "{}");
  auto inventory = take_install_inventory(location, true);
  ASSERT_TRUE(inventory) << inventory.error().text;
  EXPECT_EQ(inventory->version, "unknown");
  std::vector<std::string> keys;
  // SKILL.md was never written to disk, yet its key is expected: being listed in the manifest is
  // enough for an entry.
  for (const auto& entry : inventory->entries) keys.push_back(entry.key());
  // The manifest itself is one of codex's kit-owned files.
  EXPECT_EQ(keys, (std::vector<std::string>{"@skills/gsd-help/SKILL.md", "gsd-file-manifest.json",
                                            "hooks.json"}));

  // One path begins with the reserved @ and the other climbs through a parent folder. Either
  // refuses the whole inventory instead of dropping one entry.
  for (const char* bad : {R"({"files":{"@skills/x":"x"}})", R"({"files":{"hooks/../x":"x"}})"}) {
    write_file(location.config_dir / "gsd-file-manifest.json", bad);
    auto refused = take_install_inventory(location, true);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, InventoryFailure::Kind::Refused) << bad;
  }
  write_file(location.config_dir / "gsd-file-manifest.json", R"({"files":{"@skills/x":"x"}})");
  EXPECT_EQ(take_install_inventory(location, true).error().text,
            "refused path '@skills/x': a leading @ is reserved for backup roots");
}

}  // namespace
}  // namespace qb::gsd
