/*
 * Runs the decision store against real temporary folders: writing a record once, reading one file
 * by name, listing the folder, selecting names from a time stamp on, and flattening files into
 * entries. Each test starts from an empty project root, then plants links, folders or odd bytes
 * where a decision file could be and checks which refusal comes back. Expected contents come from
 * the record serializer itself, so what is checked here is placement, order and refusals, not the
 * text format.
 */
#include "workspace/decisions/decision_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

// The defaults make a valid record, and their id and time lead to the name
// 20250304T050607Z-d_0123456789ab.json, which several tests spell out. Changing a default means
// changing those names too.
Decision file_decision(std::string id = "d_0123456789ab",
                       std::string at = "2025-03-04T05:06:07Z") {
  Decision d;
  d.id = std::move(id);
  d.at = std::move(at);
  d.kind = "approve";
  d.tool = "art";
  d.item = "hero";
  d.round = 2;
  d.via = "item-page";
  d.safety_mode = "careful";
  d.effects = {{"art-approve", "T"}};
  return d;
}

// Binary mode keeps the comparison exact to the byte. A file that cannot be opened gives an empty
// string, so it shows up as a mismatch.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The unnamed stream is destroyed at the end of its statement, so the bytes are flushed and the
// file is closed before a test reads it back. An existing file is overwritten.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

struct DecisionFolder : ::testing::Test {
  test::TempDir tmp;
  fs::path root() const { return tmp.path(); }
  // Only computes the path. A test that needs the folder must create it or write a decision first.
  fs::path folder() const { return root() / kDecisionsFolder; }
};

TEST_F(DecisionFolder, WritesOnceWithTheAttributesFile) {
  const Decision d = file_decision();
  auto name = write_decision_file(root(), DecisionFile{d});
  ASSERT_TRUE(name) << name.error().sentence;
  // The name is the time without its dashes and colons, then a hyphen, the id and the extension:
  // 2025-03-04T05:06:07Z becomes 20250304T050607Z.
  EXPECT_EQ(*name, "20250304T050607Z-d_0123456789ab.json");
  EXPECT_EQ(slurp(folder() / *name), decision_json_text(d));
  EXPECT_EQ(slurp(root() / ".quillbark/workspace/.gitattributes"), "* text eol=lf\n");

  Decision other = d;
  // The round is not part of the name, so this different record aims at the same file. The file
  // must still hold round 2 afterwards.
  other.round = 3;
  auto again = write_decision_file(root(), DecisionFile{other});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), decision_refusal("exists"));
  EXPECT_EQ(again.error().sentence,
            "This decision is already saved, so Quillbark did not save it again.");
  EXPECT_EQ(slurp(folder() / *name), decision_json_text(d));
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder())) ++entries;
  EXPECT_EQ(entries, 1U);

  EXPECT_EQ(read_decision_file_by_name(root(), *name).value(), DecisionFile{d});
}

TEST_F(DecisionFolder, RefusesBeforeWritingAndThroughLinks) {
  Decision bad = file_decision();
  bad.round = 0;
  EXPECT_EQ(write_decision_file(root(), DecisionFile{bad}).error().reason, "invalid-round");
  // Validation has to come before any folder is made, or a refused record would leave an empty
  // tree behind.
  EXPECT_FALSE(fs::exists(root() / ".quillbark"));

  test::TempDir elsewhere;
  fs::create_directories(root() / ".quillbark");
  // The link stands in the middle of the path, not at the file itself. Following it would put the
  // decision outside the project, so both the writer and the listing must refuse.
  fs::create_directory_symlink(elsewhere.path(), root() / ".quillbark/workspace");
  auto linked = write_decision_file(root(), DecisionFile{file_decision()});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().reason, "link");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_EQ(list_decision_files(root()).error().reason, "link");
}

TEST_F(DecisionFolder, AnythingAtTheNameCountsAsSaved) {
  const std::string name = "20250304T050607Z-d_0123456789ab.json";
  fs::create_directories(folder());
  // The link points at nothing, so a check that follows links would call the name free. The writer
  // must see the link itself, while the reader names it as the problem.
  fs::create_symlink("/nonexistent", folder() / name);
  EXPECT_EQ(write_decision_file(root(), DecisionFile{file_decision()}).error().reason, "exists");
  EXPECT_EQ(read_decision_file_by_name(root(), name).error().reason, "link");
}

TEST_F(DecisionFolder, TheWriteOnceStepNeverReplacesWhatIsThere) {
  // The step itself, past the writer's first look: a file that another
  // writer put at the name in between must survive it.
  fs::create_directories(folder());
  // The step takes an open folder and a bare name, so the descriptor has to stay open until the
  // last write.
  const int dir = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  put(folder() / "a.json", "first");
  fs::create_symlink("/nonexistent", folder() / "b.json");
  // A plain rename would replace both the file and the dangling link, so these two names show that
  // the step refuses an occupied name of either sort.
  EXPECT_EQ(write_file_once(dir, "a.json", "second").error().reason, "exists");
  EXPECT_EQ(write_file_once(dir, "b.json", "second").error().reason, "exists");
  EXPECT_EQ(write_file_once(dir, "c.json", "third").value(), "c.json");
  ::close(dir);
  EXPECT_EQ(slurp(folder() / "a.json"), "first");
  EXPECT_EQ(fs::read_symlink(folder() / "b.json"), "/nonexistent");
  EXPECT_EQ(slurp(folder() / "c.json"), "third");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename());
  // Folder iteration has no fixed order. Comparing the whole sorted list also shows that the two
  // refused writes left no extra file.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "b.json", "c.json"}));
}

TEST_F(DecisionFolder, ReadsRefuseWhatIsNotTheirsToRead) {
  // With no folder yet, reading is not an error: the listing succeeds with no value, which differs
  // from an empty list, and a well-formed name is simply not found. A malformed name is still
  // refused.
  EXPECT_EQ(list_decision_files(root()).value(), std::nullopt);
  EXPECT_TRUE(decision_files_since(root(), kEarliestStamp).empty());
  EXPECT_TRUE(read_all_decision_entries(root()).empty());
  EXPECT_EQ(read_decision_file_by_name(root(), "20250304T050607Z-d_0123456789ab.json").value(),
            std::nullopt);
  EXPECT_EQ(read_decision_file_by_name(root(), "x.json").error().reason, "invalid-name");

  const Decision kept = file_decision("d_000000000001", "2025-03-04T05:06:07Z");
  ASSERT_TRUE(write_decision_file(root(), DecisionFile{kept}));
  // Renamed by hand: the record names another file.
  const std::string renamed = "20250305T000000Z-d_000000000002.json";
  put(folder() / renamed, decision_json_text(file_decision("d_000000000009")));
  // A folder with a decision file's name.
  fs::create_directory(folder() / "20250306T000000Z-d_000000000003.json");
  // Another format.
  const std::string other = "20250307T000000Z-d_000000000004.json";
  put(folder() / other, R"({"schema":"quillbark.decision/7"})");
  // Not a decision name at all.
  put(folder() / "notes.txt", "x");

  auto listing = list_decision_files(root()).value();
  ASSERT_TRUE(listing);
  // The four are the kept file, the renamed one, the folder and the other format; notes.txt is
  // dropped by its name. Newest first puts 7 March at index 0 and the folder of 6 March at index
  // 1.
  ASSERT_EQ(listing->size(), 4U);
  EXPECT_EQ((*listing)[0].name, other);
  EXPECT_EQ((*listing)[1].kind, project_files::FolderEntryKind::Folder);

  // This selection goes by name and entry kind without judging contents, so the mismatched and the
  // unsupported file are included and the folder is not.
  EXPECT_EQ(decision_files_since(root(), kEarliestStamp),
            (std::vector<std::string>{other, renamed, "20250304T050607Z-d_000000000001.json"}));
  // The bound is inclusive: the renamed file carries exactly this stamp.
  EXPECT_EQ(decision_files_since(root(), "20250305T000000Z"),
            (std::vector<std::string>{other, renamed}));
  // A bound that is not a full stamp selects nothing.
  EXPECT_TRUE(decision_files_since(root(), "2025").empty());

  auto resolved = project_files::resolve_in_project(root(), kDecisionsFolder).value();
  // The entry reader gives a precise code. The reader by name, below, turns both of these codes
  // into one general refusal with a sentence for the user.
  EXPECT_EQ(read_decision_file_entry(resolved, renamed, project_files::FolderEntryKind::File)
                .error(),
            "name-mismatch");
  EXPECT_EQ(read_decision_file_entry(resolved, "20250306T000000Z-d_000000000003.json",
                                     project_files::FolderEntryKind::Folder)
                .error(),
            "not-a-file");
  EXPECT_EQ(read_decision_file_by_name(root(), renamed).error(),
            (StoreRefusal{"unreadable", "A decision file could not be read."}));
  EXPECT_EQ(read_decision_file_by_name(root(), other).error(),
            (StoreRefusal{"unreadable", "A decision file uses a format that Quillbark cannot read."}));
  EXPECT_EQ(read_decision_file_by_name(root(), "20250306T000000Z-d_000000000003.json").error(),
            (StoreRefusal{"unreadable", "A decision file could not be read."}));

  const std::string big = "20250308T000000Z-d_000000000005.json";
  // One byte over the cap. Blanks would not parse either, so this answer shows that size is judged
  // before content.
  put(folder() / big, std::string(kDecisionTextCap + 1, ' '));
  EXPECT_EQ(read_decision_file_by_name(root(), big).error().reason, "too-large");

  auto all = read_all_decision_entries(root());
  // Files that cannot be read are skipped here, so one bad file does not hide the good decision.
  ASSERT_EQ(all.size(), 1U);
  EXPECT_EQ(all[0].record, kept);
}

TEST_F(DecisionFolder, AllEntriesAreNewestFirstWithBatchItemsInOrder) {
  ASSERT_TRUE(write_decision_file(root(), DecisionFile{file_decision("d_00000000000a")}));
  BatchDecision b;
  b.id = "d_00000000000b";
  b.at = "2025-03-04T05:06:08Z";
  b.kind = "approve-batch";
  b.tool = "art";
  b.via = "inbox";
  b.safety_mode = "autonomous";
  b.effects = {{"art-approve", "T"}};
  // The batch is one second later, so its two items come before the single decision. They keep the
  // record's own order; sorting by name would put alpha first.
  b.items = {{"zeta", 1, {}}, {"alpha", 4, {}}};
  ASSERT_TRUE(write_decision_file(root(), DecisionFile{b}));
  auto all = read_all_decision_entries(root());
  ASSERT_EQ(all.size(), 3U);
  EXPECT_EQ(all[0].record.item, "zeta");
  EXPECT_EQ(all[1].record.item, "alpha");
  EXPECT_EQ(all[1].record.round, 4U);
  EXPECT_EQ(all[2].record.id, "d_00000000000a");
}

}  // namespace
}  // namespace qb::workspace
