/*
 * Checks validate_kit_install, which compares an installed kit with its VERSION file and with the
 * files its manifest lists. The last argument chooses the depth: false checks the version and that
 * listed files exist as regular files, true also compares their hashes. The tests build an install
 * in a temporary home, damage one thing at a time and expect the exact message for it.
 */
#include "gsd/kit/validate.h"

#include <gtest/gtest.h>

#include "kit_env.h"
#include "util/text.h"

namespace qb::gsd {
namespace {

namespace fs = std::filesystem;

class GsdKitValidation : public ::testing::Test {
 protected:
  // The location is worked out anew on each call from the temporary home and the process
  // environment. It has to name the same folder as config(), because the tests write through one
  // and validate through the other.
  RuntimeKitLocation claude() const {
    return runtime_kit_location(*runtime_by_id("claude"), env.home(),
                                platform::process_env_reader());
  }
  fs::path config() const { return env.home() / ".claude"; }
  void write_manifest(std::string_view text) {
    test::write_file(config() / "gsd-file-manifest.json", text);
  }

  test::KitEnv env;
};

TEST_F(GsdKitValidation, TheFixtureKitPassesUntilAListedFileChanges) {
  QB_REQUIRE_ANY_NODE(node);
  auto installed = test::install_fixture(node, config());
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_TRUE(validate_kit_install(claude(), "1.19.0", true));

  // The version is compared in the quick check too, and the message quotes it without the file's
  // line end.
  auto other = validate_kit_install(claude(), "1.20.0", false);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "installed VERSION is '1.19.0', expected '1.20.0'");

  // A file the user changed passes the quick check only.
  test::write_file(config() / "skills/gsd-plan-phase/SKILL.md", "mine\n");
  EXPECT_TRUE(validate_kit_install(claude(), "1.19.0", false));
  auto changed = validate_kit_install(claude(), "1.19.0", true);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "installed file 'skills/gsd-plan-phase/SKILL.md' does not match its manifest hash");

  // The skill file is still changed at this point, so the quick check is used to reach the missing
  // file without a hash error.
  fs::remove(config() / "gsd-core/bin/lib/config-loader.cjs");
  auto missing = validate_kit_install(claude(), "1.19.0", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "installed file 'gsd-core/bin/lib/config-loader.cjs' is missing");

  // A folder at a listed path exists, so it gets a different message from a missing file.
  fs::create_directory(config() / "gsd-core/bin/lib/config-loader.cjs");
  EXPECT_EQ(validate_kit_install(claude(), "1.19.0", false).error().message(),
            "installed 'gsd-core/bin/lib/config-loader.cjs' is not a regular file");
}

TEST_F(GsdKitValidation, ABrokenVersionOrManifestGivesItsOwnSentence) {
  test::write_file(config() / "a.txt", "a");
  // The SHA-256 of the single byte "a", which is the content of a.txt without a line end.
  const std::string hash_of_a = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";
  // An absent optional means that the file is not written. A manifest version that is not text is
  // not compared: 1 goes on to the empty files object and 7 to the hash check. The last case fails
  // because hashes are compared with regard to case, although the digits are the same.
  const struct {
    std::optional<std::string> version;
    std::optional<std::string> manifest;
    std::string expected;  // empty: passes
  } cases[] = {
      {std::nullopt, "{}", "the install has no gsd-core/VERSION"},
      {std::string(65, '1'), "{}", "'gsd-core/VERSION' is too large"},
      {"1.19.0\n", std::nullopt, "the install wrote no gsd-file-manifest.json"},
      {"1.19.0\n", "{", "gsd-file-manifest.json is not valid JSON: "},
      {"1.19.0\n", R"({"version":"1.18.0","files":{}})",
       "the manifest names version '1.18.0', expected '1.19.0'"},
      {"1.19.0\n", R"({"files":[]})", "gsd-file-manifest.json has no files object"},
      {"1.19.0\n", R"({"version":1,"files":{}})", "gsd-file-manifest.json lists no files"},
      {"1.19.0\n", R"({"files":{"a.txt":null}})", "manifest entry 'a.txt' has no hash"},
      {"1.19.0\n", R"({"files":{"../outside":"00"}})",
       "refused path '../outside': relative traversal component"},
      {"1.19.0\n", R"({"files":{"/etc/passwd":"00"}})",
       "refused path '/etc/passwd': absolute, rooted, UNC or device-namespace path"},
      {"1.19.0\n", R"({"files":{"a.txt":")" + hash_of_a + R"("}})", ""},
      {"1.19.0\n", R"({"version":7,"files":{"a.txt":")" + ascii_upper(hash_of_a) + R"("}})",
       "installed file 'a.txt' does not match its manifest hash"},
  };
  for (const auto& c : cases) {
    // Files of the previous case would hide an absent one, so both are removed first. The file
    // a.txt stays, since the hash cases need it.
    fs::remove_all(config() / "gsd-core");
    fs::remove(config() / "gsd-file-manifest.json");
    if (c.version) test::write_file(config() / "gsd-core/VERSION", *c.version);
    if (c.manifest) write_manifest(*c.manifest);
    auto result = validate_kit_install(claude(), "1.19.0", true);
    if (c.expected.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.manifest.value_or("no manifest");
      // Only the start is compared, because the JSON case ends in a colon and the parser's own
      // detail follows.
      EXPECT_TRUE(result.error().message().starts_with(c.expected)) << result.error().message();
    }
  }
}

TEST_F(GsdKitValidation, CodexSkillsAreCheckedInTheSeparateSkillsFolder) {
  // Must be set before the location is computed below, because that reads the process environment.
  qb::test::ScopedEnv codex_home("CODEX_HOME", (env.root() / "codex").string());
  RuntimeKitLocation codex =
      runtime_kit_location(*runtime_by_id("codex"), env.home(), platform::process_env_reader());
  test::write_file(codex.config_dir / "gsd-core/VERSION", "1.19.0");
  test::write_file(codex.config_dir / "gsd-file-manifest.json",
                   R"({"files":{"skills/gsd-plan/SKILL.md":"00"}})");
  // The message names the path as the manifest writes it, not the folder that was searched.
  EXPECT_EQ(validate_kit_install(codex, "1.19.0", false).error().message(),
            "installed file 'skills/gsd-plan/SKILL.md' is missing");
  // A manifest path under skills/ is looked up in .agents/skills of the home, not in the config
  // folder. The content need not match the hash "00", as this is the quick check.
  test::write_file(env.home() / ".agents/skills/gsd-plan/SKILL.md", "x");
  EXPECT_TRUE(validate_kit_install(codex, "1.19.0", false));
}

}  // namespace
}  // namespace qb::gsd
