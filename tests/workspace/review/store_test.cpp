/*
 * Runs the review store against real folders: what a read reports for missing, damaged, linked or
 * clashing files, and what a save creates, refuses, sweeps up or leaves alone. Each test works in
 * its own temporary folder. A first save passes nullopt, while a save over a file that was read
 * passes the fingerprint of that read, which lets the store notice a change in between. The hook
 * that runs before a write is shared by the whole process, so a test that sets it must clear it
 * again.
 */
#include "workspace/review/store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"
#include "workspace/review/store_testing.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, so a test that cares about the difference has to ask
// fs::exists.
std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the parent folders first and replaces what the file held. The stream is a temporary,
// closed at the end of the statement, so the bytes can be read back at once.
void write_whole(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The notes get the ids 1 to `notes`, and all of them have a position, so they fit the /1 format.
// The tag stays empty: a save fills it in, but a test that serializes the item itself and wants it
// readable must set it.
ReviewItem art_item(std::string id, std::size_t notes = 1) {
  ReviewItem item{"", id, ReviewTool::Art, {"art-asset", id, "art/" + id + ".png"}, {}, {}};
  for (std::size_t i = 1; i <= notes; ++i) {
    item.notes.push_back(
        *make_note(ReviewTool::Art, {"round:1", 0.5, 0.25, {}, "note"}, std::to_string(i), "n"));
  }
  return item;
}

// Moves both the access and the modification time back, 59 minutes being 3540 seconds. A link
// would be aged itself, not its target. A failed ASSERT leaves only this helper; the calling test
// goes on.
void set_age_minutes(const fs::path& p, int minutes) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= minutes * 60;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Clears the hook on every way out of a test, a failed ASSERT included. Left in place, it would
// run in the saves of later tests with references to locals that are gone.
struct StoreHookReset {
  ~StoreHookReset() { detail::set_before_review_write({}); }
};

TEST(WorkspaceStore, FirstSaveMakesTheFoldersAndMarkerAndReadsBack) {
  test::TempDir dir;
  EXPECT_EQ(read_review_item(dir.path(), ReviewTool::Art, "hero").kind, ReadKind::Absent);
  auto saved = save_review_item(dir.path(), ReviewTool::Art, art_item("hero"), std::nullopt);
  ASSERT_EQ(saved.state, SaveState::Saved) << saved.refusal.sentence;
  EXPECT_EQ(read_whole(dir / ".quillbark/workspace/.gitattributes"), "* text eol=lf\n");
  const std::string bytes = read_whole(dir / ".quillbark/workspace/items/art/hero.json");
  // Compared with the item the save hands back, not with the one passed in, whose format tag was
  // still empty.
  EXPECT_EQ(bytes, serialize_review_item(*saved.item));

  auto read = read_review_item(dir.path(), ReviewTool::Art, "hero");
  ASSERT_EQ(read.kind, ReadKind::Item);
  // The fingerprint covers the raw bytes of the file, so even a change of white space counts as a
  // change.
  EXPECT_EQ(read.fingerprint, file_fingerprint(bytes));
  EXPECT_EQ(*read.item, *saved.item);

  // A marker already there is the user's: left as it is on a later first save.
  write_whole(dir / ".quillbark/workspace/.gitattributes", "mine\n");
  ASSERT_EQ(save_review_item(dir.path(), ReviewTool::Art, art_item("other"), std::nullopt).state,
            SaveState::Saved);
  EXPECT_EQ(read_whole(dir / ".quillbark/workspace/.gitattributes"), "mine\n");
}

TEST(WorkspaceStore, RefusalsOfTheRead) {
  test::TempDir dir;
  const fs::path items = dir / ".quillbark/workspace/items/art";
  fs::create_directories(items);
  EXPECT_EQ(read_review_item(dir.path(), ReviewTool::Art, "hero").kind, ReadKind::Absent);
  // No such file exists, yet the answer is not Absent: the name alone is refused.
  EXPECT_EQ(read_review_item(dir.path(), ReviewTool::Art, "con").refusal, invalid_id_refusal());

  // Something other than a file under the item's name counts as unreadable, not as absent.
  fs::create_directories(items / "folder.json");
  auto folder = read_review_item(dir.path(), ReviewTool::Art, "folder");
  EXPECT_EQ(folder.kind, ReadKind::Unreadable);
  EXPECT_EQ(folder.refusal, unreadable_refusal());

  write_whole(dir / "elsewhere.json", serialize_review_item(art_item("linked")));
  // A link is reported as Failed with a refusal of its own, apart from the Unreadable of a bad
  // file.
  fs::create_symlink(dir / "elsewhere.json", items / "linked.json");
  auto linked = read_review_item(dir.path(), ReviewTool::Art, "linked");
  EXPECT_EQ(linked.kind, ReadKind::Failed);
  EXPECT_EQ(linked.refusal, link_refusal());

  // Exactly the cap is read and judged by the format; one byte more is not read.
  ReviewItem padded = art_item("big");
  // This text goes to disk without a save, so nothing else would fill in the tag.
  padded.schema = std::string(kReviewSchemaV1);
  std::string text = serialize_review_item(padded);
  // The spaces go in before the last two bytes, inside the document. With n bytes of text, cap - n
  // spaces bring it to exactly the cap.
  text.insert(text.size() - 2, std::string(kReviewFileCap - text.size(), ' '));
  ASSERT_EQ(text.size(), kReviewFileCap);
  write_whole(items / "big.json", text);
  EXPECT_EQ(read_review_item(dir.path(), ReviewTool::Art, "big").kind, ReadKind::Item);
  write_whole(items / "big.json", text + " ");
  auto big = read_review_item(dir.path(), ReviewTool::Art, "big");
  EXPECT_EQ(big.kind, ReadKind::Unreadable);
  EXPECT_EQ(big.refusal, too_large_refusal());
}

TEST(WorkspaceStore, ANameThatClashesByCaseIsNeitherReadNorSaved) {
  test::TempDir dir;
  ASSERT_EQ(save_review_item(dir.path(), ReviewTool::Art, art_item("item"), std::nullopt).state,
            SaveState::Saved);
  const fs::path items = dir / ".quillbark/workspace/items/art";
  const std::string before = read_whole(items / "item.json");
  // Needs a file system that keeps both spellings apart; elsewhere this would overwrite item.json.
  // The clash is refused even though the exact name asked for exists.
  write_whole(items / "Item.json", "{}");
  auto read = read_review_item(dir.path(), ReviewTool::Art, "item");
  EXPECT_EQ(read.kind, ReadKind::Unreadable);
  EXPECT_EQ(read.refusal, case_clash_refusal());
  // Two notes instead of one, so a save that did write would change the bytes compared below.
  auto saved = save_review_item(dir.path(), ReviewTool::Art, art_item("item", 2), std::nullopt);
  EXPECT_EQ(saved.state, SaveState::Refused);
  EXPECT_EQ(saved.refusal, case_clash_refusal());
  EXPECT_EQ(read_whole(items / "item.json"), before);
}

TEST(WorkspaceStore, ALinkedStoreFolderRefusesAndNothingIsCreatedThrough) {
  for (const char* linked : {".quillbark", ".quillbark/workspace"}) {
    SCOPED_TRACE(linked);
    test::TempDir dir;
    test::TempDir outside;
    // Makes the real folders above the link. For .quillbark that is the project folder, which is
    // already there.
    fs::create_directories((dir / linked).parent_path());
    fs::create_directory_symlink(outside.path(), dir / linked);
    EXPECT_EQ(read_review_item(dir.path(), ReviewTool::Art, "hero").refusal, link_refusal());
    auto saved = save_review_item(dir.path(), ReviewTool::Art, art_item("hero"), std::nullopt);
    EXPECT_EQ(saved.state, SaveState::Refused);
    EXPECT_EQ(saved.refusal, link_refusal());
    // Folders created through the link would show up here, so the links have to be checked before
    // anything is made.
    EXPECT_TRUE(fs::is_empty(outside.path()));
  }
}

TEST(WorkspaceStore, ASaveTheReaderWouldRefuseWritesNothing) {
  test::TempDir dir;
  ReviewItem item = art_item("hero");
  // Set directly, since make_note would refuse 501 characters. The save has to catch it by itself,
  // before it makes even the first folder.
  item.notes[0].text = std::string(501, 'x');
  auto saved = save_review_item(dir.path(), ReviewTool::Art, item, std::nullopt);
  EXPECT_EQ(saved.state, SaveState::Refused);
  EXPECT_EQ(saved.refusal, failed_refusal());
  EXPECT_FALSE(fs::exists(dir / ".quillbark"));
}

// A file is swept only if its name starts with a dot and has the .part- piece, it is a regular
// file, and it is over an hour old. Each survivor below misses one of these. The swept one belongs
// to another file name, so the sweep covers the folder and not just the item being saved.
TEST(WorkspaceStore, TheSaveSweepsOnlyTemporaryFilesOlderThanAnHour) {
  test::TempDir dir;
  const fs::path items = dir / ".quillbark/workspace/items/art";
  fs::create_directories(items);
  write_whole(items / ".hero.json.part-young", "x");
  write_whole(items / ".rules.json.part-old", "x");
  write_whole(items / "plain.part-old", "x");
  fs::create_directories(items / ".dir.part-old");
  set_age_minutes(items / ".hero.json.part-young", 59);
  set_age_minutes(items / ".rules.json.part-old", 61);
  set_age_minutes(items / "plain.part-old", 61);
  set_age_minutes(items / ".dir.part-old", 61);
  ASSERT_EQ(save_review_item(dir.path(), ReviewTool::Art, art_item("hero"), std::nullopt).state,
            SaveState::Saved);
  EXPECT_TRUE(fs::exists(items / ".hero.json.part-young"));
  EXPECT_FALSE(fs::exists(items / ".rules.json.part-old"));
  EXPECT_TRUE(fs::exists(items / "plain.part-old"));
  EXPECT_TRUE(fs::exists(items / ".dir.part-old"));
}

TEST(WorkspaceStore, AFileChangedAfterTheReadIsNotReplaced) {
  test::TempDir dir;
  StoreHookReset reset;
  ASSERT_EQ(save_review_item(dir.path(), ReviewTool::Art, art_item("hero"), std::nullopt).state,
            SaveState::Saved);
  auto read = read_review_item(dir.path(), ReviewTool::Art, "hero");
  ASSERT_EQ(read.kind, ReadKind::Item);
  const fs::path file = dir / ".quillbark/workspace/items/art/hero.json";
  ReviewItem other = art_item("hero", 3);
  other.schema = std::string(kReviewSchemaV1);
  const std::string theirs = serialize_review_item(other);
  // Runs inside the save, after the fingerprint was taken. Their version has three notes, ours two
  // and the first one, so the bytes show whose write won.
  detail::set_before_review_write([&] { write_whole(file, theirs); });
  auto saved = save_review_item(dir.path(), ReviewTool::Art, art_item("hero", 2), read.fingerprint);
  EXPECT_EQ(saved.state, SaveState::Changed);
  EXPECT_EQ(read_whole(file), theirs);
  // A save that gives up must also remove its temporary file: only the item may be left in the
  // folder.
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "hero.json");
  }
}

TEST(WorkspaceStore, WriteStoreFileOnlyCreates) {
  test::TempDir dir;
  // These calls return a refusal or nothing, so false means success.
  EXPECT_FALSE(ensure_store_dirs(dir.path(), ".quillbark/workspace/recordings"));
  EXPECT_FALSE(
      write_store_file(dir.path(), ".quillbark/workspace/recordings", ".gitignore", "*\n"));
  // A file already there is no error, but its first content stays.
  EXPECT_FALSE(
      write_store_file(dir.path(), ".quillbark/workspace/recordings", ".gitignore", "no\n"));
  EXPECT_EQ(read_whole(dir / ".quillbark/workspace/recordings/.gitignore"), "*\n");
  // fs::exists follows links and would call this name free. The write must treat it as taken and
  // not create the target through it.
  fs::create_symlink(dir / "nowhere", dir / ".quillbark/workspace/dangling");
  EXPECT_FALSE(write_store_file(dir.path(), ".quillbark/workspace", "dangling", "x"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  // A plain file where a folder is needed cannot be passed, so the call reports a failure.
  write_whole(dir / ".quillbark/file", "x");
  EXPECT_EQ(ensure_store_dirs(dir.path(), ".quillbark/file/sub"), failed_refusal());
}

}  // namespace
}  // namespace qb::workspace
