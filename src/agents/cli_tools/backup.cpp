/*
 * Keeps copies of a program's configuration files so that a change can be undone, and checks such
 * a copy before it is used. Each backup is a folder of its own under the program's folder in the
 * data directory, with the copies and a backup.json that gives their source paths and hashes. The
 * folder name starts with a millisecond count, so sorting by name is sorting by age, and
 * take_backup relies on this to number and prune. Listing passes over folders it cannot read,
 * whereas verify_backup stops at the first mismatch and returns the checked bytes themselves.
 */
#include "agents/cli_tools/backup.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "agents/cli_tools/safe_file.h"
#include "util/hashed_copy.h"
#include "util/json/parse.h"
#include "util/text.h"
#include "util/uuid.h"

namespace qb::cli_tools {
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace {

// How many random suffixes take_backup tries when the folder name is already taken.
constexpr int kFolderAttempts = 8;

Error message(std::string text) {
  return Error(ErrorKind::Io, std::move(text));
}

std::string kind_of(int err) {
  return std::string(io_kind_name(err));
}

// Formats milliseconds since 1970 as UTC: 1700000000123 becomes 2023-11-14T22:13:20.123Z. The
// fraction is padded to three digits, so 5 ms is written as .005.
std::string created_at(std::uint64_t ms) {
  using namespace std::chrono;
  if (ms > 253402300799999ULL) return "";  // past year 9999
  const sys_time<milliseconds> at{milliseconds(static_cast<std::int64_t>(ms))};
  const auto secs = floor<seconds>(at);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", secs, (at - secs).count());
}

// Two-space indented JSON, no trailing newline.
void pretty(const bj::value& v, std::string& out, int depth) {
  // Members are indented one level deeper than the bracket that closes them: at depth 0 that is
  // two spaces and none.
  const std::string pad(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string close(static_cast<std::size_t>(depth) * 2, ' ');
  if (const auto* object = v.if_object()) {
    if (object->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& member : *object) {
      if (!first) out += ",\n";
      first = false;
      // The key goes through serialize to get its quotes and escapes.
      out += pad + bj::serialize(bj::value(member.key())) + ": ";
      pretty(member.value(), out, depth + 1);
    }
    out += "\n" + close + "}";
    return;
  }
  if (const auto* array = v.if_array()) {
    if (array->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& element : *array) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      pretty(element, out, depth + 1);
    }
    out += "\n" + close + "]";
    return;
  }
  out += bj::serialize(v);
}

// Writes "sha256" only when there is one, so an absent file has no such key. decode_record must
// accept what is written here.
std::string record_json(const BackupRecord& record) {
  bj::array files;
  for (const auto& file : record.files) {
    bj::object f;
    f["source_path"] = file.source_path;
    f["file_name"] = file.file_name;
    if (file.sha256) f["sha256"] = *file.sha256;
    f["absent"] = file.absent;
    files.push_back(std::move(f));
  }
  bj::object o;
  o["schema"] = record.schema;
  o["cli"] = record.cli;
  o["kind"] = record.kind;
  o["created_at"] = record.created_at;
  o["files"] = std::move(files);
  return pretty_json(o);
}

// Checks shape and types only; the schema number and the program are compared in
// read_backup_record. Repeated keys make the record invalid, while unknown keys are ignored.
std::optional<BackupRecord> decode_record(const std::string& text) {
  auto doc = json::parse_document(text);
  if (!doc || !doc->duplicates.empty() || !doc->root.is_object()) return std::nullopt;
  const bj::object& o = doc->root.as_object();
  const auto* schema = o.if_contains("schema");
  const auto* cli = o.if_contains("cli");
  const auto* kind = o.if_contains("kind");
  const auto* created = o.if_contains("created_at");
  const auto* files = o.if_contains("files");
  if (schema == nullptr || cli == nullptr || kind == nullptr || created == nullptr ||
      files == nullptr) {
    return std::nullopt;
  }
  BackupRecord record;
  if (schema->is_int64()) {
    record.schema = schema->as_int64();
  } else if (schema->is_uint64()) {
    // A number held as unsigned becomes -1, so read_backup_record reports an unknown schema and
    // not an invalid file.
    record.schema = -1;
  } else {
    return std::nullopt;
  }
  if (!cli->is_string() || !kind->is_string() || !created->is_string() || !files->is_array()) {
    return std::nullopt;
  }
  // The same three texts as to_string(BackupKind) gives; a new kind must be added in both places,
  // or its backups cannot be read back.
  if (kind->as_string() != "pre-add" && kind->as_string() != "pre-remove" &&
      kind->as_string() != "pre-restore") {
    return std::nullopt;
  }
  record.cli = cli->as_string();
  record.kind = kind->as_string();
  record.created_at = created->as_string();
  for (const auto& element : files->as_array()) {
    const bj::object* f = element.if_object();
    if (f == nullptr) return std::nullopt;
    const auto* source = f->if_contains("source_path");
    const auto* name = f->if_contains("file_name");
    if (source == nullptr || name == nullptr || !source->is_string() || !name->is_string()) {
      return std::nullopt;
    }
    BackupFileRecord file{.source_path = std::string(source->as_string()),
                          .file_name = std::string(name->as_string())};
    // A null hash counts as no hash; any other value that is not a string makes the whole record
    // invalid.
    if (const auto* sha = f->if_contains("sha256"); sha != nullptr && !sha->is_null()) {
      if (!sha->is_string()) return std::nullopt;
      file.sha256 = std::string(sha->as_string());
    }
    if (const auto* absent = f->if_contains("absent")) {
      if (!absent->is_bool()) return std::nullopt;
      file.absent = absent->as_bool();
    }
    record.files.push_back(std::move(file));
  }
  return record;
}

// True for empty text, so the caller has to check the length as well.
bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Changes ASCII letters only and does not depend on the locale; the bytes of longer UTF-8
// characters stay as they are.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::int64_t system_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string pretty_json(const bj::value& v) {
  std::string out;
  pretty(v, out, 0);
  return out;
}

std::string_view to_string(BackupKind kind) noexcept {
  switch (kind) {
    case BackupKind::PreAdd:
      return "pre-add";
    case BackupKind::PreRemove:
      return "pre-remove";
    case BackupKind::PreRestore:
      return "pre-restore";
  }
  return "pre-add";
}

fs::path backup_folder_for_cli(const fs::path& data_dir, AgentCli cli) {
  return data_dir / "cli-tools-backups" / std::string(cli_id(cli));
}

// The pattern is 13 digits, "-" and 8 lowercase hex digits, 22 characters in all, as in
// 1700000000123-0a1b2c3d. It leaves no room for a separator or "..", so an accepted id is a single
// path component.
bool is_backup_id(std::string_view text) {
  if (text.size() != 22 || text[13] != '-') return false;
  for (std::size_t i = 0; i < 13; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  for (std::size_t i = 14; i < 22; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Accepts a name only if it stays one component when joined to a folder: no separator of either
// kind, no colon, not "." or "..". Control characters are refused too.
bool is_plain_config_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  const std::string text = valid_utf8(name);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// Newest first. A missing folder gives an empty list, and an error during the walk ends it with
// the ids found so far.
std::vector<std::string> list_backup_ids(const fs::path& cli_folder) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(cli_folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_backup_id(name)) ids.push_back(std::move(name));
  }
  // Comparing as text is enough because the number has a fixed width of 13 digits; with equal
  // numbers the suffix decides.
  std::sort(ids.begin(), ids.end(), std::greater<>());
  return ids;
}

// lstat does not follow links, so a symbolic link to a folder is refused as well.
Result<void> check_plain_folder(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(message("cannot inspect the backup folder: " + kind_of(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(message("the backup folder is not a plain folder"));
  }
  return {};
}

// Type and size are checked before the file is read, so a link or an oversized file is never
// loaded. The record must also name the program whose folder it lies in.
Result<BackupRecord> read_backup_record(const fs::path& backup_folder, AgentCli cli) {
  const fs::path file = backup_folder / "backup.json";
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::unexpected(message("backup.json is missing"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(message("backup.json is not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBackupRecordBytes) {
    return std::unexpected(message("backup.json is too large"));
  }
  auto bytes = read_file_bytes(file);
  if (!bytes) return std::unexpected(message("cannot read backup.json"));
  auto record = decode_record(*bytes);
  if (!record) return std::unexpected(message("backup.json is not valid"));
  if (record->schema != 1) return std::unexpected(message("backup.json has an unknown schema"));
  if (record->cli != cli_id(cli)) return std::unexpected(message("backup.json names another CLI"));
  return std::move(*record);
}

// Leaves out a folder that is not plain or has no valid record instead of failing. The copies are
// not hashed here, so a listed backup can still fail in verify_backup.
std::vector<BackupListing> list_backups(const fs::path& data_dir, AgentCli cli) {
  const fs::path folder = backup_folder_for_cli(data_dir, cli);
  std::vector<BackupListing> out;
  for (auto& id : list_backup_ids(folder)) {
    if (!check_plain_folder(folder / id)) continue;
    auto record = read_backup_record(folder / id, cli);
    if (!record) continue;
    out.push_back({std::move(id), std::move(*record)});
  }
  return out;
}

Result<std::string> take_backup(const fs::path& data_dir, AgentCli cli, BackupKind kind,
                                const std::vector<fs::path>& files) {
  return take_backup(data_dir, cli, kind, files, system_now_ms());
}

// Returns the new backup's id. If a file cannot be copied or the record cannot be written, the new
// folder is removed and older backups stay untouched, since pruning comes last.
Result<std::string> take_backup(const fs::path& data_dir, AgentCli cli, BackupKind kind,
                                const std::vector<fs::path>& files, std::int64_t now_ms) {
  const fs::path root = data_dir / "cli-tools-backups";
  const fs::path folder = backup_folder_for_cli(data_dir, cli);
  // Backups hold the user's keys: the folders are private.
  for (const fs::path& step : {root, folder}) {
    std::error_code ec;
    fs::create_directories(step, ec);
    if (ec)
      return std::unexpected(message("cannot create the backup folder: " + kind_of(ec.value())));
    ::chmod(step.c_str(), 0700);
  }
  // create_directories is content with an existing link to a folder; these checks are not.
  TRY(check_plain_folder(root));
  TRY(check_plain_folder(folder));

  std::uint64_t next = 1;
  const auto ids = list_backup_ids(folder);
  // is_backup_id has ensured 13 digits, so stoull can neither fail nor overflow.
  if (!ids.empty()) next = std::stoull(ids.front().substr(0, 13)) + 1;
  // Takes the later of the clock and the newest id plus one, so the order holds when the clock
  // goes back: with newest 1700000000500 and now 1700000000200 the number is 1700000000501. A
  // negative time counts as 0.
  const std::uint64_t number =
      std::max(static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0)), next);

  std::string id;
  for (int attempt = 0; attempt < kFolderAttempts && id.empty(); ++attempt) {
    // Zero padding keeps the number at 13 digits for the text sort. The UUID's first 8 characters
    // must be lowercase hex, or is_backup_id would not recognise the folder.
    const std::string candidate = fmt::format("{:013}-{}", number, new_uuid_v4().substr(0, 8));
    // mkdir succeeds only if it makes the folder itself, so two runs cannot share one. A taken
    // name leads to another suffix; any other error ends the attempt.
    if (::mkdir((folder / candidate).c_str(), 0700) == 0) {
      id = candidate;
    } else if (errno != EEXIST) {
      return std::unexpected(message("cannot create the backup folder: " + kind_of(errno)));
    }
  }
  if (id.empty()) return std::unexpected(message("cannot create a unique backup folder"));
  const fs::path backup = folder / id;

  // A lambda called at once, so that each early return inside it ends up at the single clean-up
  // below.
  auto written = [&]() -> Result<void> {
    BackupRecord record{.schema = 1,
                        .cli = std::string(cli_id(cli)),
                        .kind = std::string(to_string(kind)),
                        .created_at = created_at(number),
                        .files = {}};
    for (std::size_t i = 0; i < files.size(); ++i) {
      const fs::path& path = files[i];
      if (!is_valid_utf8(path.string()))
        return std::unexpected(message("a config path is not valid UTF-8"));
      const std::string name = path.filename().string();
      if (name.empty() || !is_valid_utf8(name)) {
        return std::unexpected(message("a config path has no file name"));
      }
      // The index keeps names distinct when two configuration files have the same file name; the
      // second file might become 1-copilot-instructions.md.
      const std::string copy = fmt::format("{}-{}", i, name);
      if (!is_plain_config_file_name(copy))
        return std::unexpected(message("a config file name is not plain"));
      BackupFileRecord file{.source_path = path.string(), .file_name = copy};
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        // Only a file that does not exist is recorded as absent. Any other error stops the backup,
        // because "absent" would wrongly say that there was nothing to save.
        if (errno != ENOENT) {
          return std::unexpected(
              message(fmt::format("cannot inspect {}: {}", name, kind_of(errno))));
        }
        file.absent = true;
        record.files.push_back(std::move(file));
        continue;
      }
      // Because of lstat, a configuration file that is a symbolic link is refused here and not
      // followed.
      if (!S_ISREG(st.st_mode)) return std::unexpected(message(name + " is not a regular file"));
      // The copy must not exist yet and is readable by its owner only, like the folder around it.
      auto digest =
          copy_file_hashed(extended_length_path(path), backup / copy, CopyMode::CreateNew, 0600);
      if (!digest)
        return std::unexpected(
            message(fmt::format("cannot copy {}: {}", name, kind_of(digest.error()))));
      file.sha256 = std::move(*digest);
      record.files.push_back(std::move(file));
    }
    // Written after all the copies, so a folder left by an interrupted run has no record and
    // list_backups skips it.
    const fs::path json_file = backup / "backup.json";
    auto saved = write_config_file_atomically(json_file, record_json(record));
    if (!saved) {
      const std::string text = saved.error().message();
      // Keeps only what follows the last ": ", so a text ending in ": PermissionDenied" gives
      // PermissionDenied, which leaves the path out of the message. Without that separator the
      // reason is "Other".
      const auto colon = text.rfind(": ");
      return std::unexpected(
          message("cannot write backup.json: " +
                  (colon == std::string::npos ? std::string("Other") : text.substr(colon + 2))));
    }
    return {};
  }();
  // Removes the partly filled folder; an error while doing so is ignored and the first error is
  // the one returned.
  if (!written) {
    std::error_code ec;
    fs::remove_all(backup, ec);
    return std::unexpected(written.error());
  }
  const auto all = list_backup_ids(folder);
  // The list is newest first, so the entries from index kBackupsKept on are the oldest. The new
  // backup has the highest number and stands at the front. Folders without a valid record count
  // too, and one that cannot be removed does not fail the backup.
  for (std::size_t i = kBackupsKept; i < all.size(); ++i) {
    if (!check_plain_folder(folder / all[i])) continue;
    std::error_code ec;
    fs::remove_all(folder / all[i], ec);
  }
  return id;
}

// Gives the files to restore, each with its content, or with none if it did not exist at the time.
// One bad file fails the whole backup, so a caller never gets part of it. A current file that the
// record does not name is no error and is missing from the result.
Result<std::vector<VerifiedBackupFile>> verify_backup(const fs::path& data_dir, AgentCli cli,
                                                      std::string_view id,
                                                      const std::vector<fs::path>& current_files) {
  // Comes before the id is joined to a path, since the id is the caller's text.
  if (!is_backup_id(id)) {
    return std::unexpected(message("the backup id does not have the backup name pattern"));
  }
  const fs::path cli_folder = backup_folder_for_cli(data_dir, cli);
  const fs::path backup = cli_folder / std::string(id);
  TRY(check_plain_folder(cli_folder));
  TRY(check_plain_folder(backup));
  std::error_code ec;
  // Resolves both folders fully and requires the backup to lie directly in the program's folder,
  // whatever links the path passes through.
  const fs::path real_cli = fs::canonical(cli_folder, ec);
  if (ec) return std::unexpected(message("cannot resolve the backup folder"));
  const fs::path real_backup = fs::canonical(backup, ec);
  if (ec) return std::unexpected(message("cannot resolve the backup folder"));
  if (!real_backup.has_parent_path() ||
      normalised_path_text(real_backup.parent_path()) != normalised_path_text(real_cli)) {
    return std::unexpected(message("the backup folder is not inside this CLI's backup folder"));
  }
  ASSIGN_OR_RETURN(BackupRecord record, read_backup_record(backup, cli));
  std::vector<VerifiedBackupFile> out;
  std::set<std::string> seen_paths, seen_names;
  for (const auto& file : record.files) {
    if (!is_plain_config_file_name(file.file_name)) {
      return std::unexpected(message("a file name in backup.json is not a plain name"));
    }
    const std::string source = normalised_path_text(fs::path(file.source_path));
    // The recorded path is used only to find one of the program's current files. The result
    // carries the caller's path, so a record cannot name any other place to write to.
    auto match = std::find_if(current_files.begin(), current_files.end(),
                              [&](const fs::path& p) { return normalised_path_text(p) == source; });
    if (match == current_files.end()) {
      return std::unexpected(message("a source path in backup.json is not one of the CLI's files"));
    }
    // Names are compared in lowercase, so two that differ only in case count as the same file.
    if (!seen_paths.insert(normalised_path_text(*match)).second ||
        !seen_names.insert(lower(file.file_name)).second) {
      return std::unexpected(message("backup.json names a file twice"));
    }
    if (file.absent) {
      // A hash for a file that did not exist contradicts itself, so the record is refused.
      if (file.sha256) return std::unexpected(message("an absent file in backup.json has a hash"));
      out.push_back({*match, std::nullopt});
      continue;
    }
    // A SHA-256 hash is 32 bytes, hence 64 hex digits. The length test is needed because is_hex
    // accepts empty text.
    if (!file.sha256 || file.sha256->size() != 64 || !is_hex(*file.sha256)) {
      return std::unexpected(message("a file in backup.json has no valid hash"));
    }
    const fs::path copy = backup / file.file_name;
    struct stat st {};
    if (::lstat(copy.c_str(), &st) != 0)
      return std::unexpected(message("a backup copy is missing"));
    if (!S_ISREG(st.st_mode))
      return std::unexpected(message("a backup copy is not a regular file"));
    // The limit applies before the read, as the whole copy is held in memory.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxBackupCopyBytes) {
      return std::unexpected(message("a backup copy is too large"));
    }
    auto content = read_file_bytes(extended_length_path(copy));
    if (!content) return std::unexpected(message("cannot read a backup copy"));
    // The hash is taken from the very bytes that are returned, so the copy need not be read again
    // after the check. The stored hash is lowered first because is_hex also accepts capitals.
    if (sha256_hex(*content) != lower(*file.sha256)) {
      return std::unexpected(message("a backup copy does not match its hash"));
    }
    out.push_back({*match, std::move(*content)});
  }
  return out;
}

}  // namespace qb::cli_tools
