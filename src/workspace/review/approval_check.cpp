/*
 * Decides whether a version of an asset may be approved onto its target path, and which reason, if
 * one applies, should hold that approval back. approval_check resolves the version, then compares
 * SHA-256 digests of the target and the version, and finally asks the provenance lookup about a
 * differing target. file_digest supplies those digests from a TargetDigestCache shared by the
 * caller, or by streaming the file. art_approve_hold runs that check first and combines its
 * blocker with the fit, set, spending and fence tests into one reason number.
 */
#include "workspace/review/approval_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/project_files/list_error.h"
#include "core/project_files/no_follow_open.h"
#include "core/project_files/project_path.h"
#include "util/framed_digest.h"
#include "workspace/review/approval_check_testing.h"
#include "workspace/review/approval_targets.h"
#include "workspace/review/effect_fence.h"

namespace qb::workspace {

namespace pf = project_files;

namespace {

// A function-local static, built on first use. No lock guards it, so the hook must be set while no
// hashing is running.
testing::HashReadHook& hash_read_hook() {
  static testing::HashReadHook hook;
  return hook;
}

struct Streamed {
  std::string digest;
  std::uint64_t bytes = 0;
};

enum class StreamFailure { TooLarge, Io };

// Hashes at most `cap` bytes from `fd`; one byte more is TooLarge.
std::expected<Streamed, StreamFailure> hash_stream(int fd, std::uint64_t cap,
                                                   const std::filesystem::path& path) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Read in blocks of 1 MiB, so memory use does not grow with the file.
  std::vector<char> buffer(1 << 20);
  Sha256 sha;
  std::uint64_t total = 0;
  bool first = true;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(StreamFailure::Io);
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    // Counts what was really read, so a file that grows after file_digest looked at its size is
    // still stopped at the cap.
    if (total > cap) return std::unexpected(StreamFailure::TooLarge);
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    if (first) {
      first = false;
      // Called once per file, after the first block, which lets a test change the file in
      // mid-read. An empty file ends the loop before reaching it.
      if (hash_read_hook()) hash_read_hook()(path);
    }
  }
  return Streamed{sha.finish_hex(), total};
}

// A path that leads outside the project is reported in the same way as a link.
bool is_link_kind(const pf::ProjectPathError& e) {
  return e.kind == pf::ProjectPathErrorKind::Link || e.kind == pf::ProjectPathErrorKind::Outside;
}

ApprovalBlocker blocker(BlockerKind kind, std::string target = {}) {
  return {kind, std::move(target)};
}

ApprovalBlocker blocker_of(const ListError& error, const std::string& target) {
  const BlockerKind kind = approval_blocker_for_code(error.code);
  // The path is kept only for an unreadable target; the other blockers made here carry an empty
  // one.
  return blocker(kind, kind == BlockerKind::TargetUnreadable ? target : std::string());
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A to Z change, whatever the locale; bytes of multi-byte UTF-8 characters stay as they
    // are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Both members empty is a valid answer and means that no file is there, so callers test `refusal`
// first and then `digest`.
struct DigestOutcome {
  std::optional<std::string> digest;  // none: nothing at the path
  std::optional<ApprovalBlocker> refusal;
};

// The cached digest of the file at `rel`, or a fresh streamed one.
// `on_failure` names the blocker a file that cannot be read gives; `too_big`
// the one a file over the cap gives.
DigestOutcome file_digest(const pf::ResolvedFolder& root, std::string_view rel,
                          const std::filesystem::path& full, TargetDigestCache& cache,
                          ApprovalBlocker on_failure, ApprovalBlocker too_big) {
  if (auto hit = digest_cache_get(cache, full)) return {std::move(hit), std::nullopt};
  // Taken before the open, so that digest_and_remember can tell whether the file changed while it
  // was being hashed.
  const std::optional<FileIdentity> before = file_identity(full);
  auto opened = pf::open_project_file_no_follow(root, rel);
  if (!opened) {
    if (is_link_kind(opened.error())) return {std::nullopt, blocker(BlockerKind::Link)};
    return {std::nullopt, on_failure};
  }
  // The open worked but found nothing, which is no refusal: approval_check treats it as a free
  // target, or as a missing version.
  if (!*opened) return {};
  if ((*opened)->size > kApprovalReadCap) return {std::nullopt, too_big};
  auto hashed = hash_stream((*opened)->fd.get(), kApprovalReadCap, full);
  if (!hashed) {
    // Passing the cap during the read gives the same blocker as a size that was too big at the
    // start.
    return {std::nullopt, hashed.error() == StreamFailure::TooLarge ? too_big : on_failure};
  }
  return {digest_and_remember(cache, full, before, std::move(hashed->digest), hashed->bytes),
          std::nullopt};
}

// A type for the fit check: the last part's text after its last ".", lowered;
// none when there is no "." or the only one is first or last.
std::optional<std::string> fit_type(std::string_view path) {
  // "art/Hero.PNG" gives "png" and "a.tar.gz" gives "gz", while ".png" and "hero." give none. Both
  // slash kinds end a folder name, so a dot in a folder is not taken for a type.
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return std::nullopt;
  return ascii_lower(last.substr(dot + 1));
}

}  // namespace

namespace testing {
void set_hash_read_hook(HashReadHook hook) {
  hash_read_hook() = std::move(hook);
}
}  // namespace testing

BlockerKind approval_blocker_for_code(std::string_view code) {
  if (code == "list_unreadable") return BlockerKind::ListUnreadable;
  if (code == "unknown_id") return BlockerKind::UnknownId;
  if (code == "unknown_version") return BlockerKind::UnknownVersion;
  if (code == "not_ready") return BlockerKind::NotReady;
  if (code == "version_missing") return BlockerKind::VersionMissing;
  if (code == "format_mismatch") return BlockerKind::FormatMismatch;
  if (code == "version_too_big") return BlockerKind::VersionTooBig;
  if (code == "target_unreadable") return BlockerKind::TargetUnreadable;
  if (code == "link") return BlockerKind::Link;
  // An unrecognized code becomes Other, which art_approve_hold turns into reason 0.
  return BlockerKind::Other;
}

// The size and modification time that stand for a file's content in the cache. Links are not
// followed, and anything but a regular file gives none, so such a path never hits the cache.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE | STATX_MTIME,
              &stx) != 0) {
    return std::nullopt;
  }
  // A filesystem may leave out fields it was asked for; without a modification time an edit of the
  // same length would go unnoticed.
  if ((stx.stx_mask & STATX_MTIME) == 0 || (stx.stx_mask & STATX_TYPE) == 0) return std::nullopt;
  if (!S_ISREG(stx.stx_mode)) return std::nullopt;
  // Seconds and nanoseconds are joined into one number: 5 s and 7 ns become 5000000007.
  return FileIdentity{stx.stx_size, static_cast<std::int64_t>(stx.stx_mtime.tv_sec) * 1000000000 +
                                        stx.stx_mtime.tv_nsec};
}

std::optional<std::string> TargetDigestCache::get(const std::string& path,
                                                  const FileIdentity& now) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(path);
  // An entry whose identity no longer matches is a miss; it stays in the map until put replaces
  // it.
  if (it == entries_.end() || !(it->second.identity == now)) return std::nullopt;
  return it->second.digest;
}

void TargetDigestCache::put(const std::string& path, const FileIdentity& identity,
                            std::string digest) {
  std::lock_guard lock(mutex_);
  entries_[path] = Entry{identity, std::move(digest)};
}

std::size_t TargetDigestCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Looks at the file as it is now and accepts only a digest stored for that same identity. The key
// is the path's text, so lookups and stores must spell the path alike.
std::optional<std::string> digest_cache_get(const TargetDigestCache& cache,
                                            const std::filesystem::path& full_path) {
  auto now = file_identity(full_path);
  if (!now) return std::nullopt;
  return cache.get(full_path.string(), *now);
}

// Returns the digest in any case but caches it only if the file held still: the size before equals
// the bytes read, and the identity is the same afterwards. With a size of 100 before and 120 bytes
// read, nothing is stored.
std::string digest_and_remember(TargetDigestCache& cache, const std::filesystem::path& full_path,
                                const std::optional<FileIdentity>& before, std::string digest,
                                std::uint64_t bytes_read) {
  if (before && before->size == bytes_read) {
    auto after = file_identity(full_path);
    if (after && *after == *before) cache.put(full_path.string(), *before, digest);
  }
  return digest;
}

// Returns a blocker in all cases; the kind Approvable is the go-ahead. A free target, a target
// equal to the version, and a target whose digest matches the provenance record all pass.
ApprovalBlocker approval_check(const std::filesystem::path& root, const art::AssetList& list,
                               std::string_view project_id, std::string_view asset_id,
                               std::uint32_t n, const ProvenanceLookup& provenance,
                               TargetDigestCache& cache) {
  auto target = resolve_approvable_version(root, list, asset_id, n);
  if (!target) {
    // The id itself may be what failed to resolve, so the asset can be null here.
    const art::Asset* asset = art::find_asset(list, asset_id);
    return blocker_of(target.error(), asset != nullptr ? asset->target_path : std::string());
  }
  const std::string& target_path = target->target_path;
  auto canonical = pf::canonical_project_root(root);
  if (!canonical) return blocker_of(pf::path_error_to_list_error(canonical.error()), target_path);
  // A version known to be over the cap is refused before either file is hashed.
  if (target->size > kApprovalReadCap) return blocker(BlockerKind::VersionTooBig);

  auto target_full = pf::resolve_child(*canonical, target_path);
  if (!target_full) {
    return blocker(is_link_kind(target_full.error()) ? BlockerKind::Link : BlockerKind::Other);
  }
  DigestOutcome at_target =
      file_digest(*canonical, target_path, *target_full, cache,
                  blocker(BlockerKind::TargetUnreadable, target_path),
                  blocker(BlockerKind::TargetUnreadable, target_path));
  if (at_target.refusal) return *at_target.refusal;
  // Nothing would be overwritten, so the version need not be hashed.
  if (!at_target.digest) return blocker(BlockerKind::Approvable, target_path);

  // The version's path was resolved without links by resolve_approvable_version.
  const std::string version_rel = art::asset_store_folder(asset_id) + "/" + target->version_file;
  DigestOutcome of_version =
      file_digest(*canonical, version_rel, target->full_path, cache,
                  blocker(BlockerKind::VersionMissing), blocker(BlockerKind::VersionTooBig));
  if (of_version.refusal) return *of_version.refusal;
  if (!of_version.digest) return blocker(BlockerKind::VersionMissing);

  if (*of_version.digest == *at_target.digest) return blocker(BlockerKind::Approvable, target_path);
  // The lookup takes the target path in ASCII lower case, so records must be kept under that form.
  // With no lookup function there is no record, and a differing target counts as the user's file.
  auto recorded = provenance ? provenance(project_id, asset_id, ascii_lower(target_path))
                             : std::optional<std::string>();
  if (recorded && *recorded == *at_target.digest) {
    return blocker(BlockerKind::Approvable, target_path);
  }
  return blocker(BlockerKind::TargetHasUserFile, target_path);
}

// Answers 0 when the version fits the target, 1 when it does not and 2 when that cannot be told.
// art_approve_hold uses 1 and 2 directly as reason numbers.
int target_fit(const art::Asset& asset, const ArtItemVersion* version) {
  if (version == nullptr || version->state != art::VersionState::Ready || !version->exists ||
      version->file.empty()) {
    return 2;
  }
  auto version_type = fit_type(version->file);
  auto target_type = fit_type(asset.target_path);
  if (!version_type || !target_type) return 2;
  // A wrong type or an oversized file settles the matter before dimensions are looked at.
  if (*version_type != *target_type || version->too_large) return 1;
  // An asset that does not state both sides accepts any size. If it asks for 64 by 64, a version
  // of 64 by 32 gives 1 and one without known dimensions gives 2.
  if (!asset.width || !asset.height) return 0;
  if (!version->width || !version->height) return 2;
  return *version->width != *asset.width || *version->height != *asset.height ? 1 : 0;
}

std::string_view hold_reason_name(int reason) {
  // The position is the reason number, and lower numbers win in art_approve_hold, so the order
  // carries meaning. A new name also needs the bound below raised.
  constexpr std::string_view names[] = {"changed",       "check-failing", "check-none",
                                        "notes-unsent",  "notes-unknown", "set-choice",
                                        "spend",         "target-has-user-file", "fenced"};
  if (reason < 0 || reason > 8) return {};
  return names[reason];
}

// Gives the lowest reason number that applies, or none when nothing holds the approval.
std::optional<int> art_approve_hold(const std::filesystem::path& root, const art::AssetList& list,
                                    std::string_view project_id, std::string_view asset_id,
                                    std::uint32_t n, const ProvenanceLookup& provenance,
                                    TargetDigestCache& cache, const ArtItemVersion* version) {
  const ApprovalBlocker check = approval_check(root, list, project_id, asset_id, n, provenance, cache);
  const art::Asset* asset = art::find_asset(list, asset_id);
  // These kinds leave no usable version to examine, and 0 is the lowest number, so no later test
  // could change the answer.
  switch (check.kind) {
    case BlockerKind::ListUnreadable:
    case BlockerKind::UnknownId:
    case BlockerKind::UnknownVersion:
    case BlockerKind::NotReady:
    case BlockerKind::VersionMissing:
    case BlockerKind::Other:
      return 0;
    default:
      break;
  }
  if (asset == nullptr) return 0;
  std::optional<int> reason;
  // Keeps the smaller number: a fit that cannot be told (2) together with a user's file at the
  // target (7) gives 2.
  auto add = [&reason](int r) { reason = reason ? std::min(*reason, r) : r; };
  const int fit = target_fit(*asset, version);
  if (fit == 1) add(1);
  if (fit == 2) add(2);
  if (check.kind == BlockerKind::FormatMismatch || check.kind == BlockerKind::VersionTooBig) add(1);
  const auto ready = std::count_if(asset->versions.begin(), asset->versions.end(),
                                   [](const art::Version& v) { return v.state == art::VersionState::Ready; });
  // Several ready versions, a sheet or rows give the set-choice reason, even if the version itself
  // fits.
  if (ready > 1 || art::asset_sheet(*asset) || art::asset_has_rows(*asset)) add(5);
  auto effects = decision_effects("approve", "art");
  if (!effects) {
    // When the planned effects cannot be worked out, the approval is held as if it would spend.
    add(6);
  } else if (std::any_of(effects->begin(), effects->end(),
                         [](const PlannedEffect& e) { return e.effect == "art-request"; })) {
    add(6);
  }
  // Reasons 7 and 8 exclude each other. The fence is consulted only for an approvable target,
  // while a link at the path counts as fenced without asking.
  if (check.kind == BlockerKind::TargetUnreadable || check.kind == BlockerKind::TargetHasUserFile) {
    add(7);
  } else if (check.kind == BlockerKind::Link ||
             (check.kind == BlockerKind::Approvable &&
              effect_fence_check(root, asset->target_path, false))) {
    add(8);
  }
  return reason;
}

}  // namespace qb::workspace
