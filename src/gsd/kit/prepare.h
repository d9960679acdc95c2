#pragma once
// Making the pinned kit release ready on local disk before any runtime
// folder is touched: Node present, the archive downloaded and checked
// against the pinned integrity, unpacked into a private folder, and its
// licence compared with the one the user last accepted (or the pinned one).
//
//   auto prepared = prepare_pinned_package(context, approval_token);
//   if (auto* done = std::get_if<GsdInstallOutcome>(&prepared)) return *done;
//
// Blocking; runs under the kit's change slot.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gsd/admission.h"
#include "gsd/confirm.h"
#include "gsd/kit/extract.h"
#include "gsd/kit/kit_locations.h"
#include "gsd/kit/node.h"
#include "gsd/kit/pin.h"
#include "gsd/kit_state.h"
#include "util/error.h"

namespace qb::gsd {

using DownloadFn = std::function<Result<std::string>(std::string_view url)>;
using InstallerFn = std::function<Result<void>(
    const std::filesystem::path& node, const std::filesystem::path& package,
    const std::vector<std::string>& args, const std::optional<std::filesystem::path>& config_dir)>;
using ProgressFn = std::function<void(GsdProgressStep step, bool done)>;

struct InstallContext {
  PinnedManifest manifest;
  NodeLookup node;
  KitLocations locations;
  std::shared_ptr<ConfirmTokens> tokens;
  std::shared_ptr<GsdAdmission> admission;
  DownloadFn download;
  InstallerFn installer;
  ProgressFn progress;
  ExtractLimits extract_limits{};

  void report(GsdProgressStep step, bool done) const {
    if (progress) progress(step, done);
  }
};

// A folder removed with everything in it when the owner lets it go.
class OwnedFolder {
 public:
  explicit OwnedFolder(std::filesystem::path path) : path_(std::move(path)) {}
  OwnedFolder(OwnedFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  OwnedFolder& operator=(OwnedFolder&&) = delete;
  OwnedFolder(const OwnedFolder&) = delete;
  OwnedFolder& operator=(const OwnedFolder&) = delete;
  ~OwnedFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct PreparedPackage {
  std::shared_ptr<OwnedFolder> temp;
  std::filesystem::path package_dir;
  std::string archive_bytes;
  std::string integrity;
  std::string version;
  std::filesystem::path node;
  std::filesystem::path archive_cache;
  std::string licence_text;
  std::string licence_sha256;
};

struct AcceptedLicence {
  std::string version;
  std::string licence_sha256;
  std::string licence_text;
};

// CR LF and lone CR become LF; white space trimmed at both ends.
std::string normalise_licence_text(std::string_view text);
std::string licence_sha256_hex(std::string_view text);
std::optional<AcceptedLicence> read_accepted_licence(const std::filesystem::path& path);
void record_accepted_licence(const PreparedPackage& prepared, const std::filesystem::path& path);

std::variant<PreparedPackage, GsdInstallOutcome> prepare_pinned_package(
    const InstallContext& context, const std::optional<std::string>& licence_approval_token);

}  // namespace qb::gsd
