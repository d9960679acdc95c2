/*
 * Builds the refusal records of the art list and turns the outcomes of path checks, folder
 * creation and guarded writes into them. The mappers narrow many low-level causes to a few codes,
 * and to_error later picks the error kind from the code text, so a renamed code must change in
 * both places. ensure_asset_folder uses the same mappers while it prepares the folders, one level
 * at a time.
 */
#include "core/project_files/list_error.h"

#include <array>
#include <string_view>

#include "core/project_files/project_walk.h"

namespace qb::project_files {

ListError list_error(std::string code, std::string message) {
  return ListError{std::move(code), std::move(message), std::nullopt, std::nullopt};
}

Error to_error(const ListError& error) {
  ErrorKind kind = ErrorKind::InvalidInput;
  if (error.code == "conflict") kind = ErrorKind::Conflict;
  if (error.code == "failed") kind = ErrorKind::Io;
  // With code "conflict", field "id" and no detail the context reads "list error conflict; field
  // id".
  std::string context = "list error " + error.code;
  if (error.field) context += "; field " + *error.field;
  if (error.detail) context += "; " + *error.detail;
  return Error(kind, error.message, std::move(context));
}

ListError conflict_error() {
  return list_error("conflict", "assets.json changed while saving. Try again.");
}

ListError link_error() {
  return list_error("link",
                    "A folder on the way to this file is a link or a junction, so Quillbark does "
                    "not write there.");
}

ListError save_failed_error() {
  return list_error("failed", "Quillbark could not save assets.json. Try again.");
}

std::optional<ListError> write_error_to_list_error(const GuardedWriteResult& result) {
  if (result) return std::nullopt;
  switch (result.error().kind) {
    case GuardedWriteErrorKind::Conflict:
      return conflict_error();
    case GuardedWriteErrorKind::Link:
      return link_error();
    case GuardedWriteErrorKind::Path:
    case GuardedWriteErrorKind::Io:
      return save_failed_error();
  }
  // Reached only by a value outside the enumerators; it is answered as a failed save, not as
  // success.
  return save_failed_error();
}

ListError path_error_to_list_error(const ProjectPathError& error) {
  if (error.kind == ProjectPathErrorKind::Link || error.kind == ProjectPathErrorKind::Outside) {
    return link_error();
  }
  return save_failed_error();
}

std::optional<ListError> folder_outcome_to_list_error(FolderOutcome outcome) {
  switch (outcome) {
    case FolderOutcome::Ok:
      return std::nullopt;
    case FolderOutcome::Link:
      return link_error();
    case FolderOutcome::Failed:
      return save_failed_error();
  }
  return save_failed_error();
}

std::expected<void, ListError> ensure_asset_folder(const std::filesystem::path& root) {
  auto root_folder = canonical_project_root(root);
  if (!root_folder) return std::unexpected(path_error_to_list_error(root_folder.error()));
  auto root_fd = detail::open_root(root);
  if (!root_fd) return std::unexpected(save_failed_error());

  // Each folder is made inside the descriptor of its checked parent, so a
  // parent swapped for a link meanwhile cannot redirect the creation.
  struct Step {
    // The path from the project root, used for the checks; name is the single entry created inside
    // the parent descriptor.
    std::string_view rel;
    const char* name;
  };
  constexpr std::array<Step, 2> kSteps = {Step{"docs", "docs"}, Step{"docs/assets", "assets"}};
  detail::Fd parent = std::move(*root_fd);
  for (const Step& step : kSteps) {
    // Checked before anything is created, so a link or an outside path ends the loop with the
    // folder unmade.
    if (auto child = resolve_child(*root_folder, step.rel); !child) {
      return std::unexpected(path_error_to_list_error(child.error()));
    }
    if (auto refusal =
            folder_outcome_to_list_error(detail::ensure_real_folder_at(parent.get(), step.name))) {
      return std::unexpected(std::move(*refusal));
    }
    // Opened again from the root rather than below parent, so the whole way is checked once more
    // after the creation. The resulting descriptor becomes the parent in which the next folder is
    // made: docs first, then assets inside it.
    auto checked = detail::open_in_project(root, step.rel);
    if (!checked) return std::unexpected(path_error_to_list_error(checked.error()));
    if (!checked->fd) return std::unexpected(save_failed_error());
    parent = std::move(checked->fd);
  }
  return {};
}

}  // namespace qb::project_files
