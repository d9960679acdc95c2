#pragma once
// What approving a version of a 2D art asset needs to find and read: the
// asset (a 2D image), the version (ready, a plain file in the asset's store
// folder, of the target's file type) and the bounded reads of the version
// and of the file at the target. Reads only; the write of the asset list
// that records a sprite sheet's row (update_asset_entry) belongs to the art
// commands and is not here.
//
//   auto target = resolve_approvable_version(root, list, "hero", 3);
//   auto bytes = read_version_for_approval(canonical, ".quillbark/art/hero/v3.png", 3);
//
// Blocking.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "art/asset_list/asset_list.h"

namespace qb::workspace {

using project_files::ListError;

inline constexpr std::uint64_t kApprovalReadCap = 1073741824;

struct ArtCommandRefusal {
  std::string code;
  std::string message;
  std::optional<std::string> field;
  friend bool operator==(const ArtCommandRefusal&, const ArtCommandRefusal&) = default;
};

struct ApprovalTarget {
  std::string target_path;        // as stored in the asset
  std::string version_file;       // as stored in the version
  std::filesystem::path full_path;  // the version file under the project root
  std::uint64_t size = 0;         // from the version file's metadata
};

// The text after the last "." of the path's last part, in ASCII lower case.
std::string approval_file_type(std::string_view path);

// Nothing when the asset exists and is an image.
std::optional<ArtCommandRefusal> find_asset_2d_only(const std::filesystem::path& root,
                                                    std::string_view asset_id);
std::expected<ApprovalTarget, ListError> resolve_approvable_version(
    const std::filesystem::path& root, const art::AssetList& list, std::string_view asset_id,
    std::uint32_t n);
// `canonical_root` as canonical_project_root gave it; `rel` is project-relative.
std::expected<std::string, ListError> read_version_for_approval(
    const std::filesystem::path& canonical_root, std::string_view rel, std::uint32_t n);
// nullopt: nothing is at the target.
std::expected<std::optional<std::string>, ListError> read_target_for_approval(
    const std::filesystem::path& canonical_root, std::string_view target_rel);

// The refusals of these reads, shared with the approval check's streamed reads.
ListError version_too_big_error(std::uint32_t n);
ListError version_missing_error();
ListError target_unreadable_error(std::string_view target_rel);

}  // namespace qb::workspace
