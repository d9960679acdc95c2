/*
 * Checks the small JSON file through which a running app makes its port and secret known: its
 * exact text, its permissions, where it may be written and who may remove it. Most tests build a
 * HandoffPlace inside a temporary folder, write a record with write_handoff_file and then inspect
 * the disk. The removal test passes the same run folder to run_events::remove_own_handoff, which
 * decides by the process id in the record.
 */
#include "capability/handoff_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "app/run_events/run_events.h"
#include "support/temp_dir.h"
#include "util/process/process_identity.h"

namespace qb::capability {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string read_file(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  // lstat describes a link itself rather than its target. If it fails, the failure is recorded and
  // the zeroed struct gives mode 0.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Drops the file type and keeps the permission bits: 0100600 for a regular file becomes 0600.
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Directory iteration has no set order, so names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

Handoff sample() {
  // Fixed values let the file be compared byte for byte. The pid is made up; a test about
  // ownership puts its own in.
  return Handoff{.bridge_port = 54321,
                 .connect_secret = "0f8fad5b-d9cb-469f-a165-70867728950e",
                 .app_pid = 4242,
                 .app_version = "1.2.3",
                 .written_at = "2026-12-18T00:04:16+00:00",
                 .app_exe = "/opt/quillbark/quillbark",
                 .app_start_time = 987654};
}

TEST(HandoffFile, IsWrittenInItsExactFormPrivatelyAndReplacesAnEarlierRun) {
  test::TempDir tmp;
  // Only the temporary folder exists so far; the write has to create the three levels below it.
  const HandoffPlace place{tmp / "local/Quillbark/run", {tmp.path()}};
  auto written = write_handoff_file(place, sample());
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, tmp / "local/Quillbark/run/cli-connect.json");
  EXPECT_EQ(read_file(*written),
            "{\n"
            "  \"bridge_port\": 54321,\n"
            "  \"connect_secret\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"app_pid\": 4242,\n"
            "  \"app_version\": \"1.2.3\",\n"
            "  \"written_at\": \"2026-12-18T00:04:16+00:00\",\n"
            "  \"app_exe\": \"/opt/quillbark/quillbark\",\n"
            "  \"app_start_time\": 987654\n"
            "}");
  EXPECT_EQ(mode_of(*written), 0600);
  EXPECT_EQ(mode_of(place.run_dir), 0700);

  Handoff next = sample();
  next.bridge_port = 1;
  ASSERT_TRUE(write_handoff_file(place, next));
  EXPECT_NE(read_file(*written).find("\"bridge_port\": 1,"), std::string::npos);
  // One name after two writes shows that the second replaced the first and left no temporary file
  // beside it.
  EXPECT_EQ(names_in(place.run_dir), std::vector<std::string>{"cli-connect.json"});
}

TEST(HandoffFile, StampsUtcWithAnOffsetAndOnlyTheFractionItNeeds) {
  // A whole second gets no fraction, 250ms gets three digits (.250) and 5us gets six (.000005).
  const sys_seconds whole = sys_days{2026y / 12 / 18} + 4min + 16s;
  EXPECT_EQ(make_handoff(1, "s", whole).written_at, "2026-12-18T00:04:16+00:00");
  EXPECT_EQ(make_handoff(1, "s", whole + 250ms).written_at, "2026-12-18T00:04:16.250+00:00");
  EXPECT_EQ(make_handoff(1, "s", whole + 5us).written_at, "2026-12-18T00:04:16.000005+00:00");
  EXPECT_EQ(make_handoff(1, "s", whole).app_pid, static_cast<std::uint32_t>(::getpid()));
  // The writer names itself, so a reader can tell it from a later holder of its id.
  const auto self = process::own_identity();
  ASSERT_TRUE(self);
  EXPECT_EQ(make_handoff(1, "s", whole).app_exe, self->exe);
  EXPECT_EQ(make_handoff(1, "s", whole).app_start_time, self->start_time);
  // Rules out the comparison above passing because both start times are zero.
  EXPECT_NE(self->start_time, 0u);
}

TEST(HandoffFile, AFailedRenameKeepsTheEarlierFileAndLeavesNoTemporaryFile) {
  test::TempDir tmp;
  const HandoffPlace place{tmp / "run", {tmp.path()}};
  // A folder in the file's place makes the final rename fail.
  fs::create_directories(place.run_dir / "cli-connect.json" / "kept");
  auto written = write_handoff_file(place, sample());
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("rename handoff"), std::string::npos);
  // The one name left is the folder that blocked the rename, so the temporary file was removed on
  // failure.
  EXPECT_EQ(names_in(place.run_dir), std::vector<std::string>{"cli-connect.json"});
  EXPECT_TRUE(fs::exists(place.run_dir / "cli-connect.json" / "kept"));
}

TEST(HandoffFile, IsOnlyWrittenUnderTheUsersOwnFoldersAndNeverIntoAForeignFolder) {
  // Roots are matched by whole path components and exact case: "/home/user2" begins with the
  // characters of "/home/u" but lies outside it. Paths with "." or ".." are refused even where
  // they would resolve to a place inside, and with no roots nothing is allowed.
  struct Case {
    fs::path run;
    std::vector<fs::path> roots;
    bool allowed;
  } cases[] = {
      {"/home/u/.local/share/Quillbark/run", {"/home/u/.local/share", "/home/u"}, true},
      {"/home/u/Quillbark/run", {"/home/u/.local/share", "/home/u"}, true},
      {"/home/user2/Quillbark/run", {"/home/u"}, false},
      {"/home/U/Quillbark/run", {"/home/u"}, false},
      {"/home/u/../x/run", {"/home/u"}, false},
      {"/home/u/./run", {"/home/u"}, false},
      {"relative/run", {"/home/u"}, false},
      {"/srv/Quillbark/run", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(handoff_path_allowed(c.run, c.roots), c.allowed) << c.run;

  test::TempDir tmp;
  // The run folder lies outside the only root given. The refusal comes before any folder is
  // created, as the last check here shows.
  auto refused = write_handoff_file({tmp / "run", {"/nowhere"}}, sample());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kHandoffPlaceRefused);
  EXPECT_FALSE(fs::exists(tmp / "run"));

  // Giving a folder to another user needs root, so this part is skipped for ordinary users. The
  // root list allows the folder here, which leaves its owner as the ground for refusal.
  if (::geteuid() == 0) {
    fs::create_directories(tmp / "foreign");
    ASSERT_EQ(::chown((tmp / "foreign").c_str(), 4321, 4321), 0);
    auto foreign = write_handoff_file({tmp / "foreign", {tmp.path()}}, sample());
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(), "the cli connect run folder belongs to another user");
    EXPECT_TRUE(names_in(tmp / "foreign").empty());
  }
}

TEST(HandoffFile, ExitRemovesOnlyThisProcessesFileAndNeverFollowsALink) {
  test::TempDir tmp;
  const HandoffPlace place{tmp / "run", {tmp.path()}};
  Handoff mine = sample();
  mine.app_pid = static_cast<std::uint32_t>(::getpid());
  ASSERT_TRUE(write_handoff_file(place, mine));
  // The record holds this process's pid, so asking on behalf of pid + 1 matches nothing and the
  // file stays.
  EXPECT_FALSE(run_events::remove_own_handoff(place.run_dir, ::getpid() + 1));
  EXPECT_TRUE(fs::exists(place.run_dir / "cli-connect.json")) << "another process's file stays";
  EXPECT_TRUE(run_events::remove_own_handoff(place.run_dir, ::getpid()));
  EXPECT_FALSE(fs::exists(place.run_dir / "cli-connect.json"));

  // A link is never read as a handoff record: it is removed, its target kept.
  Handoff theirs = sample();
  // The target's record carries pid 4242. Were the link followed, that pid would not match and the
  // link would be kept, as in the case above.
  std::ofstream(tmp / "elsewhere.json") << serialize_handoff(theirs);
  fs::create_symlink(tmp / "elsewhere.json", place.run_dir / "cli-connect.json");
  EXPECT_TRUE(run_events::remove_own_handoff(place.run_dir, ::getpid()));
  // symlink_status looks at the name itself, so a link left behind would be noticed whatever
  // became of its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(place.run_dir / "cli-connect.json")));
  EXPECT_TRUE(fs::exists(tmp / "elsewhere.json"));
}

}  // namespace
}  // namespace qb::capability
