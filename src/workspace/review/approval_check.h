#pragma once
// Whether approving version n of an art asset would succeed without
// replacing a file the user cares about, checked dry; the digest cache that
// keeps repeated checks from hashing big files again; the fit of a version
// to its target; and the one reason (if any) that holds an automatic
// approval for the user.
//
//   TargetDigestCache cache;                       // kept by the caller between checks
//   auto blocker = approval_check(root, list, project_id, "hero", 3, provenance, cache);
//   auto hold = art_approve_hold(root, list, project_id, "hero", 3, provenance, cache, view);
//
// Reads only; the cache is the only state it changes. Blocking.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "art/asset_list/asset_list.h"

namespace qb::workspace {

enum class BlockerKind : std::uint8_t {
  Approvable = 0,
  ListUnreadable = 1,
  UnknownId = 2,
  UnknownVersion = 3,
  NotReady = 4,
  VersionMissing = 5,
  FormatMismatch = 6,
  VersionTooBig = 7,
  TargetUnreadable = 8,
  TargetHasUserFile = 9,
  Link = 10,
  Other = 11,
};

struct ApprovalBlocker {
  BlockerKind kind = BlockerKind::Other;
  std::string target_path;  // Approvable, TargetUnreadable, TargetHasUserFile
  friend bool operator==(const ApprovalBlocker&, const ApprovalBlocker&) = default;
};

BlockerKind approval_blocker_for_code(std::string_view code);

struct FileIdentity {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // last write, nanoseconds since 1970
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// Of a regular file, read without following a final link; none otherwise.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

class TargetDigestCache {
 public:
  std::optional<std::string> get(const std::string& path, const FileIdentity& now) const;
  void put(const std::string& path, const FileIdentity& identity, std::string digest);
  std::size_t size() const;

 private:
  struct Entry {
    FileIdentity identity;
    std::string digest;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

std::optional<std::string> digest_cache_get(const TargetDigestCache& cache,
                                            const std::filesystem::path& full_path);
// The file is hashed as it streams, never held whole: `digest` and
// `bytes_read` describe what was read. Stored only when the identity taken
// before the read still holds and its size is the number of bytes read.
std::string digest_and_remember(TargetDigestCache& cache, const std::filesystem::path& full_path,
                                const std::optional<FileIdentity>& before, std::string digest,
                                std::uint64_t bytes_read);

// Given project id, asset id and target key: the SHA-256 the studio last
// wrote there, if any.
using ProvenanceLookup = std::function<std::optional<std::string>(
    std::string_view project_id, std::string_view asset_id, std::string_view target_key)>;

ApprovalBlocker approval_check(const std::filesystem::path& root, const art::AssetList& list,
                               std::string_view project_id, std::string_view asset_id,
                               std::uint32_t n, const ProvenanceLookup& provenance,
                               TargetDigestCache& cache);

// One version of an art item as the review surface shows it.
struct ArtItemVersion {
  std::uint32_t n = 0;
  std::string file;
  std::optional<std::string> file_rel;
  art::VersionState state = art::VersionState::Running;
  bool exists = false;
  std::optional<std::uint64_t> bytes;
  bool too_large = false;  // over the approval read cap
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool approvable = false;
};

// 0 fits, 1 does not fit, 2 cannot tell.
int target_fit(const art::Asset& asset, const ArtItemVersion* version);

// "changed", "check-failing", "check-none", "notes-unsent", "notes-unknown",
// "set-choice", "spend", "target-has-user-file", "fenced" for 0 to 8.
std::string_view hold_reason_name(int reason);

// The smallest hold reason, or none.
std::optional<int> art_approve_hold(const std::filesystem::path& root, const art::AssetList& list,
                                    std::string_view project_id, std::string_view asset_id,
                                    std::uint32_t n, const ProvenanceLookup& provenance,
                                    TargetDigestCache& cache, const ArtItemVersion* version);

}  // namespace qb::workspace
