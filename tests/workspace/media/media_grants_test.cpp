#include "workspace/media/media_grants.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

void grants_put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string grants_read_all(int fd) {
  auto bytes = read_fd_capped(fd, 1 << 20);
  return bytes ? *bytes : std::string("<read failed>");
}

TEST(MediaGrantsTest, OnlyTheVeryFileThatWasCheckedIsServed) {
  test::TempDir project;
  test::TempDir elsewhere;
  grants_put(project / "clips/a.png", "picture");
  grants_put(project / "clips/b.png", "other");
  grants_put(elsewhere / "secret.txt", "secret");
  MediaGrants grants;
  auto opened = open_media_file(project.path(), "clips/a.png", kAllMediaKinds);
  ASSERT_TRUE(opened);
  const std::string path = opened->file.final_path;
  EXPECT_FALSE(grants.open_granted(path)) << "not allowed yet";
  grants.allow(opened->file);
  auto fd = grants.open_granted(path);
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_EQ(grants_read_all(fd->get()), "picture");
  EXPECT_FALSE(grants.open_granted(fs::canonical(project / "clips/b.png").string()));

  // Swapped for a link to a file outside the project after it was allowed.
  fs::remove(project / "clips/a.png");
  fs::create_symlink(elsewhere / "secret.txt", project / "clips/a.png");
  EXPECT_FALSE(grants.open_granted(path));
  // The very file moved out of the project and linked back: still the same
  // inode, but reached through a link.
  fs::remove(project / "clips/a.png");
  grants_put(project / "clips/a.png", "picture");
  auto again = open_media_file(project.path(), "clips/a.png", kAllMediaKinds);
  ASSERT_TRUE(again);
  grants.allow(again->file);
  ASSERT_TRUE(grants.open_granted(path));
  fs::rename(project / "clips/a.png", elsewhere / "moved.png");
  fs::create_symlink(elsewhere / "moved.png", project / "clips/a.png");
  EXPECT_FALSE(grants.open_granted(path));
  fs::remove(project / "clips/a.png");
  fs::rename(elsewhere / "moved.png", project / "clips/a.png");
  ASSERT_TRUE(grants.open_granted(path));
  // Its folder moved out and linked back, the file in it untouched.
  fs::rename(project / "clips", elsewhere / "clips-moved");
  fs::create_symlink(elsewhere / "clips-moved", project / "clips");
  EXPECT_FALSE(grants.open_granted(path));
  fs::remove(project / "clips");
  fs::rename(elsewhere / "clips-moved", project / "clips");
  ASSERT_TRUE(grants.open_granted(path));
  // Swapped for another file at the same name.
  fs::remove(project / "clips/a.png");
  grants_put(project / "clips/a.png", "replaced");
  EXPECT_FALSE(grants.open_granted(path));
  // A folder of the way swapped for a link to a copy elsewhere.
  fs::remove_all(project / "clips");
  fs::create_directories(elsewhere / "clips");
  grants_put(elsewhere / "clips/a.png", "copy");
  fs::create_symlink(elsewhere / "clips", project / "clips");
  EXPECT_FALSE(grants.open_granted(path));
}

TEST(MediaGrantsTest, ASecondHardLinkMadeAfterTheGrantIsRefused) {
  test::TempDir project;
  grants_put(project / "a.png", "picture");
  MediaGrants grants;
  auto opened = open_media_file(project.path(), "a.png", kAllMediaKinds);
  ASSERT_TRUE(opened);
  grants.allow(opened->file);
  ASSERT_TRUE(grants.open_granted(opened->file.final_path));
  fs::create_hard_link(project / "a.png", project / "b.png");
  EXPECT_FALSE(grants.open_granted(opened->file.final_path));
}

TEST(MediaGrantsTest, RangedRequestsAnswerThePartAskedFor) {
  struct Case {
    std::optional<std::string> header;
    RangeAnswer want;
    std::string content_range;
  };
  const std::uint64_t size = 1000;
  const std::vector<Case> cases = {
      {std::nullopt, {200, 0, 1000, 1000}, ""},
      {"bytes=100-199", {206, 100, 100, 1000}, "bytes 100-199/1000"},
      {"bytes=900-", {206, 900, 100, 1000}, "bytes 900-999/1000"},
      {"bytes=950-5000", {206, 950, 50, 1000}, "bytes 950-999/1000"},
      {"bytes=-10", {206, 990, 10, 1000}, "bytes 990-999/1000"},
      {"bytes=-5000", {206, 0, 1000, 1000}, "bytes 0-999/1000"},
      {"bytes=1000-", {416, 0, 0, 1000}, "bytes */1000"},
      {"bytes=5-2", {200, 0, 1000, 1000}, ""},
      {"items=1-2", {200, 0, 1000, 1000}, ""},
      {"bytes=x-2", {200, 0, 1000, 1000}, ""},
      {"bytes=", {200, 0, 1000, 1000}, ""},
      {"bytes=-0", {416, 0, 0, 1000}, "bytes */1000"},
      // Numbers past 2^64 lie past the end, they do not make the header unreadable.
      {"bytes=0-99999999999999999999999", {206, 0, 1000, 1000}, "bytes 0-999/1000"},
      {"bytes=99999999999999999999999-", {416, 0, 0, 1000}, "bytes */1000"},
      {"bytes=-99999999999999999999999", {206, 0, 1000, 1000}, "bytes 0-999/1000"},
      // Several ranges: the first that can be served; 416 only when none can.
      {"bytes=10-19, 500-599", {206, 10, 10, 1000}, "bytes 10-19/1000"},
      {"bytes=2000-3000, 10-19", {206, 10, 10, 1000}, "bytes 10-19/1000"},
      {"bytes=2000-,3000-", {416, 0, 0, 1000}, "bytes */1000"},
      {"bytes=10-19,x", {200, 0, 1000, 1000}, ""},
  };
  for (const auto& c : cases) {
    auto header = c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    const auto got = answer_range(header, size);
    EXPECT_EQ(got, c.want) << c.header.value_or("(none)");
    if (!c.content_range.empty()) {
      EXPECT_EQ(content_range_of(got), c.content_range);
    }
  }
  // An open-ended range of a long recording is served a slice at a time.
  const auto big = answer_range("bytes=0-", 1ull << 31);
  EXPECT_EQ(big.status, 206);
  EXPECT_EQ(big.length, kRangeSliceCap);

  test::TempDir project;
  std::string content;
  for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  grants_put(project / "take.webm", content);
  auto opened = open_media_file(project.path(), "take.webm", kAllMediaKinds);
  ASSERT_TRUE(opened);
  auto part = read_range(opened->file.fd.get(), answer_range("bytes=100-199", size));
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, content.substr(100, 100));
}

}  // namespace
}  // namespace qb::workspace
