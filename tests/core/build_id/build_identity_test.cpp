/*
 * Checks the build identity's JSON form, the values of the running build, and the report that
 * writes this JSON to quillbark-build-id.json. The report uses the folder given after the option,
 * else the logs folder, and returns 0 or 1 as an exit code.
 */
#include "core/build_id/build_identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace qb::build_id {
namespace {

// Binary mode keeps line ends untouched, so the comparison covers the exact bytes, including the
// final newline.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(BuildIdentity, JsonHasTheFourKeysInOrderWithoutWhiteSpace) {
  BuildIdentity id{"0123abcd", true, "2026-11-13T03:54:23Z", "0.7.0-beta.6"};
  EXPECT_EQ(
      build_identity_json(id),
      R"({"sha":"0123abcd","dirty":true,"builtAt":"2026-11-13T03:54:23Z","version":"0.7.0-beta.6"})");
}

TEST(BuildIdentity, CurrentBuildCarriesTheProductVersionAndAShortRevision) {
  const auto id = current_build_identity();
  // Must be changed together with the product version.
  EXPECT_EQ(id.version, "0.7.0-beta.6");
  EXPECT_TRUE(id.sha == "unknown" || id.sha.size() == 8) << id.sha;
  // A UTC time such as 2026-11-13T03:54:23Z has 10 characters of date, a T, 8 of time and a Z,
  // which makes 20.
  EXPECT_EQ(id.built_at.size(), 20u);
  EXPECT_EQ(id.built_at.back(), 'Z');
}

TEST(BuildIdentity, ReportChoosesTheFolderAfterTheOptionOrTheLogsFolder) {
  test::TempDir dir;
  const auto logs = dir / "logs";
  const auto expected = build_identity_json(current_build_identity()) + "\n";

  // Neither out nor deep exists yet, so the report has to create the whole path.
  const std::vector<std::string> explicit_folder{"quillbark", "--build-id",
                                                 (dir / "out/deep").string()};
  EXPECT_EQ(report_build_identity(explicit_folder, logs), 0);
  EXPECT_EQ(read_file(dir / "out/deep/quillbark-build-id.json"), expected);

  // An argument that starts with a dash is not taken as a folder, so the report goes to the logs
  // folder and creates it.
  const std::vector<std::string> dash_follows{"quillbark", "--build-id", "-x"};
  EXPECT_EQ(report_build_identity(dash_follows, logs), 0);
  EXPECT_EQ(read_file(logs / "quillbark-build-id.json"), expected);
}

TEST(BuildIdentity, ReportFailsWithExitOneWhenTheFolderCannotBeMade) {
  test::TempDir dir;
  // A regular file stands where a parent folder would be needed, so creating the subfolder must
  // fail.
  std::ofstream(dir / "file") << "x";
  const std::vector<std::string> args{"quillbark", "--build-id", (dir / "file/sub").string()};
  EXPECT_EQ(report_build_identity(args, dir.path()), 1);

  // With no folder given the logs folder is needed, and the error it carries becomes exit code 1.
  const std::vector<std::string> no_logs{"quillbark", "--build-id"};
  EXPECT_EQ(report_build_identity(no_logs, fail(ErrorKind::Io, "cannot resolve LOCALAPPDATA")), 1);
}

}  // namespace
}  // namespace qb::build_id
