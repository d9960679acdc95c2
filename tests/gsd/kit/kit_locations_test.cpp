/*
 * Checks which folders and files the kit uses for each runtime. The first two tests only compute
 * paths: the home /home/ada need not exist and the environment is a map, so the machine's own
 * settings play no part. The last test calls kit_locations, which takes no arguments, and
 * therefore needs KitEnv to point the real environment variables at private folders.
 */
#include "gsd/kit/kit_locations.h"

#include <gtest/gtest.h>

#include <map>

#include "kit_env.h"

namespace qb::gsd {
namespace {

namespace fs = std::filesystem;

// The returned reader owns the map through its capture, so it may outlive the argument. A missing
// name gives nullopt and a name set to nothing gives an empty string; the cases below cover both.
platform::EnvReader env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(GsdKitLocations, OnlyAnAbsoluteOverrideMovesAConfigurationFolder) {
  const fs::path home = "/home/ada";
  // Copilot has two variables in order of rank: with COPILOT_CONFIG_DIR as rel and COPILOT_HOME as
  // /b, the relative value is passed over and /b wins. A tilde is not expanded, so ~/cursor counts
  // as relative. GEMINI_HOME is absolute but has no effect.
  struct Case {
    std::string_view id;
    std::map<std::string, std::string> env;
    fs::path expected;
  } cases[] = {
      {"claude", {{"CLAUDE_CONFIG_DIR", "/srv/cfg/claude"}}, "/srv/cfg/claude"},
      {"claude", {{"CLAUDE_CONFIG_DIR", "cfg"}}, home / ".claude"},
      {"claude", {{"CLAUDE_CONFIG_DIR", ""}}, home / ".claude"},
      {"claude", {}, home / ".claude"},
      {"codex", {{"CODEX_HOME", "/x/codex"}}, "/x/codex"},
      {"cursor", {{"CURSOR_CONFIG_DIR", "~/cursor"}}, home / ".cursor"},
      {"copilot", {{"COPILOT_CONFIG_DIR", "/a"}, {"COPILOT_HOME", "/b"}}, "/a"},
      {"copilot", {{"COPILOT_CONFIG_DIR", "rel"}, {"COPILOT_HOME", "/b"}}, "/b"},
      {"copilot", {{"COPILOT_CONFIG_DIR", "rel"}, {"COPILOT_HOME", "also-rel"}}, home / ".copilot"},
      {"gemini", {{"GEMINI_HOME", "/g"}}, home / ".gemini"},
  };
  for (const Case& c : cases) {
    const RuntimeRow* row = runtime_by_id(c.id);
    ASSERT_NE(row, nullptr) << c.id;
    EXPECT_EQ(runtime_config_dir(*row, home, env_of(c.env)), c.expected) << c.id;
  }
  // Ids match exactly, without folding case or trimming spaces, and an unknown id gives null, so a
  // caller has to check before dereferencing.
  EXPECT_EQ(runtime_by_id("Claude"), nullptr);
  EXPECT_EQ(runtime_by_id("claude "), nullptr);
}

TEST(GsdKitLocations, EachRuntimeHasItsOwnKitPlaces) {
  const fs::path home = "/home/ada";
  const auto none = env_of({});

  RuntimeKitLocation claude = runtime_kit_location(*runtime_by_id("claude"), home, none);
  // The counts pin the size of each list, so adding or removing a kit path means changing the
  // number here as well.
  EXPECT_EQ(claude.owned_files.size(), 15u);
  EXPECT_EQ(claude.top_paths.size(), 10u);
  EXPECT_EQ(claude.owned_files.back(), "settings.json");
  EXPECT_FALSE(claude.gsd_defaults_file);
  EXPECT_FALSE(claude.skills_dir);

  RuntimeKitLocation codex =
      runtime_kit_location(*runtime_by_id("codex"), home, env_of({{"CODEX_HOME", "/c"}}));
  // CODEX_HOME moves the configuration folder and the legacy skills folder, while the current
  // skills folder and the defaults file stay under the home.
  EXPECT_EQ(codex.config_dir, "/c");
  EXPECT_EQ(codex.skills_prefix, "skills/");
  EXPECT_EQ(codex.skills_dir, home / ".agents/skills");
  EXPECT_EQ(codex.legacy_skills_dir, fs::path("/c/skills"));
  EXPECT_EQ(codex.gsd_defaults_file, home / ".gsd/defaults.json");
  EXPECT_EQ(codex.owned_files.size(), 11u);

  EXPECT_EQ(runtime_kit_location(*runtime_by_id("cursor"), home, none).owned_files.size(), 19u);
  EXPECT_EQ(runtime_kit_location(*runtime_by_id("copilot"), home, none).top_paths.size(), 9u);

  // Gemini is a known runtime without a kit, so a row that exists does not by itself mean there is
  // anything to install.
  RuntimeKitLocation gemini = runtime_kit_location(*runtime_by_id("gemini"), home, none);
  EXPECT_FALSE(gemini.gsd_defaults_file);
  EXPECT_TRUE(gemini.owned_files.empty());
  EXPECT_TRUE(gemini.top_paths.empty());
  EXPECT_FALSE(has_kit_runtime(*runtime_by_id("gemini")));
}

TEST(GsdKitLocations, KitPlacesFollowTheDataFolderAndClaudesDetectedFolder) {
  test::KitEnv env;
  // Declared outside the block so that the folder can be looked for after its owner, places, is
  // destroyed.
  fs::path work_path;
  {
    auto places = kit_locations();
    ASSERT_TRUE(places) << places.error().message();
    EXPECT_EQ(places->home, env.home());
    EXPECT_EQ(places->kit_data_dir, env.data() / "gsd");
    EXPECT_EQ(places->backups_dir, env.data() / "gsd-backups");
    EXPECT_EQ(places->archive_cache, env.data() / "gsd/tarballs");
    EXPECT_EQ(places->recovery_note, env.data() / "gsd/recovery.json");
    EXPECT_EQ(places->accepted_licence_file, env.data() / "gsd/accepted-licence.json");
    EXPECT_EQ(places->claude_dir, env.home() / ".claude");
    // Asking for the locations creates the work folder but must leave the data folder unmade.
    EXPECT_FALSE(fs::exists(places->kit_data_dir));

    auto other = kit_locations();
    ASSERT_TRUE(other);
    work_path = places->work.path();
    EXPECT_TRUE(fs::is_directory(work_path));
    EXPECT_NE(work_path, other->work.path());
    EXPECT_TRUE(work_path.filename().string().starts_with("quillbark-gsd-"));
    // The prefix takes 14 characters, which leaves 6 for the part that differs from call to call.
    EXPECT_EQ(work_path.filename().string().size(), 20u);
    // With a nested file inside, the clean-up at the end of the block has to remove the folder
    // recursively.
    test::write_file(work_path / "a/b.txt", "x");
  }
  EXPECT_FALSE(fs::exists(work_path));

  // Install and revert look where detection looks.
  qb::test::ScopedEnv moved("CLAUDE_CONFIG_DIR", (env.root() / "claude-cfg").string());
  auto places = kit_locations();
  ASSERT_TRUE(places);
  EXPECT_EQ(places->claude_dir, env.root() / "claude-cfg");
}

}  // namespace
}  // namespace qb::gsd
