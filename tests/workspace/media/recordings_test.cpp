/*
 * Fills a recordings folder with partial copies, a finished recording and lookalikes, then checks
 * that the sweep deletes just the partial file no running copy owns. The active copies and the
 * record of swept projects outlive a single call, so the order of the steps matters and the two
 * projects use different ids.
 */
#include "workspace/media/recordings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first, because opening a stream does not.
void rec_put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(RecordingsSweep, APartLeftByAStoppedCopyIsRemovedOncePerRun) {
  test::LogCapture logs;
  test::TempDir project;
  const fs::path folder = project / ".quillbark/workspace/recordings";
  const std::string stopped = ".s_20261216T071000Z_ab12.mp4.part-0f0e0d0c-0000-4000-8000-000000000001";
  const std::string running = ".s_20261216T071500Z_cd34.webm.part-0f0e0d0c-0000-4000-8000-000000000002";
  rec_put(folder / stopped, "half");
  rec_put(folder / running, "copying");
  rec_put(folder / "s_20261216T071000Z_ab12.mp4.part-x", "not a partial name");
  rec_put(folder / "s_20261216T070000Z_ef56.mp4", "a finished recording");
  fs::create_directories(folder / ".s_20261216T071000Z_ab12.mp4.part-folder");
  fs::create_symlink(folder / "s_20261216T070000Z_ef56.mp4", folder / ".s_x.mp4.part-link");
  // The active copy is registered by recording id, without the leading dot, the extension or the
  // part suffix of its file.
  add_active_copy("s_20261216T071500Z_cd34");

  EXPECT_EQ(sweep_stopped_copies(project.path(), "sweep-p1"), 1u);
  EXPECT_FALSE(fs::exists(folder / stopped));
  for (const auto* kept : {running.c_str(), "s_20261216T071000Z_ab12.mp4.part-x", "s_20261216T070000Z_ef56.mp4",
                           ".s_20261216T071000Z_ab12.mp4.part-folder"})
    EXPECT_TRUE(fs::exists(folder / kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(folder / ".s_x.mp4.part-link"));

  // Once per project in a run.
  remove_active_copy("s_20261216T071500Z_cd34");
  // The second part is no longer protected by an active copy, so a result of 0 shows that the
  // project id alone stopped this sweep.
  EXPECT_EQ(sweep_stopped_copies(project.path(), "sweep-p1"), 0u);
  EXPECT_TRUE(fs::exists(folder / running));
  EXPECT_EQ(test::LogCapture::count(logs.text(), "workspace playtest: removed the parts a stopped copy left"), 1u);

  test::TempDir fresh;
  EXPECT_EQ(sweep_stopped_copies(fresh.path(), "sweep-p2"), 0u) << "no recordings folder yet";
  EXPECT_FALSE(fs::exists(fresh / ".quillbark"));
}

}  // namespace
}  // namespace qb::workspace
