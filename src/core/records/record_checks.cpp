/*
 * Checks a cited decision before it is loaded and a card's dependencies before the card runs,
 * turning failures into labels and Errors. The decision helpers stand apart: one tests the shape
 * of an id, one tests that the folder stays inside the project, and a DecisionReferenceFailure
 * value then goes through the label function into to_error. The dependency side asks
 * dependency_is_met about each listed card that is on the board. Nothing is stored between calls;
 * the folder check is the one part that reads the file system.
 */
#include "core/records/record_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace qb::db {

namespace fs = std::filesystem;

// Looks at the text alone, so a true answer does not mean that such a decision exists. Upper-case
// hex is refused.
bool is_decision_reference_id(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The hyphen places follow from the 8-4-4-4-12 grouping: 8, then 8+1+4 = 13, 18 and 23, and
    // 23+1+12 gives the length of 36 tested above.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string_view decision_reference_failure_label(DecisionReferenceFailure failure) noexcept {
  switch (failure) {
    case DecisionReferenceFailure::ReferenceIdRejected:
      return "reference_id_rejected";
    case DecisionReferenceFailure::ReferenceUncontained:
      return "reference_uncontained";
    case DecisionReferenceFailure::ReferenceAbsent:
      return "reference_absent";
    case DecisionReferenceFailure::ReferenceUnreadable:
      return "reference_unreadable";
    case DecisionReferenceFailure::ReferenceTooLarge:
      return "reference_too_large";
    case DecisionReferenceFailure::ReferenceUnparseable:
      return "reference_unparseable";
  }
  // Reached when the value is none of the enumerators, such as a number cast to the type; it then
  // reads as unparseable, and to_error ends the same way.
  return "reference_unparseable";
}

Error to_error(DecisionReferenceFailure failure, std::string_view reference) {
  const std::string label(decision_reference_failure_label(failure));
  switch (failure) {
    case DecisionReferenceFailure::ReferenceIdRejected:
      return Error(ErrorKind::InvalidInput,
                   fmt::format("The decision reference {} is not a decision id.", reference),
                   label);
    case DecisionReferenceFailure::ReferenceUncontained:
      return Error(
          ErrorKind::InvalidInput,
          fmt::format("The decision {} lies outside the project's decisions folder.", reference),
          label);
    case DecisionReferenceFailure::ReferenceAbsent:
      return Error(ErrorKind::NotFound, fmt::format("The decision {} was not found.", reference),
                   label);
    case DecisionReferenceFailure::ReferenceUnreadable:
      return Error(ErrorKind::Io, fmt::format("The decision {} could not be read.", reference),
                   label);
    case DecisionReferenceFailure::ReferenceTooLarge:
      return Error(ErrorKind::InvalidInput,
                   fmt::format("The decision {} is too large to load.", reference), label);
    case DecisionReferenceFailure::ReferenceUnparseable:
      // Shares the return after the switch with values outside the enumeration, so that both give
      // the same Error.
      break;
  }
  return Error(ErrorKind::InvalidInput,
               fmt::format("The decision {} is not a readable decision record.", reference), label);
}

namespace {

// The type of `path` without following a final link; nullopt when the file
// system could not tell (a missing path is an answer, not an error).
std::optional<fs::file_type> own_type(const fs::path& path) noexcept {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // Tested before ec, because the library may set ec for a missing path too. With the order turned
  // round, a project that has no decisions folder yet would be refused instead of reported as
  // absent.
  if (status.type() == fs::file_type::not_found) return fs::file_type::not_found;
  if (ec || status.type() == fs::file_type::none) return std::nullopt;
  return status.type();
}

// Compares whole path components, not characters: /work/app2 is not within /work/app, though the
// text begins alike. A path counts as within itself. Both arguments must already be resolved,
// since ".." and links are not interpreted here.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto [outer_end, inner_end] =
      std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  (void)inner_end;
  return outer_end == outer.end();
}

std::optional<fs::path> checked_decisions_dir(const fs::path& project_root) {
  const fs::path quillbark = project_root / ".quillbark";
  const fs::path decisions = quillbark / "decisions";

  // Links are looked for on the paths as built, because canonical below follows them and would
  // hide that one was there. A link is refused even if it points back into the project.
  const auto quillbark_type = own_type(quillbark);
  if (!quillbark_type || *quillbark_type == fs::file_type::symlink) return std::nullopt;
  const auto decisions_type = own_type(decisions);
  if (!decisions_type || *decisions_type == fs::file_type::symlink) return std::nullopt;

  std::error_code ec;
  // The root itself may be reached through a link; resolving it here lets both sides of the later
  // comparison be real paths.
  const fs::path root = fs::canonical(project_root, ec);
  if (ec) return std::nullopt;

  // canonical needs a path that exists, so the deepest existing folder stands in for the whole:
  // decisions if it is a folder, otherwise .quillbark. When neither is a folder there is nothing
  // to resolve, and the built path is returned.
  fs::path existing;
  if (*decisions_type == fs::file_type::directory) {
    existing = decisions;
  } else if (*quillbark_type == fs::file_type::directory) {
    existing = quillbark;
  } else {
    return decisions;
  }

  const fs::path resolved = fs::canonical(existing, ec);
  if (ec) return std::nullopt;
  if (!is_within(resolved, root)) return std::nullopt;
  return decisions;
}

}  // namespace

std::optional<fs::path> decisions_dir_within_project(const fs::path& project_root) noexcept {
  // Path building may allocate; running out of memory is one more reason not to trust the folder.
  try {
    return checked_decisions_dir(project_root);
  } catch (...) {
    return std::nullopt;
  }
}

bool dependency_is_met(std::optional<std::string_view> status) noexcept {
  // The comparison is exact, so "Done" or an empty status still blocks.
  return !status || *status == "done" || *status == "review";
}

std::vector<std::string> blocking_dependencies(const std::vector<std::string>& dependency_ids,
                                               const CardStatusMap& statuses) {
  std::vector<std::string> blocking;
  for (const std::string& id : dependency_ids) {
    const auto found = statuses.find(id);
    // A card that is not on the board cannot hold others back. With a "done", b "queued" and c
    // missing, the dependencies a, b, c give just b; an id listed twice while blocking is returned
    // twice.
    if (found == statuses.end()) continue;
    if (!dependency_is_met(found->second)) blocking.push_back(id);
  }
  return blocking;
}

}  // namespace qb::db
