/*
 * Builds a private home folder for one agent turn and takes it away again. compose_codex_turn_home
 * checks its input, prepares the shared folders, claims a numbered overlay with mkdir and fills it
 * with the credential link, links to shared folders, cache copies and the merged config. A guard
 * armed after the claim removes the overlay on an early return, until the config is in place.
 * Turns share the process-wide sequence counter and the shared home on disk. The refresh check
 * reads the overlay's credential link, so it has to run before the overlay is removed.
 */
#include "agents/codex_turn_home.h"

#include "util/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/env/env.h"
#include "util/private_dirs.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "spawn";
// Composition puts this name into the overlay path and removal demands it there. If it changes,
// overlays already on disk under the old name are refused by remove_turn_home_overlay.
constexpr std::string_view kSchemaComponent = "codex-home";
// Each name is both a folder created in the shared home and a link made in the overlay. The order
// fixes the failure stage names: "sessions" is junction1 and "skills" is junction4.
constexpr std::array<std::string_view, 4> kSharedSubdirs{"sessions", "plugins", "cache", "skills"};
constexpr std::uint64_t kClaimAttempts = 1024;

// Shared by all sessions of the process and starting at 0 in each new process, so numbers within
// one session can have gaps and can meet folders left by an earlier process.
std::atomic<std::uint64_t> g_sequence{0};

// A component or path in double quotes with escapes, as error texts show them.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned char so that bytes from 0x80 up do not turn negative and pass for control
  // characters; they are copied unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      if (c >= 16) out += kHex[c >> 4];
      out += kHex[c & 15];
      out += '}';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Result<fs::path> data_root(const CodexHomeOptions& options) {
  if (options.data_root) return *options.data_root;
  return platform::local_data_dir();
}

Result<fs::path> user_home(const CodexHomeOptions& options) {
  if (options.user_home) return *options.user_home;
  const auto home = env::get("HOME");
  // An empty HOME counts as unset; otherwise the later joins would give a path relative to the
  // working directory, such as ".codex/auth.json".
  if (!home || home->empty()) return fail(ErrorKind::Unavailable, "HOME is not set");
  return fs::path(*home);
}

// Compares whole components, not characters: /data/qb2 does not lie under /data/qb, while /data/qb
// lies under itself. Links and ".." are not resolved here, so callers pass canonical paths on both
// sides.
bool lies_under(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// Lets a run fail on purpose at one named stage, which exercises the rollback from that point. An
// unset variable equals no stage, so composition then goes on.
Result<void> check_injected_stage_failure(std::string_view stage) {
  if (env::get("QUILLBARK_CODEX_HOME_FAIL_STAGE") == stage)
    return fail(ErrorKind::Internal,
                "injected failure at composition stage " + debug_quoted(stage));
  return {};
}

// Removes the claimed overlay unless the composition got to the end.
class TurnHomeGuard {
 public:
  TurnHomeGuard(fs::path overlay, const CodexHomeOptions& options)
      : overlay_(std::move(overlay)), options_(options) {}
  // A copy would remove the same overlay a second time, or remove it after the original had been
  // disarmed.
  TurnHomeGuard(const TurnHomeGuard&) = delete;
  TurnHomeGuard& operator=(const TurnHomeGuard&) = delete;
  ~TurnHomeGuard() {
    if (!armed_) return;
    // A destructor cannot return an error, so the outcome of the rollback goes to the log and the
    // caller still receives the failure that caused it.
    auto removed = remove_turn_home_overlay(overlay_, options_);
    if (removed)
      QB_WARN(kTarget, "codex turn home composition failed; overlay rolled back",
              {"agent", "codex"}, {"overlay", overlay_.string()});
    else
      QB_ERROR(kTarget, "codex turn home rollback FAILED; a partial overlay may remain",
               {"agent", "codex"}, {"overlay", overlay_.string()},
               {"error", std::string(removed.error().message())});
  }
  void disarm() { armed_ = false; }

 private:
  fs::path overlay_;
  // Held by reference, so the options must outlive the guard. Removal needs them to find the same
  // data root that the overlay was created under.
  const CodexHomeOptions& options_;
  bool armed_ = true;
};

// Writes a new file (never through an existing entry or a link) with mode 0600.
Result<void> write_new_private_file(const fs::path& path, std::string_view text) {
  // O_EXCL makes the open fail if the name exists in any form, so a file already there is neither
  // truncated nor written through. The mode applies from creation, which leaves no moment with
  // wider permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ErrorKind::Io, "write " + path.string() + ": " + errno_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal that arrives before any byte was written is no failure; the same range is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno and so hide the real cause.
      int e = errno;
      ::close(fd);
      return fail(ErrorKind::Io, "write " + path.string() + ": " + errno_text(e));
    }
    // write may take fewer bytes than offered. With 10 bytes and a first result of 6, the next
    // round offers the remaining 4 from offset 6.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0)
    return fail(ErrorKind::Io, "write " + path.string() + ": " + errno_text(errno));
  return {};
}

// A private copy of `from` at the new path `to`.
Result<void> copy_private(const fs::path& from, const fs::path& to) {
  // The source is read whole into memory before the target is created, so it suits small files.
  // Going through write_new_private_file gives the copy mode 0600 whatever the source's mode is.
  std::ifstream in(from, std::ios::binary);
  if (!in) return fail(ErrorKind::Io, "copy " + from.string() + " into the turn home: cannot open");
  std::stringstream s;
  s << in.rdbuf();
  auto written = write_new_private_file(to, s.str());
  if (!written)
    return fail(ErrorKind::Io, "copy " + from.string() + " into the turn home: " +
                                   std::string(written.error().message()));
  return {};
}

// The user's configuration, or an empty table when it cannot serve as one.
toml::table user_config(const CodexHomeOptions& options) {
  auto home = user_home(options);
  if (!home) {
    QB_WARN(kTarget, "cannot resolve the user home; composing the codex config from an empty base",
            {"agent", "codex"}, {"error", std::string(home.error().message())});
    return {};
  }
  const fs::path file = *home / ".codex" / "config.toml";
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // A file that is simply absent is normal and stays silent. The warning is for one that exists
    // but cannot be opened, or whose state cannot be determined.
    if (fs::exists(file, ec) || (ec && ec != std::errc::no_such_file_or_directory))
      QB_WARN(kTarget, "cannot read the user codex config; composing from an empty base",
              {"agent", "codex"}, {"error", "cannot open " + file.string()});
    return {};
  }
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return {};
  try {
    return toml::parse(text, file.string());
  } catch (const toml::parse_error& e) {
    QB_WARN(kTarget, "user codex config does not parse; composing from an empty base",
            {"agent", "codex"}, {"error", std::string(e.description())});
    return {};
  }
}

// Overrides win key by key; tables meeting tables merge, anything else replaces.
void merge_toml_tables(toml::table& base, const toml::table& overrides) {
  for (const auto& [key, value] : overrides) {
    auto* have = base.get(key);
    if (have && have->is_table() && value.is_table()) {
      merge_toml_tables(*have->as_table(), *value.as_table());
      // Without this the assignment below would replace the table just merged and lose the keys
      // found only in the base.
      continue;
    }
    base.insert_or_assign(key, value);
  }
}

// The order of the steps decides who wins. User keys are stripped before the merge, so the turn's
// own values under the same names survive; the read-only filter comes after it, so it also covers
// servers the overrides bring in.
Result<std::string> compose_config(const toml::table& overrides, bool read_only,
                                   const CodexHomeOptions& options) {
  toml::table config = user_config(options);
  if (config.erase("developer_instructions"))
    QB_INFO(kTarget, "codex config: denied user key removed from the per-turn overlay",
            {"agent", "codex"}, {"key", "developer_instructions"});
  if (auto* servers = config["mcp_servers"].as_table()) {
    // Names are collected first and erased afterwards, because erasing while iterating would
    // invalidate the loop's iterators.
    std::vector<std::string> stale;
    for (const auto& [name, value] : *servers) {
      std::string_view n = name.str();
      // Matches the exact name or the prefix with its underscore: "quillbark_docs" is dropped,
      // "quillbarkish" is kept as the user's own.
      if (n == "quillbark" || n.starts_with("quillbark_")) stale.emplace_back(n);
    }
    for (const auto& name : stale) servers->erase(name);
    if (!stale.empty())
      QB_INFO(kTarget,
              "codex config: stale quillbark_-prefixed entries dropped from the inherited table",
              {"agent", "codex"}, {"key", "mcp_servers"}, {"stripped", stale.size()});
  }
  merge_toml_tables(config, overrides);
  if (read_only) {
    // Only the studio's own server can be told apart as safe for a read-only seat.
    if (auto* servers = config["mcp_servers"].as_table()) {
      std::vector<std::string> removed;
      // A list of what is allowed rather than what is forbidden: a server with an unknown name is
      // removed. A seat that is not read-only keeps its inherited and added servers.
      for (const auto& [name, value] : *servers)
        if (name.str() != "quillbark_quillbark") removed.emplace_back(name.str());
      std::string joined;
      for (const auto& name : removed) {
        servers->erase(name);
        joined += (joined.empty() ? "" : ",") + name;
      }
      if (!removed.empty())
        QB_INFO(kTarget, "codex config: read-only seat is not given these MCP servers",
                {"agent", "codex"}, {"rule", "readonly-seat-mcp-fence"},
                {"removed_count", removed.size()}, {"removed", joined});
    }
  }
  std::ostringstream out;
  // Sub-tables flush left, as Codex's own files are written.
  out << toml::toml_formatter(
             config, toml::toml_formatter::default_flags & ~toml::format_flags::indent_sub_tables)
      << "\n";
  std::string text = out.str();
  // Parses the text just produced, so a formatting problem ends the composition here with a clear
  // error rather than later when the agent reads its config.
  try {
    (void)toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(ErrorKind::Internal,
                "composed codex config does not re-parse: " + std::string(e.description()));
  }
  return text;
}

}  // namespace

// Keeps a value to a single file name, since separators are not in the accepted set and cannot
// split it. It is checked by Windows rules too, whatever the platform. The size is counted in
// bytes, so exactly 128 still passes.
Result<void> check_path_component(std::string_view c) {
  if (c.empty()) return fail(ErrorKind::InvalidInput, "path component is empty");
  if (c.size() > 128)
    return fail(ErrorKind::InvalidInput,
                "path component is " + std::to_string(c.size()) + " chars, over the 128 limit");
  if (c == "." || c == "..")
    return fail(ErrorKind::InvalidInput, "path component is a directory token: " + debug_quoted(c));
  for (unsigned char ch : c) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '_' || ch == '.';
    if (!ok) {
      // A byte from 0x80 up is only part of a UTF-8 character, so it is shown as hex, such as
      // \xc3, to keep the message readable.
      std::string shown = ch < 0x80 ? std::string(1, static_cast<char>(ch)) : "\\x" + [&] {
        static constexpr char kHex[] = "0123456789abcdef";
        return std::string{kHex[ch >> 4], kHex[ch & 15]};
      }();
      return fail(ErrorKind::InvalidInput,
                  "path component " + debug_quoted(c) + " contains the disallowed character '" +
                      shown + "'; only ASCII alphanumerics, '-', '_' and '.' are accepted");
    }
  }
  if (c.back() == '.')
    return fail(ErrorKind::InvalidInput, "path component " + debug_quoted(c) +
                                             " ends with a dot, which Windows silently strips");
  // A device name stays reserved with an extension, so only the part before the first dot is
  // compared, in upper case: "nul.tar.gz" gives "NUL" and is refused. A name such as ".cache"
  // gives an empty stem and passes.
  std::string stem(c.substr(0, c.find('.')));
  std::ranges::transform(stem, stem.begin(), [](unsigned char ch) {
    return static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
  });
  bool device = stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL";
  // Takes exactly one digit from 1 to 9: "com1" and "LPT9.txt" are refused, while "COM0" and
  // "COM10" pass.
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
      stem[3] <= '9')
    device = true;
  if (device)
    return fail(ErrorKind::InvalidInput,
                "path component " + debug_quoted(c) + " is a reserved Windows device name");
  return {};
}

// Runs at each composition, before the overlay is claimed, so the links made later have folders to
// point at. A failure here leaves no overlay to roll back.
Result<fs::path> ensure_shared_codex_home(const CodexHomeOptions& options) {
  ASSIGN_OR_RETURN(fs::path root, data_root(options));
  const fs::path shared = root / "agent-homes" / "codex";
  if (auto made = create_private_dirs(shared); !made)
    return fail(ErrorKind::Io, "create shared codex home " + shared.string() + ": " +
                                   std::string(made.error().message()));
  for (auto name : kSharedSubdirs) {
    const fs::path sub = shared / name;
    if (auto made = create_private_dirs(sub); !made)
      return fail(ErrorKind::Io, "create shared codex home subdir " + sub.string() + ": " +
                                     std::string(made.error().message()));
  }
  return shared;
}

Result<void> remove_turn_home_overlay(const fs::path& overlay, const CodexHomeOptions& options) {
  // Looks for a whole component, so "codex-home-old" does not qualify. It works on the text of the
  // path and comes before any access to the disk.
  if (std::ranges::find(overlay, fs::path(kSchemaComponent)) == overlay.end())
    return fail(ErrorKind::InvalidInput, "refusing to remove " + debug_quoted(overlay.string()) +
                                             ": it does not carry the " +
                                             debug_quoted(kSchemaComponent) +
                                             " overlay schema component");
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present and is
  // removed. A missing overlay succeeds before the data root is looked up, so removing twice is
  // harmless.
  if (!fs::exists(fs::symlink_status(overlay, ec))) return {};
  ASSIGN_OR_RETURN(fs::path root, data_root(options));
  if (!overlay.has_parent_path())
    return fail(ErrorKind::InvalidInput, "refusing to remove " + overlay.string() + ": no parent");
  // Only the parent is resolved, not the overlay itself. If the overlay's last component is a
  // link, resolving it would move the deletion to the link's target.
  fs::path parent = fs::canonical(overlay.parent_path(), ec);
  if (ec)
    return fail(ErrorKind::Io,
                "canonicalize " + overlay.parent_path().string() + ": " + ec.message());
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec)
    return fail(ErrorKind::Io,
                "canonicalize quillbark data root " + root.string() + ": " + ec.message());
  if (!lies_under(parent, canonical_root))
    return fail(ErrorKind::InvalidInput, "refusing to remove under " + parent.string() +
                                             ": outside the Quillbark data root " +
                                             canonical_root.string());
  // remove_all deletes links themselves, never what they point at.
  fs::remove_all(parent / overlay.filename(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail(ErrorKind::Io, "remove overlay " + overlay.string() + ": " + ec.message());
  return {};
}

Result<CodexTurnHome> compose_codex_turn_home(std::string_view session_id,
                                              std::string_view overrides_toml, bool read_only,
                                              const CodexHomeOptions& options) {
  // Must come before the session id is used in a path: an id such as "../x" would otherwise leave
  // the sessions folder.
  if (auto ok = check_path_component(session_id); !ok)
    return fail(ErrorKind::InvalidInput,
                "session_uuid rejected: " + std::string(ok.error().message()));
  toml::table overrides;
  // Parsed before anything is created, so malformed overrides leave nothing on disk.
  try {
    overrides = toml::parse(overrides_toml);
  } catch (const toml::parse_error& e) {
    return fail(ErrorKind::InvalidInput,
                "per-turn codex overlay does not parse: " + std::string(e.description()));
  }
  ASSIGN_OR_RETURN(fs::path root, data_root(options));
  ASSIGN_OR_RETURN(fs::path shared, ensure_shared_codex_home(options));

  const fs::path base = root / "sessions" / std::string(session_id) / kSchemaComponent;
  if (auto made = create_private_dirs(base); !made)
    return fail(ErrorKind::Io, "create overlay parent " + base.string() + ": " +
                                   std::string(made.error().message()));
  std::error_code ec;
  // canonical needs an existing path, which is why the folder is created first. The result exposes
  // a link anywhere along the way that leads out of the data root.
  const fs::path canonical_base = fs::canonical(base, ec);
  if (ec)
    return fail(ErrorKind::Io, "canonicalize overlay dir " + base.string() + ": " + ec.message());
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec)
    return fail(ErrorKind::Io,
                "canonicalize quillbark data root " + root.string() + ": " + ec.message());
  if (!lies_under(canonical_base, canonical_root))
    return fail(ErrorKind::InvalidInput, "overlay path " + canonical_base.string() +
                                             " resolves outside the Quillbark data root " +
                                             canonical_root.string());
  fs::path temp = options.temp_dir ? *options.temp_dir : fs::temp_directory_path(ec);
  // Made canonical like the overlay path, since a temporary directory reached through a link would
  // not match it component by component.
  if (!ec) temp = fs::canonical(temp, ec);
  if (!ec && lies_under(canonical_base, temp))
    return fail(ErrorKind::InvalidInput,
                "overlay path " + canonical_base.string() +
                    " resolves under the system temp directory " + temp.string() +
                    "; codex refuses to create its PATH aliases under a temporary dir, so a codex "
                    "home must never live there");

  // Claim: mkdir without parents decides races with other turns and processes.
  fs::path overlay;
  std::uint64_t sequence = 0;
  for (std::uint64_t attempt = 0;; ++attempt) {
    // Attempts 0 to 1023 each try one number; the next round gives up. The counter is not wound
    // back, so a later call goes on with fresh numbers.
    if (attempt == kClaimAttempts)
      return fail(ErrorKind::Conflict, "could not claim a free overlay sequence under " +
                                           canonical_base.string() + " after 1024 attempts");
    sequence = g_sequence.fetch_add(1);
    fs::path candidate = canonical_base / std::to_string(sequence);
    // If an earlier process left 0, 1 and 2 in this session, a new process meets EEXIST three
    // times and claims 3. The folder belongs to the call whose mkdir succeeded.
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      overlay = std::move(candidate);
      break;
    }
    // Another number can only help when this one is taken; any other error would repeat itself, so
    // it ends the search.
    if (errno != EEXIST)
      return fail(ErrorKind::Io, "create overlay " + candidate.string() + ": " + errno_text(errno));
  }
  ::chmod(overlay.c_str(), 0700);  // whatever the umask took away or left
  // Must stand before the first step that can fail after the claim. From here until disarm, each
  // return removes the overlay.
  TurnHomeGuard guard(overlay, options);

  TRY(check_injected_stage_failure("hardlink"));
  const auto api_key = env::get("OPENAI_API_KEY");
  // An empty key counts as absent, here and where the mark is recorded below; both tests must
  // agree, or a linked credential would have no mark.
  if (api_key && !api_key->empty()) {
    QB_DEBUG(kTarget, "OPENAI_API_KEY present; the overlay carries no credential file",
             {"agent", "codex"});
  } else {
    ASSIGN_OR_RETURN(fs::path home, user_home(options));
    const fs::path source = home / ".codex" / "auth.json";
    const fs::path link = overlay / "auth.json";
    // A hard link, never a copy: a token refresh must land in the user's file.
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, link.c_str(), 0) != 0)
      return fail(ErrorKind::Unavailable,
                  "hardlink the codex credential from " + source.string() +
                      " into the turn home failed: " + errno_text(errno) +
                      ". Quillbark fails closed here on purpose: it will not copy the credential "
                      "(D-185-02). If codex is not signed in, run `codex login`; if the Quillbark "
                      "data root is on a different volume than the user profile, a hardlink is "
                      "impossible and this turn cannot run.");
  }

  for (std::size_t i = 0; i < kSharedSubdirs.size(); ++i) {
    TRY(check_injected_stage_failure("junction" + std::to_string(i + 1)));
    const fs::path link = overlay / kSharedSubdirs[i];
    const fs::path target = shared / kSharedSubdirs[i];
    // symlink does not replace an existing entry, so a name already taken shows up as EEXIST
    // instead of being overwritten.
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      int e = errno;
      if (e == EEXIST)
        return fail(ErrorKind::Conflict,
                    "refusing to junction " + link.string() + ": an entry already exists there");
      return fail(ErrorKind::Io,
                  "link " + link.string() + " -> " + target.string() + ": " + errno_text(e));
    }
  }

  TRY(check_injected_stage_failure("cache-copy"));
  for (std::string_view name : {"models_cache.json", "installation_id"}) {
    const fs::path from = shared / name;
    // A file the shared home does not have, or whose state cannot be read, is skipped. The copies
    // belong to the overlay and nothing here carries changes back to the shared home.
    if (fs::is_regular_file(from, ec)) TRY(copy_private(from, overlay / name));
  }

  ASSIGN_OR_RETURN(std::string config, compose_config(overrides, read_only, options));
  TRY(check_injected_stage_failure("validation"));

  TRY(check_injected_stage_failure("temp-write"));
  const fs::path tmp = overlay / "config.toml.quillbark-tmp";
  // Written and synced under a temporary name, then renamed within the same folder, so config.toml
  // appears either complete or not at all.
  TRY(write_new_private_file(tmp, config));
  TRY(check_injected_stage_failure("rename"));
  const fs::path final_path = overlay / "config.toml";
  if (::rename(tmp.c_str(), final_path.c_str()) != 0)
    return fail(ErrorKind::Io, "publish " + final_path.string() + ": " + errno_text(errno));

  // Comes after the last step that can fail the composition; from here the caller has to remove
  // the overlay.
  guard.disarm();
  CodexTurnHome home{std::string(session_id) + "#" + std::to_string(sequence), overlay, shared};
  // Read through the overlay's link, so it describes the very file that was linked. If it cannot
  // be read the mark stays empty, and the refresh check later answers false.
  if (!api_key || api_key->empty()) home.credential = codex_credential_mark(overlay / "auth.json");
  QB_INFO(kTarget, "codex turn home composed", {"agent", "codex"},
          {"turn_home_id", home.turn_home_id}, {"overlay", overlay.string()},
          {"shared", shared.string()});
  return home;
}

Result<fs::path> codex_user_credential_file(const CodexHomeOptions& options) {
  ASSIGN_OR_RETURN(fs::path home, user_home(options));
  return home / ".codex" / "auth.json";
}

std::optional<CodexCredentialMark> codex_credential_mark(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // FNV-1a over the bytes: only a change is looked for, never an attacker.
  std::uint64_t hash = 1469598103934665603ULL;
  for (char c; in.get(c);) {
    // Cast to unsigned first: a negative char would be sign-extended and flip the upper bits of
    // the hash as well.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  // Reaching the end of the file does not set bad; a read error does. The hash would then cover
  // only part of the content and look like a change.
  if (in.bad()) return std::nullopt;
  return CodexCredentialMark{static_cast<std::uint64_t>(st.st_dev),
                             static_cast<std::uint64_t>(st.st_ino), hash};
}

bool codex_credential_refreshed_through(const CodexTurnHome& home,
                                        const fs::path& user_credential) {
  if (!home.credential) return false;
  const auto linked = codex_credential_mark(home.overlay / "auth.json");
  const auto user = codex_credential_mark(user_credential);
  if (!linked || !user) return false;
  const auto same_file = [](const CodexCredentialMark& a, const CodexCredentialMark& b) {
    return a.device == b.device && a.inode == b.inode;
  };
  // A token written in place keeps device and inode and changes only the fingerprint, which gives
  // true. If either path was replaced by a new file, its inode differs and the answer is false,
  // even though the content changed too.
  return same_file(*linked, *user) && same_file(*user, *home.credential) &&
         user->fingerprint != home.credential->fingerprint;
}

}  // namespace qb::agents
