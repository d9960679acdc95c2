/*
 * Feeds literal JSON to the asset list parser and real files in a temporary folder to the reader,
 * then checks the values or the error code, message and field that come back. One shared list
 * serves the parsing test, the link cases and the version views. The file tests reuse a single
 * path and change what lies there step by step, so each removal has to come before the next setup.
 */
#include "art/asset_list/asset_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace qb::art {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, because an ofstream does not make them. Opening truncates an
// existing file, so a test can write the same path again, and binary mode keeps the byte count
// exact for the size limit test.
void put_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The audio entry has no name, status or target_path, yet the list still has to parse, so entries
// of that kind are passed over before those fields are required. The walk entry approves a version
// under its sheet rows, while hero approves one on the asset itself.
constexpr std::string_view kList = R"({
  "schema": "quillbark.assets/1.1",
  "pack": {"folder": "art/packed", "formats": {"phaser": false}},
  "future": 1,
  "assets": [
    {"id": "hero", "kind": "image", "name": "Hero", "status": "generated",
     "target_path": "assets/hero.png", "image": {"width": 64, "height": 96},
     "approved_version": 1, "unknown": {"x": 1},
     "versions": [
       {"n": 1, "file": "v1.png", "state": "ready", "seat": "codex", "row": "down"},
       {"n": 2, "file": "v2.png", "state": "running"}]},
    {"id": "beep", "kind": "audio", "whatever": true},
    {"id": "walk", "kind": "model", "name": "Walk", "status": "needed",
     "target_path": "models/walk.glb", "model": {"format": "glb"},
     "sheet": {"directions": ["down", "up"], "frames": 4, "frame_width": 32,
               "frame_height": 32, "animation": "walk", "frame_rate": 8, "loop": true,
               "rows": {"up": {"approved_version": 3}}},
     "versions": [{"n": 3, "file": "v3.png", "state": "ready", "row": "up"},
                  {"n": 4, "file": "v4.png", "state": "failed", "row": "down"}]}
  ]
})";

TEST(AssetList, ReadsTheFieldsItKnowsAndKeepsTheRestAsExtra) {
  auto list = parse_asset_list_text(kList);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->schema, "quillbark.assets/1.1");
  ASSERT_EQ(list->assets.size(), 2u);  // the sound cue is not an art entry
  const Asset& hero = list->assets[0];
  EXPECT_EQ(hero.id, "hero");
  EXPECT_EQ(hero.target_path, "assets/hero.png");
  EXPECT_EQ(hero.width, 64u);
  EXPECT_EQ(hero.height, 96u);
  EXPECT_EQ(hero.approved_version, 1u);
  ASSERT_EQ(hero.versions.size(), 2u);
  EXPECT_EQ(hero.versions[0].state, VersionState::Ready);
  EXPECT_EQ(row_key(hero.versions[0]), "down");
  EXPECT_EQ(hero.versions[1].state, VersionState::Running);
  // A key the parser does not know stays in extra, while image is taken out once its width and
  // height have been read into their own fields.
  EXPECT_TRUE(hero.extra.contains("unknown"));
  EXPECT_FALSE(hero.extra.contains("image"));
  EXPECT_FALSE(asset_shape(hero));

  const Asset& walk = list->assets[1];
  EXPECT_EQ(walk.kind, AssetKind::Model);
  EXPECT_EQ(walk.model_format, "glb");
  EXPECT_EQ(asset_shape(walk), Shape::Sheet);
  // One part per direction, in the order of the directions array, with frames giving the columns:
  // down comes first with 4 columns.
  auto parts = asset_parts(walk);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "down");
  EXPECT_EQ(parts[0].columns, 4u);
  EXPECT_FALSE(asset_has_rows(walk));
  // Each direction is judged by its own versions. For down there is version 4, which failed, so
  // the row is Failed. For up, version 3 is ready and the sheet rows approve number 3, so the row
  // is Approved.
  auto jobs = asset_job_rows(walk);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].status, JobStatus::Failed);
  EXPECT_EQ(jobs[1].status, JobStatus::Approved);
  EXPECT_EQ(jobs[1].approved_version, 3u);

  // The flag changes the default folder and nothing that the list sets itself: with true,
  // art/packed still wins over public/assets/packed. Phaser output is on unless the list turns it
  // off.
  auto pack = read_pack_settings(list->extra, true);
  EXPECT_EQ(pack.folder, "art/packed");
  EXPECT_FALSE(pack.formats.phaser);
  auto defaults = read_pack_settings({}, false);
  EXPECT_EQ(defaults.folder, "assets/packed");
  EXPECT_TRUE(defaults.formats.phaser);
  EXPECT_EQ(read_pack_settings({}, true).folder, "public/assets/packed");
}

TEST(AssetList, BrokenTextIsUnreadableWithItsReason) {
  struct Case {
    std::string text;
    // Tells where the parser gave up. A version numbered 0 is reported against its asset as
    // assets[0], while a repeated id points at the second entry as assets[1].id.
    std::optional<std::string> field;
  } cases[] = {
      {"{", "syntax"},
      {"[]", "assets.json"},
      {R"({"assets": []})", "schema"},
      {R"({"schema": "quillbark.assets/2"})", "schema"},
      {R"({"schema": "quillbark.assets/1."})", "schema"},
      {R"({"schema": "quillbark.assets/1", "assets": {}})", "assets"},
      {R"({"schema": "quillbark.assets/1", "assets": [{"id": "a", "kind": "image",
          "status": "needed", "target_path": "a.png", "versions": [{"n": 0, "file": "x",
          "state": "ready"}]}]})",
       "assets[0]"},
      {R"({"schema": "quillbark.assets/1", "assets": [
          {"id": "a", "kind": "image", "status": "needed", "target_path": "a.png"},
          {"id": "a", "kind": "image", "status": "needed", "target_path": "b.png"}]})",
       "assets[1].id"},
  };
  // Code and message are the same for each broken text, so the field is what tells the causes
  // apart.
  for (const Case& c : cases) {
    auto list = parse_asset_list_text(c.text);
    ASSERT_FALSE(list) << c.text;
    EXPECT_EQ(list.error().code, "list_unreadable");
    EXPECT_EQ(list.error().message, kListUnreadableSentence);
    EXPECT_EQ(list.error().field, c.field) << c.text;
  }
  // The major number has to be 1, and a minor part may be absent or have several digits. A dot
  // without digits after it was refused above.
  EXPECT_TRUE(parse_asset_list_text(R"({"schema": "quillbark.assets/1.12"})"));
  // A missing assets key gives an empty list, unlike an assets value of the wrong type, which is
  // an error.
  EXPECT_TRUE(parse_asset_list_text(R"({"schema": "quillbark.assets/1"})")->assets.empty());
}

TEST(AssetList, TheFileIsReadWithItsCapAndNeverThroughALink) {
  test::TempDir dir;
  // No folder, then no file: the empty list.
  EXPECT_TRUE(read_asset_list(dir.path())->assets.empty());
  fs::create_directories(dir / "docs/assets");
  EXPECT_TRUE(read_asset_list(dir.path())->assets.empty());

  const std::string head = R"({"schema": "quillbark.assets/1", "pad": ")";
  // The 2 stands for the closing quote and brace added at the end, so the finished text is exactly
  // kAssetListCap bytes and still valid JSON.
  std::string exact = head + std::string(kAssetListCap - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kAssetListCap);
  put_file(dir / "docs/assets/assets.json", exact);
  EXPECT_TRUE(read_asset_list(dir.path()));
  // A trailing space is legal JSON, so the text would still parse. The one extra byte is the sole
  // reason for the refusal.
  put_file(dir / "docs/assets/assets.json", exact + " ");
  EXPECT_EQ(read_asset_list(dir.path()).error().field, "size");

  fs::remove(dir / "docs/assets/assets.json");
  fs::create_directory(dir / "docs/assets/assets.json");
  // A folder at the file's path is an error and not an empty list, which is kept for a path where
  // nothing exists.
  auto folder = read_asset_list(dir.path());
  EXPECT_EQ(folder.error().code, "list_unreadable");
  EXPECT_FALSE(folder.error().field);

  fs::remove(dir / "docs/assets/assets.json");
  put_file(dir / "elsewhere.json", kList);
  // The link leads to a valid list, so the error comes from the link itself and not from the
  // content behind it.
  fs::create_symlink(dir / "elsewhere.json", dir / "docs/assets/assets.json");
  EXPECT_EQ(read_asset_list(dir.path()).error().code, "link");

  fs::remove(dir / "docs/assets/assets.json");
  // No process writes to this FIFO, so a plain blocking open for reading would hang the test. The
  // reader has to return with an error instead.
  ASSERT_EQ(::mkfifo((dir / "docs/assets/assets.json").c_str(), 0600), 0);
  EXPECT_EQ(read_asset_list(dir.path()).error().code, "list_unreadable");

  fs::remove(dir / "docs/assets/assets.json");
  // fs::remove deletes a folder only when it is empty, so the FIFO inside had to go first.
  fs::remove(dir / "docs/assets");
  put_file(dir / "real/assets.json", kList);
  // Here the file itself is regular and its parent folder is the link, which must be refused with
  // the same code.
  fs::create_directory_symlink(dir / "real", dir / "docs/assets");
  EXPECT_EQ(read_asset_list(dir.path()).error().code, "link");
}

TEST(AssetList, SlugsAndTheUnknownIdSentence) {
  EXPECT_TRUE(is_slug("a-"));
  EXPECT_TRUE(is_slug("9lives"));
  EXPECT_TRUE(is_slug(std::string(64, 'a')));
  EXPECT_FALSE(is_slug(std::string(65, 'a')));
  EXPECT_FALSE(is_slug(""));
  EXPECT_FALSE(is_slug("-a"));
  EXPECT_FALSE(is_slug("Hero"));
  EXPECT_FALSE(is_slug("a_b"));
  // The control bytes 0x01 and 0x7f are dropped from the id before it enters the sentence. An id
  // of 70 characters is cut to 64, the longest length is_slug accepts.
  const ListError e = unknown_id_error("he\x01ro\x7f");
  EXPECT_EQ(e.code, "unknown_id");
  EXPECT_EQ(e.message, "assets.json has no asset with the id hero, so nothing was changed.");
  EXPECT_EQ(unknown_id_error(std::string(70, 'b')).message,
            "assets.json has no asset with the id " + std::string(64, 'b') +
                ", so nothing was changed.");
}

TEST(AssetList, VersionViewsTellWhichFilesArePresent) {
  test::TempDir dir;
  auto list = parse_asset_list_text(kList);
  ASSERT_TRUE(list);
  put_file(dir / ".quillbark/art/hero/v1.png", "png");
  fs::create_directories(dir / ".quillbark/art/hero/v2.png");
  auto views = art_version_views(dir.path(), list->assets[0]);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].n, 1u);
  // Ready follows the state stored in the list and exists follows the disk, so the two are checked
  // separately.
  EXPECT_TRUE(views[0].ready);
  EXPECT_EQ(views[0].file_rel, ".quillbark/art/hero/v1.png");
  EXPECT_TRUE(views[0].exists);
  EXPECT_FALSE(views[1].ready);
  EXPECT_FALSE(views[1].exists);  // a folder is no version file
  fs::remove(dir / ".quillbark/art/hero/v1.png");
  put_file(dir / "v1.png", "png");
  // The link points at a regular file, yet the version counts as absent, so the check must look at
  // the link itself rather than follow it.
  fs::create_symlink(dir / "v1.png", dir / ".quillbark/art/hero/v1.png");
  EXPECT_FALSE(art_version_views(dir.path(), list->assets[0])[0].exists);
}

}  // namespace
}  // namespace qb::art
