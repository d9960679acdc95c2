/*
 * Unpacks packed kits and deliberately bad archives into temp folders and checks what lands on
 * disk. A good archive yields the path of its package folder; a refused one yields an exact
 * message and must leave the output folder uncreated. Further tests cover the entry and size
 * limits, file modes and ownership, and the naming of revert folders. One test packs the fixture
 * with npm itself and takes the result through the digest check and then extraction.
 */
#include "gsd/kit/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "gsd/kit/archive.h"
#include "kit_env.h"
#include "kit_pack.h"
#include "support/temp_dir.h"

namespace qb::gsd {
namespace {

namespace fs = std::filesystem;

TEST(KitExtract, UnpacksThePackedKitUnderPackage) {
  qb::test::TempDir dir;
  auto package = extract_kit_archive(test::packed("gsd-core-1.19.0"), dir / "out");
  ASSERT_TRUE(package) << package.error().message();
  EXPECT_EQ(*package, dir / "out" / "package");
  EXPECT_EQ(test::read_file(*package / "gsd-core/VERSION"), "1.19.0\n");
  EXPECT_EQ(test::read_file(*package / "LICENSE"),
            test::read_file(test::fixture_kit() / "LICENSE"));
  struct stat st {};
  ASSERT_EQ(::stat((*package / "bin/install.js").c_str(), &st), 0);
  // The mask keeps the permission bits together with setuid, setgid and sticky, and drops the file
  // type, so a stray special bit would show up here.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A fixed time shows that it comes from the archive and not from the moment of unpacking.
  EXPECT_EQ(st.st_mtime, 1700000000);
}

TEST(KitExtract, RefusesHostileArchivesBeforeWritingAnything) {
  // The unknown-type name is 8 + 120 = 128 bytes, longer than the 100-byte name field of a tar
  // header, and the message must still show it whole. The message for the non-UTF-8 entry leaves
  // the name out.
  struct Case {
    const char* archive;
    std::string error;
  } cases[] = {
      {"symlink", "refused archive entry 'package/link': symbolic link"},
      {"hardlink", "refused archive entry 'package/hard': hard link"},
      {"fifo", "refused archive entry 'package/pipe': not a regular file or directory"},
      {"contiguous", "refused archive entry 'package/cont': not a regular file or directory"},
      {"unknown-type", "refused archive entry 'package/" + std::string(120, 'n') +
                           "': not a regular file or directory"},
      {"traversal", "refused archive entry 'package/../x': relative traversal component"},
      {"absolute", "refused archive entry '/package/x': absolute path"},
      {"backslash", "refused archive entry 'package/a\\b': backslash in an archive path"},
      {"duplicate", "refused archive entry 'package/a': duplicate entry"},
      {"outside", "refused archive entry 'other/x': outside package/"},
      {"non-utf8", "refused archive entry: name is not valid UTF-8"},
      {"entries-20001", "refused archive: too many entries"},
      {"size-256MiB-plus-1", "refused archive: unpacked size is too large"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps one case's leftovers from hiding or causing a failure in
    // the next.
    qb::test::TempDir dir;
    auto result = extract_kit_archive(test::hostile(c.archive), dir / "out");
    ASSERT_FALSE(result) << c.archive;
    EXPECT_EQ(result.error().message(), c.error) << c.archive;
    // Not even an empty output folder may appear, so the refusal has to come before it is created.
    EXPECT_FALSE(fs::exists(dir / "out")) << c.archive;
  }
  // Bytes that are not gzip, and a sound tar that was never compressed.
  for (const char* archive : {"not-gzip", "plain-tar"}) {
    qb::test::TempDir dir;
    auto garbage = extract_kit_archive(test::hostile(archive), dir / "out");
    ASSERT_FALSE(garbage) << archive;
    // Either wording is accepted, as unreadable bytes may be noticed when the archive is read or
    // when an entry is.
    EXPECT_TRUE(garbage.error().message().starts_with("cannot read an archive entry: ") ||
                garbage.error().message().starts_with("cannot read the archive: "))
        << garbage.error().message();
    EXPECT_FALSE(fs::exists(dir / "out")) << archive;
  }
}

TEST(KitExtract, LimitsAreInclusive) {
  // package/ and 20,000 files is one entry too many; 20,001 allowed passes.
  qb::test::TempDir dir;
  // The limits are entry count, then unpacked bytes. The archive refused above under the default
  // limits passes with exactly 20,001 entries allowed, and a byte limit of 1 is enough for it.
  auto many = extract_kit_archive(test::hostile("entries-20001"), dir / "many", {20001, 1});
  ASSERT_TRUE(many) << many.error().message();
  EXPECT_TRUE(fs::exists(*many / "f19999"));
  // The sum is 5306 bytes, less than this kit unpacks to, so the size limit is what stops it.
  auto sized = extract_kit_archive(test::packed("gsd-core-1.19.0"), dir / "sized",
                                   {20000, 1071 + 237 + 3998});
  ASSERT_FALSE(sized);
  EXPECT_EQ(sized.error().message(), "refused archive: unpacked size is too large");
}

TEST(KitExtract, NeverKeepsOwnersOrSpecialModeBits) {
  qb::test::TempDir dir;
  auto package = extract_kit_archive(test::hostile("setuid"), dir / "out");
  ASSERT_TRUE(package) << package.error().message();
  struct stat st {};
  // The link itself would be examined here, not its target, so a link could not pass as the tool.
  // The setuid bit must be gone and the owner must be the user running the test.
  ASSERT_EQ(::lstat((*package / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, ::getuid());
  ASSERT_EQ(::lstat(package->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(KitExtract, ReadsWhatNpmPacks) {
  qb::test::TempDir dir;
  // Single quotes protect spaces in the two paths, but a path holding a single quote would break
  // the command.
  const std::string command = "cd '" + test::fixture_kit().string() +
                              "' && npm pack --offline --json --pack-destination '" +
                              dir.path().string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // The output is read to its end before closing, so npm cannot block on a full pipe. A non-zero
  // exit skips the test rather than failing it.
  if (::pclose(pipe) != 0) GTEST_SKIP() << "npm pack is not available here";
  const auto at = output.find("\"integrity\": \"");
  ASSERT_NE(at, std::string::npos) << output;
  // The searched text is 14 characters long, so this lands on the first character of the digest,
  // which runs to the next quote.
  const auto start = at + 14;
  const std::string integrity = output.substr(start, output.find('"', start) - start);
  fs::path archive;
  // The archive is found by its extension, so the test does not depend on how npm names it. It is
  // the only such file, as nothing has been unpacked yet.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().extension() == ".tgz") archive = entry.path();
  const std::string bytes = test::read_file(archive);
  EXPECT_TRUE(verify_sri_sha512(bytes, integrity));
  auto package = extract_kit_archive(bytes, dir / "out");
  ASSERT_TRUE(package) << package.error().message();
  EXPECT_TRUE(fs::is_regular_file(*package / "bin/install.js"));
  EXPECT_TRUE(fs::is_regular_file(*package / "skills/gsd-plan-phase/SKILL.md"));
}

TEST(KitExtract, MakesPrivateRevertFolders) {
  qb::test::TempDir dir;
  auto made = make_revert_temp_folder(dir.path());
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->filename().string().starts_with("gsd-revert-"));
  // The prefix has 11 characters, which leaves six that differ from folder to folder.
  EXPECT_EQ(made->filename().string().size(), 17u);
  // A missing parent folder is an error and is not created on the way.
  EXPECT_TRUE(make_revert_temp_folder(dir / "missing")
                  .error()
                  .message()
                  .starts_with("cannot create a temp directory: "));
}

}  // namespace
}  // namespace qb::gsd
