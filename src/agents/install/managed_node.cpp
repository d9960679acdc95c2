#include "agents/install/managed_node.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "agents/cli_tools/runner.h"
#include "log/log.h"
#include "util/env/env.h"
#include "util/hashed_copy.h"
#include "util/http/environment_proxy.h"
#include "util/rt/async_mutex.h"
#include "util/semver.h"
#include "util/unique_fd.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::install {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "install";

// The SHA-256 of node-v24.17.0-linux-x64.tar.gz as the release's
// SHASUMS256.txt lists it. Empty until it is recorded: a set-up then stops
// before any download, since nothing unchecked may be unpacked or run.
constexpr std::string_view kPinnedArchiveSha256 = "";

constexpr std::size_t kCopyPiece = 8 * 1024;
constexpr std::uint32_t kVersionProbeSeconds = 15;

std::string_view reason_phrase(long code) {
  static constexpr std::array<std::pair<long, std::string_view>, 22> kReasons{{
      {200, "OK"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {410, "Gone"},
      {429, "Too Many Requests"},
      {451, "Unavailable For Legal Reasons"},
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

struct Transfer {
  std::string body;
  bool bad_status = false;
  CURL* curl = nullptr;
};

bool status_ok(long code) {
  return code >= 200 && code <= 299;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (!status_ok(code)) {
    // The body of a refusal is never wanted.
    t->bad_status = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

std::string trimmed_lower(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool runtime_present(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / "bin" / "node", ec);
}

rt::AsyncMutex& setup_lock() {
  static rt::AsyncMutex lock;
  return lock;
}

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

bool lexically_inside(const fs::path& relative) {
  const fs::path normal = relative.lexically_normal();
  if (normal.empty() || normal.is_absolute()) return false;
  const auto first = *normal.begin();
  return first != "..";
}

// Whether the finished tree's link resolves to something that exists inside
// the root. A link whose target is missing is refused as well: the part of a
// target that does not exist yet cannot be resolved, so links met there later
// (or folders npm creates) could still lead it out.
bool canonically_inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return false;
  auto [root_end, path_end] =
      std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  return root_end == root.end();
}

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

std::string reader_error(struct archive* reader) {
  const char* text = archive_error_string(reader);
  return text ? text : "unknown error";
}

// Makes every folder of `relative` below the root, refusing to pass through
// anything that is not a plain folder (a link made by an earlier entry).
Result<void> make_folders(const fs::path& root, const fs::path& relative, std::string_view entry) {
  fs::path at = root;
  for (const fs::path& piece : relative) {
    at /= piece;
    struct stat st{};
    if (::lstat(at.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      if (S_ISLNK(st.st_mode))
        return fail(ErrorKind::InvalidInput,
                    fmt::format("Node archive writes through a link: {}", entry));
      return fail(ErrorKind::Io, fmt::format("create dir: {}: {}", at.string(),
                                             errno_text(ENOTDIR)));
    }
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
      return fail(ErrorKind::Io, fmt::format("create dir: {}: {}", at.string(), errno_text(errno)));
  }
  return {};
}

// Clears the way for a new entry at `target`: an old file or link goes; a
// folder stays (and then the entry cannot be written).
void remove_old_entry(const fs::path& target) {
  struct stat st{};
  if (::lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(target.c_str());
}

Result<void> write_entry_file(struct archive* reader, const fs::path& target, mode_t archived) {
  // Execute bits are what make bin/node runnable; setuid, setgid and sticky
  // bits, and write bits for others, are never taken from an archive.
  const mode_t mode = (archived & 0111) != 0 ? 0755 : 0644;
  remove_old_entry(target);
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd)
    return fail(ErrorKind::Io,
                fmt::format("write file: {}: {}", target.string(), errno_text(errno)));
  std::array<char, kCopyPiece> buffer{};
  for (;;) {
    const la_ssize_t got = archive_read_data(reader, buffer.data(), buffer.size());
    if (got < 0) return fail(ErrorKind::Io, "extract file: " + reader_error(reader));
    if (got == 0) break;
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(got)) {
      const ssize_t n =
          ::write(fd.get(), buffer.data() + written, static_cast<std::size_t>(got) - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(ErrorKind::Io, "extract file: " + errno_text(errno));
      }
      written += static_cast<std::size_t>(n);
    }
  }
  if (::fchmod(fd.get(), mode) != 0)
    return fail(ErrorKind::Io, "extract file: " + errno_text(errno));
  return {};
}

Result<std::string> set_up(const ManagedNodeEnv& env, const fs::path& dir) {
  const std::string expected = trimmed_lower(env.release.sha256);
  if (!is_hex_digest(expected))
    return fail(ErrorKind::Internal,
                "Node download checksum is not built in; aborting for safety.");
  if (env.phase) env.phase("downloading-node");
  QB_INFO(kTarget, "ensure_managed_node: downloading portable Node", {"url", env.release.url});
  ASSIGN_OR_RETURN(std::string body, download_node_archive(env.release.url));
  if (sha256_hex(body) != expected)
    return fail(ErrorKind::InvalidInput, "Node download checksum mismatch; aborting for safety.");
  if (env.phase) env.phase("extracting-node");

  std::error_code ec;
  const fs::path data = dir.parent_path();
  fs::create_directories(data, ec);
  if (ec) return fail(ErrorKind::Io, "create data dir failed: " + ec.message());
  fs::path partial = dir;
  partial += ".partial";
  fs::remove_all(partial, ec);
  if (auto unpacked = unpack_node_archive(body, partial); !unpacked) {
    fs::remove_all(partial, ec);
    return std::unexpected(unpacked.error());
  }
  body.clear();
  body.shrink_to_fit();

  const fs::path node = partial / "bin" / "node";
  struct stat st{};
  if (::lstat(node.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fs::remove_all(partial, ec);
    return fail(ErrorKind::InvalidInput, "Node archive did not contain bin/node.");
  }
  // The digest says these are the pinned bytes; the version says they are the
  // release the rest of the studio expects, before anything relies on them.
  const cli_tools::CliRunOutput ran = cli_tools::run_cli_bounded(
      process::Command{.program = node.string(), .args = {"--version"}}, kVersionProbeSeconds,
      4096);
  const auto version = parse_node_version(ran.stdout_text);
  const bool matches = ran.has_code && ran.code == 0 && version &&
                       fmt::format("{}.{}.{}", version->major, version->minor, version->patch) ==
                           env.release.version &&
                       version->pre_release.empty();
  if (!matches) {
    fs::remove_all(partial, ec);
    return fail(ErrorKind::InvalidInput,
                fmt::format("Node archive's bin/node is not version {}.", env.release.version));
  }

  fs::remove_all(dir, ec);
  fs::rename(partial, dir, ec);
  if (ec) return fail(ErrorKind::Io, "install Node failed: " + ec.message());
  QB_INFO(kTarget, "ensure_managed_node: Node ready", {"dir", dir.string()});
  return dir.string();
}

}  // namespace

std::string node_archive_name(std::string_view version) {
  return fmt::format("node-v{}-linux-x64", version);
}

NodeRelease pinned_node_release() {
  const std::string version(kManagedNodeVersion);
  return NodeRelease{
      .version = version,
      .url = fmt::format("https://nodejs.org/dist/v{}/{}.tar.gz", version,
                         node_archive_name(version)),
      .sha256 = std::string(kPinnedArchiveSha256),
  };
}

Result<std::string> download_node_archive(const std::string& url) {
  if (!url.starts_with("https://"))
    return fail(ErrorKind::InvalidInput, "Node download request failed: not an https address");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(ErrorKind::Internal, "Node download request failed: no HTTP client");
  Transfer transfer;
  transfer.curl = curl.get();
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  http::use_environment_proxy(c, url);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quillbark-node-setup");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  const auto bundle = env::get("SSL_CERT_FILE");
  if (bundle && !bundle->empty()) curl_easy_setopt(c, CURLOPT_CAINFO, bundle->c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (transfer.bad_status || (rc == CURLE_OK && !status_ok(code)))
    return fail(ErrorKind::Io,
                fmt::format("Node download failed: HTTP {} {}", code, reason_phrase(code)));
  if (rc != CURLE_OK) {
    const std::string detail = error_buffer[0] != 0 ? error_buffer.data() : curl_easy_strerror(rc);
    if (rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE)
      return fail(ErrorKind::Io, "Node download read failed: " + detail);
    return fail(ErrorKind::Io, "Node download request failed: " + detail);
  }
  return std::move(transfer.body);
}

Result<void> unpack_node_archive(std::string_view bytes, const fs::path& partial) {
  ArchivePtr reader(archive_read_new(), archive_read_free);
  if (!reader) return fail(ErrorKind::Internal, "open Node archive: out of memory");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(ErrorKind::InvalidInput, "open Node archive: " + reader_error(reader.get()));
  if (::mkdir(partial.c_str(), 0755) != 0)
    return fail(ErrorKind::Io, fmt::format("create dir: {}: {}", partial.string(),
                                           errno_text(errno)));
  std::vector<fs::path> links;
  bool first = true;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK && next != ARCHIVE_WARN)
      return fail(ErrorKind::InvalidInput,
                  "read Node archive entry: " + reader_error(reader.get()));
    // The reader takes bytes that no decompressor claims as they are; the
    // release is always gzip.
    if (first && archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
      return fail(ErrorKind::InvalidInput, "open Node archive: the data is not gzip-compressed");
    first = false;
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    std::ranges::replace(name, '\\', '/');
    const auto slash = name.find('/');
    if (slash == std::string::npos) continue;  // beside the top folder
    std::string rest = name.substr(slash + 1);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.empty()) continue;  // the top folder itself
    const fs::path relative(rest);
    if (relative.is_absolute() ||
        std::ranges::any_of(relative, [](const fs::path& piece) { return piece == ".."; }))
      continue;
    const fs::path target = partial / relative;

    if (archive_entry_hardlink(entry) != nullptr)
      return fail(ErrorKind::InvalidInput,
                  fmt::format("Node archive holds an entry of a kind not allowed: {}", rest));
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      TRY(make_folders(partial, relative, rest));
      continue;
    }
    TRY(make_folders(partial, relative.parent_path(), rest));
    if (type == AE_IFREG) {
      TRY(write_entry_file(reader.get(), target, archive_entry_perm(entry)));
      continue;
    }
    if (type == AE_IFLNK) {
      const char* to = archive_entry_symlink(entry);
      const fs::path link_to(to ? to : "");
      // Node ships bin/npm, bin/npx and bin/corepack as relative links into lib/.
      if (link_to.empty() || link_to.is_absolute() ||
          !lexically_inside(relative.parent_path() / link_to))
        return fail(ErrorKind::InvalidInput,
                    fmt::format("Node archive holds a link that leaves the runtime: {}", rest));
      remove_old_entry(target);
      if (::symlink(link_to.c_str(), target.c_str()) != 0)
        return fail(ErrorKind::Io,
                    fmt::format("write file: {}: {}", target.string(), errno_text(errno)));
      links.push_back(relative);
      continue;
    }
    return fail(ErrorKind::InvalidInput,
                fmt::format("Node archive holds an entry of a kind not allowed: {}", rest));
  }
  // Links made in any order may still chain out of the folder; only the
  // finished tree tells.
  std::error_code ec;
  const fs::path root = fs::canonical(partial, ec);
  if (ec) return fail(ErrorKind::Io, "open Node archive: " + ec.message());
  for (const fs::path& link : links) {
    // A later entry may have put a file in the link's place.
    if (!fs::is_symlink(fs::symlink_status(partial / link, ec))) continue;
    if (!canonically_inside(partial / link, root))
      return fail(ErrorKind::InvalidInput, fmt::format(
                                               "Node archive holds a link that leaves the runtime: {}",
                                               link.string()));
  }
  return {};
}

rt::Task<Result<std::string>> ensure_managed_node(ManagedNodeEnv env) {
  if (!env.node_dir) co_return fail(ErrorKind::NotFound, "cannot resolve local data dir");
  const fs::path dir = *env.node_dir;
  if (runtime_present(dir)) co_return dir.string();
  auto guard = co_await setup_lock().lock();
  // Another set-up may have finished while this one waited.
  if (runtime_present(dir)) co_return dir.string();
  // The set-up owns the lock to its end, even when this task is dropped
  // meanwhile: a second set-up must never share node.partial with it.
  auto work = [env = std::move(env), dir, guard = std::move(guard)]() mutable {
    return set_up(env, dir);
  };
  co_return co_await rt::run_blocking(std::move(work));
}

}  // namespace qb::install
