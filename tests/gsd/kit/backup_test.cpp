/*
 * Takes kit backups through their whole life in temporary folders: an install is written to disk,
 * listed, captured and sealed into a backup folder, then loaded, damaged, restored or listed
 * again. backup_of runs inventory, capture and make_backup in that order, since each step needs
 * the result of the one before. A restore works with two folders, the backup it reads and a second
 * one where the state it finds is saved first, and the tests go on to inspect that saved state or
 * restore it in turn.
 */
#include "gsd/kit/backup.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cerrno>
#include <map>
#include <string>

#include "gsd/kit/backup_list.h"
#include "gsd/kit/file_hash.h"
#include "gsd/kit/inventory.h"
#include "gsd/kit/restore.h"
#include "kit_env.h"
#include "support/temp_dir.h"

namespace qb::gsd {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// SHA-256 of zero bytes in lower-case hex, the root hash expected of a record in which nothing has
// been filled in.
constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A claude configuration folder holding a kit install: its files and the
// manifest that lists them.
void write_claude_install(const fs::path& config, const std::map<std::string, std::string>& files) {
  // The JSON is joined by hand without escaping, so the relative paths passed in must not contain
  // quotes or backslashes. The version is fixed, and the backup id checked further down begins
  // with it.
  std::string manifest = "{\"version\":\"1.19.0\",\"files\":{";
  bool first = true;
  for (const auto& [rel, content] : files) {
    write_file(config / rel, content);
    // The hash is read back from disk, so the file has to be written before this line. The comma
    // goes in front of each entry but the first, which keeps the object valid for one file or for
    // none.
    manifest += (first ? "\"" : ",\"") + rel + "\":\"" + *hash_file_hex(config / rel) + "\"";
    first = false;
  }
  // The manifest does not list itself, yet a capture picks it up as well: two files passed in give
  // a backup of three.
  write_file(config / "gsd-file-manifest.json", manifest + "}}");
}

// Inventories, captures and seals the install at location, and returns the record. The runtime is
// passed apart from the location, so that a test can label a claude folder as another runtime's
// backup. The checks inside are EXPECT because ASSERT cannot be used in a function that returns a
// value.
BackupRecord backup_of(const RuntimeKitLocation& location, const fs::path& backups,
                       std::string runtime = "claude") {
  auto inventory = take_install_inventory(location, true);
  EXPECT_TRUE(inventory);
  auto capture = capture_files(location, inventory->entries);
  EXPECT_TRUE(capture);
  auto made = make_backup({.backups = backups,
                           .runtime = std::move(runtime),
                           .kind = "backup",
                           .version = inventory->version,
                           .capture = std::move(*capture),
                           .created = std::chrono::system_clock::now()});
  EXPECT_TRUE(made) << made.error().message();
  return *made;
}

TEST(KitBackupRecord, RootHashCoversOnlyWhatTheRestoreTrusts) {
  BackupRecord empty;
  // Fields left at their defaults add no bytes to the hash, so it equals the hash of empty input.
  EXPECT_EQ(backup_root_hash(empty), kEmptySha256);
  BackupRecord record;
  record.files = {{"hooks/x.js", std::string(64, 'a')}};
  const std::string hash = backup_root_hash(record);
  // The id and the creation time lie outside the hash: both change here and it stays the same. The
  // changes in the loop below, to a file hash, the absent list, the folder list and the runtime,
  // must each alter it.
  record.id = "other";
  record.created_at = "2030-01-01T00:00:00.000Z";
  EXPECT_EQ(backup_root_hash(record), hash);
  // The unary plus turns each captureless lambda into a plain function pointer. Without it the
  // four lambdas have four different types, and the loop's braced list would not compile.
  for (auto change : {+[](BackupRecord& r) { r.files["hooks/x.js"] = std::string(64, 'b'); },
                      +[](BackupRecord& r) { r.absent.push_back("a"); },
                      +[](BackupRecord& r) { r.dirs.push_back("config/a"); },
                      +[](BackupRecord& r) { r.runtime = "codex"; }}) {
    // Each change starts from a fresh copy, so that an earlier one cannot be the reason the hash
    // differs.
    BackupRecord changed = record;
    change(changed);
    EXPECT_NE(backup_root_hash(changed), hash);
  }
}

TEST(KitBackupRecord, MakesASealedBackupThatLoadsBack) {
  qb::test::TempDir dir;
  const fs::path config = dir / "claude";
  write_claude_install(config, {{"k", "kit file\n"}, {"gsd-core/VERSION", "1.19.0\n"}});
  const RuntimeKitLocation location = claude_kit_location(config);
  const BackupRecord made = backup_of(location, dir / "backups");
  // The id is the version, a compact UTC time down to the millisecond and eight hex digits, for
  // example 1.19.0-20300101T000000000Z-0a1b2c3d.
  EXPECT_TRUE(RE2::FullMatch(made.id, R"(1\.19\.0-\d{8}T\d{9}Z-[0-9a-f]{8})")) << made.id;
  EXPECT_TRUE(RE2::FullMatch(made.created_at, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"));
  EXPECT_EQ(made.files.size(), 3u);  // k, gsd-core/VERSION and the manifest
  const fs::path folder = dir / "backups" / made.id;
  auto loaded = load_backup(folder);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, made);
  // The backup lies straight under the backups folder, so its path does not tell whose it is. The
  // same id must still be found for claude and not for codex.
  EXPECT_EQ(find_backup_folder(dir / "backups", "codex", made.id), std::nullopt);
  EXPECT_EQ(find_backup_folder(dir / "backups", "claude", made.id), folder);
}

// Each case damages one thing in a good backup and expects the message for exactly that damage.
// The changed byte keeps the length of the copy, so comparing sizes would not notice it.
TEST(KitBackupRecord, LoadingChecksEveryCopyAndTheSeal) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> damage;
    std::string error;
  } cases[] = {
      {"changed byte", [](const fs::path& f) { write_file(f / "files/k", "kit filE\n"); },
       "backup file 'k' does not match its recorded hash"},
      {"missing copy", [](const fs::path& f) { fs::remove(f / "files/k"); },
       "backup is incomplete: a recorded file is missing"},
      {"edited absent entry",
       [](const fs::path& f) {
         std::string text = read_file(f / "backup.json");
         // The 16 characters replaced are exactly "kind": "backup" with its quotes and space. They
         // are put back with an absent entry after them, so the record still parses and its copies
         // still match their hashes; what gives the edit away is the root hash.
         text.replace(text.find("\"kind\": \"backup\""), 16,
                      "\"kind\": \"backup\",\n  \"absent\": [\"gone\"]");
         write_file(f / "backup.json", text);
       },
       "backup record does not match its recorded root hash"},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps one kind of damage from hiding the next.
    qb::test::TempDir dir;
    write_claude_install(dir / "claude", {{"k", "kit file\n"}});
    const BackupRecord made = backup_of(claude_kit_location(dir / "claude"), dir / "backups");
    const fs::path folder = dir / "backups" / made.id;
    c.damage(folder);
    auto loaded = load_backup(folder);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().text(), c.error) << c.name;
  }
  qb::test::TempDir dir;
  write_claude_install(dir / "claude", {{"k", "kit file\n"}});
  const BackupRecord made = backup_of(claude_kit_location(dir / "claude"), dir / "backups");
  // Nothing inside the backup changes here. The record still carries the old id, and that no
  // longer agrees with the folder's name.
  fs::rename(dir / "backups" / made.id, dir / "backups" / "renamed");
  EXPECT_EQ(load_backup(dir / "backups" / "renamed").error().text(),
            "refused unsafe backup path 'backup id does not match its folder'");
}

TEST(KitBackupRestore, PutsFilesBackAndDeletesWhatDidNotExist) {
  qb::test::TempDir dir;
  const fs::path config = dir / "claude";
  write_claude_install(config, {{"k", "kit file\n"}, {"hooks/package.json", "{}\n"}});
  const RuntimeKitLocation location = claude_kit_location(config);
  BackupCapture capture = *capture_files(location, take_install_inventory(location, true)->entries);
  // This file does not exist when the backup is made. Listing it as absent is what tells the
  // restore to delete it if it has appeared since. backup_of leaves no room to add to the capture,
  // so make_backup is called directly.
  capture.absent.push_back(".gsd-profile");
  auto made = make_backup({.backups = dir / "backups",
                           .runtime = "claude",
                           .kind = "backup",
                           .version = "1.19.0",
                           .capture = std::move(capture),
                           .created = std::chrono::system_clock::now()});
  ASSERT_TRUE(made);

  // Three ways to drift from the backup: one file changed, one removed and one added. The restore
  // has to undo them all.
  write_file(config / "k", "changed\n");
  fs::remove(config / "hooks/package.json");
  write_file(config / ".gsd-profile", "runtime=claude\n");
  auto restored =
      restore_backup(location, *made, dir / "backups" / made->id, dir / "pre", overwrite_copy());
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(read_file(config / "k"), "kit file\n");
  EXPECT_EQ(read_file(config / "hooks/package.json"), "{}\n");
  EXPECT_FALSE(fs::exists(config / ".gsd-profile"));
  // What was there before the restore is saved first.
  auto saved = list_backups_in(dir / "pre");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  // Ties the hash in the saved record to the copy kept under the files folder of that same backup.
  EXPECT_EQ(saved->front().files.at("k"),
            *hash_file_hex(dir / "pre" / saved->front().id / "files/k"));
}

TEST(KitBackupRestore, SharedDefaultsGoBackOnlyWhenUnchangedSinceTheInstall) {
  qb::test::TempDir dir;
  // The environment reader answers nothing for any name, so the location follows from the
  // temporary folder and not from the variables of the machine running the test.
  const RuntimeKitLocation location =
      runtime_kit_location(*runtime_by_id("codex"), dir.path(),
                           [](std::string_view) { return std::optional<std::string>(); });
  ASSERT_TRUE(location.gsd_defaults_file);
  const fs::path defaults = *location.gsd_defaults_file;
  write_file(defaults, "before\n");
  BackupCapture capture;
  // Shared files are recorded under a key with a prefix instead of a path inside the runtime's
  // folder. The restore's report drops the prefix and says just defaults.json.
  capture.files.emplace_back("@gsd-defaults/defaults.json", defaults);
  auto made = make_backup({.backups = dir / "backups",
                           .runtime = "codex",
                           .kind = "pre-install",
                           .version = "none",
                           .capture = std::move(capture),
                           .created = std::chrono::system_clock::now()});
  ASSERT_TRUE(made);
  const fs::path folder = dir / "backups" / made->id;
  write_file(defaults, "after the install\n");

  // No note of what the install left: another runtime may own the file now.
  auto kept = restore_backup(location, *made, folder, dir / "pre", overwrite_copy());
  // Keeping the shared file is not a failure: the restore succeeds, leaves the file as it is and
  // names it in kept_shared.
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->kept_shared, std::vector<std::string>{"defaults.json"});
  EXPECT_EQ(read_file(defaults), "after the install\n");

  // The note maps the shared key to the hash of what the file holds now, "after the install". As
  // the two agree, nobody has changed the file since, and the second restore may put "before"
  // back.
  write_file(folder / "shared-after.json",
             R"({"@gsd-defaults/defaults.json":")" + *hash_file_hex(defaults) + R"("})");
  auto restored = restore_backup(location, *made, folder, dir / "pre", overwrite_copy());
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_TRUE(restored->kept_shared.empty());
  EXPECT_EQ(read_file(defaults), "before\n");
}

TEST(KitBackupRestore, RefusesAnotherRuntimesBackup) {
  qb::test::TempDir dir;
  write_claude_install(dir / "claude", {{"k", "kit file\n"}});
  // The files come from a claude folder and would fit; the recorded runtime is the one thing that
  // differs.
  const BackupRecord made =
      backup_of(claude_kit_location(dir / "claude"), dir / "backups", "codex");
  auto restored = restore_backup(claude_kit_location(dir / "claude"), made,
                                 dir / "backups" / made.id, dir / "pre", overwrite_copy());
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().text(),
            "this backup was made for codex, so it cannot be restored onto claude");
  // The refusal comes before the current state is saved, so not even the folder for it is created.
  EXPECT_FALSE(fs::exists(dir / "pre"));
}

TEST(KitBackupRestore, AFailureAfterRemovalsNamesTheSavedState) {
  qb::test::TempDir dir;
  const fs::path config = dir / "claude";
  write_claude_install(config, {{"k", "kit file\n"}});
  const RuntimeKitLocation location = claude_kit_location(config);
  const BackupRecord made = backup_of(location, dir / "backups");
  // Fails each copy with the errno for a full disk, whose system text appears in the message
  // expected below. Saving the state beforehand still succeeds, so that step does not go through
  // this function.
  CopyFunction failing = [](const fs::path&, const fs::path&) -> std::expected<std::string, int> {
    return std::unexpected(ENOSPC);
  };
  auto restored = restore_backup(location, made, dir / "backups" / made.id, dir / "pre", failing);
  ASSERT_FALSE(restored);
  auto saved = list_backups_in(dir / "pre");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  // The message names the manifest, which sorts ahead of 'k', and the id of the saved backup, so
  // that the reader knows what to restore from.
  EXPECT_EQ(restored.error().text(),
            "restore failed after changes began (cannot restore 'gsd-file-manifest.json': No "
            "space left on device); the state before the revert is saved as backup '" +
                saved->front().id + "'");
  // The saved state restores what was there.
  auto back = restore_backup(location, saved->front(), dir / "pre" / saved->front().id,
                             dir / "pre2", overwrite_copy());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(read_file(config / "k"), "kit file\n");
}

TEST(KitBackupList, ListsARuntimesBackupsNewestFirst) {
  qb::test::TempDir dir;
  const fs::path backups = dir / "gsd-backups";
  // Records as an earlier release wrote them, without a "runtime" key.
  auto place = [&](const fs::path& folder, std::string id, std::string created) {
    BackupRecord record;
    record.id = id;
    record.version = "1.18.0";
    record.created_at = created;
    // The hash is taken with the runtime at its default, which the record text writes as claude.
    // Cutting the key out afterwards leaves the hash valid only if a record without the key is
    // read as claude.
    record.root_hash = backup_root_hash(record);
    std::string text = backup_record_text(record);
    const std::string runtime = ",\n  \"runtime\": \"claude\"";
    // Should the text be laid out differently, find returns npos and erase throws, so the test
    // stops instead of passing with the key still there.
    text.erase(text.find(runtime), runtime.size());
    write_file(folder / id / "backup.json", text);
  };
  // Claude's backups may lie in its own folder or straight under the root, and both places are
  // merged. b and a have the same time, which fixes the order of a tie: c is newest, then b, then
  // a.
  place(backups / "claude", "b", "2026-01-02T00:00:00.000Z");
  place(backups, "a", "2026-01-02T00:00:00.000Z");
  place(backups, "c", "2026-01-03T00:00:00.000Z");
  // The newest record of all, but it sits in codex's folder without a runtime key. It must show up
  // neither for codex nor for claude.
  place(backups / "codex", "no-runtime", "2026-01-04T00:00:00.000Z");
  // A copy of b's record in a folder with another name. It is left out, and the rest of the list
  // still comes back.
  write_file(backups / "claude" / "mismatch" / "backup.json",
             read_file(backups / "claude" / "b" / "backup.json"));
  auto claude = list_runtime_backups(backups, "claude");
  ASSERT_TRUE(claude);
  std::vector<std::string> ids;
  for (const auto& r : *claude) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_TRUE(list_runtime_backups(backups, "codex")->empty());
  // A backups folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(list_runtime_backups(dir / "nowhere", "claude")->empty());
}

}  // namespace
}  // namespace qb::gsd
