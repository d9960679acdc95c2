/*
 * Fetches an archive over HTTPS into memory, checks bytes against a sha512 integrity string and
 * keeps a copy on disk with that string in a second file. The curl callbacks share one Transfer
 * with download_kit_archive: they stop a transfer early and leave a flag, which that function
 * turns into the error. The download itself checks no digest, so a caller must run
 * verify_sri_sha512 before it relies on the bytes. Reading the cache does run that check, against
 * the string recorded beside the archive.
 */
#include "gsd/kit/archive.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>

#include "gsd/kit/kit_version.h"
#include "util/env/env.h"
#include "util/http/environment_proxy.h"
#include "util/text.h"

namespace qb::gsd {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSriPrefix = "sha512-";

// Codes missing from the table get the fixed text at the end, so 418 still yields a readable
// message.
std::string_view reason_phrase(long code) {
  static constexpr std::array<std::pair<long, std::string_view>, 40> kReasons{{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  }};
  for (const auto& [value, text] : kReasons)
    if (value == code) return text;
  return "<unknown status code>";
}

// State shared by the two callbacks and the function that starts the transfer. A callback can only
// stop curl by returning a wrong count, which curl reports as a general write error, so too_large
// and bad_status keep the real reason.
struct Transfer {
  std::uint64_t max_bytes = kArchiveCap;
  std::string body;
  std::uint64_t received = 0;
  bool too_large = false;
  bool bad_status = false;
  // Borrowed from the handle that download_kit_archive owns; the callbacks use it to ask for the
  // status of the current response.
  CURL* curl = nullptr;
};

bool status_ok(long code) {
  return code >= 200 && code <= 299;
}

// curl passes one complete header line per call, and a blank line ends a response's headers. With
// redirects several responses come through here, so the declared length is judged only for a 2xx
// status.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") return n;
  // The end of one response's headers: a declared length over the cap is
  // refused before any of its body is read.
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (!status_ok(code)) return n;
  // curl reports -1 when the server declared no length. Such a response passes here, and on_body
  // enforces the cap as the bytes arrive.
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0 && static_cast<std::uint64_t>(length) > t->max_bytes) {
    t->too_large = true;
    // A count other than n makes curl end the transfer. The blank line has at least one byte, so 0
    // is never taken for success.
    return 0;
  }
  return n;
}

// The checks come before the append, so body never grows past max_bytes. A piece that does not fit
// is dropped whole: with a cap of 10 and 8 bytes received, a piece of 3 gives 11 and stops the
// transfer with 8 kept.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  // Stops at the first piece of an error page, so its text is not collected.
  if (!status_ok(code)) {
    t->bad_status = true;
    return 0;
  }
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping round; a wrapped sum would be small and would pass the cap check
  // below.
  const std::uint64_t sum = n > limit - t->received ? limit : t->received + n;
  if (sum > t->max_bytes) {
    t->too_large = true;
    return 0;
  }
  t->received = sum;
  t->body.append(data, n);
  return n;
}

std::string system_error_text(const std::error_code& ec) {
  return ec.message();
}

// Strict decoder: whole groups of four, the standard alphabet and canonical padding, or nullopt.
// Each group packs four 6-bit digits into 24 bits. "TWE=" has the digits 19, 22 and 4 and one pad,
// which make 0x4D6100 and so the two bytes "Ma". Empty text decodes to an empty string.
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t value = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      std::uint32_t digit = 0;
      if (c == '=') {
        // Padding only at the very end, at most two.
        if (i + 4 != text.size() || j < 2) return std::nullopt;
        ++pad;
      } else {
        // A digit after a pad is refused, as in "TQ=A".
        if (pad > 0) return std::nullopt;
        const auto at = kAlphabet.find(c);
        if (at == std::string_view::npos) return std::nullopt;
        digit = static_cast<std::uint32_t>(at);
      }
      // A pad shifts in six zero bits, so the digits before it still land in the top bits.
      value = (value << 6) | digit;
    }
    out += static_cast<char>((value >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((value >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(value & 0xFF);
    // Canonical padding: the bits the padding hides must be zero.
    if (pad == 2 && (value & 0xFFFF) != 0) return std::nullopt;
    // "TWF=" would leave 0x40 in the hidden byte. If it passed, it would decode to the same "Ma"
    // as "TWE=", and one digest would have several spellings.
    if (pad == 1 && (value & 0xFF) != 0) return std::nullopt;
  }
  return out;
}

// Each three bytes become four characters, and a shorter tail is padded to four. A 64-byte digest
// is 21 full groups and one byte over, so it gives 88 characters ending in two pads.
std::string encode_base64(std::string_view bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char matter: a negative char would be sign-extended and overwrite the
    // bits of its neighbours.
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // The missing bytes stay zero, which gives the zero hidden bits that decode_base64 demands.
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Gives raw digest bytes, not hex; the comparison and the base64 form both work on these.
std::string sha512(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha512(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Lets verify_sri_sha512 tell a list of several values, which white space separates, from text
// that is merely bad base64. It works on UTF-8 bytes and matches a wide space at its lead byte.
bool has_unicode_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
    // Anything else outside ASCII is not base64 either; the decoder refuses it.
    if (c >= 0x80) {
      // U+0085, U+00A0 and the spaces of U+1680, U+2000..U+200A, U+2028,
      // U+2029, U+202F, U+205F, U+3000.
      const std::string_view rest = text.substr(i);
      for (std::string_view space :
           {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
            "\xE2\x81\x9F", "\xE3\x80\x80"})
        if (rest.starts_with(space)) return true;
      // U+2000 to U+200A share the bytes E2 80 and differ only in the third, 80 to 8A, so one
      // range test covers all eleven.
      if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' &&
          static_cast<unsigned char>(rest[2]) >= 0x80 &&
          static_cast<unsigned char>(rest[2]) <= 0x8A)
        return true;
    }
  }
  return false;
}

// Stops once more than cap bytes are in, and returns them without an error: the result can exceed
// the cap by up to one block. A caller to whom the limit matters must test the size itself.
// O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
Result<std::string> read_whole(const fs::path& path, std::uint64_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(ErrorKind::Io, errno_text(errno));
  std::string out;
  char block[65536];
  while (true) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      const int err = errno;
      ::close(fd);
      return fail(ErrorKind::Io, errno_text(err));
    }
    if (n == 0) break;
    out.append(block, static_cast<std::size_t>(n));
    if (out.size() > cap) break;
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> download_kit_archive(std::string_view url, std::uint64_t max_bytes) {
  if (!url.starts_with("https://"))
    return fail(ErrorKind::InvalidInput, "refused a non-HTTPS download URL");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl)
    return fail(ErrorKind::Internal, "cannot build the download client: curl_easy_init failed");
  Transfer transfer;
  transfer.max_bytes = max_bytes;
  transfer.curl = curl.get();
  // curl needs a NUL-terminated string, which a string_view does not promise.
  const std::string url_text(url);
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url_text.c_str());
  // Redirects are https only, so the proxy chosen for this URL holds for them.
  http::use_environment_proxy(c, url_text);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quillbark-gsd-installer");
  // Limits the whole transfer, redirects included, rather than one silent spell.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kDownloadTimeoutSeconds);
  // Keeps curl from using signals for its timeouts, which does not go well with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect may never downgrade the pinned download to plain HTTP.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  const auto bundle = env::get("SSL_CERT_FILE");
  if (bundle && !bundle->empty()) curl_easy_setopt(c, CURLOPT_CAINFO, bundle->c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // The order of these tests matters. A callback that stops the transfer also makes rc a write
  // error, so testing rc first would hide the reason. The status is tested next to the flag
  // because an error response without a body never reaches on_body and ends with rc OK.
  if (transfer.too_large)
    return fail(ErrorKind::InvalidInput, "download is larger than the allowed size");
  if (transfer.bad_status || (rc == CURLE_OK && !status_ok(code)))
    return fail(ErrorKind::Io,
                fmt::format("download failed: HTTP {} {}", code, reason_phrase(code)));
  if (rc != CURLE_OK) {
    // The buffer stays empty if curl has no detail to add; the general text for the code then
    // stands in.
    const std::string detail = *error_buffer ? error_buffer : curl_easy_strerror(rc);
    if (rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE)
      return fail(ErrorKind::Io, "download read failed: " + detail);
    return fail(ErrorKind::Io, "download request failed: " + detail);
  }
  return std::move(transfer.body);
}

// Malformed integrity text is refused before any hashing, with its own message for each cause. The
// decoded digest must be exactly 64 bytes, because the loop below reads 64 positions of it.
Result<void> verify_sri_sha512(std::string_view bytes, std::string_view integrity) {
  if (!integrity.starts_with(kSriPrefix))
    return fail(ErrorKind::InvalidInput,
                "integrity string is not a single sha512 SRI value (expected 'sha512-<base64>')");
  const std::string_view rest = integrity.substr(kSriPrefix.size());
  if (rest.empty() || has_unicode_space(rest))
    return fail(ErrorKind::InvalidInput, "integrity string is not a single sha512 SRI value");
  const auto digest = decode_base64(rest);
  if (!digest) return fail(ErrorKind::InvalidInput, "integrity string is not valid base64");
  if (digest->size() != 64)
    return fail(ErrorKind::InvalidInput, "integrity digest is not 64 bytes (sha512)");
  const std::string actual = sha512(bytes);
  unsigned char diff = 0;
  // Gathers the differences of all positions instead of stopping at the first; diff stays zero
  // only if each pair of bytes is equal.
  for (std::size_t i = 0; i < 64; ++i) diff |= static_cast<unsigned char>(actual[i] ^ (*digest)[i]);
  if (diff != 0)
    return fail(ErrorKind::InvalidInput,
                "downloaded bytes do not match the pinned integrity (sha512)");
  return {};
}

std::string sri_sha512(std::string_view bytes) {
  return std::string(kSriPrefix) + encode_base64(sha512(bytes));
}

// The partial file lies in the target's own folder, since a rename cannot cross file systems. When
// a step after the open fails, the partial file is removed and the target keeps its old contents.
// The partial name is fixed for each target, so two writers of one path must not run at once.
Result<void> write_file_atomic(const fs::path& path, std::string_view contents) {
  if (!path.has_parent_path() || path.parent_path().empty())
    return fail(ErrorKind::InvalidInput, "path has no parent directory");
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ErrorKind::Io, "cannot create a directory: " + system_error_text(ec));
  fs::path partial = path;
  partial += ".partial";
  {
    const int fd =
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(ErrorKind::Io, "cannot write a file: " + errno_text(errno));
    // A write that did not finish leaves no half-written file behind.
    auto abandon = [&](int err) {
      ::close(fd);
      std::error_code ignored;
      fs::remove(partial, ignored);
      return fail(ErrorKind::Io, "cannot write a file: " + errno_text(err));
    };
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    while (done < contents.size()) {
      const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return abandon(errno);
      }
      done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete contents.
    if (::fsync(fd) != 0) return abandon(errno);
    // close can report a delayed write error. The descriptor must not be closed a second time, so
    // abandon is not used here.
    if (::close(fd) != 0) {
      const int err = errno;
      std::error_code ignored;
      fs::remove(partial, ignored);
      return fail(ErrorKind::Io, "cannot write a file: " + errno_text(err));
    }
  }
  fs::rename(partial, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return fail(ErrorKind::Io, "cannot finish writing a file: " + system_error_text(ec));
  }
  return {};
}

// Does not check the version; the two cache functions run is_plain_version before they call this.
fs::path cached_archive_path(const fs::path& cache, std::string_view version) {
  return cache / ("gsd-core-" + std::string(version) + ".tgz");
}

// Writes the archive first and its sidecar second. If the second write fails, the archive has no
// sidecar or an older one, and read_cached_archive refuses it unless the older digest still
// matches.
Result<void> write_cached_archive(const fs::path& cache, std::string_view version,
                                  std::string_view bytes, std::string_view integrity) {
  if (!is_plain_version(version))
    return fail(ErrorKind::InvalidInput, "not a plain version string");
  const fs::path archive = cached_archive_path(cache, version);
  TRY(write_file_atomic(archive, bytes));
  fs::path sidecar = archive;
  sidecar += ".integrity";
  return write_file_atomic(sidecar, integrity);
}

// The recorded string shows only that the archive is the one it was stored with. It is returned
// with the bytes so that a caller can compare it with the integrity it expects. A missing sidecar
// is NotFound even when the archive exists.
Result<CachedArchive> read_cached_archive(const fs::path& cache, std::string_view version) {
  if (!is_plain_version(version))
    return fail(ErrorKind::InvalidInput, "not a plain version string");
  const fs::path archive = cached_archive_path(cache, version);
  fs::path sidecar = archive;
  sidecar += ".integrity";
  auto recorded = read_whole(sidecar, 4096);
  if (!recorded)
    return fail(ErrorKind::NotFound,
                "no recorded integrity for the cached archive: " + recorded.error().message());
  // Without the trim, a newline at the end of the sidecar would be refused as white space inside
  // the value.
  const std::string integrity(trim_white_space(*recorded));
  struct stat st {};
  // lstat describes a symbolic link itself, so a link fails the regular-file test below.
  if (::lstat(archive.c_str(), &st) != 0)
    return fail(ErrorKind::NotFound,
                fmt::format("no cached archive for {}: {}", version, errno_text(errno)));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kArchiveCap)
    return fail(ErrorKind::InvalidInput, "the cached archive is not a plain file of a sane size");
  auto bytes = read_whole(archive, kArchiveCap);
  if (!bytes)
    return fail(ErrorKind::Io, "cannot read the cached archive: " + bytes.error().message());
  // Tested again on the bytes read, because the file can grow after the lstat.
  if (bytes->size() > kArchiveCap)
    return fail(ErrorKind::InvalidInput, "the cached archive is not a plain file of a sane size");
  TRY(verify_sri_sha512(*bytes, integrity));
  return CachedArchive{std::move(*bytes), integrity};
}

// With no slash allowed and a letter or digit in front, "..", ".hidden" and "-x" are all refused.
// The ranges are spelled out so that the locale has no say.
bool is_plain_backup_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(text.front())) return false;
  return std::ranges::all_of(
      text, [&](char c) { return alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; });
}

Result<void> check_backup_version(std::string_view version) {
  if (is_plain_version(version)) return {};
  return fail(ErrorKind::InvalidInput,
              fmt::format("refused backup version '{}': not a plain version string", version));
}

}  // namespace qb::gsd
