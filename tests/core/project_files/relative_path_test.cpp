/*
 * Checks the text rules for relative paths without touching the disk. Three functions of different
 * strictness stand side by side: check_relative_path adds Windows name and credential rules and
 * splits at both slashes, split_relative_path looks at structure and splits at / alone, and
 * is_plain_file_name judges a single name. A split refusal can be converted into a
 * ProjectPathError, the type the folder functions report.
 */
#include "core/project_files/relative_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/project_files/project_path.h"

namespace qb::project_files {
namespace {

// One table row; reason is only the tail of the message, and the loop puts the refused path in
// front.
struct TextCase {
  std::string path;
  std::string reason;  // empty: accepted
};

TEST(CheckRelativePath, RefusesEachUnsafeFormWithItsReason) {
  // Some rows break several rules and so also fix which one is reported: \\?\C:\x has a ? and a
  // colon, yet its leading backslashes decide. Device names are compared without case and up to
  // the first dot, so docs/Aux.txt.bak is refused for Aux, while .con has nothing before its dot
  // and passes. com1 is refused, com0 and com10 are not.
  const std::vector<TextCase> cases = {
      {"", "empty path"},
      {"/etc/passwd", "absolute, rooted, UNC or device-namespace path"},
      {"\\\\server\\share\\x", "absolute, rooted, UNC or device-namespace path"},
      {"\\\\?\\C:\\x", "absolute, rooted, UNC or device-namespace path"},
      {"\\\\.\\pipe\\x", "absolute, rooted, UNC or device-namespace path"},
      {"a//b", "empty component"},
      {"a/b/", "empty component"},
      {"a/./b", "relative traversal component"},
      {"a/../b", "relative traversal component"},
      {"..", "relative traversal component"},
      {"C:/x", "colon in a component (drive prefix or alternate data stream)"},
      {"file.txt:stream", "colon in a component (drive prefix or alternate data stream)"},
      {"x.", "trailing dot or space (Windows strips it, aliasing another name)"},
      {"dir/x ", "trailing dot or space (Windows strips it, aliasing another name)"},
      {"a|b", "character not valid in a Windows file name"},
      {"a\"b", "character not valid in a Windows file name"},
      {"what?", "character not valid in a Windows file name"},
      {"star*", "character not valid in a Windows file name"},
      {"<x>", "character not valid in a Windows file name"},
      {std::string("tab\tname"), "character not valid in a Windows file name"},
      {"PROGRA~1/x", "8.3 short-name alias"},
      {"a~2.txt", "8.3 short-name alias"},
      {"~7", "8.3 short-name alias"},
      {"con.txt", "reserved device name"},
      {"CON", "reserved device name"},
      {"docs/Aux.txt.bak", "reserved device name"},
      {"conin$", "reserved device name"},
      {"NUL.json", "reserved device name"},
      {"lpt9", "reserved device name"},
      {"com1", "reserved device name"},
      {".credentials.json", "credential file"},
      {"deep/er/Auth.json", "credential file"},
      {"oauth_creds.json", "credential file"},
      {"x/google_accounts.json", "credential file"},
      {"sessions/x", "credential or session folder"},
      {"Session-Env", "credential or session folder"},
      // Accepted.
      {"a..b", ""},
      {"...x", ""},
      {"com0", ""},
      {"com10", ""},
      {"lpt", ""},
      {"lpt10", ""},
      {".con", ""},
      {"art/sessions/x", ""},
      {"a~b", ""},
      {"docs/assets/assets.json", ""},
      {"\xC3\xA9t\xC3\xA9/caf\xC3\xA9.png", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = check_relative_path(c.path);
    if (c.reason.empty()) {
      // The streamed error() is evaluated only when the expectation fails, which is when there is
      // an error to read.
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "refused path '" + c.path + "': " + c.reason);
    }
  }
}

TEST(CheckRelativePath, SplitsAtBothSlashes) {
  EXPECT_EQ(check_relative_path("docs\\assets/x.json"),
            (std::vector<std::string>{"docs", "assets", "x.json"}));
}

TEST(CheckRelativePath, RefusalTextNamesTheWholePath) {
  EXPECT_EQ(refused_path_message("a/b", "empty path"), "refused path 'a/b': empty path");
}

TEST(IsPlainFileName, AcceptsOneOrdinaryNameOnly) {
  // The rows of a's put the longest accepted length at 128; being ASCII, they do not tell bytes
  // from characters. The Windows rules do not apply here, so CON, a|b and a trailing dot pass.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"c:x", false},
      {"bell\x07", false},
      {"del\x7F", false},
      {"c1\xC2\x85", false},  // U+0085, a C1 control
      {"bad\xFF", false},     // not UTF-8
      {std::string(129, 'a'), false},
      {std::string(128, 'a'), true},
      {"a|b", true},
      {"CON", true},
      {"name.", true},
      {"caf\xC3\xA9.png", true},
      {"..x", true},
  };
  for (const auto& [name, plain] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_plain_file_name(name), plain);
  }
}

TEST(SplitRelativePath, SplitsAtSlashOnlyAndRefusesTheWholeText) {
  // An empty text is a path of no parts here, whereas check_relative_path refuses it.
  EXPECT_EQ(split_relative_path(""), std::vector<std::string>{});
  EXPECT_EQ(split_relative_path("docs/assets"), (std::vector<std::string>{"docs", "assets"}));
  EXPECT_EQ(split_relative_path("CON/x."), (std::vector<std::string>{"CON", "x."}));
  // The length 3 keeps the NUL inside the last string. Built from the literal alone it would end
  // after a, which is a valid path.
  const std::vector<std::string> refused = {"/a",   "a/",           "a//b", "a/./b",
                                            "a/..", "docs\\assets", "C:/x", std::string("a\0b", 3)};
  for (const std::string& bad : refused) {
    SCOPED_TRACE(bad);
    const auto result = split_relative_path(bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().path, bad);
    EXPECT_EQ(resolve_refusal_from_path_check(result.error()), ProjectPathError::invalid(bad));
  }
}

TEST(ResolvedFolderItself, IsTheTargetOrMissingFolder) {
  // Filled in by hand, so /p need not exist: the answer comes from canonical_target, and while
  // that is empty the error names the rel text.
  ResolvedFolder folder{"/p", "/p", "/p/docs", "docs", std::nullopt};
  EXPECT_EQ(resolved_folder_itself(folder).error(), ProjectPathError::missing_folder("docs"));
  folder.canonical_target = "/p/docs";
  EXPECT_EQ(resolved_folder_itself(folder), std::filesystem::path("/p/docs"));
}

}  // namespace
}  // namespace qb::project_files
