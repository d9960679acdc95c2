#include "core/project_files/guarded_write.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/project_files/guarded_write_testing.h"
#include "core/project_files/list_error.h"
#include "support/temp_dir.h"

namespace qb::project_files {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kCap = 1048576;
constexpr std::string_view kPrefix = ".assets.json.tmp-";

void guarded_put_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string guarded_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class GuardedWrite : public ::testing::Test {
 protected:
  GuardedWrite() { fs::create_directories(assets()); }
  fs::path root() const { return tmp_ / "project"; }
  fs::path assets() const { return root() / "docs/assets"; }
  fs::path list() const { return assets() / "assets.json"; }

  GuardedWriteResult write(std::optional<std::string_view> expected, std::string_view content,
                           const detail::GuardedWriteHooks& hooks = {}, std::uint64_t cap = kCap) {
    return detail::write_project_file_guarded(root(), "docs/assets", "assets.json", kPrefix, cap,
                                              expected, content, hooks);
  }

  test::TempDir tmp_;
};

TEST(Stamp, IsLowercaseHexSha256) {
  EXPECT_EQ(stamp("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(stamp("").size(), 64u);
}

TEST_F(GuardedWrite, CreatesTheFileWhenNoStampAndNothingThere) {
  ASSERT_TRUE(write(std::nullopt, "{\"v\":1}").has_value());
  EXPECT_EQ(guarded_read_file(list()), "{\"v\":1}");
  EXPECT_EQ(names_in(assets()), std::vector<std::string>{"assets.json"});
}

TEST_F(GuardedWrite, NoStampButAFileThereIsAConflictAndChangesNothing) {
  guarded_put_file(list(), "mine");
  EXPECT_EQ(write(std::nullopt, "theirs").error(), GuardedWriteError::conflict());
  EXPECT_EQ(guarded_read_file(list()), "mine");
  EXPECT_EQ(names_in(assets()), std::vector<std::string>{"assets.json"});
}

TEST_F(GuardedWrite, ReplacesWithTheCurrentStampAndRefusesTheStaleOne) {
  guarded_put_file(list(), "v1");
  const std::string v1 = stamp("v1");
  ASSERT_TRUE(write(v1, "v2").has_value());
  EXPECT_EQ(guarded_read_file(list()), "v2");
  EXPECT_EQ(write(v1, "v3").error(), GuardedWriteError::conflict());
  EXPECT_EQ(guarded_read_file(list()), "v2");
  // A stamp for a file that is absent is a conflict too.
  fs::remove(list());
  EXPECT_EQ(write(stamp("v2"), "v4").error(), GuardedWriteError::conflict());
  EXPECT_FALSE(fs::exists(list()));
  EXPECT_TRUE(names_in(assets()).empty());
}

TEST_F(GuardedWrite, PresentFileOverTheCapCannotBeCheckedSoConflicts) {
  guarded_put_file(list(), std::string(11, 'x'));
  EXPECT_EQ(write(stamp(std::string(11, 'x')), "new", {}, 10).error(),
            GuardedWriteError::conflict());
  EXPECT_EQ(write(std::nullopt, "new", {}, 10).error(), GuardedWriteError::conflict());
  EXPECT_TRUE(write(stamp(std::string(11, 'x')), "new", {}, 11).has_value());
  EXPECT_EQ(names_in(assets()), std::vector<std::string>{"assets.json"});
}

TEST_F(GuardedWrite, AnEmptyStampNeverMatchesAFileThatCannotBeRead) {
  guarded_put_file(list(), std::string(11, 'x'));
  EXPECT_EQ(write("", "new", {}, 10).error(), GuardedWriteError::conflict());
  EXPECT_EQ(guarded_read_file(list()), std::string(11, 'x'));
  fs::remove(list());
  fs::create_directory(list());
  EXPECT_EQ(write("", "new").error(), GuardedWriteError::conflict());
  EXPECT_EQ(names_in(assets()), std::vector<std::string>{"assets.json"});
}

TEST_F(GuardedWrite, TargetThatIsALinkOrFolderConflicts) {
  guarded_put_file(tmp_ / "outside.json", "x");
  fs::create_symlink(tmp_ / "outside.json", list());
  EXPECT_EQ(write(stamp("x"), "new").error(), GuardedWriteError::conflict());
  EXPECT_EQ(guarded_read_file(tmp_ / "outside.json"), "x");
  fs::remove(list());
  fs::create_directory(list());
  EXPECT_EQ(write(std::nullopt, "new").error(), GuardedWriteError::conflict());
  EXPECT_EQ(names_in(assets()), std::vector<std::string>{"assets.json"});
}

TEST_F(GuardedWrite, MissingFolderIsReportedByItsText) {
  fs::remove_all(root() / "docs");
  EXPECT_EQ(write(std::nullopt, "x").error(), GuardedWriteError::io("docs/assets does not exist"));
}

TEST_F(GuardedWrite, LinkedFolderIsRefusedBeforeAnythingIsWritten) {
  fs::create_directories(tmp_ / "elsewhere");
  fs::remove_all(root() / "docs");
  fs::create_directory_symlink(tmp_ / "elsewhere", root() / "docs");
  fs::create_directories(root() / "docs/assets");
  EXPECT_EQ(write(std::nullopt, "x").error(), GuardedWriteError::link());
  EXPECT_TRUE(names_in(tmp_ / "elsewhere/assets").empty());
}

TEST_F(GuardedWrite, RefusedNamesAreConflictsOrPathRefusals) {
  EXPECT_EQ(detail::write_project_file_guarded(root(), "docs/assets", "CON.json", kPrefix, kCap,
                                               std::nullopt, "x", {})
                .error(),
            GuardedWriteError::conflict());
  EXPECT_EQ(
      write_project_file_guarded(root(), "docs/../x", "a.json", kPrefix, kCap, std::nullopt, "x")
          .error(),
      GuardedWriteError::path_refused(ProjectPathError::invalid("docs/../x")));
  EXPECT_EQ(
      write_project_file_guarded(root(), "docs", "assets/a.json", kPrefix, kCap, std::nullopt, "x")
          .error()
          .kind,
      GuardedWriteErrorKind::Path);
  EXPECT_TRUE(names_in(assets()).empty());
}

TEST_F(GuardedWrite, FolderSwappedForALinkAfterTheCheckIsRefused) {
  guarded_put_file(list(), "v1");
  fs::create_directories(tmp_ / "elsewhere");
  guarded_put_file(tmp_ / "elsewhere/assets.json", "v1");
  detail::GuardedWriteHooks hooks;
  hooks.before_second_resolve = [&] {
    fs::rename(assets(), root() / "docs/moved");
    fs::create_directory_symlink(tmp_ / "elsewhere", assets());
  };
  EXPECT_EQ(write(stamp("v1"), "v2", hooks).error(), GuardedWriteError::link());
  EXPECT_EQ(guarded_read_file(tmp_ / "elsewhere/assets.json"), "v1");
  EXPECT_EQ(names_in(tmp_ / "elsewhere"), std::vector<std::string>{"assets.json"});
  EXPECT_EQ(names_in(root() / "docs/moved"), std::vector<std::string>{"assets.json"});
  EXPECT_EQ(guarded_read_file(root() / "docs/moved/assets.json"), "v1");
}

TEST_F(GuardedWrite, FolderRemovedOrReplacedAfterTheCheckIsGone) {
  guarded_put_file(list(), "v1");
  detail::GuardedWriteHooks hooks;
  hooks.before_second_resolve = [&] { fs::rename(assets(), root() / "docs/moved"); };
  EXPECT_EQ(write(stamp("v1"), "v2", hooks).error(), GuardedWriteError::io("docs/assets is gone"));
  EXPECT_EQ(names_in(root() / "docs/moved"), std::vector<std::string>{"assets.json"});

  // A different real folder now stands at the path: the checked one has gone.
  fs::rename(root() / "docs/moved", assets());
  hooks.before_second_resolve = [&] {
    fs::rename(assets(), root() / "docs/moved-again");
    fs::create_directory(assets());
  };
  EXPECT_EQ(write(stamp("v1"), "v2", hooks).error(), GuardedWriteError::io("docs/assets is gone"));
  EXPECT_EQ(names_in(root() / "docs/moved-again"), std::vector<std::string>{"assets.json"});
  EXPECT_EQ(guarded_read_file(root() / "docs/moved-again/assets.json"), "v1");
  EXPECT_TRUE(names_in(assets()).empty());
}

TEST_F(GuardedWrite, BusyRenameIsTriedFiveTimesFortyMillisecondsApart) {
  guarded_put_file(list(), "old");
  int attempts = 0;
  detail::GuardedWriteHooks hooks;
  hooks.rename = [&](int, const char*, const char*) {
    ++attempts;
    return EBUSY;
  };
  const auto start = std::chrono::steady_clock::now();
  const auto result = write(stamp("old"), "new", hooks);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.error(), GuardedWriteError::io(std::strerror(EBUSY), EBUSY));
  EXPECT_EQ(attempts, 5);
  EXPECT_GE(elapsed, std::chrono::milliseconds(160));
  EXPECT_EQ(guarded_read_file(list()), "old");
  EXPECT_EQ(names_in(assets()), std::vector<std::string>{"assets.json"});
}

TEST_F(GuardedWrite, RenameThatPassesOnARetryReplacesTheFile) {
  guarded_put_file(list(), "old");
  int attempts = 0;
  detail::GuardedWriteHooks hooks;
  hooks.rename = [&](int dirfd, const char* from, const char* to) {
    if (++attempts < 3) return EACCES;
    return ::renameat(dirfd, from, dirfd, to) == 0 ? 0 : errno;
  };
  ASSERT_TRUE(write(stamp("old"), "new", hooks).has_value());
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(guarded_read_file(list()), "new");
  EXPECT_EQ(names_in(assets()), std::vector<std::string>{"assets.json"});
}

TEST_F(GuardedWrite, OtherRenameFailuresAreNotRetried) {
  int attempts = 0;
  detail::GuardedWriteHooks hooks;
  hooks.rename = [&](int, const char*, const char*) {
    ++attempts;
    return EXDEV;
  };
  EXPECT_EQ(write(std::nullopt, "new", hooks).error().os_code, EXDEV);
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(names_in(assets()).empty());
}

TEST_F(GuardedWrite, TemporaryFileIsASiblingNamedByPrefixAndUuid) {
  std::string seen;
  detail::GuardedWriteHooks hooks;
  hooks.before_second_resolve = [&] {
    for (const auto& name : names_in(assets())) seen = name;
  };
  ASSERT_TRUE(write(std::nullopt, "x", hooks).has_value());
  ASSERT_EQ(seen.size(), kPrefix.size() + 36);
  EXPECT_TRUE(seen.starts_with(kPrefix));
  EXPECT_EQ(seen[kPrefix.size() + 14], '4');  // version 4
}

class CappedRead : public GuardedWrite {
 protected:
  ResolvedFolder folder() const { return *resolve_in_project(root(), "docs/assets"); }
};

TEST_F(CappedRead, ReadsUpToTheCapAndRefusesOneByteMore) {
  guarded_put_file(list(), std::string(10, 'a'));
  EXPECT_EQ(read_project_file_capped(folder(), "assets.json", 10), std::string(10, 'a'));
  EXPECT_EQ(read_project_file_capped(folder(), "assets.json", 9).error(),
            ProjectPathError::too_large("docs/assets/assets.json"));
  guarded_put_file(list(), "");
  EXPECT_EQ(read_project_file_capped(folder(), "assets.json", 0), std::string());
}

TEST_F(CappedRead, RefusesWhatIsNotARegularFile) {
  fs::create_directory(assets() / "dir");
  guarded_put_file(tmp_ / "outside", "secret");
  fs::create_symlink(tmp_ / "outside", assets() / "link");
  EXPECT_EQ(read_project_file_capped(folder(), "dir", kCap).error(),
            ProjectPathError::not_regular("docs/assets/dir"));
  EXPECT_EQ(read_project_file_capped(folder(), "link", kCap).error(),
            ProjectPathError::link("docs/assets/link"));
  ASSERT_EQ(::mkfifo((assets() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_project_file_capped(folder(), "fifo", kCap).error(),
            ProjectPathError::not_regular("docs/assets/fifo"));
  const auto missing = read_project_file_capped(folder(), "none.json", kCap);
  EXPECT_EQ(missing.error().kind, ProjectPathErrorKind::Io);
  EXPECT_EQ(missing.error().rel, "docs/assets/none.json");
}

TEST_F(GuardedWrite, TempFileIsNeverCreatedOverAnExistingOne) {
  guarded_put_file(assets() / "t", "keep");
  EXPECT_EQ(write_temp_file(assets() / "t", "new").error(), std::errc::file_exists);
  EXPECT_EQ(guarded_read_file(assets() / "t"), "keep");
  ASSERT_TRUE(write_temp_file(assets() / "u", "fresh").has_value());
  EXPECT_EQ(guarded_read_file(assets() / "u"), "fresh");
  remove_file_quietly(assets() / "u");
  remove_file_quietly(assets() / "u");
  EXPECT_FALSE(fs::exists(assets() / "u"));
}

TEST_F(GuardedWrite, EnsureRealFolderCreatesOneLevelAndRefusesLinks) {
  EXPECT_EQ(ensure_real_folder(root() / "docs/new"), FolderOutcome::Ok);
  EXPECT_TRUE(fs::is_directory(root() / "docs/new"));
  EXPECT_EQ(ensure_real_folder(root() / "docs/new"), FolderOutcome::Ok);
  EXPECT_EQ(ensure_real_folder(root() / "docs/a/b"), FolderOutcome::Failed);
  guarded_put_file(root() / "docs/file", "x");
  EXPECT_EQ(ensure_real_folder(root() / "docs/file"), FolderOutcome::Failed);
  fs::create_directory_symlink(tmp_.path(), root() / "docs/link");
  EXPECT_EQ(ensure_real_folder(root() / "docs/link"), FolderOutcome::Link);
}

TEST_F(GuardedWrite, AssetFolderIsMadeOrRefusedAsTheArtListExpects) {
  fs::remove_all(root() / "docs");
  ASSERT_TRUE(ensure_asset_folder(root()).has_value());
  EXPECT_TRUE(fs::is_directory(assets()));
  ASSERT_TRUE(ensure_asset_folder(root()).has_value());

  fs::remove_all(root() / "docs");
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_directory_symlink(tmp_ / "elsewhere", root() / "docs");
  EXPECT_EQ(ensure_asset_folder(root()).error(), link_error());
  EXPECT_TRUE(names_in(tmp_ / "elsewhere").empty());

  fs::remove(root() / "docs");
  guarded_put_file(root() / "docs", "a file");
  EXPECT_EQ(ensure_asset_folder(root()).error(), save_failed_error());
  EXPECT_EQ(ensure_asset_folder(tmp_ / "no-project").error(), save_failed_error());
}

TEST(ListError, RefusalsMapToTheThreeArtListAnswers) {
  EXPECT_EQ(conflict_error(),
            (ListError{"conflict", "assets.json changed while saving. Try again.", {}, {}}));
  EXPECT_EQ(link_error().code, "link");
  EXPECT_EQ(link_error().message,
            "A folder on the way to this file is a link or a junction, so Quillbark does not "
            "write there.");
  EXPECT_EQ(save_failed_error().message, "Quillbark could not save assets.json. Try again.");

  EXPECT_EQ(write_error_to_list_error(GuardedWriteResult{}), std::nullopt);
  EXPECT_EQ(write_error_to_list_error(std::unexpected(GuardedWriteError::conflict())),
            conflict_error());
  EXPECT_EQ(write_error_to_list_error(std::unexpected(GuardedWriteError::link())), link_error());
  EXPECT_EQ(write_error_to_list_error(
                std::unexpected(GuardedWriteError::path_refused(ProjectPathError::invalid("x")))),
            save_failed_error());
  EXPECT_EQ(write_error_to_list_error(std::unexpected(GuardedWriteError::io("x is gone"))),
            save_failed_error());

  EXPECT_EQ(path_error_to_list_error(ProjectPathError::link("a")), link_error());
  EXPECT_EQ(path_error_to_list_error(ProjectPathError::outside("a")), link_error());
  EXPECT_EQ(path_error_to_list_error(ProjectPathError::too_large("a")), save_failed_error());
  EXPECT_EQ(path_error_to_list_error(ProjectPathError::root("r: e")), save_failed_error());

  EXPECT_EQ(folder_outcome_to_list_error(FolderOutcome::Ok), std::nullopt);
  EXPECT_EQ(folder_outcome_to_list_error(FolderOutcome::Link), link_error());
  EXPECT_EQ(folder_outcome_to_list_error(FolderOutcome::Failed), save_failed_error());
}

}  // namespace
}  // namespace qb::project_files
