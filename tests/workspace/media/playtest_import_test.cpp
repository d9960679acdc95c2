/*
 * Runs the playtest import against real files, with the file picker, free space, progress and both
 * clocks supplied by the test. A successful run copies the picked recording into the project,
 * reads its length from the file and saves an item that the session list then returns. The other
 * runs stop it before, during or after the copy and check that neither a recording nor an item is
 * left over. Progress reports double as a hook into the running copy, which lets a test cancel it
 * or swap folders. The last test covers the register through which a cancel finds its import.
 */
#include "workspace/media/playtest_import.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void import_put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string import_slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> recordings_in(const fs::path& project) {
  std::vector<std::string> names;
  const fs::path folder = project / ".quillbark/workspace/recordings";
  // A project whose import stopped before creating the folder counts as having no recordings.
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before tests compare them with
  // a list.
  std::ranges::sort(names);
  return names;
}

// An import environment over real files, with a counted throttle clock that
// moves on 100 ms at every look.
struct TestImport {
  fs::path picked;
  std::optional<std::uint64_t> stated_size;  // what the open reports, when not the file's size
  // Left unset, it stands for an unknown amount of free space, which does not stop an import: the
  // successful run below leaves it so.
  std::optional<std::uint64_t> free;
  std::vector<ImportProgress> reports;
  std::vector<std::chrono::milliseconds> report_times;
  std::chrono::steady_clock::time_point tick{};
  // Called from within the import's own progress report, so whatever it does happens while the
  // copy is under way.
  std::function<void(const ImportProgress&)> on_progress;
  ImportEnv env;

  // The callbacks keep a pointer to this object. Copying or moving a TestImport would leave them
  // working on the old one, so each test builds it in place.
  explicit TestImport(fs::path p) : picked(std::move(p)) {
    env.pick = [this]() -> std::optional<fs::path> {
      // An empty path plays the user who closes the picker without choosing.
      if (picked.empty()) return std::nullopt;
      return picked;
    };
    env.open = [this](const fs::path& p) -> std::expected<ImportSource, std::string> {
      auto s = open_import_source(p);
      // Only the reported size changes, while the bytes read stay those of the real file. A 2 MiB
      // file can thus pass for one of 2 GiB, or seem to grow during the copy.
      if (s && stated_size) s->size = *stated_size;
      return s;
    };
    env.free_space = [this](const fs::path&) { return free; };
    env.progress = [this](const ImportProgress& p) {
      reports.push_back(p);
      report_times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(tick.time_since_epoch()));
      if (on_progress) on_progress(p);
    };
    // A fixed wall clock makes the time part of the session id and the import time predictable.
    env.clock = [] { return std::chrono::sys_days{std::chrono::December / 16 / 2026} + 7h + 10min; };
    env.ticks = [this] {
      // Time advances only when the import looks at it, so the spacing of reports does not depend
      // on how fast the machine is.
      tick += 100ms;
      return tick;
    };
  }
  ImportAnswer run(const fs::path& root) { return run_playtest_import(root, "import-p", "imp-1", env); }
};

TEST(PlaytestImport, ARecordingIsCopiedMeasuredAndSavedAsAnItem) {
  test::LogCapture logs;
  test::TempDir project;
  test::TempDir outside;
  // A 3.5 MiB "mp4" whose movie header says 2.5 seconds.
  std::string mp4 = std::string("\0\0\0\x10" "ftypisom\0\0\0\0", 16);
  // A movie header box of 0x20 = 32 bytes: 8 of size and type, 12 of zeros, 8 of timing and 4 more
  // zeros. The time scale is 0x3E8 = 1000 units a second and the duration 0x9C4 = 2500 units,
  // which gives 2.5 seconds.
  const std::string mvhd = std::string("\0\0\0\x20" "mvhd", 8) + std::string(12, '\0') +
                           std::string("\0\0\x03\xe8\0\0\x09\xc4", 8) + std::string(4, '\0');
  // The enclosing box is 0x28 = 40 bytes, its own 8 plus the 32 of the header. Changing one box
  // means changing both sizes.
  mp4 += std::string("\0\0\0\x28" "moov", 8) + mvhd;
  mp4 += std::string(3 * 1048576 + 524288, 'v');
  import_put(outside / "Take.MP4", mp4);
  TestImport t(outside / "Take.MP4");
  const ImportAnswer a = t.run(project.path());
  ASSERT_EQ(a.state, "imported") << a.code.value_or("");
  ASSERT_TRUE(a.session);
  // The prefix is 19 characters long and four more follow, hence the 23 on the next line.
  EXPECT_EQ(a.session->id.substr(0, 19), "s_20261216T071000Z_");
  EXPECT_EQ(a.session->id.size(), 23u);
  EXPECT_EQ(a.session->bytes, mp4.size());
  EXPECT_EQ(a.session->length_sec, 2.5);
  EXPECT_EQ(a.session->imported_at, "2026-12-16T07:10:00Z");
  // The picked file ends in ".MP4", but the stored name uses the lower-case extension.
  EXPECT_EQ(a.session->recording_path, ".quillbark/workspace/recordings/" + a.session->id + ".mp4");
  EXPECT_EQ(import_slurp(project / a.session->recording_path), mp4);
  // The exact list also shows that no partial file remained after the copy.
  EXPECT_EQ(recordings_in(project.path()), (std::vector<std::string>{".gitignore", a.session->id + ".mp4"}));
  // The item is listed.
  auto list = read_playtest_sessions(project.path(), "import-p");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->sessions.size(), 1u);
  EXPECT_EQ(list->sessions[0], *a.session);

  // Progress: 0 first, the final count last, never two within 250 ms.
  ASSERT_GE(t.reports.size(), 2u);
  EXPECT_EQ(t.reports.front().copied, 0u);
  EXPECT_EQ(t.reports.back().copied, mp4.size());
  for (const auto& r : t.reports) EXPECT_EQ(r.total, mp4.size());
  // Ticks come in steps of 100 ms, so a gap that passes is at least 300 ms. The loop leaves out
  // the gap after the first report and the one before the last.
  for (std::size_t i = 2; i + 1 < t.report_times.size(); ++i)
    EXPECT_GE(t.report_times[i] - t.report_times[i - 1], 250ms);
  // The decision is logged once per import, not once per report.
  EXPECT_EQ(test::LogCapture::count(logs.text(), R"("decision":"imported")"), 1u);
}

TEST(PlaytestImport, RefusalsLeaveNothingBehind) {
  test::TempDir outside;
  import_put(outside / "take.webm", std::string(2 * 1048576 + 10, 'w'));
  import_put(outside / "notes.txt", "x");
  fs::create_directories(outside / "folder.mp4");
  fs::create_symlink(outside / "take.webm", outside / "link.webm");
  struct Case {
    std::string name;
    fs::path picked;
    std::function<void(TestImport&)> setup;
    std::string state;
    std::string code;
  };
  // The real webm file holds 2 MiB and 10 bytes. Stating exactly 2 MiB makes it ten bytes longer
  // than announced, and 2147483649 is 2 GiB plus one byte.
  const std::vector<Case> cases = {
      {"nothing picked", "", nullptr, "cancelled", "cancelled"},
      {"a text file", outside / "notes.txt", nullptr, "refused", "type"},
      {"a folder", outside / "folder.mp4", nullptr, "refused", "failed"},
      {"a link", outside / "link.webm", nullptr, "refused", "failed"},
      {"one byte over the limit", outside / "take.webm",
       [](TestImport& t) { t.stated_size = 2147483649; }, "refused", "too-large"},
      {"a source that grows", outside / "take.webm",
       [](TestImport& t) { t.stated_size = 2 * 1048576; }, "refused", "too-large"},
      {"900 MiB with 1 GiB free", outside / "take.webm",
       [](TestImport& t) {
         // The file would fit with 124 MiB to spare and is still refused, so the import wants a
         // margin beyond the file's own size.
         t.stated_size = 900ull << 20;
         t.free = 1ull << 30;
       },
       "refused", "no-space"},
      {"cancelled mid-copy", outside / "take.webm",
       [](TestImport& t) {
         t.on_progress = [&t](const ImportProgress& p) {
           // Waits for the first copied bytes, so the cancel meets a copy that has already written
           // something to clean up.
           if (p.copied > 0) t.env.cancel->store(true);
         };
       },
       "cancelled", "cancelled"},
  };
  for (const auto& c : cases) {
    // A new project for each case keeps leftovers of one from hiding or causing a failure in
    // another.
    test::TempDir project;
    TestImport t(c.picked);
    if (c.setup) c.setup(t);
    const ImportAnswer a = t.run(project.path());
    EXPECT_EQ(a.state, c.state) << c.name;
    EXPECT_EQ(a.code.value_or(""), c.code) << c.name;
    EXPECT_FALSE(a.session) << c.name;
    // The loop also passes when there are no names at all, as for imports refused before the
    // folder is made.
    for (const auto& name : recordings_in(project.path())) EXPECT_EQ(name, ".gitignore") << c.name;
    EXPECT_FALSE(fs::exists(project / ".quillbark/workspace/items/playtest")) << c.name;
  }
  // The size limit itself is accepted (and refused here only for space).
  test::TempDir project;
  TestImport at_limit(outside / "take.webm");
  at_limit.stated_size = 2147483648;
  at_limit.free = 0;
  // Getting "no-space" instead of "too-large" shows that exactly 2 GiB passes the size check.
  EXPECT_EQ(at_limit.run(project.path()).code, "no-space");
}

TEST(PlaytestImport, AnItemThatCannotBeSavedTakesItsRecordingWithIt) {
  test::TempDir project;
  test::TempDir outside;
  import_put(outside / "take.webm", "webm bytes");
  // A plain file occupies the name of the items folder, so the copy can finish but the item cannot
  // be saved.
  import_put(project / ".quillbark/workspace/items/playtest", "a file where the folder goes");
  TestImport t(outside / "take.webm");
  const ImportAnswer a = t.run(project.path());
  EXPECT_EQ(a.state, "refused");
  EXPECT_EQ(a.code, "failed");
  EXPECT_EQ(recordings_in(project.path()), std::vector<std::string>{".gitignore"});
}

// The recordings folder is moved away while the copy runs and a link to a
// folder outside the project is put in its place, holding a file of the
// partial's very name: the import refuses, leaves the outside folder exactly as
// it was and cleans up inside the folder it really wrote to.
TEST(PlaytestImport, ARecordingsFolderSwappedForALinkMidCopyRedirectsNothing) {
  test::TempDir project;
  test::TempDir source;
  test::TempDir outside;
  import_put(source / "take.webm", std::string(3 * 1048576, 'w'));
  const fs::path recordings = project / ".quillbark/workspace/recordings";
  const fs::path away = project / ".quillbark/workspace/recordings-away";
  std::string part_name;
  TestImport t(source / "take.webm");
  t.on_progress = [&](const ImportProgress& p) {
    // Acts once, on the report of zero bytes, when the partial file already exists but the copy
    // has not yet moved on.
    if (p.copied != 0 || !part_name.empty()) return;
    for (const auto& e : fs::directory_iterator(recordings)) {
      const std::string name = e.path().filename().string();
      if (name.find(".part-") != std::string::npos) part_name = name;
    }
    // Inside a lambda this assertion only leaves the lambda; the import would carry on and the
    // checks below would fail.
    ASSERT_FALSE(part_name.empty());
    // The real folder has to move away first, because the link takes over its name.
    fs::rename(recordings, away);
    fs::create_directory_symlink(outside.path(), recordings);
    import_put(outside / part_name, "the outside folder's own file");
  };
  const ImportAnswer a = t.run(project.path());
  EXPECT_EQ(a.state, "refused");
  EXPECT_EQ(a.code, "failed");
  EXPECT_FALSE(a.session);
  std::vector<std::string> outside_names;
  for (const auto& e : fs::directory_iterator(outside.path()))
    outside_names.push_back(e.path().filename().string());
  EXPECT_EQ(outside_names, std::vector<std::string>{part_name});
  EXPECT_EQ(import_slurp(outside / part_name), "the outside folder's own file");
  std::vector<std::string> away_names;
  for (const auto& e : fs::directory_iterator(away)) away_names.push_back(e.path().filename().string());
  // The partial file is gone from the moved folder, although the path the import started with now
  // leads elsewhere.
  EXPECT_EQ(away_names, std::vector<std::string>{".gitignore"});
  EXPECT_FALSE(fs::exists(project / ".quillbark/workspace/items/playtest"));
}

TEST(PlaytestImport, ACancelReachesOnlyARunningImport) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(cancel_import("cancel-p", "i-1"));
  register_import("cancel-p", "i-1", flag);
  // Project and import id must both match. The two near misses must also leave the flag untouched,
  // which is checked before the real cancel.
  EXPECT_FALSE(cancel_import("cancel-p", "i-2"));
  EXPECT_FALSE(cancel_import("cancel-q", "i-1"));
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(cancel_import("cancel-p", "i-1"));
  EXPECT_TRUE(flag->load());
  unregister_import("cancel-p", "i-1");
  // The flag still exists and is set, but once unregistered the import can no longer be reached.
  EXPECT_FALSE(cancel_import("cancel-p", "i-1"));
}

}  // namespace
}  // namespace qb::workspace
