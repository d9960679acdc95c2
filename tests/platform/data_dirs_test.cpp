/*
 * Checks where the data, log, config and home folders resolve to, and how the private ones are
 * created. The path lookups read variables that ScopedEnv overrides, with HOME pointed into a
 * temporary folder wherever the fallback matters, so the user's real folders stay untouched.
 * Resolving the local data folder leaves the disk alone, while app_local_data_dir() also creates
 * its folder, which is why that one is tested for modes and for creation failures.
 */
#include "platform/data_dirs.h"
#include "util/private_dirs.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace qb::platform {
namespace {
namespace fs = std::filesystem;

using test::ScopedEnv;

// Masking with 07777 drops the file type and keeps the permission, set-id and sticky bits. If stat
// fails, the test is marked failed and the zeroed struct gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(DataDirs, LocalDataFolderPrefersTheOverrideThenXdgThenHome) {
  test::TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());

  {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv ov("QUILLBARK_LOCAL_DATA_OVERRIDE", std::nullopt);
    EXPECT_EQ(local_data_dir().value(), tmp / ".local/share/Quillbark");
    EXPECT_EQ(logs_dir().value(), tmp / ".local/share/Quillbark/logs");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", (tmp / "xdg").string());
    // An empty override counts as unset, so the XDG folder wins here.
    ScopedEnv ov("QUILLBARK_LOCAL_DATA_OVERRIDE", "");
    EXPECT_EQ(local_data_dir().value(), tmp / "xdg/Quillbark");
  }
  {
    // The XDG rules ignore relative paths.
    ScopedEnv xdg("XDG_DATA_HOME", "relative/dir");
    ScopedEnv ov("QUILLBARK_LOCAL_DATA_OVERRIDE", std::nullopt);
    EXPECT_EQ(local_data_dir().value(), tmp / ".local/share/Quillbark");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", (tmp / "xdg").string());
    ScopedEnv ov("QUILLBARK_LOCAL_DATA_OVERRIDE", (tmp / "over").string());
    // The override replaces the base folder only; "Quillbark" is still appended, as it is for the
    // XDG and home cases.
    EXPECT_EQ(local_data_dir().value(), tmp / "over/Quillbark");
    EXPECT_EQ(logs_dir().value(), tmp / "over/Quillbark/logs");
  }
  // Resolving never creates anything.
  EXPECT_FALSE(fs::exists(tmp / "over"));
  EXPECT_FALSE(fs::exists(tmp / ".local"));
}

// The folders come from the environment the program started with: a setenv
// made while it runs changes nothing, a test's override does.
TEST(DataDirs, ReadFromTheStartUpEnvironmentNotTheLiveOne) {
  test::TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv ov("QUILLBARK_LOCAL_DATA_OVERRIDE", std::nullopt);
  ::setenv("QUILLBARK_LOCAL_DATA_OVERRIDE", (tmp / "live").c_str(), 1);
  // setenv changed the live environment, but the lookup still sees the override as unset, so the
  // path falls back to HOME.
  EXPECT_EQ(local_data_dir().value(), tmp / ".local/share/Quillbark");
  {
    ScopedEnv over("QUILLBARK_LOCAL_DATA_OVERRIDE", (tmp / "over").string());
    EXPECT_EQ(local_data_dir().value(), tmp / "over/Quillbark");
  }
  ::unsetenv("QUILLBARK_LOCAL_DATA_OVERRIDE");
}

TEST(DataDirs, AppDataFolderIsCreatedPrivateUnderTheConfigFolder) {
  test::TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  // The local-data override does not move the database folder.
  ScopedEnv ov("QUILLBARK_LOCAL_DATA_OVERRIDE", (tmp / "over").string());

  auto dir = app_local_data_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, tmp / ".config" / kAppIdentifier);
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(mode_of(*dir), 0700u);
  // The missing parent was created on the way and has to be as private as the folder itself.
  EXPECT_EQ(mode_of(tmp / ".config"), 0700u);

  // A second call finds the folder and keeps a mode the user chose.
  ASSERT_EQ(::chmod(dir->c_str(), 0750), 0);
  // Were the mode set again on an existing folder, the 0750 chosen above would turn back into
  // 0700.
  EXPECT_EQ(app_local_data_dir().value(), *dir);
  EXPECT_EQ(mode_of(*dir), 0750u);
}

TEST(DataDirs, AppDataFolderReportsACreationFailure) {
  test::TempDir tmp;
  // A regular file used as the config folder makes creation fail even for root, which a folder
  // without write permission would not.
  std::ofstream(tmp / "blocker") << "x";
  ScopedEnv xdg("XDG_CONFIG_HOME", (tmp / "blocker").string());

  auto dir = app_local_data_dir();
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(dir.error().message().starts_with("create Quillbark data dir: "))
      << dir.error().message();
}

TEST(DataDirs, HomeFolderHonoursItsOverride) {
  test::TempDir tmp;
  ScopedEnv home("HOME", (tmp / "home").string());
  {
    ScopedEnv ov("QUILLBARK_HOME_OVERRIDE", (tmp / "elsewhere").string());
    // This override is the home folder itself, with nothing appended.
    EXPECT_EQ(resolve_home_dir().value(), tmp / "elsewhere");
  }
  ScopedEnv ov("QUILLBARK_HOME_OVERRIDE", std::nullopt);
  EXPECT_EQ(resolve_home_dir().value(), tmp / "home");
}

TEST(DataDirs, CreatePrivateDirsRefusesAFileInTheWay) {
  test::TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  // A path that exists but is not a folder must be an error, not a case of "already there"; the
  // next line has the file as a parent instead.
  EXPECT_FALSE(create_private_dirs(tmp / "file").has_value());
  EXPECT_FALSE(create_private_dirs(tmp / "file/sub").has_value());
  ASSERT_TRUE(create_private_dirs(tmp / "a/b/c").has_value());
  // The first and last of the new levels are both checked, since a mode applied to the last one
  // alone would leave its parents open.
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp / "a/b/c"), 0700u);
}

}  // namespace
}  // namespace qb::platform
