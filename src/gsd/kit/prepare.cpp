/*
 * Turns a pinned manifest into an unpacked package that an installer can run, or into an install
 * outcome that tells why it could not. The steps go from Node lookup through download, integrity
 * check and unpacking to the licence comparison, and the first failure ends the run. Archive
 * bytes, integrity and licence text travel on in the result, so that a later call can put them in
 * the archive cache and the accepted-licence file. The next run reads that file back and, if it is
 * consistent with itself, uses its text in place of the manifest's.
 */
#include "gsd/kit/prepare.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "gsd/kit/archive.h"
#include "gsd/recovery.h"
#include "log/log.h"
#include "util/json/json.h"
#include "util/text.h"

namespace qb::gsd {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "gsd";
constexpr std::uint64_t kLicenceCap = 65536;
// Larger than the cap on the LICENSE itself, because the record holds that text after conversion
// and JSON escaping, and both can lengthen it: one invalid byte becomes three.
constexpr std::uint64_t kAcceptedLicenceCap = 262144;

struct AcceptedLicenceRecord {
  std::string version;
  std::string licence_sha256;
  std::string licence_text;
};
QB_JSON_RECORD(AcceptedLicenceRecord, field("version", &AcceptedLicenceRecord::version),
               field("licence_sha256", &AcceptedLicenceRecord::licence_sha256),
               field("licence_text", &AcceptedLicenceRecord::licence_text))

install_outcome::Failed failed(GsdFailureCode code) {
  return {code, false};
}

// Copies valid UTF-8 and puts U+FFFD in place of each byte that does not start a valid sequence.
// For example E2 28 gives U+FFFD and then "(", because 28 is no continuation byte and gets its own
// turn.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t extra = c < 0x80             ? 0
                        : (c & 0xE0) == 0xC0 ? 1
                        : (c & 0xF0) == 0xE0 ? 2
                        : (c & 0xF8) == 0xF0 ? 3
                                             : 4;
    // An extra of 4 marks a byte that cannot lead a sequence, such as a stray continuation byte.
    // It clears ok here, which also keeps the four-entry kMin table from being indexed with 4.
    bool ok = extra < 4;
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; ok && k <= extra; ++k) {
      if (i + k >= bytes.size()) {
        ok = false;
        break;
      }
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (next & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values past the Unicode range. C0 AF decodes to 0x2F,
    // which is below the two-byte minimum of 0x80, so it is not taken as a slash.
    if (ok && (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(bytes.substr(i, extra + 1));
    i += extra + 1;
  }
  return out;
}

// The package's LICENSE as read, or the reason it cannot be.
Result<std::string> read_package_licence(const fs::path& package) {
  const fs::path path = package / "LICENSE";
  struct stat st {};
  // lstat does not follow a link, so a LICENSE that is a symbolic link fails the regular-file test
  // below.
  if (::lstat(path.c_str(), &st) != 0)
    return fail(ErrorKind::Io, "the package has no readable LICENSE: " + errno_text(errno));
  if (!S_ISREG(st.st_mode))
    return fail(ErrorKind::InvalidInput, "the package LICENSE is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kLicenceCap)
    return fail(ErrorKind::InvalidInput, "the package LICENSE is unreasonably large");
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(ErrorKind::Io, "cannot read the package LICENSE: " + errno_text(errno));
  std::string bytes;
  char block[16384];
  // The size from lstat can be out of date by now, so the loop counts for itself. It stops at the
  // first block that passes the cap, which bounds the buffer at 65536 + 16384 bytes.
  while (bytes.size() <= kLicenceCap) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(ErrorKind::Io, "cannot read the package LICENSE: " + errno_text(err));
    }
    if (n == 0) break;
    bytes.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (bytes.size() > kLicenceCap)
    return fail(ErrorKind::InvalidInput, "the package LICENSE is unreasonably large");
  return lossy_utf8(bytes);
}

}  // namespace

// An empty path means the folder was moved to another owner, which then does the removal. The
// error_code overload keeps a failed removal from throwing out of the destructor.
OwnedFolder::~OwnedFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string normalise_licence_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the LF of a CR LF pair, which would otherwise count as a second line end: "a\r\nb"
      // becomes "a\nb", while "\r\r\n" still gives two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return std::string(trim_white_space(out));
}

// Hashes the normalised text, so copies that differ only in line endings or outer white space
// share one hash.
std::string licence_sha256_hex(std::string_view text) {
  const std::string normalised = normalise_licence_text(text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(normalised.data(), normalised.size(), digest, &length, EVP_sha256(), nullptr);
  return hex_lower({reinterpret_cast<const char*>(digest), length});
}

// Every problem gives none rather than an error, and prepare_pinned_package then compares against
// the manifest's licence text.
std::optional<AcceptedLicence> read_accepted_licence(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kAcceptedLicenceCap)
    return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char block[16384];
  bool failed_read = false;
  while (bytes.size() <= kAcceptedLicenceCap) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_read = true;
      break;
    }
    if (n == 0) break;
    bytes.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed_read || bytes.size() > kAcceptedLicenceCap) return std::nullopt;
  auto record = json::read<AcceptedLicenceRecord>(bytes);
  if (!record) return std::nullopt;
  // The hash is worked out again from the stored text, so a record whose text and hash disagree is
  // dropped. Blank text is dropped even when its hash fits.
  if (trim_white_space(record->licence_text).empty() ||
      licence_sha256_hex(record->licence_text) != record->licence_sha256)
    return std::nullopt;
  return AcceptedLicence{std::move(record->version), std::move(record->licence_sha256),
                         std::move(record->licence_text)};
}

// Both writes are best effort: a failure is logged and the caller is not told. A failed archive
// cache does not stop the licence from being recorded.
void record_accepted_licence(const PreparedPackage& prepared, const fs::path& path) {
  if (auto cached = write_cached_archive(prepared.archive_cache, prepared.version,
                                         prepared.archive_bytes, prepared.integrity);
      !cached)
    QB_WARN(kTarget, "gsd install: could not cache the archive: " + cached.error().message());
  // The keys written here have to match the names given to QB_JSON_RECORD, since
  // read_accepted_licence parses this same file.
  std::string text = "{\n  \"version\": ";
  json::append_string(text, prepared.version);
  text += ",\n  \"licence_sha256\": ";
  json::append_string(text, prepared.licence_sha256);
  text += ",\n  \"licence_text\": ";
  json::append_string(text, prepared.licence_text);
  text += "\n}";
  if (auto written = write_file_atomic(path, text); !written)
    QB_WARN(kTarget,
            "gsd install: could not record the accepted licence: " + written.error().message());
}

std::variant<PreparedPackage, GsdInstallOutcome> prepare_pinned_package(
    const InstallContext& context, const std::optional<std::string>& licence_approval_token) {
  if (std::holds_alternative<node_lookup::Missing>(context.node))
    return failed(GsdFailureCode::NodeMissing);
  if (std::holds_alternative<node_lookup::TooOld>(context.node))
    return failed(GsdFailureCode::NodeTooOld);
  const auto& node = std::get<node_lookup::Found>(context.node);

  context.report(GsdProgressStep::Downloading, false);
  Result<std::string> bytes = context.download(context.manifest.tarball_url);
  if (!bytes) {
    log_install_note("download failed: " + bytes.error().message());
    return failed(GsdFailureCode::Download);
  }
  context.report(GsdProgressStep::Downloading, true);
  context.report(GsdProgressStep::Verifying, false);
  // Runs before anything is unpacked, so bytes that do not match the pinned integrity never reach
  // the extractor.
  if (auto verified = verify_sri_sha512(*bytes, context.manifest.tarball_integrity); !verified) {
    log_install_note("integrity check failed: " + verified.error().message());
    return failed(GsdFailureCode::Fingerprint);
  }
  const fs::path& work = context.locations.work.path();
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) {
    log_install_note("cannot create the temp root: " + ec.message());
    return failed(GsdFailureCode::Extract);
  }
  auto temp_path = make_temp_folder(work, "gsd-install-");
  if (!temp_path) {
    log_install_note(temp_path.error().message());
    return failed(GsdFailureCode::Extract);
  }
  // Ownership starts right after the folder exists, so each early return below also removes it.
  auto temp = std::make_shared<OwnedFolder>(*temp_path);
  auto package = extract_kit_archive(*bytes, temp->path(), context.extract_limits);
  if (!package) {
    log_install_note("extraction refused: " + package.error().message());
    return failed(GsdFailureCode::Extract);
  }
  context.report(GsdProgressStep::Verifying, true);
  context.report(GsdProgressStep::Licence, false);
  std::string recorded = context.manifest.licence_text;
  if (auto accepted = read_accepted_licence(context.locations.accepted_licence_file))
    recorded = std::move(accepted->licence_text);
  auto licence = read_package_licence(*package);
  if (!licence) {
    log_install_note("licence unreadable: " + licence.error().message());
    return failed(GsdFailureCode::Extract);
  }
  const std::string new_sha = licence_sha256_hex(*licence);
  const std::string new_normalised = normalise_licence_text(*licence);
  const std::string recorded_normalised = normalise_licence_text(recorded);
  // Compares normalised texts. When they agree, no approval is needed and a token passed in is not
  // spent.
  if (new_normalised != recorded_normalised) {
    if (licence_approval_token) {
      // The token is spent against the hash of the licence just unpacked, the same hash that
      // LicenceChanged carries.
      if (!context.tokens->spend(*licence_approval_token, ConfirmKind::ApproveLicence, new_sha))
        return failed(GsdFailureCode::Token);
    } else {
      log_install_note("the package licence changed; waiting for approval");
      // Leaving here drops the temp folder, so the call made after approval downloads and unpacks
      // again.
      return install_outcome::LicenceChanged{new_normalised, recorded_normalised, new_sha};
    }
  }
  context.report(GsdProgressStep::Licence, true);
  // The moves come last because the hash, the normalised texts and the extraction all needed the
  // originals. The temp owner travels along since the package was unpacked into its folder.
  return PreparedPackage{
      .temp = std::move(temp),
      .package_dir = std::move(*package),
      .archive_bytes = std::move(*bytes),
      .integrity = context.manifest.tarball_integrity,
      .version = context.manifest.version,
      .node = node.path,
      .archive_cache = context.locations.archive_cache,
      .licence_text = std::move(*licence),
      .licence_sha256 = new_sha,
  };
}

}  // namespace qb::gsd
