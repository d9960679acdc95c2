/*
 * Checks how the refusals of the project file code turn into the common Error. Each source type
 * has its own to_error overload, and the table compares the resulting kind and exact sentence,
 * because the sentence carries the path or cause. ListError is checked apart, as it also fills the
 * error's context.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/project_files/guarded_write.h"
#include "core/project_files/list_error.h"
#include "core/project_files/project_path.h"
#include "core/project_files/relative_path.h"

namespace qb::project_files {
namespace {

struct Case {
  Error got;
  ErrorKind kind;
  std::string message;
};

TEST(ProjectFileErrors, EachRefusalBecomesAnErrorWithItsKindAndSentence) {
  // A refused path inside a GuardedWriteError keeps its own kind and sentence, so the missing
  // folder gives NotFound both directly and wrapped. A write failure appends its number to the
  // text: "disk full" with 28 becomes "disk full (os error 28)".
  const std::vector<Case> cases = {
      {to_error(ProjectPathError::link("docs/a")), ErrorKind::InvalidInput,
       "a link is on the way: docs/a"},
      {to_error(ProjectPathError::outside("x")), ErrorKind::InvalidInput,
       "the path leaves the project: x"},
      {to_error(ProjectPathError::missing_folder("docs")), ErrorKind::NotFound,
       "the folder does not exist: docs"},
      {to_error(ProjectPathError::io("docs", "permission denied")), ErrorKind::Io,
       "docs: permission denied"},
      {to_error(SplitRefusal{"a/../b"}), ErrorKind::InvalidInput, "invalid relative path: a/../b"},
      {to_error(GuardedWriteError::conflict()), ErrorKind::Conflict,
       "the file changed since it was read"},
      {to_error(GuardedWriteError::path_refused(ProjectPathError::missing_folder("docs"))),
       ErrorKind::NotFound, "the folder does not exist: docs"},
      {to_error(GuardedWriteError::io("disk full", 28)), ErrorKind::Io, "disk full (os error 28)"},
      {to_error(conflict_error()), ErrorKind::Conflict,
       "assets.json changed while saving. Try again."},
      {to_error(save_failed_error()), ErrorKind::Io,
       "Quillbark could not save assets.json. Try again."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.kind(), c.kind) << c.message;
    EXPECT_EQ(c.got.message(), c.message);
  }

  // The message stays the bare sentence, while code, field and detail are joined with semicolons
  // into the context.
  ListError refused = list_error("invalid", "The name is refused.");
  refused.field = "name";
  refused.detail = "too long";
  const Error e = to_error(refused);
  EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(e.message(), "The name is refused.");
  EXPECT_EQ(e.context(), "list error invalid; field name; too long");
}

}  // namespace
}  // namespace qb::project_files
