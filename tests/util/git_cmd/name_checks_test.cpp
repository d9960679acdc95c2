/*
 * Runs tables of texts through small predicates and one extractor, and pins where the rules draw
 * the line: length, allowed characters, letter case and reserved names. No git process or file is
 * involved, so the text alone decides. Lengths count bytes, and several tables put a text at the
 * limit next to one just past it.
 */
#include "util/git_cmd/name_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace qb::git {
namespace {

// Owns its text, because many cases are joined at run time and a view of such a temporary would
// dangle.
struct TextCase {
  std::string text;
  bool ok;
};

TEST(NameChecks, SiloNoteNames) {
  const std::string stem62(61, 'a');  // 61 + ".md" = 64 bytes
  // Windows reserves con, nul, com1 and lpt9 in either letter case and with an extension too.
  // com10 and console only begin like a device name, so they pass.
  const TextCase cases[] = {
      {stem62 + ".md", true},
      {stem62 + "a.md", false},  // 65 bytes
      {".md", false},
      {"notes.MD", false},
      {"notes.md.bak", false},
      {"con.md", false},
      {"Com1.md", false},
      {"lpt9.md", false},
      {"NUL.md", false},
      {"com10.md", true},
      {"console.md", true},
      {"a.b.md", false},
      {"a/b.md", false},
      {"a\\b.md", false},
      {"a_b.md", false},
      {"a b.md", false},
      {"a:b.md", false},
      {"\xc3\xa9t\xc3\xa9.md", false},
      {"Fix-42-bug.md", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_legal_silo_filename(c.text), c.ok) << c.text;
}

TEST(NameChecks, HexIdsAndCommitIds) {
  const TextCase hex[] = {
      {"", false},
      {std::string(64, 'f'), true},
      {std::string(65, 'f'), false},
      {"abcg", false},
      {"0123456789ABCDEF0123456789ABCDEF01234567", true},
      {"a", true},
  };
  for (const auto& c : hex) EXPECT_EQ(is_hex_id(c.text), c.ok) << c.text;
  // A commit id is a narrower hex id with at least four digits, so "abc" fails here although it is
  // all hex. HEAD fails on its H, which keeps that ref name out.
  const TextCase commit[] = {{"abc", false}, {"ABCD", true}, {"abcd-", false}, {"HEAD", false}};
  for (const auto& c : commit) EXPECT_EQ(is_commit_id(c.text), c.ok) << c.text;
}

TEST(NameChecks, UuidTextsAndRequestKeys) {
  const std::string h = "123E4567-E89B-12D3-A456-426614174000";
  // The hyphens may be left out of the bare form but not after urn:uuid:, and an opening brace
  // needs its closing one.
  const TextCase cases[] = {
      {h, true},
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"123E4567-E89B-12D3-A456-42661417400", false},  // one digit missing
      {"123e4567e89b12d3a456426614174000", true},
      {"{" + h + "}", true},
      {"{" + h, false},
      {"urn:uuid:" + h, true},
      {"urn:uuid:123e4567e89b12d3a456426614174000", false},
      {"123e4567-e89b-12d3-a456_426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"", false},
      {std::string(65, 'a'), false},
  };
  for (const auto& c : cases) {
    // Both predicates run over the same table, so a change to one that alters a row has to be made
    // in the other.
    EXPECT_EQ(is_uuid_text(c.text), c.ok) << c.text;
    EXPECT_EQ(is_request_key(c.text), c.ok) << c.text;
  }
}

TEST(NameChecks, PlanScopes) {
  // The shape is dotted numbers, a hyphen and a number. A capital may follow a number before the
  // hyphen and one small letter may end the text: 12B.2-04a passes, while 12b-04 and 12B-04A fail.
  const TextCase cases[] = {
      {"158-04", true},     {"07.1-02", true},      {"12B.2-04a", true},
      {"3-01", true},       {"1.2.3-4", true},      {"158", false},
      {"-04", false},       {"158-", false},        {"12b-04", false},
      {"12B-04A", false},   {"1-2ab", false},       {"1-a2", false},
      {"1.-2", false},      {"1..2-3", false},      {" 1-2", false},
      {"1-2 ", false},      {"", false},            {std::string(61, '1') + "-2", true},
      {std::string(62, '1') + "-2a", false},  // 65 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(is_plan_scope(c.text), c.ok) << c.text;
}

TEST(NameChecks, ScopeOfASubject) {
  struct Case {
    std::string_view subject;
    std::optional<std::string_view> scope;
  };
  // The scope is what stands between the parentheses directly behind a lower-case type, up to the
  // first closing one. "feat()" has an empty scope, which differs from having none.
  const Case cases[] = {
      {"feat(158-04): add the menu", "158-04"},
      {"fix(07.1-02)", "07.1-02"},
      {"docs(x)(y): z", "x"},
      {"feat()", ""},
      {"Feat(1-1): x", std::nullopt},
      {"(1-1): x", std::nullopt},
      {"feat: x", std::nullopt},
      {"feat (1-1): x", std::nullopt},
      {"feat(1-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_of_subject(c.subject), c.scope) << c.subject;
}

TEST(NameChecks, RepositoryRelativePaths) {
  // One letter before a colon looks like a Windows drive, so "c:x" fails and "ab:c" passes. A
  // trailing slash leaves an empty last segment and fails like "a//b".
  const TextCase cases[] = {
      {"src/main.lua", true}, {"a", true},         {"", false},       {"/etc/passwd", false},
      {"a\\b", false},        {"a\nb", false},     {"a\rb", false},   {"c:x", false},
      {"a//b", false},        {"a/./b", false},    {"a/../b", false}, {"..", false},
      {"a/", false},          {"ab:c", true},      {std::string(4096, 'a'), true},
      {std::string(4097, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_repo_relative_path(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace qb::git
