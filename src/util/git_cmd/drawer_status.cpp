/*
 * Reads the state of a git folder by running git and parsing what it prints. read_git_status runs
 * status first, then a diff whose line counts are joined to the entries by path, and last looks
 * for a merge, rebase or similar operation in progress. If the status or operation step fails, no
 * entries are returned at all; a failed diff just leaves the counts empty. The parsers work on
 * plain bytes and report broken input as an error, and a finished read is turned into JSON by a
 * separate function.
 */
#include "util/git_cmd/drawer_status.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <charconv>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "util/git_cmd/git_runner.h"
#include "util/process/line_reader.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::git {

namespace {

namespace fs = std::filesystem;

// A coroutine may not hold a braced list of literals (g++ 12); argument lists
// are built here.
template <class... A>
std::vector<std::string> argv(A&&... a) {
  std::vector<std::string> out;
  out.reserve(sizeof...(a));
  (out.emplace_back(std::forward<A>(a)), ...);
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Splits at blanks into at most `count` fields, the last taking the rest.
std::vector<std::string_view> fields_of(std::string_view record, std::size_t count) {
  std::vector<std::string_view> out;
  // Stops one field short of count so that the last keeps its blanks: with count 3, "1 .M a b.txt"
  // gives "1", ".M" and "a b.txt". A record with too few blanks gives fewer fields, which callers
  // detect by the size.
  while (out.size() + 1 < count) {
    const auto space = record.find(' ');
    if (space == std::string_view::npos) break;
    out.push_back(record.substr(0, space));
    record.remove_prefix(space + 1);
  }
  out.push_back(record);
  return out;
}

// The whole text must be digits: "", "-3", "12x" and anything above 4294967295 give nullopt.
std::optional<std::uint32_t> decimal(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty pieces are dropped, so callers may read a piece's first character unchecked. A last piece
// without a closing NUL is kept. The views point into the caller's bytes.
std::vector<std::string_view> nul_pieces(std::string_view bytes) {
  std::vector<std::string_view> out;
  while (!bytes.empty()) {
    const auto nul = bytes.find('\0');
    if (nul != 0) out.push_back(bytes.substr(0, nul));
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
  return out;
}

GitEntry entry_for(std::string path, std::string status) {
  GitEntry entry{.status = std::move(status), .path = std::move(path)};
  // Uses entry.path because the path parameter has already been moved from.
  entry.planning = is_planning_path(entry.path);
  return entry;
}

// Reduces git's two letters (index, then working tree) to one. "AD", added and then deleted again,
// must be tested first, or the 'A' test would call it an addition. "AM" gives "A", ".D" gives "D"
// and ".M" gives "M".
std::string ordinary_status(std::string_view xy) {
  if (xy == "AD") return "D";
  if (xy.contains('A')) return "A";
  if (xy.contains('D')) return "D";
  return "M";
}

}  // namespace

std::string_view operation_name(GitOperation operation) {
  switch (operation) {
    case GitOperation::None:
      return "none";
    case GitOperation::Merge:
      return "merge";
    case GitOperation::CherryPick:
      return "cherryPick";
    case GitOperation::Revert:
      return "revert";
    case GitOperation::Rebase:
      return "rebase";
  }
  return "none";
}

// Compares the first path component, ignoring ASCII case: ".Planning/a.md" and ".planning" match,
// "docs/.planning" and ".planning2/x" do not. The size test keeps the index into kPlanning in
// range.
bool is_planning_path(std::string_view path) {
  const auto sep = path.find_first_of("/\\");
  const std::string_view first = path.substr(0, sep);
  constexpr std::string_view kPlanning = ".planning";
  if (first.size() != kPlanning.size()) return false;
  for (std::size_t i = 0; i < first.size(); ++i) {
    char c = first[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPlanning[i]) return false;
  }
  return true;
}

// Takes the output of status in porcelain v2 format with -z. The first broken record fails the
// whole parse, so a caller never gets a partial list.
std::expected<GitStatusRead, std::string> parse_drawer_porcelain(std::string_view bytes) {
  GitStatusRead read;
  bool upstream_noted = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ab;
  const std::vector<std::string_view> records = nul_pieces(bytes);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view record = records[i];
    if (record.starts_with("# ")) {
      const std::string header = process::repair_utf8(record.substr(2));
      // This view ends with the iteration, since header is local to it; whatever is kept must be
      // copied.
      const std::string_view h(header);
      if (h.starts_with("branch.oid ")) {
        // Git writes "(initial)" when the branch has no commit yet; read_git_status then skips the
        // diff, as HEAD names nothing.
        if (trim(h.substr(11)) == "(initial)") read.initial = true;
      } else if (h.starts_with("branch.head ")) {
        const std::string_view value = trim(h.substr(12));
        if (value == "(detached)")
          read.branch.reset();
        else
          read.branch = std::string(value);
      } else if (h.starts_with("branch.upstream ")) {
        upstream_noted = true;
      } else if (h.starts_with("branch.ab ")) {
        // "+2 -1" gives 2 ahead and 1 behind. The signs are required and cut off before the number
        // is read.
        const auto pieces = fields_of(trim(h.substr(10)), 3);
        std::optional<std::uint32_t> ahead;
        std::optional<std::uint32_t> behind;
        if (!pieces.empty() && pieces[0].starts_with('+')) ahead = decimal(pieces[0].substr(1));
        if (!ahead) return std::unexpected("a branch.ab header without an ahead count");
        if (pieces.size() > 1 && pieces[1].starts_with('-'))
          behind = decimal(fields_of(pieces[1], 1)[0].substr(1));
        if (!behind) return std::unexpected("a branch.ab header without a behind count");
        ab = std::pair{*ahead, *behind};
      }
      continue;
    }
    switch (record.front()) {
      case '!':
        continue;
      case '1': {
        // Eight fields stand before the path: type, status letters, submodule state, three modes
        // and two object names. Splitting into exactly nine keeps blanks in the path.
        const auto f = fields_of(record, 9);
        if (f.size() != 9) return std::unexpected("a short ordinary record");
        read.entries.push_back(entry_for(process::repair_utf8(f[8]), ordinary_status(f[1])));
        break;
      }
      case '2': {
        // One field more than an ordinary record, the similarity score, so the new path is f[9].
        const auto f = fields_of(record, 10);
        if (f.size() != 10) return std::unexpected("a short rename record");
        if (i + 1 >= records.size()) return std::unexpected("a rename record without its old path");
        // With -z the old path is a piece of its own after the record. It must be consumed here,
        // or the loop would take it for the next record.
        const std::string_view orig = records[++i];
        GitEntry entry =
            entry_for(process::repair_utf8(f[9]), f[1].starts_with('C') ? "A" : "R");
        entry.orig_path = process::repair_utf8(orig);
        read.entries.push_back(std::move(entry));
        break;
      }
      case 'u': {
        // An unmerged record has three stages with their modes and object names, which puts the
        // path at f[10]. The status is "M" whatever the two letters say; the unmerged flag marks
        // the conflict.
        const auto f = fields_of(record, 11);
        if (f.size() != 11) return std::unexpected("a short unmerged record");
        GitEntry entry = entry_for(process::repair_utf8(f[10]), "M");
        entry.unmerged = true;
        read.entries.push_back(std::move(entry));
        break;
      }
      case '?': {
        // Size 2 means "? " with no path after it.
        if (!record.starts_with("? ") || record.size() == 2)
          return std::unexpected("a broken untracked record");
        GitEntry entry = entry_for(process::repair_utf8(record.substr(2)), "A");
        entry.untracked = true;
        read.entries.push_back(std::move(entry));
        break;
      }
      default:
        return std::unexpected("an unknown status record");
    }
  }
  // Git names a configured upstream even when its commit is missing, and then leaves out
  // branch.ab; that case becomes Failed. Ahead also covers a branch that is level, with both
  // counts 0.
  if (upstream_noted && ab)
    read.upstream = {.kind = Upstream::Kind::Ahead, .n = ab->first, .behind = ab->second};
  else if (upstream_noted)
    read.upstream = {.kind = Upstream::Kind::Failed};
  else
    read.upstream = {.kind = Upstream::Kind::NoUpstream};
  return read;
}

// Returns counts keyed by the new path, the same key the status entries use. Both sides pass
// through repair_utf8, so even a path with invalid bytes is compared in the same form.
std::expected<std::vector<std::pair<std::string, NumstatCounts>>, std::string> parse_numstat_z(
    std::string_view bytes) {
  std::vector<std::pair<std::string, NumstatCounts>> out;
  const std::vector<std::string_view> fields = nul_pieces(bytes);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view field = fields[i];
    const auto tab1 = field.find('\t');
    // Without a first tab, tab1 + 1 would wrap to 0 and search from the start; passing npos on
    // lets the next test cover both tabs.
    const auto tab2 = tab1 == std::string_view::npos ? tab1 : field.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos)
      return std::unexpected("a numstat record without two counts");
    const std::string_view added = field.substr(0, tab1);
    const std::string_view deleted = field.substr(tab1 + 1, tab2 - tab1 - 1);
    std::string_view key = field.substr(tab2 + 1);
    // A rename has an empty path here and its old and new paths as the next two pieces: "3\t1\t",
    // "old", "new". The old one is skipped.
    if (key.empty()) {
      if (i + 1 >= fields.size()) return std::unexpected("a numstat rename without its old path");
      ++i;
      if (i + 1 >= fields.size()) return std::unexpected("a numstat rename without its new path");
      key = fields[++i];
    }
    NumstatCounts counts;
    // Git prints "-" for both counts of a binary file; they stay empty here. A single "-" fails as
    // not a number.
    if (added == "-" && deleted == "-") {
      counts.binary = true;
    } else {
      counts.added = decimal(added);
      counts.deleted = decimal(deleted);
      if (!counts.added || !counts.deleted)
        return std::unexpected("a numstat count that is not a number");
    }
    out.emplace_back(process::repair_utf8(key), counts);
  }
  return out;
}

rt::Task<std::expected<GitOperation, GitRefusal>> read_operation(std::filesystem::path folder,
                                                                 std::size_t stdout_cap,
                                                                 std::chrono::milliseconds limit) {
  // Git is asked for the marker paths because they do not always lie in folder/.git, for instance
  // in a linked worktree. It prints a path whether or not the file exists, so existence is tested
  // below.
  ViewGitOutcome run = co_await run_view_git(
      folder,
      argv("rev-parse", "--git-path", "MERGE_HEAD", "--git-path", "CHERRY_PICK_HEAD", "--git-path",
           "REVERT_HEAD", "--git-path", "rebase-merge", "--git-path", "rebase-apply"),
      limit, stdout_cap);
  if (auto* refused = std::get_if<view::Refused>(&run)) co_return std::unexpected(refused->refusal);
  if (std::holds_alternative<view::TooLarge>(run))
    co_return std::unexpected(GitRefusal::too_large());
  if (std::holds_alternative<view::NotARepository>(run))
    co_return std::unexpected(GitRefusal{"not-a-repo", "This folder is not a git repository."});
  if (std::holds_alternative<view::NoCommits>(run))
    co_return std::unexpected(GitRefusal::git_failed());
  const std::string text = process::repair_utf8(std::get<view::Output>(run).bytes);
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  // One line is expected for each path asked for, in the same order; kByLine relies on that, so
  // the two lists must change together.
  if (lines.size() != 5) co_return std::unexpected(GitRefusal::git_failed());
  constexpr std::array<GitOperation, 5> kByLine = {GitOperation::Merge, GitOperation::CherryPick,
                                                   GitOperation::Revert, GitOperation::Rebase,
                                                   GitOperation::Rebase};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    fs::path path(lines[i]);
    // A relative answer is resolved against folder, not against this program's own working
    // directory.
    if (path.is_relative()) path = folder / path;
    std::error_code ec;
    // symlink_status does not follow links, so a marker that is a dangling link still counts as
    // present.
    const bool there = fs::exists(fs::symlink_status(path, ec));
    // A missing marker is the normal case and may be reported through ec as well. Other errors,
    // such as denied access, leave the answer unknown and must not pass for "no operation".
    if (ec && ec != std::errc::no_such_file_or_directory)
      co_return std::unexpected(GitRefusal::git_failed());
    // The first marker found decides, so MERGE_HEAD wins over a rebase directory.
    if (there) co_return kByLine[i];
  }
  co_return GitOperation::None;
}

// The output cap and the time limit are handed to each git run anew, not shared out among them.
rt::Task<DrawerStatus> read_git_status(std::filesystem::path folder, std::size_t stdout_cap,
                                       std::chrono::milliseconds limit) {
  // --no-optional-locks keeps this read from taking the index lock merely to refresh it, which
  // could get in the way of a git command running beside it. --untracked-files=all lists the files
  // inside a new folder instead of the folder alone.
  ViewGitOutcome status = co_await run_view_git(
      folder,
      argv("--no-optional-locks", "status", "--porcelain=v2", "--branch", "-z",
           "--untracked-files=all", "--renames"),
      limit, stdout_cap);
  if (auto* refused = std::get_if<view::Refused>(&status)) co_return refused->refusal;
  if (std::holds_alternative<view::NotARepository>(status)) co_return NotARepo{};
  if (std::holds_alternative<view::TooLarge>(status)) co_return GitRefusal::too_large();
  if (std::holds_alternative<view::NoCommits>(status)) co_return GitRefusal::git_failed();
  auto parsed = parse_drawer_porcelain(std::get<view::Output>(status).bytes);
  if (!parsed) co_return GitRefusal::git_failed();
  GitStatusRead read = std::move(*parsed);

  if (!read.initial) {
    // Comparing with HEAD counts staged and unstaged changes together. --no-ext-diff and
    // --no-textconv keep configured helper programs from changing the output, and --find-renames
    // makes a renamed file appear under its new path.
    ViewGitOutcome numstat = co_await run_view_git(
        folder,
        argv("--no-optional-locks", "-c", "diff.autoRefreshIndex=false", "diff", "--numstat",
             "-z", "--no-ext-diff", "--no-textconv", "--find-renames", "HEAD", "--"),
        limit, stdout_cap);
    // Stays empty when the diff or its parse fails; a diff without changes gives an engaged, empty
    // table, so numstat_ok is still true.
    std::optional<std::unordered_map<std::string, NumstatCounts>> table;
    if (auto* out = std::get_if<view::Output>(&numstat)) {
      if (auto rows = parse_numstat_z(out->bytes)) {
        table.emplace();
        for (auto& [key, counts] : *rows) (*table)[std::move(key)] = counts;
      }
    }
    read.numstat_ok = table.has_value();
    if (table) {
      for (GitEntry& entry : read.entries) {
        // After "git rm --cached" one path can have both a deleted and an untracked entry; the
        // counts belong to the deleted one.
        if (entry.untracked) continue;
        auto it = table->find(entry.path);
        if (it == table->end()) continue;
        entry.added = it->second.added;
        entry.deleted = it->second.deleted;
        entry.binary = it->second.binary;
      }
    }
  }

  auto operation = co_await read_operation(folder, stdout_cap, limit);
  if (!operation) {
    // "no-git" is passed on with its own reason. Other refusals, "not-a-repo" among them, become
    // the general failure, because the status run has already found a repository.
    if (operation.error().reason == "no-git") co_return operation.error();
    co_return GitRefusal::git_failed();
  }
  read.operation = *operation;
  co_return read;
}

// Missing values are written as null, so entries have the same keys except "unmerged", which is
// there only when true. The upstream counts appear only for the kind "ahead".
boost::json::value drawer_status_json(const GitStatusRead& status) {
  namespace bj = boost::json;
  bj::object out;
  out["branch"] = status.branch ? bj::value(*status.branch) : bj::value(nullptr);
  bj::array entries;
  for (const GitEntry& e : status.entries) {
    bj::object o;
    o["status"] = e.status;
    o["path"] = e.path;
    o["origPath"] = e.orig_path ? bj::value(*e.orig_path) : bj::value(nullptr);
    o["added"] = e.added ? bj::value(*e.added) : bj::value(nullptr);
    o["deleted"] = e.deleted ? bj::value(*e.deleted) : bj::value(nullptr);
    o["binary"] = e.binary;
    o["untracked"] = e.untracked;
    o["planning"] = e.planning;
    if (e.unmerged) o["unmerged"] = true;
    entries.push_back(std::move(o));
  }
  out["entries"] = std::move(entries);
  bj::object upstream;
  switch (status.upstream.kind) {
    case Upstream::Kind::Ahead:
      upstream["kind"] = "ahead";
      upstream["n"] = status.upstream.n;
      upstream["behind"] = status.upstream.behind;
      break;
    case Upstream::Kind::NoUpstream:
      upstream["kind"] = "noUpstream";
      break;
    case Upstream::Kind::Failed:
      upstream["kind"] = "failed";
      break;
  }
  out["upstream"] = std::move(upstream);
  out["numstat"] = status.numstat_ok ? "ok" : "failed";
  out["operation"] = std::string(operation_name(status.operation));
  return out;
}

// Shares no key with the status object, so a reader can tell the two apart by "notARepo".
boost::json::value not_a_repo_json() {
  boost::json::object out;
  out["notARepo"] = true;
  return out;
}

}  // namespace qb::git
