/*
 * Takes an approval from an asset id and version number to the bytes involved, turning each
 * failure into a coded refusal. Resolving a version searches the given list, places the file
 * inside the project and looks at its metadata without loading it. The two capped readers load
 * contents later and resolve their paths again, so a file that changed in between can still be
 * refused. A missing version stops the approval, whereas a missing target is a normal result.
 */
#include "workspace/review/approval_targets.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/project_files/guarded_write.h"
#include "core/project_files/project_path.h"

namespace qb::workspace {

namespace pf = project_files;

namespace {

constexpr std::string_view kVersionNotFound = "Version file not found";

ListError err(std::string code, std::string message) {
  return pf::list_error(std::move(code), std::move(message));
}

// A path that leads outside the project gets the same refusal as a link.
bool is_link_kind(const pf::ProjectPathError& e) {
  return e.kind == pf::ProjectPathErrorKind::Link || e.kind == pf::ProjectPathErrorKind::Outside;
}

}  // namespace

ListError version_too_big_error(std::uint32_t n) {
  return err("version_too_big",
             "Version " + std::to_string(n) + " is over 1 GB, so Quillbark cannot approve it.");
}
ListError version_missing_error() {
  return err("version_missing", std::string(kVersionNotFound));
}
ListError target_unreadable_error(std::string_view target_rel) {
  return err("target_unreadable", "Quillbark could not read the file at " +
                                      std::string(target_rel) + ", so it did not replace it.");
}

// "Art/Hero.V2.PNG" gives "png". "art.v2/hero" gives an empty type, because a dot in a folder name
// does not count, and so does "hero." with nothing after its dot.
std::string approval_file_type(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string type(last.substr(dot + 1));
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return type;
}

// Reads the list afresh from disk, unlike resolve_approvable_version, which judges the list its
// caller already holds.
std::optional<ArtCommandRefusal> find_asset_2d_only(const std::filesystem::path& root,
                                                    std::string_view asset_id) {
  auto list = art::read_asset_list(root);
  if (!list) return ArtCommandRefusal{"blocked", list.error().message, std::nullopt};
  const art::Asset* asset = art::find_asset(*list, asset_id);
  if (asset == nullptr) {
    return ArtCommandRefusal{"not-found", art::unknown_id_error(asset_id).message, std::nullopt};
  }
  if (asset->kind == art::AssetKind::Model) {
    return ArtCommandRefusal{"model", "This version of Quillbark makes 2D images only.",
                             std::nullopt};
  }
  return std::nullopt;
}

std::expected<ApprovalTarget, ListError> resolve_approvable_version(
    const std::filesystem::path& root, const art::AssetList& list, std::string_view asset_id,
    std::uint32_t n) {
  const art::Asset* asset = art::find_asset(list, asset_id);
  if (asset == nullptr) return std::unexpected(art::unknown_id_error(asset_id));
  const art::Version* version = nullptr;
  for (const art::Version& v : asset->versions) {
    if (v.n == n) {
      version = &v;
      break;
    }
  }
  if (version == nullptr) {
    return std::unexpected(err("unknown_version", "This asset has no version " +
                                                      std::to_string(n) +
                                                      ", so nothing was changed."));
  }
  // Judged before the disk is touched, so a failed or rejected version is refused for its state
  // even if its file exists.
  if (version->state != art::VersionState::Ready) {
    return std::unexpected(err("not_ready", "Only a version that is ready can be approved."));
  }
  auto folder = pf::resolve_in_project(root, art::asset_store_folder(asset->id));
  if (!folder) {
    if (is_link_kind(folder.error())) return std::unexpected(pf::link_error());
    // No store folder: the version's file is not there either.
    if (folder.error().kind == pf::ProjectPathErrorKind::MissingFolder) {
      return std::unexpected(version_missing_error());
    }
    return std::unexpected(pf::save_failed_error());
  }
  auto file = pf::resolve_child(*folder, version->file);
  if (!file) {
    if (is_link_kind(file.error())) return std::unexpected(pf::link_error());
    return std::unexpected(pf::save_failed_error());
  }
  struct stat st {};
  // lstat describes a final link itself rather than what it points to; with stat the link test
  // below could not match.
  if (::lstat(file->c_str(), &st) != 0) {
    // ENOTDIR means a parent of the path is no folder, so nothing can be there. Other errors, such
    // as a denied search, leave that open and get the code "failed" with the same sentence.
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(version_missing_error());
    return std::unexpected(err("failed", std::string(kVersionNotFound)));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(pf::link_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(version_missing_error());
  const std::string ext = approval_file_type(version->file);
  const std::string target_ext = approval_file_type(asset->target_path);
  // Types are compared as text: "PNG" fits "png", but "jpeg" does not fit "jpg". The target's type
  // is taken from the asset as it is now, so a version made before the target path changed can
  // stop fitting.
  if (ext != target_ext) {
    return std::unexpected(err("format_mismatch",
                               "Version " + std::to_string(n) + " is a ." + ext +
                                   " file, and the target now needs a ." + target_ext +
                                   " file. Generate a new version for this target."));
  }
  return ApprovalTarget{asset->target_path, version->file, *file,
                        static_cast<std::uint64_t>(st.st_size)};
}

std::expected<std::string, ListError> read_version_for_approval(
    const std::filesystem::path& canonical_root, std::string_view rel, std::uint32_t n) {
  auto root = pf::canonical_project_root(canonical_root);
  if (!root) return std::unexpected(version_missing_error());
  auto bytes = pf::read_project_file_capped(*root, rel, kApprovalReadCap);
  if (bytes) return std::move(*bytes);
  if (is_link_kind(bytes.error())) return std::unexpected(pf::link_error());
  // Only links and size keep a refusal of their own; the remaining read failures are reported as a
  // missing version.
  if (bytes.error().kind == pf::ProjectPathErrorKind::TooLarge) {
    return std::unexpected(version_too_big_error(n));
  }
  return std::unexpected(version_missing_error());
}

// Has three outcomes: contents, nothing there, or a refusal. An empty file is contents, an
// optional holding an empty string, and must not be taken for an absent target.
std::expected<std::optional<std::string>, ListError> read_target_for_approval(
    const std::filesystem::path& canonical_root, std::string_view target_rel) {
  auto root = pf::canonical_project_root(canonical_root);
  if (!root) return std::unexpected(pf::save_failed_error());
  auto full = pf::resolve_child(*root, target_rel);
  if (!full) {
    if (is_link_kind(full.error())) return std::unexpected(pf::link_error());
    return std::unexpected(pf::save_failed_error());
  }
  struct stat st {};
  if (::lstat(full->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(target_unreadable_error(target_rel));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(pf::link_error());
  // A folder or device at the target is refused, not treated as absent, because something does
  // occupy the path.
  if (!S_ISREG(st.st_mode)) return std::unexpected(target_unreadable_error(target_rel));
  auto bytes = pf::read_project_file_capped(*root, target_rel, kApprovalReadCap);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (is_link_kind(bytes.error())) return std::unexpected(pf::link_error());
  // A target over the cap also ends here, so a file too big to read is never mistaken for one that
  // is absent.
  return std::unexpected(target_unreadable_error(target_rel));
}

}  // namespace qb::workspace
