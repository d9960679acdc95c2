/*
 * Checks how notes are added to, removed from and moved between statuses in the JSON file of a
 * review item. Each test works in its own temporary project and often writes the item file
 * directly, playing another program that shares the folder. Fingerprints link the calls: an add
 * returns the item, the test takes a note's fingerprint from it, and a remove or status change
 * must present that value to show it saw the current note. A global hook that runs just before a
 * write lets two tests change the file at the worst moment.
 */
#include "workspace/review/note_writes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"
#include "workspace/review/store_testing.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are, so two texts are equal only if the bytes on disk
// are.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const Source kArtSource{"art-asset", "hero", "art/hero.png"};

// A note with a position. An item whose notes all have one is stored under the first schema.
NoteInput placed(std::string text = "move left") {
  return {"round:1", 0.5, 0.5, {}, text};
}
// A note without a position. One of these is enough to move the whole item to the second schema.
NoteInput unplaced(std::string text = "darker") {
  return {"round:1", {}, {}, {}, text};
}

// The hook is global and the lambdas put into it capture locals by reference. Clearing it in a
// destructor keeps it from outliving the test, even when an ASSERT returns early.
struct NoteHookReset {
  ~NoteHookReset() { detail::set_before_review_write({}); }
};

// Writes the item file as another program would.
void write_item_file(const fs::path& root, const ReviewItem& item) {
  ReviewItem copy = item;
  // The schema is worked out from the notes on a copy, so callers may leave the field empty. Their
  // own object keeps its old value, which matters when it is serialized later for a comparison.
  copy.schema = std::string(review_schema_for(copy.notes));
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next read. The folder must exist already, as the stream does not create it.
  std::ofstream(root / review_items_folder(item.tool) / (item.id + ".json"), std::ios::binary)
      << serialize_review_item(copy);
}

TEST(NoteWrites, AddNumbersNotesAndChoosesTheSchema) {
  test::TempDir dir;
  auto first = store_note_add(dir.path(), ReviewTool::Art, "hero", kArtSource, placed(), "t1");
  ASSERT_TRUE(first) << first.error().sentence;
  EXPECT_EQ(first->schema, kReviewSchemaV1);
  // The first add also sets up the workspace folder with its git attributes.
  EXPECT_TRUE(fs::exists(dir / ".quillbark/workspace/.gitattributes"));
  auto second = store_note_add(dir.path(), ReviewTool::Art, "hero", kArtSource, unplaced(), "t2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->schema, kReviewSchemaV2);
  EXPECT_EQ(second->notes.back().id, "2");
  EXPECT_EQ(second->notes.back().at, "t2");

  // Removing the one note without a position takes the item back to the first schema: the choice
  // follows the notes that remain, not the history of the file.
  auto removed = store_note_remove(dir.path(), ReviewTool::Art, "hero", "2",
                                   note_fingerprint(second->notes.back()));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->schema, kReviewSchemaV1);
  // The freed largest number is given again.
  auto again = store_note_add(dir.path(), ReviewTool::Art, "hero", kArtSource, placed(), "t3");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->notes.back().id, "2");
}

TEST(NoteWrites, NextIdIsOneMoreThanTheLargestAndTheSourceFollowsTheFrontEnd) {
  test::TempDir dir;
  ReviewItem item{"", "a__p", ReviewTool::Code, {"gsd-plan", "old", "old.md"}, {}, {}};
  // Numbers 3 and 4 are free here, but the next id is 5 + 1 = 6, so gaps are not filled.
  for (const char* id : {"1", "2", "5"}) {
    item.notes.push_back(*make_note(ReviewTool::Code, unplaced(), id, "t"));
  }
  fs::create_directories(dir / review_items_folder(ReviewTool::Code));
  write_item_file(dir.path(), item);
  // The file holds the source "old". An add replaces it with the one passed in, so the stored
  // source follows the latest caller.
  const Source fresh{"gsd-plan", "new", "new.md"};
  auto added = store_note_add(dir.path(), ReviewTool::Code, "a__p", fresh, unplaced(), "t");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->notes.back().id, "6");
  EXPECT_EQ(added->source, fresh);

  // Nine nines is the largest id that can be given out. One more than it is not available, so the
  // add is refused although the item holds just four notes.
  item.notes.push_back(*make_note(ReviewTool::Code, unplaced(), "999999999", "t"));
  write_item_file(dir.path(), item);
  EXPECT_EQ(store_note_add(dir.path(), ReviewTool::Code, "a__p", fresh, unplaced(), "t").error(),
            (StoreRefusal{"too-many-notes",
                          "This item has used every note number, so Quillbark cannot add another "
                          "note."}));
}

TEST(NoteWrites, TheTwoHundredAndFirstNoteIsRefused) {
  test::TempDir dir;
  ReviewItem item{"", "hero", ReviewTool::Art, kArtSource, {}, {}};
  // Fills the item to its limit of 200 notes with ids 1 to 200.
  for (int i = 1; i <= 200; ++i) {
    item.notes.push_back(*make_note(ReviewTool::Art, placed(), std::to_string(i), "t"));
  }
  fs::create_directories(dir / review_items_folder(ReviewTool::Art));
  write_item_file(dir.path(), item);
  EXPECT_EQ(
      store_note_add(dir.path(), ReviewTool::Art, "hero", kArtSource, placed(), "t").error().reason,
      "too-many-notes");
  // notes[6] is the note with id 7. Removing it leaves 199 notes while the largest id is still
  // 200, so the add that follows passes: the limit is on how many notes there are, not on their
  // numbers.
  ASSERT_TRUE(
      store_note_remove(dir.path(), ReviewTool::Art, "hero", "7", note_fingerprint(item.notes[6])));
  EXPECT_TRUE(store_note_add(dir.path(), ReviewTool::Art, "hero", kArtSource, placed(), "t"));
}

TEST(NoteWrites, RefusalsOfAddAndRemove) {
  test::TempDir dir;
  // A broken file does not hide the note's own error: the input is judged first.
  fs::create_directories(dir / review_items_folder(ReviewTool::Art));
  std::ofstream(dir / review_items_folder(ReviewTool::Art) / "hero.json") << "{ broken";
  EXPECT_EQ(store_note_add(dir.path(), ReviewTool::Art, "hero", kArtSource, unplaced(""), "t")
                .error()
                .reason,
            "invalid-note");
  // The same broken file with a valid note: now the input passes and the file itself is the reason
  // for the refusal.
  EXPECT_EQ(store_note_add(dir.path(), ReviewTool::Art, "hero", kArtSource, placed(), "t").error(),
            unreadable_refusal());
  // "con" is a reserved device name on Windows, so it cannot become a file name there.
  EXPECT_EQ(store_note_add(dir.path(), ReviewTool::Art, "con", kArtSource, placed(), "t").error(),
            invalid_id_refusal());
  // A plan is not a source that an art item accepts, although the code item above uses that kind.
  EXPECT_EQ(store_note_add(dir.path(), ReviewTool::Art, "x", {"gsd-plan", "x", "x"}, placed(), "t")
                .error()
                .reason,
            "invalid-source");
  // No file for run-1 exists, and an add for this tool answers "changed" instead of creating one.
  EXPECT_EQ(store_note_add(dir.path(), ReviewTool::Playtest, "run-1",
                           {"recording", "run-1", ".quillbark/workspace/recordings/run-1.mp4"},
                           placed(), "t")
                .error(),
            (StoreRefusal{"changed",
                          "This item changed since you opened it, so the note was not saved."}));

  auto item = store_note_add(dir.path(), ReviewTool::Art, "ok", {"art-asset", "ok", "ok.png"},
                             placed(), "t");
  ASSERT_TRUE(item);
  const std::string fp = note_fingerprint(item->notes[0]);
  const StoreRefusal changed{"changed",
                             "This note changed since you opened the item, so it was not removed."};
  // The fingerprint is compared as text, so the same digits in upper case do not match.
  std::string upper = fp;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each pair spoils one thing: a fingerprint one character short, one in upper case, the id "01"
  // for "1", an id that does not exist, and a fingerprint of the right length with other content.
  // They share one refusal, so the caller is not told which part was wrong.
  for (auto [note, expected] : {std::pair<std::string, std::string>{"1", fp.substr(1)},
                                {"1", upper},
                                {"01", fp},
                                {"2", fp},
                                {"1", std::string(64, '0')}}) {
    EXPECT_EQ(store_note_remove(dir.path(), ReviewTool::Art, "ok", note, expected).error(), changed)
        << note << " " << expected;
  }
  // Sending the note changes its status and so its fingerprint. The remove below presents the new
  // one, which gets it past the "changed" check and on to the rule about status.
  auto sent =
      apply_note_status_changes(dir.path(), ReviewTool::Art, "ok", {{"1", fp, "new", "sent"}});
  ASSERT_TRUE(sent);
  EXPECT_EQ(
      store_note_remove(dir.path(), ReviewTool::Art, "ok", "1", sent->moved[0].fingerprint).error(),
      (StoreRefusal{"not-new", "Only a note that is not sent yet can be removed."}));
}

TEST(NoteWrites, AChangeUnderTheWriteIsReappliedOnceThenAConflict) {
  test::TempDir dir;
  NoteHookReset reset;
  ASSERT_TRUE(store_note_add(dir.path(), ReviewTool::Art, "hero", kArtSource, placed(), "t"));
  const fs::path file = dir / review_items_folder(ReviewTool::Art) / "hero.json";
  // Their version does not contain our first note, only a note with id 4. The schema stays empty
  // because write_item_file fills it in on its copy.
  ReviewItem theirs{"", "hero", ReviewTool::Art, kArtSource, {}, {}};
  theirs.notes.push_back(*make_note(ReviewTool::Art, placed("theirs"), "4", "t"));

  int writes = 1;
  // The counter lets the hook overwrite the file before the first write attempt and do nothing
  // before the second.
  detail::set_before_review_write([&] {
    if (writes-- > 0) write_item_file(dir.path(), theirs);
  });
  auto once = store_note_add(dir.path(), ReviewTool::Art, "hero", kArtSource, placed("mine"), "t");
  ASSERT_TRUE(once) << once.error().sentence;
  // The add was worked out again on top of their file: their note survives and ours gets 4 + 1 =
  // 5, not the 2 it would have had on the file first read.
  ASSERT_EQ(once->notes.size(), 2U);
  EXPECT_EQ(once->notes[0].text, "theirs");
  EXPECT_EQ(once->notes[1].id, "5");

  int rewrites = 0;
  // This hook writes a different text each time it runs, so the second attempt meets a change as
  // well. The add then gives up with a conflict instead of trying on.
  detail::set_before_review_write([&] {
    theirs.notes[0].text = "theirs again " + std::to_string(++rewrites);
    write_item_file(dir.path(), theirs);
  });
  auto twice = store_note_add(dir.path(), ReviewTool::Art, "hero", kArtSource, placed("lost"), "t");
  EXPECT_EQ(twice.error(), conflict_refusal());
  // write_item_file set the schema on its copy only, so it must be set here before the texts can
  // match. The file must hold their last version with nothing of ours in it.
  theirs.schema = std::string(kReviewSchemaV1);
  EXPECT_EQ(file_text(file), serialize_review_item(theirs));
}

TEST(NoteStatusWriter, MovesOnlyAllowedStepsNoteByNote) {
  test::TempDir dir;
  ASSERT_TRUE(store_note_add(dir.path(), ReviewTool::Art, "hero", kArtSource, placed(), "t"));
  auto two = store_note_add(dir.path(), ReviewTool::Art, "hero", kArtSource, placed("b"), "t");
  ASSERT_TRUE(two);
  const std::string fp1 = note_fingerprint(two->notes[0]);
  const std::string fp2 = note_fingerprint(two->notes[1]);
  const fs::path file = dir / review_items_folder(ReviewTool::Art) / "hero.json";
  const std::string before = file_text(file);

  // The step from new to done is not allowed. It refuses the whole call, so the valid change to
  // note 1 is dropped too and the file keeps its bytes.
  EXPECT_EQ(apply_note_status_changes(dir.path(), ReviewTool::Art, "hero",
                                      {{"1", fp1, "new", "sent"}, {"2", fp2, "new", "done"}})
                .error(),
            (StoreRefusal{"invalid-note", "This change of note status is not allowed."}));
  EXPECT_EQ(file_text(file), before);

  // Nothing applies: nothing is written.
  auto none = apply_note_status_changes(
      dir.path(), ReviewTool::Art, "hero",
      {{"9", fp1, "new", "sent"}, {"2", fp2, "sent", "done"}, {"1", fp2, "new", "sent"}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->moved.empty());
  // Three reasons for staying put: there is no note 9; note 2 has the right fingerprint but is
  // new, not sent; note 1 was given the fingerprint of note 2. Unlike a forbidden step, these are
  // reported note by note in a successful answer.
  EXPECT_EQ(none->not_moved,
            (std::vector<NotMovedNote>{{"9", "absent"}, {"2", "status"}, {"1", "changed"}}));
  EXPECT_EQ(file_text(file), before);

  // A chain of moves on one note applies when each carries the fingerprint of the last.
  Note after_sent = two->notes[0];
  // The status is part of the fingerprint, so the value that the second link of the chain needs
  // can be computed before the call.
  after_sent.status = "sent";
  auto chained = apply_note_status_changes(dir.path(), ReviewTool::Art, "hero",
                                           {{"1", fp1, "new", "sent"},
                                            {"1", note_fingerprint(after_sent), "sent", "working"},
                                            {"2", fp2, "new", "sent"},
                                            {"2", fp2, "sent", "working"}});
  ASSERT_TRUE(chained);
  // Note 1 goes from new to sent to working, and note 2 from new to sent, which makes three moves.
  // The last change still carries fp2 from before note 2 was sent, so it alone is left out.
  ASSERT_EQ(chained->moved.size(), 3U);
  EXPECT_EQ(chained->item.notes[0].status, "working");
  EXPECT_EQ(chained->moved[1].fingerprint, note_fingerprint(chained->item.notes[0]));
  EXPECT_EQ(chained->not_moved, (std::vector<NotMovedNote>{{"2", "changed"}}));
  auto read = read_review_item(dir.path(), ReviewTool::Art, "hero");
  ASSERT_EQ(read.kind, ReadKind::Item);
  EXPECT_EQ(read.item->notes, chained->item.notes);

  // With the file gone, a status change is refused as "changed" and must not bring the file back.
  fs::remove(file);
  EXPECT_EQ(
      apply_note_status_changes(dir.path(), ReviewTool::Art, "hero", {{"1", fp1, "sent", "done"}})
          .error(),
      (StoreRefusal{"changed",
                    "This note changed since you opened the item, so its status was not "
                    "changed."}));
  EXPECT_FALSE(fs::exists(file));
}

TEST(NoteStatusWriter, AChangeUnderTheWriteIsReappliedOnceThenAConflict) {
  test::TempDir dir;
  NoteHookReset reset;
  auto mine = store_note_add(dir.path(), ReviewTool::Art, "hero", kArtSource, placed(), "t");
  ASSERT_TRUE(mine);
  const std::string fp = note_fingerprint(mine->notes[0]);
  const fs::path file = dir / review_items_folder(ReviewTool::Art) / "hero.json";
  // The other program keeps note 1 as it was and adds note 2.
  ReviewItem theirs = *mine;
  theirs.notes.push_back(*make_note(ReviewTool::Art, placed("theirs"), "2", "t"));

  int writes = 1;
  detail::set_before_review_write([&] {
    if (writes-- > 0) write_item_file(dir.path(), theirs);
  });
  auto once = apply_note_status_changes(dir.path(), ReviewTool::Art, "hero",
                                        {{"1", fp, "new", "sent"}});
  ASSERT_TRUE(once) << once.error().sentence;
  // The result holds both edits, our new status and their second note, and the read below confirms
  // that the file agrees with the answer.
  ASSERT_EQ(once->item.notes.size(), 2U);
  EXPECT_EQ(once->item.notes[0].status, "sent");
  EXPECT_EQ(once->item.notes[1].text, "theirs");
  auto read = read_review_item(dir.path(), ReviewTool::Art, "hero");
  ASSERT_EQ(read.kind, ReadKind::Item);
  EXPECT_EQ(read.item->notes, once->item.notes);

  theirs = once->item;
  int rewrites = 0;
  detail::set_before_review_write([&] {
    // Only note 2 is altered, so the fingerprint given for note 1 stays right. The conflict
    // therefore comes from the file changing before both attempts, not from the note.
    theirs.notes[1].text = "theirs again " + std::to_string(++rewrites);
    write_item_file(dir.path(), theirs);
  });
  auto twice = apply_note_status_changes(
      dir.path(), ReviewTool::Art, "hero",
      {{"1", note_fingerprint(once->item.notes[0]), "sent", "working"}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), conflict_refusal());
  theirs.schema = std::string(kReviewSchemaV1);
  EXPECT_EQ(file_text(file), serialize_review_item(theirs));
}

}  // namespace
}  // namespace qb::workspace
