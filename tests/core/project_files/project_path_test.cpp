/*
 * Runs path resolution against a real temporary tree. resolve_in_project or canonical_project_root
 * turns a root into a folder value, and resolve_child or read_dir_no_links takes that value plus a
 * second text. The folder value is a snapshot, so some tests change the disk between the two steps
 * to see what the second one notices. Most refusals are compared as whole ProjectPathError values,
 * which pins the path they name as well as the kind.
 */
#include "core/project_files/project_path.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace qb::project_files {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the next filesystem call already
// sees the full text and size.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A project folder with docs/assets, and a folder outside it that links may point to.
class ProjectPath : public ::testing::Test {
 protected:
  ProjectPath() {
    fs::create_directories(root() / "docs/assets");
    fs::create_directories(outside());
    write_file(outside() / "secret.txt", "outside");
  }
  fs::path root() const { return tmp_ / "project"; }
  fs::path outside() const { return tmp_ / "elsewhere"; }
  // fs::canonical throws for a path that does not exist, so this relies on the constructor having
  // made the root. It can differ from root() when the temporary directory itself lies behind a
  // link.
  fs::path canonical_root() const { return fs::canonical(root()); }

  test::TempDir tmp_;
};

TEST_F(ProjectPath, ResolvesAnExistingFolder) {
  auto folder = resolve_in_project(root(), "docs/assets");
  ASSERT_TRUE(folder.has_value()) << to_string(folder.error());
  EXPECT_EQ(folder->root, root());
  EXPECT_EQ(folder->canonical_root, canonical_root());
  EXPECT_EQ(folder->full_path, root() / "docs/assets");
  EXPECT_EQ(folder->rel, "docs/assets");
  EXPECT_EQ(folder->canonical_target, canonical_root() / "docs/assets");
}

TEST_F(ProjectPath, EmptyFolderTextIsTheRoot) {
  auto folder = resolve_in_project(root(), "");
  ASSERT_TRUE(folder.has_value());
  // Both ways of naming the root must give equal values, so callers can use either.
  EXPECT_EQ(*folder, *canonical_project_root(root()));
  EXPECT_EQ(folder->full_path, root());
  EXPECT_EQ(folder->canonical_target, canonical_root());
}

TEST_F(ProjectPath, MissingFolderOrFileOnTheWayHasNoTarget) {
  write_file(root() / "docs/file", "x");
  // Absence is no error at this step: full_path is still joined from the text and only
  // canonical_target stays empty. The same holds for docs/file, which exists but is no folder.
  for (const char* rel : {"docs/missing", "docs/missing/deeper", "docs/file", "docs/file/x"}) {
    SCOPED_TRACE(rel);
    auto folder = resolve_in_project(root(), rel);
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->full_path, root() / rel);
    EXPECT_FALSE(folder->canonical_target.has_value());
  }
}

TEST_F(ProjectPath, RootThatCannotBeResolvedIsRefused) {
  const fs::path gone = tmp_ / "gone";
  auto folder = resolve_in_project(gone, "docs");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind, ProjectPathErrorKind::Root);
  EXPECT_EQ(folder.error().message, gone.string() + ": No such file or directory");
  EXPECT_EQ(canonical_project_root(gone).error(), folder.error());
}

TEST_F(ProjectPath, RootReachedThroughALinkIsCanonicalised) {
  // The root itself may be a link; only the parts below it are refused for being one. The
  // canonical fields then name project, although the caller said alias.
  fs::create_directory_symlink(root(), tmp_ / "alias");
  auto folder = resolve_in_project(tmp_ / "alias", "docs");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->canonical_root, canonical_root());
  EXPECT_EQ(folder->canonical_target, canonical_root() / "docs");
}

TEST_F(ProjectPath, FolderTextFollowsTheSplitRulesOnly) {
  EXPECT_EQ(resolve_in_project(root(), "docs\\assets").error(),
            ProjectPathError::invalid("docs\\assets"));
  // This text would end up inside the project, but a .. part is refused without asking where it
  // leads.
  EXPECT_EQ(resolve_in_project(root(), "docs/../docs").error(),
            ProjectPathError::invalid("docs/../docs"));
  // The Windows name rules are not applied to folder texts.
  EXPECT_TRUE(resolve_in_project(root(), "CON").has_value());
}

TEST_F(ProjectPath, LinkedFolderOnTheWayIsRefusedNeverFollowed) {
  fs::create_directory_symlink(outside(), root() / "docs/out");
  fs::create_directory_symlink(root() / "docs/assets", root() / "inside");
  // The rename has to come before the next link, which takes over the name docs/assets. From then
  // on, inside reaches docs/real through two links.
  fs::rename(root() / "docs/assets", root() / "docs/real");
  fs::create_directory_symlink(root() / "docs/real", root() / "docs/assets");

  EXPECT_EQ(resolve_in_project(root(), "docs/out").error(), ProjectPathError::link("docs/out"));
  // The error names the path up to the first link, not the x/y behind it.
  EXPECT_EQ(resolve_in_project(root(), "docs/out/x/y").error(), ProjectPathError::link("docs/out"));
  // A link that points inside the project is refused all the same.
  EXPECT_EQ(resolve_in_project(root(), "docs/assets").error(),
            ProjectPathError::link("docs/assets"));
  EXPECT_EQ(resolve_in_project(root(), "inside").error(), ProjectPathError::link("inside"));
  // A dangling link too.
  fs::create_symlink(tmp_ / "nowhere", root() / "dangling");
  // The link has to be noticed on the name itself. Followed, it would look like a missing folder,
  // which resolves without an error.
  EXPECT_EQ(resolve_in_project(root(), "dangling/x").error(), ProjectPathError::link("dangling"));
}

TEST_F(ProjectPath, ResolveChildJoinsTheTextEvenWhenNothingExistsYet) {
  auto folder = *resolve_in_project(root(), "docs/assets");
  EXPECT_EQ(resolve_child(folder, "assets.json"), root() / "docs/assets/assets.json");
  EXPECT_EQ(resolve_child(folder, "new/deeper/file.png"),
            root() / "docs/assets/new/deeper/file.png");
  // An empty text asks for the folder itself and yields its canonical target, not the joined
  // full_path.
  EXPECT_EQ(resolve_child(folder, ""), canonical_root() / "docs/assets");

  // With no docs/later on disk, a name can still be joined to it, but the folder itself has no
  // target to return.
  auto missing = *resolve_in_project(root(), "docs/later");
  EXPECT_EQ(resolve_child(missing, "x.json"), root() / "docs/later/x.json");
  EXPECT_EQ(resolve_child(missing, "").error(), ProjectPathError::missing_folder("docs/later"));
}

TEST_F(ProjectPath, ResolveChildRefusesTextsTheChecksRefuse) {
  auto folder = *resolve_in_project(root(), "docs");
  // Child texts meet stricter rules than folder texts, where CON was accepted. The error carries
  // the text as passed in, without the folder in front.
  for (const char* rel : {"a|b", "x.", "../secret.txt", "/abs", "sessions/x", "NUL.json"}) {
    EXPECT_EQ(resolve_child(folder, rel).error(), ProjectPathError::invalid(rel)) << rel;
  }
  // The text check splits at "\", the component split refuses it.
  EXPECT_EQ(resolve_child(folder, "assets\\x").error(), ProjectPathError::invalid("assets\\x"));
  // "sessions" is only refused as the first component of the text itself.
  EXPECT_TRUE(resolve_child(folder, "art/sessions/x").has_value());
}

TEST_F(ProjectPath, ResolveChildRefusesLinksAtAnyDepthIncludingTheTarget) {
  auto folder = *resolve_in_project(root(), "docs");
  fs::create_directory_symlink(outside(), root() / "docs/assets/out");
  fs::create_symlink(outside() / "secret.txt", root() / "docs/assets/file.json");
  fs::create_symlink(root() / "docs/assets", root() / "docs/near");

  // Link errors count from the project root, not from the folder: assets/out/secret.txt below docs
  // is refused as docs/assets/out.
  EXPECT_EQ(resolve_child(folder, "assets/out/secret.txt").error(),
            ProjectPathError::link("docs/assets/out"));
  EXPECT_EQ(resolve_child(folder, "assets/file.json").error(),
            ProjectPathError::link("docs/assets/file.json"));
  EXPECT_EQ(resolve_child(folder, "near").error(), ProjectPathError::link("docs/near"));

  auto root_folder = *canonical_project_root(root());
  // Starting from the root gives the same docs/near as starting from docs.
  EXPECT_EQ(resolve_child(root_folder, "docs/near/x").error(), ProjectPathError::link("docs/near"));
}

TEST_F(ProjectPath, ResolveChildCatchesTheFolderSwappedForALinkSinceItWasResolved) {
  // The value is taken while docs/assets is still a real folder. secret.txt does exist behind the
  // new link, so joining without looking at the folder's own parts again would hand out a path to
  // it.
  auto folder = *resolve_in_project(root(), "docs/assets");
  fs::rename(root() / "docs/assets", root() / "docs/old");
  fs::create_directory_symlink(outside(), root() / "docs/assets");
  EXPECT_EQ(resolve_child(folder, "secret.txt").error(), ProjectPathError::link("docs/assets"));
}

// Fills docs/assets, made by the base constructor, with six entries: three ordinary files, one of
// them empty, a folder, a link and a file whose name is not UTF-8. Fixed times on two files let
// modified_ms be checked exactly.
class ReadDirNoLinks : public ProjectPath {
 protected:
  ReadDirNoLinks() {
    const fs::path assets = root() / "docs/assets";
    write_file(assets / "b.json", "12345");
    write_file(assets / "a.png", "");
    write_file(assets / "B.txt", "xy");
    fs::create_directory(assets / "sub");
    fs::create_directory_symlink(outside(), assets / "link");
    // The escape ends before n, which is no hex digit, so the name holds the single byte 0xFF. The
    // filesystem has to accept such raw bytes.
    write_file(assets / "bad\xFFname", "z");
    // A known time: 2021-01-01T00:00:00.250Z.
    timeval times[2] = {{1609459200, 250000}, {1609459200, 250000}};
    ::utimes((assets / "b.json").c_str(), times);
    // Five seconds before 1970 would be -5000 ms; the listing is expected to give 0 instead.
    timeval before_epoch[2] = {{-5, 0}, {-5, 0}};
    ::utimes((assets / "B.txt").c_str(), before_epoch);
  }
};

TEST_F(ReadDirNoLinks, ListsKindsSizesAndTimesSortedByNameBytes) {
  auto folder = *resolve_in_project(root(), "docs");
  auto entries = read_dir_no_links(folder, "assets");
  ASSERT_TRUE(entries.has_value()) << to_string(entries.error());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // Byte order puts B (0x42) before a (0x61), and b.json before bad because a dot (0x2E) is below
  // a. The 0xFF byte comes back as EF BF BD, the UTF-8 form of U+FFFD. The indexes below depend on
  // this order.
  EXPECT_EQ(names, (std::vector<std::string>{"B.txt", "a.png", "b.json", "bad\xEF\xBF\xBDname",
                                             "link", "sub"}));
  const auto& b_txt = (*entries)[0];
  EXPECT_EQ(b_txt.kind, FolderEntryKind::File);
  EXPECT_EQ(b_txt.size, 2u);
  EXPECT_EQ(b_txt.modified_ms, 0u);
  const auto& b_json = (*entries)[2];
  EXPECT_EQ(b_json.size, 5u);
  // 1609459200 s times 1000, plus 250000 microseconds divided by 1000, gives 1609459200250.
  EXPECT_EQ(b_json.modified_ms, 1609459200250u);
  EXPECT_EQ((*entries)[4].kind, FolderEntryKind::Link);
  EXPECT_EQ((*entries)[4].size, 0u);
  EXPECT_EQ((*entries)[5].kind, FolderEntryKind::Folder);
  EXPECT_EQ((*entries)[5].size, 0u);
}

TEST_F(ReadDirNoLinks, EmptyTextListsTheFolderItself) {
  auto folder = *resolve_in_project(root(), "docs/assets");
  auto entries = read_dir_no_links(folder, "");
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 6u);
}

TEST_F(ReadDirNoLinks, MissingFilesAndLinksAreToldApart) {
  auto folder = *resolve_in_project(root(), "docs/assets");
  // A name with nothing behind it gives an empty list, while a file or a link in its place is an
  // error. When the resolved folder itself is missing, as in the last case, that is an error too.
  EXPECT_EQ(read_dir_no_links(folder, "nothing-here"), std::vector<FolderEntry>{});
  EXPECT_EQ(read_dir_no_links(folder, "b.json").error(),
            ProjectPathError::not_regular("docs/assets/b.json"));
  EXPECT_EQ(read_dir_no_links(folder, "link").error(), ProjectPathError::link("docs/assets/link"));
  auto missing = *resolve_in_project(root(), "docs/none");
  EXPECT_EQ(read_dir_no_links(missing, "").error(), ProjectPathError::missing_folder("docs/none"));
}

}  // namespace
}  // namespace qb::project_files
