/*
 * Covers separate checks on records: the accepted form of a decision id and the errors for failed
 * references, the location of a project's decisions folder, the card dependencies that still
 * block, and the lookup of a role's single session. The folder check runs on a real temporary tree
 * with links; the others work on values in memory. No state passes from one test to the next.
 */
#include "core/records/record_checks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "support/temp_dir.h"

namespace qb::db {
namespace {

namespace fs = std::filesystem;

TEST(DecisionReferenceId, AcceptsOnlyTheLowerCaseHyphenatedForm) {
  struct Case {
    std::string_view text;
    bool accepted;
  };
  // The accepted form is 36 characters, lower-case hex in groups of 8-4-4-4-12. Length alone does
  // not decide: the row with a hyphen moved by one place, the one ending in g and the ../ path are
  // all 36 long.
  const Case cases[] = {
      {"3f2b8c4e-9a1d-4e6f-8b7a-0c1d2e3f4a5b", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"3f2b8c4e-9a1d-fe6f-8b7a-0c1d2e3f4a5b", true},  // the version digit is not examined
      {"3F2B8C4E-9A1D-4E6F-8B7A-0C1D2E3F4A5B", false},
      {"3f2b8c4e-9a1d-4e6f-8b7a-0c1d2e3f4a5B", false},
      {"3f2b8c4e9a1d4e6f8b7a0c1d2e3f4a5b", false},
      {"{3f2b8c4e-9a1d-4e6f-8b7a-0c1d2e3f4a5b}", false},
      {"3f2b8c4e-9a1d-4e6f-8b7a-0c1d2e3f4a5", false},
      {"3f2b8c4e-9a1d-4e6f-8b7a-0c1d2e3f4a5b0", false},
      {"3f2b8c4e9-a1d-4e6f-8b7a-0c1d2e3f4a5b", false},
      {"3f2b8c4e-9a1d-4e6f-8b7a-0c1d2e3f4a5g", false},
      {"3f2b8c4e-9a1d-4e6f-8b7a-0c1d2e3f4a-b", false},
      {"../../../../etc/passwd-aaaa-bbbbbbbb", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_decision_reference_id(c.text), c.accepted) << c.text;
  }
}

TEST(DecisionReferenceFailure, EachReasonKeepsItsIndexAndLabel) {
  struct Case {
    DecisionReferenceFailure failure;
    int index;
    std::string_view label;
    ErrorKind kind;
  };
  // The numbers are pinned along with the labels, so reordering the enumerators fails here even if
  // every label still fits.
  const Case cases[] = {
      {DecisionReferenceFailure::ReferenceIdRejected, 0, "reference_id_rejected",
       ErrorKind::InvalidInput},
      {DecisionReferenceFailure::ReferenceUncontained, 1, "reference_uncontained",
       ErrorKind::InvalidInput},
      {DecisionReferenceFailure::ReferenceAbsent, 2, "reference_absent", ErrorKind::NotFound},
      {DecisionReferenceFailure::ReferenceUnreadable, 3, "reference_unreadable", ErrorKind::Io},
      {DecisionReferenceFailure::ReferenceTooLarge, 4, "reference_too_large",
       ErrorKind::InvalidInput},
      {DecisionReferenceFailure::ReferenceUnparseable, 5, "reference_unparseable",
       ErrorKind::InvalidInput},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.failure), c.index);
    EXPECT_EQ(decision_reference_failure_label(c.failure), c.label);
    const Error e = to_error(c.failure, "d-1");
    EXPECT_EQ(e.kind(), c.kind) << c.label;
    // The label travels in context, where it is compared exactly. The id only has to appear
    // somewhere in the message, which leaves the wording free.
    EXPECT_EQ(e.context(), c.label);
    EXPECT_NE(e.message().find("d-1"), std::string::npos) << e.message();
  }
}

// Starts with a project that has no .quillbark; tests add it in the form they need. The sibling
// elsewhere already has a decisions folder, so a link to it would look complete if followed.
class DecisionsDir : public ::testing::Test {
 protected:
  DecisionsDir() {
    fs::create_directories(root());
    fs::create_directories(temp_ / "elsewhere" / "decisions");
  }

  fs::path root() const { return temp_ / "project"; }
  // A plain join, not a canonical path. The check is expected to return this spelling or nothing.
  fs::path built() const { return root() / ".quillbark" / "decisions"; }

  test::TempDir temp_;
};

TEST_F(DecisionsDir, WithoutQuillbarkFolderGivesTheBuiltPath) {
  EXPECT_EQ(decisions_dir_within_project(root()), built());
}

TEST_F(DecisionsDir, RealFoldersGiveTheBuiltPath) {
  fs::create_directories(root() / ".quillbark");
  EXPECT_EQ(decisions_dir_within_project(root()), built());
  fs::create_directories(built());
  EXPECT_EQ(decisions_dir_within_project(root()), built());
}

TEST_F(DecisionsDir, QuillbarkLinkedElsewhereIsRefusedEvenWithoutDecisions) {
  // bare has no decisions folder, so the refusal must come from .quillbark being a link, not from
  // where decisions would lead.
  fs::create_directories(temp_ / "bare");
  fs::create_directory_symlink(temp_ / "bare", root() / ".quillbark");
  EXPECT_EQ(decisions_dir_within_project(root()), std::nullopt);

  // Deletes the link and not its target, which frees the name for the second case.
  fs::remove(root() / ".quillbark");
  fs::create_directory_symlink(temp_ / "elsewhere", root() / ".quillbark");
  EXPECT_EQ(decisions_dir_within_project(root()), std::nullopt);
}

TEST_F(DecisionsDir, LinkInsideTheProjectIsStillRefused) {
  fs::create_directories(root() / "real");
  // The target lies inside the project, so comparing canonical paths with the root would not be
  // enough to refuse it.
  fs::create_directory_symlink(root() / "real", root() / ".quillbark");
  EXPECT_EQ(decisions_dir_within_project(root()), std::nullopt);
}

TEST_F(DecisionsDir, DecisionsLinkIsRefused) {
  fs::create_directories(root() / ".quillbark");
  // Here .quillbark is a real folder and only the last part is a link, so both parts have to be
  // examined.
  fs::create_directory_symlink(temp_ / "elsewhere" / "decisions", built());
  EXPECT_EQ(decisions_dir_within_project(root()), std::nullopt);
}

TEST_F(DecisionsDir, DanglingLinkIsRefused) {
  // Followed, this link would look like an absent .quillbark, which is accepted; the link itself
  // has to be noticed.
  fs::create_directory_symlink(temp_ / "missing", root() / ".quillbark");
  EXPECT_EQ(decisions_dir_within_project(root()), std::nullopt);
}

TEST_F(DecisionsDir, MissingRootIsRefused) {
  EXPECT_EQ(decisions_dir_within_project(temp_ / "no-such-project"), std::nullopt);
}

TEST_F(DecisionsDir, RootReachedThroughALinkKeepsTheBuiltPath) {
  fs::create_directories(built());
  fs::create_directory_symlink(root(), temp_ / "alias");
  // The root may be reached through a link, and the answer keeps the alias spelling the caller
  // used.
  EXPECT_EQ(decisions_dir_within_project(temp_ / "alias"),
            temp_ / "alias" / ".quillbark" / "decisions");
}

TEST_F(DecisionsDir, QuillbarkFileWithoutDecisionsGivesTheBuiltPath) {
  {
    // A regular file takes the name .quillbark. It is no link and can have no decisions below it,
    // so the result is the same as for an absent folder.
    std::FILE* file = std::fopen((root() / ".quillbark").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
  }
  EXPECT_EQ(decisions_dir_within_project(root()), built());
}

TEST(CardDependencies, OnlyDoneReviewOrMissingCardsAreMet) {
  struct Case {
    std::optional<std::string_view> status;
    bool met;
  };
  // No status stands for a card that is not there, and it does not block. An empty status text is
  // different: like any text other than done or review in this table, it blocks. The comparison is
  // exact, so Done is not done.
  const Case cases[] = {
      {std::nullopt, true}, {"done", true},     {"review", true}, {"up-next", false},
      {"doing", false},     {"blocked", false}, {"Done", false},  {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dependency_is_met(c.status), c.met) << c.status.value_or("<missing>");
  }
}

TEST(CardDependencies, BlockingListKeepsTheDependencyOrder) {
  const CardStatusMap statuses = {
      {"a", "blocked"}, {"b", "review"}, {"c", "doing"}, {"d", "done"}, {"e", "up-next"},
  };
  // ghost has no status and drops out as met, as do b (review) and d (done). The rest keep the
  // order of the argument; sorted, they would be a, c, e.
  EXPECT_EQ(blocking_dependencies({"e", "b", "ghost", "a", "d", "c"}, statuses),
            (std::vector<std::string>{"e", "a", "c"}));
  EXPECT_TRUE(blocking_dependencies({}, statuses).empty());
  EXPECT_TRUE(blocking_dependencies({"ghost"}, {}).empty());
}

// The lookup without an accessor reads the member role, so the name matters.
struct LiveSession {
  RoleId role;
};

using Sessions = std::map<std::string, LiveSession>;
using Lookup = UniqueRoleSession<std::string>;

TEST(UniqueRoleSession, FindsTheOneSessionOfARole) {
  const Sessions sessions = {
      {"s-lead", {RoleId::lead()}},
      {"s-coder", {RoleId::coder()}},
      {"s-designer", {RoleId::custom("designer")}},
  };
  // The result is one of three alternatives, and a found one holds the map key, not the session.
  // Wrapping the expected value in Lookup gives both sides the same type.
  EXPECT_EQ(unique_role_session(sessions, RoleId::coder()),
            Lookup(RoleSessionFound<std::string>{"s-coder"}));
  EXPECT_EQ(unique_role_session(sessions, parse_role_id("designer")),
            Lookup(RoleSessionFound<std::string>{"s-designer"}));
  EXPECT_EQ(unique_role_session(sessions, RoleId::tester()), Lookup(RoleSessionNotFound{}));
  EXPECT_EQ(unique_role_session(Sessions{}, RoleId::lead()), Lookup(RoleSessionNotFound{}));
}

TEST(UniqueRoleSession, CountsEverySessionOfAnAmbiguousRole) {
  Sessions sessions = {
      {"s1", {RoleId::coder()}},
      {"s2", {RoleId::coder()}},
      {"s3", {RoleId::lead()}},
  };
  // s3 has another role and is not counted. With s4 added the count becomes 3, so the search must
  // go on past the second match.
  EXPECT_EQ(unique_role_session(sessions, RoleId::coder()), Lookup(RoleSessionAmbiguous{2}));
  sessions.emplace("s4", LiveSession{RoleId::coder()});
  EXPECT_EQ(unique_role_session(sessions, RoleId::coder()), Lookup(RoleSessionAmbiguous{3}));
}

TEST(UniqueRoleSession, CustomRolesCompareByTextAndNeverMatchABuiltInRole) {
  // The custom role has the same text as the built-in coder, and the two must still be different
  // roles.
  const Sessions sessions = {
      {"s-custom", {RoleId::custom("coder")}},
      {"s-art", {RoleId::custom("artist")}},
  };
  EXPECT_EQ(unique_role_session(sessions, RoleId::coder()), Lookup(RoleSessionNotFound{}));
  EXPECT_EQ(unique_role_session(sessions, RoleId::custom("coder")),
            Lookup(RoleSessionFound<std::string>{"s-custom"}));
  // Custom texts are compared with case, so Artist does not find artist.
  EXPECT_EQ(unique_role_session(sessions, RoleId::custom("Artist")), Lookup(RoleSessionNotFound{}));
}

TEST(UniqueRoleSession, ReadsTheSeatThroughAGivenAccessor) {
  struct Seat {
    std::string role_text;
  };
  // Seat has no role member, so the lookup depends on seat_of to parse the text. The key type
  // follows the map: the reviewer is found as the int 7.
  const std::map<int, Seat> sessions = {{7, {"reviewer"}}, {9, {"lead"}}};
  const auto seat_of = [](const Seat& seat) { return parse_role_id(seat.role_text); };
  EXPECT_EQ(unique_role_session(sessions, RoleId::reviewer(), seat_of),
            UniqueRoleSession<int>(RoleSessionFound<int>{7}));
}

}  // namespace
}  // namespace qb::db
