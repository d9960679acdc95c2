#include "core/project_files/file_content.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace qb::project_files {
namespace {

namespace fs = std::filesystem;

TEST(FileHasContent, OnlyARegularFileWithMoreThanWhiteSpaceHoldsText) {
  test::TempDir tmp;
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(tmp / name, std::ios::binary) << bytes;
  };
  write("blank", " \t\n\f\r     ");  // ten bytes of white space
  write("empty", "");
  write("text", "   x");
  write("vertical-tab", "\v");
  write("huge-spaces", std::string(600 * 1024, ' '));
  write("just-under", std::string(kContentCheckedBytes, ' '));
  fs::create_directory(tmp / "folder");
  fs::create_symlink(tmp / "text", tmp / "link");
  const std::pair<const char*, bool> cases[] = {
      {"blank", false},       {"empty", false},      {"text", true},
      {"vertical-tab", true}, {"huge-spaces", true}, {"just-under", false},
      {"folder", false},      {"link", false},       {"missing", false},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(file_has_content(tmp.path(), name), expected) << name;
}

}  // namespace
}  // namespace qb::project_files
