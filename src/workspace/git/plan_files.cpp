/*
 * Lists the plans of a project's phase folders and tells whether each phase passed verification.
 * The async entry moves the whole walk to a blocking thread; the walk sorts the phase folders,
 * reads each folder's names once and its verification status once, then builds one entry per plan.
 * The status comes from a small line scan of the front matter, not from a YAML parser. Trouble
 * with a folder or file shortens the list or leaves a phase unverified, and no error reaches the
 * caller.
 */
#include "workspace/git/plan_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "util/process/line_reader.h"
#include "workspace/review/review_item.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::workspace_git {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFrontMatterCap = 65536;

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

// lstat: a link is never taken for what it points at.
bool is_plain(const fs::path& path, mode_t kind) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & S_IFMT) == kind;
}

// Text counts as valid when repairing it changes nothing.
bool valid_utf8(std::string_view bytes) { return process::repair_utf8(bytes) == bytes; }

// The status a verification file gives, or none when it does not count.
std::optional<std::string> file_status(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(kFrontMatterCap, '\0');
  // A file shorter than the buffer sets the fail and end bits, so only bad() means a read error.
  // The count then cuts off the unused zero bytes: a 200-byte file leaves 200 bytes.
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (!valid_utf8(bytes)) return std::nullopt;
  std::string text;
  text.reserve(bytes.size());
  // Brings all line ends to "\n", so "a\r\nb\rc" becomes "a\nb\nc" and the scan below has one
  // separator to look for.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      text.push_back(bytes[i]);
    }
  }
  std::size_t pos = 0;
  bool first = true;
  // The last line may lack a line end; setting pos to size + 1 then ends the loop. An empty file
  // still gives one empty line, which fails the opening "---" check.
  while (pos <= text.size()) {
    const std::size_t lf = text.find('\n', pos);
    const std::string_view line = trim(std::string_view(text).substr(
        pos, lf == std::string::npos ? std::string::npos : lf - pos));
    pos = lf == std::string::npos ? text.size() + 1 : lf + 1;
    if (first) {
      if (line != "---") return std::nullopt;
      first = false;
      continue;
    }
    // The closing marker ends the search, so a "status:" in the document's body is never read.
    if (line == "---") return std::nullopt;
    if (!line.starts_with("status:")) continue;
    // The first status line decides. For `status: "passed" # by hand` the cut at " #" leaves
    // `"passed"`, and removing the quotes gives passed. A "#" with no space or tab before it stays
    // part of the value.
    std::string_view value = line.substr(7);
    std::size_t cut = value.find(" #");
    if (cut == std::string_view::npos) cut = value.find("\t#");
    if (cut != std::string_view::npos) value = value.substr(0, cut);
    value = trim(value);
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::vector<std::string> entry_names(const fs::path& folder, std::error_code& ec) {
  std::vector<std::string> names;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (const fs::directory_entry& entry : it)
    names.push_back(process::repair_utf8(entry.path().filename().native()));
  return names;
}

}  // namespace

// The directory's order is not defined, yet the result does not depend on it: one "passed" wins
// over other statuses wherever it comes. Files that give no status change nothing.
VerificationStatus verification_status(const fs::path& phase_folder) {
  std::error_code ec;
  fs::directory_iterator it(phase_folder, ec);
  if (ec) return VerificationStatus::None;
  VerificationStatus status = VerificationStatus::None;
  for (const fs::directory_entry& entry : it) {
    const std::string name = process::repair_utf8(entry.path().filename().native());
    if (!name.ends_with("-VERIFICATION.md") && name != "VERIFICATION.md") continue;
    if (!is_plain(entry.path(), S_IFREG)) continue;
    auto value = file_status(entry.path());
    if (!value) continue;
    if (*value == "passed") return VerificationStatus::Passed;
    status = VerificationStatus::NotPassed;
  }
  return status;
}

std::vector<PlanFile> list_plan_files_blocking(const fs::path& project) {
  const fs::path phases = project / ".planning" / "phases";
  std::vector<PlanFile> out;
  std::error_code ec;
  fs::directory_iterator it(phases, ec);
  if (ec) return out;
  std::vector<std::pair<std::string, fs::path>> folders;
  for (const fs::directory_entry& entry : it) {
    if (!is_plain(entry.path(), S_IFDIR)) continue;
    // The repaired name is for sorting and for the key; the original path is kept beside it
    // because a repaired name may not exist on disk.
    folders.emplace_back(process::repair_utf8(entry.path().filename().native()), entry.path());
  }
  std::sort(folders.begin(), folders.end());
  for (const auto& [phase, folder] : folders) {
    std::error_code listed;
    std::vector<std::string> names = entry_names(folder, listed);
    if (listed) continue;
    std::vector<std::string> plans;
    for (const std::string& name : names)
      if (name.ends_with("-PLAN.md")) plans.push_back(name);
    std::sort(plans.begin(), plans.end());
    const bool verified = phase_is_verified(folder);
    for (const std::string& plan : plans) {
      // For phase "01-setup" and "01-02-PLAN.md", dropping the 3 characters of ".md" gives
      // "01-02-PLAN" and the key "01-setup__01-02-PLAN". Dropping the 5 of "-PLAN" as well leads
      // to "01-02-SUMMARY.md". The suffix test above guarantees both lengths.
      const std::string stem = plan.substr(0, plan.size() - 3);
      std::string key = phase + "__" + stem;
      // A plan whose key is no acceptable item name is left out without notice.
      if (!workspace::is_safe_item_name(key)) continue;
      const std::string summary = stem.substr(0, stem.size() - 5) + "-SUMMARY.md";
      const bool has_summary = std::find(names.begin(), names.end(), summary) != names.end();
      out.push_back(PlanFile{.key = std::move(key),
                             .phase = phase,
                             .has_summary = has_summary,
                             .phase_verified = verified});
    }
  }
  return out;
}

rt::Task<std::vector<PlanFile>> list_plan_files(fs::path project) {
  auto job = [project = std::move(project)] { return list_plan_files_blocking(project); };
  auto listed = co_await rt::run_blocking(std::move(job));
  // A failed blocking job looks the same to the caller as a project without plans.
  if (!listed) co_return std::vector<PlanFile>{};
  co_return std::move(*listed);
}

}  // namespace qb::workspace_git
