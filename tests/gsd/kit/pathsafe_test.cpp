/*
 * Exercises read_kit_file and contained_join against real files, folders, pipes and links in a
 * temporary directory. A read takes a root, the path below it as components and a byte limit, and
 * returns a kind plus a text that holds either the content or the reason for failure. Steps in the
 * first test reuse one path, so each removes what the step before left there.
 */
#include "gsd/kit/pathsafe.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kit_env.h"

namespace qb::gsd {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kVersion{"gsd-core", "VERSION"};

TEST(GsdKitPathSafety, ReadsSmallTextFilesWithoutFollowingLinks) {
  qb::test::TempDir dir;
  const fs::path root = dir / "cfg";
  fs::create_directories(root);

  EXPECT_EQ(read_kit_file(root, kVersion, 64).kind, KitFileRead::Kind::Absent);

  // The limit is inclusive: 64 bytes are read whole, while 65 bytes give TooLarge and not a cut
  // text.
  test::write_file(root / "gsd-core/VERSION", std::string(64, '1'));
  KitFileRead whole = read_kit_file(root, kVersion, 64);
  EXPECT_EQ(whole.kind, KitFileRead::Kind::Text);
  EXPECT_EQ(whole.text, std::string(64, '1'));
  test::write_file(root / "gsd-core/VERSION", std::string(65, '1'));
  EXPECT_EQ(read_kit_file(root, kVersion, 64).kind, KitFileRead::Kind::TooLarge);

  // The byte 0xFF cannot occur in UTF-8, so the result is Unreadable, and text carries the message
  // instead of the content.
  test::write_file(root / "gsd-core/VERSION", "1.19\xff\n");
  KitFileRead bad = read_kit_file(root, kVersion, 64);
  EXPECT_EQ(bad.kind, KitFileRead::Kind::Unreadable);
  EXPECT_EQ(bad.text, "'gsd-core/VERSION' is not valid UTF-8");

  fs::remove(root / "gsd-core/VERSION");
  fs::create_directory(root / "gsd-core/VERSION");
  KitFileRead folder = read_kit_file(root, kVersion, 64);
  EXPECT_EQ(folder.kind, KitFileRead::Kind::Refused);
  EXPECT_EQ(folder.text, "refused path 'gsd-core/VERSION': not a regular file");

  // A pipe would block the reader forever.
  fs::remove(root / "gsd-core/VERSION");
  ASSERT_EQ(::mkfifo((root / "gsd-core/VERSION").c_str(), 0600), 0);
  EXPECT_EQ(read_kit_file(root, kVersion, 64).text,
            "refused path 'gsd-core/VERSION': not a regular file");

  fs::remove(root / "gsd-core/VERSION");
  // The link's target is a readable regular file, so the refusal comes from the link itself.
  test::write_file(dir / "elsewhere/VERSION", "1.19.0\n");
  fs::create_symlink(dir / "elsewhere/VERSION", root / "gsd-core/VERSION");
  EXPECT_EQ(read_kit_file(root, kVersion, 64).text,
            "refused path 'gsd-core/VERSION': a symlink or junction is on the path");
}

TEST(GsdKitPathSafety, ALinkOnTheWayIsRefusedButALinkedRootIsTrusted) {
  qb::test::TempDir dir;
  test::write_file(dir / "real/gsd-core/VERSION", "1.19.0\n");
  fs::create_directories(dir / "cfg");
  // Here the link is a folder in the middle of the path; the last component is a regular file.
  fs::create_directory_symlink(dir / "real/gsd-core", dir / "cfg/gsd-core");

  KitFileRead linked = read_kit_file(dir / "cfg", kVersion, 64);
  EXPECT_EQ(linked.kind, KitFileRead::Kind::Refused);
  EXPECT_EQ(linked.text, "refused path 'gsd-core/VERSION': a symlink or junction is on the path");
  auto joined = contained_join(dir / "cfg", "gsd-core/VERSION");
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message(),
            "refused path 'gsd-core/VERSION': a symlink or junction is on the path");

  // Links are checked below the root only; the root itself may be one.
  fs::create_directory_symlink(dir / "real", dir / "root-link");
  KitFileRead through_root = read_kit_file(dir / "root-link", kVersion, 64);
  EXPECT_EQ(through_root.kind, KitFileRead::Kind::Text);
  EXPECT_EQ(through_root.text, "1.19.0\n");

  // contained_join does not need the target to exist: none.cjs was not created, yet the joined
  // path comes back.
  auto missing = contained_join(dir / "real", "gsd-core/bin/none.cjs");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, dir / "real/gsd-core/bin/none.cjs");
  auto traversal = contained_join(dir / "real", "../x");
  ASSERT_FALSE(traversal);
  EXPECT_EQ(traversal.error().message(), "refused path '../x': relative traversal component");
}

}  // namespace
}  // namespace qb::gsd
